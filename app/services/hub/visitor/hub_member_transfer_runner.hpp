#pragma once
// HubMemberTransferRunner: one attempt of a member's hub transfer over the visitor session. It decides between a new
// transfer and a resume, fills the session's download or upload request from the saved row, runs it on the worker,
// hands the owner's batch binding and the checkpoints to its owner on the rows' executor, and forwards the session's
// live events while it exists. Qt-free; the owner applies what it reports to its rows.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

// The saved row an attempt starts from.
struct HubMemberTransferAttempt {
    Guid TransferId;
    HubTransferDirection Direction = HubTransferDirection::Download;
    HubTransferPayload Payload;
    std::optional<std::string> BatchId;
    // The lease of the last run (a credential: never log it); sent only by an automatic resume.
    std::optional<std::string> AuthorizationLease;
    // The row has a batch the owner continues.
    bool Resume = false;
    // The reconnect's resume rather than the user's.
    bool Automatic = false;
    std::chrono::steady_clock::duration Timeout = std::chrono::minutes(30);
};

// What the runner tells its owner. Progress and the live events arrive on the session's threads; the coroutines are
// started on the rows' executor and the runner waits for them.
struct HubMemberTransferEvents {
    TransferProgress::Sink Progress;
    std::function<void(PeerState state, PauseInitiator initiator)> PeerStateChanged;
    std::function<void(ReceiveApprovalState state)> ReceiveApprovalChanged;
    std::function<void(TransferStorageState state)> StorageChanged;
    // Saves the checkpoint into the row the attempt runs on.
    std::function<boost::asio::awaitable<void>(HubTransferCheckpoint checkpoint)> SaveCheckpoint;
    // Binds the owner's batch of a new transfer to the row it continues (a saved one, or the attempt's own): the
    // record that goes on with it, or none to refuse.
    std::function<boost::asio::awaitable<std::optional<HubTransferSessionRecord>>(std::string batchId,
                                                                                  std::optional<Guid> savedId)>
        ResolveBatch;
    // A new download: the hub's saved downloads the owner may continue. Awaited on the caller's executor.
    std::function<boost::asio::awaitable<HubResumeTransferMap>()> ReadResumeTransfers;
    // Whether the download still goes ahead once the saved downloads were read (its row may have stopped meanwhile).
    std::function<bool()> DownloadStillWanted;
};

// Thread-safety: RunAsync is awaited on one executor at a time; the events may run on any thread.
class HubMemberTransferRunner {
public:
    // Subscribes to the session's live events until destroyed; `transfers` must outlive the runner.
    HubMemberTransferRunner(IHubVisitorTransfers& transfers, boost::asio::any_io_executor worker,
                            boost::asio::any_io_executor rows, HubMemberTransferEvents events);
    ~HubMemberTransferRunner();
    HubMemberTransferRunner(const HubMemberTransferRunner&) = delete;
    HubMemberTransferRunner& operator=(const HubMemberTransferRunner&) = delete;

    // The outcome of the run; none when a download was no longer wanted after the saved downloads were read.
    // InvalidOperationException when the row lacks what its run needs (a resume's batch, a destination).
    boost::asio::awaitable<std::optional<HubTransferRunOutcome>> RunAsync(HubMemberTransferAttempt attempt);

    // The session's requests for the attempt, without the callbacks.
    static HubUploadRun UploadRequest(const HubMemberTransferAttempt& attempt);
    static HubDownloadRun DownloadRequest(const HubMemberTransferAttempt& attempt,
                                          std::optional<HubResumeTransferMap> saved);

private:
    HubCheckpointCallback CheckpointCallback() const;
    HubBatchResolver BatchResolver() const;

    IHubVisitorTransfers& m_transfers;
    boost::asio::any_io_executor m_worker;
    boost::asio::any_io_executor m_rows;
    HubMemberTransferEvents m_events;
    std::array<std::uint64_t, 3> m_handlers{};
};

}  // namespace brevantix
