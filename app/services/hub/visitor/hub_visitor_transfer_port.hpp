#pragma once
// The member transfer half of a visitor session as the hub page drives it: one download or upload run at a time
// with its checkpoint and batch callbacks, the member's actions on the running transfer, and its live events.
// HubVisitorSession implements it; tests script it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/transfer/pause_initiator.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "engine/transfer/peer_state_machine.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

// The result of one member transfer run.
struct HubTransferRunOutcome {
    bool Success = false;
    FileTransferStatus Status = FileTransferStatus::Etc;
    std::optional<std::string> ErrorCode;
    std::optional<std::string> DisplayMessage;
    std::optional<std::string> BatchId;
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::optional<std::string> CompletedPath;
    std::optional<PeerWebhookState> WebhookState;
    std::optional<std::string> WebhookMarkdown;
    std::optional<std::string> AuthorizationLease;  // a credential: never log it
    std::optional<TransferFinalizationResult> FinalizationResult;
    std::optional<brevantix::ReceivePolicyNotice> ReceivePolicyNotice;

    bool Deferred() const { return Status == FileTransferStatus::Deferred; }
    static HubTransferRunOutcome Failed(FileTransferStatus status, std::string errorCode, std::string displayMessage,
                                        std::optional<std::string> batchId = std::nullopt, std::int32_t fileCount = 0,
                                        std::int64_t totalBytes = 0);
    bool operator==(const HubTransferRunOutcome&) const = default;
};

// What the caller saves so that a transfer can be resumed.
struct HubTransferCheckpoint {
    std::string BatchId;
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::string ManifestJson;
    std::optional<std::string> StagingPath;
    std::optional<std::int64_t> ResumeOffset;
    std::optional<brevantix::ReceiveStoragePolicy> ReceiveStoragePolicy;
    std::optional<std::vector<ApprovedReceiveOverwrite>> ApprovedOverwrites;
    bool operator==(const HubTransferCheckpoint&) const = default;
};

using HubCheckpointCallback = std::function<boost::asio::awaitable<void>(HubTransferCheckpoint)>;
// Binds the owner's batch to a saved row: the record that goes on with it, or none to refuse.
using HubBatchResolver = std::function<boost::asio::awaitable<std::optional<HubTransferSessionRecord>>(
    std::string batchId, std::optional<Guid> savedTransferId, CancellationToken)>;

struct HubDownloadRun {
    Guid TransferId;
    std::vector<std::string> NodeTokens;
    std::string SaveFolder;
    std::optional<std::string> ExpectedBatchId;
    bool Resume = false;
    std::optional<std::string> AuthorizationLease;
    TransferProgress::Sink Progress;
    HubCheckpointCallback Checkpoint;
    std::chrono::steady_clock::duration Timeout = std::chrono::minutes(30);
    CancellationToken Token;
    HubBatchResolver Resolver;
    std::optional<std::string> SavedStagingPath;
    std::optional<HubResumeTransferMap> ResumeTransfers;
};

struct HubUploadRun {
    Guid TransferId;
    // The selected files and folders; for a resume, the saved source paths.
    std::vector<std::string> Items;
    // The catalog token of the destination folder (new uploads).
    std::string DestinationToken;
    std::string DestinationDisplay = "Hub folder";
    std::optional<std::string> ExpectedBatchId;
    // The saved NetworkManifest JSON of a resume.
    std::optional<std::string> SavedManifest;
    bool Resume = false;
    std::optional<std::string> AuthorizationLease;
    TransferProgress::Sink Progress;
    HubCheckpointCallback Checkpoint;
    std::chrono::steady_clock::duration Timeout = std::chrono::minutes(30);
    CancellationToken Token;
    HubBatchResolver Resolver;
};

class IHubVisitorTransfers {
public:
    virtual ~IHubVisitorTransfers() = default;

    virtual boost::asio::awaitable<HubTransferRunOutcome> RunDownloadAsync(HubDownloadRun request) = 0;
    virtual boost::asio::awaitable<HubTransferRunOutcome> RunUploadAsync(HubUploadRun request) = 0;
    // The row that now represents the running transfer (after a batch binding chose another saved row).
    virtual void BindActiveItem(Guid itemId) = 0;
    // The running transfer's peer state; none while none runs.
    virtual std::optional<PeerState> ActiveTransferState() const = 0;
    // Whether the live peer offers file transfers; false without a peer.
    virtual bool PeerCanTransferFiles() const = 0;

    virtual boost::asio::awaitable<void> PauseTransferAsync() = 0;
    virtual boost::asio::awaitable<void> ResumeTransferAsync() = 0;
    virtual boost::asio::awaitable<void> RetryStorageAsync() = 0;
    // Save for later: the owner stops the transfer and acknowledges.
    virtual boost::asio::awaitable<void> DeferTransferAsync(Guid transferId) = 0;
    // Stops a download that the owner is still gathering.
    virtual boost::asio::awaitable<void> CancelGatherAsync(Guid transferId, HubTransferDirection direction) = 0;
    // Tells the owner that a saved transfer was deleted (or another action on it).
    virtual boost::asio::awaitable<void> SendTransferActionAsync(Guid transferId, HubTransferActionKind action,
                                                                 std::optional<std::string> batchId,
                                                                 std::optional<HubTransferDirection> direction) = 0;

    // Events of the running transfer, raised on the session's threads.
    Event<PeerState, PauseInitiator> TransferStateChanged;
    Event<TransferStorageState> StorageStateChanged;
    Event<ReceiveApprovalState> ReceiveApprovalStateChanged;
};

}  // namespace brevantix
