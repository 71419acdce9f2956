// HubMemberTransferRunner: the requests of a new transfer and of a resume, the callbacks the session calls on its
// threads, and the run on the worker.
#include "app/services/hub/visitor/hub_member_transfer_runner.hpp"

#include <utility>
#include <vector>

#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// Spawned on the rows' executor and waited for: the session's thread never touches a row.
boost::asio::awaitable<void> SaveCheckpointOnRowsAsync(boost::asio::any_io_executor rows,
                                                       boost::asio::awaitable<void> save) {
    // An awaitable does not start until it is spawned, so a coroutine the session's thread has
    // merely created first runs here, on `rows`.
    const Task<void> applying = SpawnTask(std::move(rows), std::move(save), "save a hub transfer checkpoint");
    co_await applying.WaitAsync();
}

// The same hop as for a checkpoint, but with an answer: an empty record goes back to the session
// unchanged, as the owner's refusal.
boost::asio::awaitable<std::optional<HubTransferSessionRecord>> ResolveBatchOnRowsAsync(
    boost::asio::any_io_executor rows, boost::asio::awaitable<std::optional<HubTransferSessionRecord>> resolve) {
    const Task<std::optional<HubTransferSessionRecord>> resolving =
        SpawnTask(std::move(rows), std::move(resolve), "bind a hub transfer to its batch");
    co_return co_await resolving.WaitAsync();
}

}  // namespace

// The handlers copy their callbacks out of m_events, because the `events` parameter has already
// been moved from. They do not capture `this`, so a handler still running on a session thread
// during destruction uses its own copy and not a dead member.
HubMemberTransferRunner::HubMemberTransferRunner(IHubVisitorTransfers& transfers, boost::asio::any_io_executor worker,
                                                 boost::asio::any_io_executor rows, HubMemberTransferEvents events)
    : m_transfers(transfers), m_worker(std::move(worker)), m_rows(std::move(rows)), m_events(std::move(events)) {
    m_handlers[0] = m_transfers.TransferStateChanged.Add(
        [changed = m_events.PeerStateChanged](const PeerState& state, const PauseInitiator& initiator) {
            // Calling an empty std::function throws, so this test lets the owner leave a live
            // event unset.
            if (changed) {
                changed(state, initiator);
            }
        });
    m_handlers[1] = m_transfers.ReceiveApprovalStateChanged.Add(
        [changed = m_events.ReceiveApprovalChanged](const ReceiveApprovalState& state) {
            if (changed) {
                changed(state);
            }
        });
    m_handlers[2] =
        m_transfers.StorageStateChanged.Add([changed = m_events.StorageChanged](const TransferStorageState& state) {
            if (changed) {
                changed(state);
            }
        });
}

// The array index ties each id to its event: 0 is the transfer state, 1 the receive approval, 2
// the storage. Change the order here and in the constructor together, or an id is handed to an
// event that did not issue it.
HubMemberTransferRunner::~HubMemberTransferRunner() {
    m_transfers.TransferStateChanged.Remove(m_handlers[0]);
    m_transfers.ReceiveApprovalStateChanged.Remove(m_handlers[1]);
    m_transfers.StorageStateChanged.Remove(m_handlers[2]);
}

HubUploadRun HubMemberTransferRunner::UploadRequest(const HubMemberTransferAttempt& attempt) {
    const HubTransferPayload& payload = attempt.Payload;
    HubUploadRun request;
    request.TransferId = attempt.TransferId;
    // A row without source paths gives an empty list here and not an exception.
    request.Items = payload.SourcePaths ? *payload.SourcePaths : std::vector<std::string>{};
    request.DestinationDisplay = IsBlank(payload.DestinationDisplay) ? "Hub folder" : *payload.DestinationDisplay;
    request.Timeout = attempt.Timeout;
    if (attempt.Resume) {
        // A resume is identified by its batch and a new upload by its destination token. Each
        // branch checks only what its own kind needs, so a resumed row may lack the token.
        if (!attempt.BatchId) {
            throw InvalidOperationException("The upload batch identity is missing.");
        }
        request.ExpectedBatchId = attempt.BatchId;
        request.SavedManifest = payload.ManifestJson;
        request.Resume = true;
        if (attempt.Automatic) {
            request.AuthorizationLease = attempt.AuthorizationLease;
        }
    } else {
        if (IsBlank(payload.DestinationToken)) {
            throw InvalidOperationException("The upload destination is missing.");
        }
        request.DestinationToken = *payload.DestinationToken;
    }
    return request;
}

HubDownloadRun HubMemberTransferRunner::DownloadRequest(const HubMemberTransferAttempt& attempt,
                                                        std::optional<HubResumeTransferMap> saved) {
    const HubTransferPayload& payload = attempt.Payload;
    // Checked ahead of the branch because a new download and a resume both write into this folder.
    if (IsBlank(payload.DestinationPath)) {
        throw InvalidOperationException("The download destination is missing.");
    }
    HubDownloadRun request;
    request.TransferId = attempt.TransferId;
    request.SaveFolder = *payload.DestinationPath;
    request.Timeout = attempt.Timeout;
    if (attempt.Resume) {
        if (!attempt.BatchId) {
            throw InvalidOperationException("The download batch identity is missing.");
        }
        request.ExpectedBatchId = attempt.BatchId;
        request.Resume = true;
        if (attempt.Automatic) {
            request.AuthorizationLease = attempt.AuthorizationLease;
        }
        // A resume goes on from its own staging path. `saved` is used by the other branch alone,
        // where a new download may turn out to continue an earlier one.
        request.SavedStagingPath = payload.StagingPath;
    } else {
        request.NodeTokens = payload.NodeTokens ? *payload.NodeTokens : std::vector<std::string>{};
        request.ResumeTransfers = std::move(saved);
    }
    return request;
}

HubCheckpointCallback HubMemberTransferRunner::CheckpointCallback() const {
    // The callback carries copies of the executor and the function, so the session can call it
    // without reaching back into the runner.
    return [rows = m_rows, save = m_events.SaveCheckpoint](HubTransferCheckpoint checkpoint) {
        return SaveCheckpointOnRowsAsync(rows, save(std::move(checkpoint)));
    };
}

HubBatchResolver HubMemberTransferRunner::BatchResolver() const {
    // The session's cancellation token is not passed on to the owner. `savedId` is the row the
    // session matched to the batch, if it found one.
    return [rows = m_rows, resolve = m_events.ResolveBatch](std::string batchId, std::optional<Guid> savedId,
                                                            CancellationToken) {
        return ResolveBatchOnRowsAsync(rows, resolve(std::move(batchId), savedId));
    };
}

// The attempt is taken by value because the coroutine still reads it after its first wait, when a
// caller's temporary could be gone.
boost::asio::awaitable<std::optional<HubTransferRunOutcome>> HubMemberTransferRunner::RunAsync(
    HubMemberTransferAttempt attempt) {
    std::optional<HubTransferRunOutcome> outcome;
    if (attempt.Direction == HubTransferDirection::Upload) {
        HubUploadRun request = UploadRequest(attempt);
        request.Progress = m_events.Progress;
        request.Checkpoint = CheckpointCallback();
        // A resume already names its batch in ExpectedBatchId, so it has nothing to bind and gets
        // no resolver.
        if (!attempt.Resume) {
            request.Resolver = BatchResolver();
        }
        const Task<HubTransferRunOutcome> running =
            SpawnTask(m_worker, m_transfers.RunUploadAsync(std::move(request)), "run a hub upload");
        outcome = co_await running.WaitAsync();
        co_return outcome;
    }
    std::optional<HubResumeTransferMap> saved;
    // The saved downloads are read only for a new download, and before the request is built,
    // because the request takes the map over.
    if (!attempt.Resume && m_events.ReadResumeTransfers) {
        saved = co_await m_events.ReadResumeTransfers();
    }
    // The read above can suspend for a while, so the owner is asked after it. Stopping here comes
    // before DownloadRequest, so an unwanted download ends with no outcome even if its row has no
    // destination path.
    if (m_events.DownloadStillWanted && !m_events.DownloadStillWanted()) {
        co_return std::nullopt;
    }
    HubDownloadRun request = DownloadRequest(attempt, std::move(saved));
    request.Progress = m_events.Progress;
    request.Checkpoint = CheckpointCallback();
    if (!attempt.Resume) {
        request.Resolver = BatchResolver();
    }
    const Task<HubTransferRunOutcome> running =
        SpawnTask(m_worker, m_transfers.RunDownloadAsync(std::move(request)), "run a hub download");
    outcome = co_await running.WaitAsync();
    co_return outcome;
}

}  // namespace brevantix
