// HubVisitorSession's transfer side: the run frame, downloads with their offer acceptance, the member's transfer
// actions and the owner's stops.
#include <spdlog/spdlog.h>

#include <filesystem>

#include "app/services/hub/visitor/hub_visitor_run_timeout.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "app/services/receive/receive_offer_acceptance.hpp"
#include "app/utils/file_utils.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

// Runs hub downloads over a QuicPeer and applies stop requests from either side. RunDownloadAsync
// sends the request, waits for the owner's response, then for an offer to be accepted, then for
// the peer to report the end of the transfer. The peer's event handlers run alongside it: they
// complete the response promise, spawn AutoAcceptIncomingOfferAsync, and record the details the
// outcome is built from. Run and handlers meet in members guarded by m_mutex, which are copied out
// under the lock and used after it is released. Deferring marks the run as deferred before
// cancelling its operation, so the run ends with that status instead of a lost connection.
constexpr const char* kTransfersTag = "[HubVisitor]";
constexpr const char* kFilesChangedText =
    "The project files changed after this download was saved. Restart the download from Files.";
constexpr const char* kMismatchText = "The Hub returned a response for a different transfer.";

// The owner offered a batch other than the one its response named.
class OfferMismatchException final : public InvalidOperationException {
public:
    // Having its own type lets MapFailure report the code response_mismatch. Because it derives
    // from InvalidOperationException, its handler there has to stand before the general
    // std::exception one.
    OfferMismatchException() : InvalidOperationException(kMismatchText) {}
};

// Removes the hyphens so the id can go into a staging folder suffix: a 36-character hyphenated id
// becomes 32 characters.
std::string Hex32(const Guid& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
}

// Takes the folder by value so the string lives in the coroutine frame. The lambda refers to it
// from the blocking pool while this coroutine is suspended.
boost::asio::awaitable<bool> CreateFolderAsync(std::string folder) {
    co_return co_await RunBlocking([&] {
        // An existing folder is not an error here, so the call can be repeated. A real failure
        // throws and reaches the caller as an exception instead of a false result.
        std::filesystem::create_directories(folder);
        return true;
    });
}

// Creates the folder on the blocking pool, waiting while its drive or share is unavailable.
boost::asio::awaitable<void> EnsureFolderAsync(TransferStorageRecovery& recovery, std::string folder,
                                               CancellationToken token) {
    // The lambda owns a copy of the path, since it is moved into the recovery helper and makes a
    // fresh creation attempt each time it is invoked.
    auto operation = [folder](CancellationToken) { return CreateFolderAsync(folder); };
    std::vector<std::string> watched{folder};
    co_await recovery.RunAsync(std::move(operation), std::move(watched), std::move(token));
}

}  // namespace

// State of one download, shared by RunDownloadAsync and the acceptance coroutine. It is held by
// shared_ptr so an acceptance that is still suspended keeps it valid after the run has dropped
// m_download. SaveFolder and CurrentBatchId change during the run and are written under m_mutex;
// the other fields keep the values set before the context is published.
struct HubVisitorSession::DownloadContext {
    std::string HubCode;
    std::string SaveFolder;
    // Built from the id of the transfer. When the resolver finds a saved record, acceptance uses a
    // suffix built from that record's id instead, so staging follows the saved transfer.
    std::string StagingSuffix;
    std::optional<std::string> SavedStagingPath;
    // The batch a resumed download has to match. An offer with another batch id is declined as
    // changed files; without a value this check is skipped.
    std::optional<std::string> ExpectedBatchId;
    // Starts as the expected batch, then takes the one in the owner's response, and finally the
    // one of the accepted offer. Outcomes report it, so a failed run still names the latest batch
    // it knew.
    std::optional<std::string> CurrentBatchId;
    // Awaited before the offer is accepted, so an exception from it makes the offer be declined.
    CheckpointCallback Checkpoint;
    // Looks up a saved transfer record for the offered batch. It may be unset or find nothing; the
    // download then goes on with the folder and staging path of the request.
    BatchResolver Resolver;
};

// ---- outcomes ----

HubTransferRunOutcome HubVisitorSession::BuildOutcome(FileTransferStatus status, std::optional<std::string> batchId,
                                                      std::int32_t fileCount, std::int64_t totalBytes,
                                                      const std::optional<std::string>& detail,
                                                      const std::string& kind,
                                                      std::optional<std::string> completedPath) {
    // Success, the completed path and the error texts depend on the status, while batch, file
    // count and bytes are filled in for each status. A completed path passed with another status
    // is dropped, so a caller can hand over whatever it has recorded.
    HubTransferRunOutcome outcome;
    outcome.Status = status;
    outcome.BatchId = std::move(batchId);
    outcome.FileCount = fileCount;
    outcome.TotalBytes = totalBytes;
    switch (status) {
        case FileTransferStatus::Completed:
            outcome.Success = true;
            outcome.CompletedPath = std::move(completedPath);
            break;
        case FileTransferStatus::Cancelled:
            outcome.ErrorCode = "cancelled";
            outcome.DisplayMessage = "The " + kind + " was cancelled.";
            break;
        case FileTransferStatus::Deferred:
            outcome.ErrorCode = "deferred";
            outcome.DisplayMessage = "The " + kind + " was saved for later.";
            break;
        default:
            // Statuses without their own case use their enum name as the error code. This is also
            // the one branch that uses the detail text.
            outcome.ErrorCode = std::string(EnumName(status));
            outcome.DisplayMessage = TransferStatusMessages::ForFailure(status, detail);
            break;
    }
    return outcome;
}

// Decides whether FinishPeerAttemptAsync tells the owner that the attempt is over. A code such as
// "timeout" or "files_changed" gives true. Success, a deferral, "connection_lost" and "cancelled"
// give false, and the attempt is then reset on this side without a cancel message.
bool HubVisitorSession::ShouldCancelOwner(const HubTransferRunOutcome& outcome) {
    if (outcome.Success || outcome.Deferred()) return false;
    return outcome.ErrorCode != "connection_lost" && outcome.ErrorCode != "cancelled";
}

// Missing text, whitespace and malformed JSON all become nullopt, so callers have one case to
// check. Exceptions other than JsonException still pass through.
std::optional<NetworkManifest> HubVisitorSession::DeserializeManifest(const std::optional<std::string>& text) {
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    try {
        return CoreJsonContext::Default().Deserialize<NetworkManifest>(*text);
    } catch (const JsonException&) {
        return std::nullopt;
    }
}

// Directory markers are manifest entries but not files: a manifest with two files and one marker
// counts as 2. Totals shown to the member should come from here and not from the size of Files.
std::int32_t HubVisitorSession::CountFiles(const NetworkManifest& manifest) {
    std::int32_t count = 0;
    for (const auto& file : manifest.Files) {
        if (!IsDirectoryMarkerPath(file.RelativePath)) ++count;
    }
    return count;
}

// Takes the outcome by value and returns it with the latest webhook message added. Without a
// message it comes back unchanged. The message outlives the end of the run and is reset when the
// next download starts.
HubTransferRunOutcome HubVisitorSession::WithWebhookState(HubTransferRunOutcome outcome) const {
    std::lock_guard lock(m_mutex);
    if (m_lastWebhook) {
        outcome.WebhookState = m_lastWebhook->State;
        outcome.WebhookMarkdown = m_lastWebhook->Message;
    }
    return outcome;
}

// Ties the run to the caller's item. For an upload the active transfer id moves along with it; a
// download keeps the id it sent in its request, because the owner's responses are checked against
// that id.
void HubVisitorSession::BindActiveItem(Guid itemId) {
    std::lock_guard lock(m_mutex);
    m_boundItemId = itemId;
    if (m_active && m_direction == HubTransferDirection::Upload) m_activeTransferId = itemId;
}

// One download can be known by up to three ids: the one in the request, the item bound to it, and
// the saved transfer named in the owner's response. A match with any of them counts. An empty
// optional equals no id, so an idle session does not match through the first two.
bool HubVisitorSession::MatchesActiveTransfer(const Guid& transferId) const {
    std::lock_guard lock(m_mutex);
    if (m_activeTransferId == transferId || m_boundItemId == transferId) return true;
    return m_receivedDownloadResponse && m_receivedDownloadResponse->SavedTransferId == transferId;
}

// Takes a copy of the source, so callers can read m_operation under the lock and cancel after
// releasing it. With no operation it does nothing.
void HubVisitorSession::CancelOperation(std::optional<CancellationSource> source) {
    if (source) source->Cancel();
}

// ---- peer events ----

void HubVisitorSession::AttachTransferEvents(const std::shared_ptr<QuicPeer>& peer) {
    // Removes the handlers of the previous peer first; otherwise one session would react twice
    // when the same peer is attached again.
    DetachTransferEvents();
    // Handlers hold weak references, so the peer's events do not keep the session or the peer
    // itself alive. Each handler locks what it needs and does nothing when that object is gone.
    std::weak_ptr<HubVisitorSession> weak = weak_from_this();
    std::weak_ptr<QuicPeer> weakPeer = peer;
    std::vector<std::function<void()>> detachers;
    const auto add = [&](auto& event, auto handler) {
        const std::uint64_t id = event.Add(std::move(handler));
        // The event is a member of the peer and is captured by reference. It may be touched only
        // while the locked weak pointer keeps the peer alive, which is why the lock comes before
        // Remove.
        detachers.push_back([weakPeer, &event, id] {
            if (auto alive = weakPeer.lock()) event.Remove(id);
        });
    };
    add(peer->OnReceivePolicyNotice, [weak](const ReceivePolicyNotice& notice) {
        if (auto self = weak.lock()) self->ReceivePolicyNoticeReceived.Raise(notice);
    });
    add(peer->OnReceiveApprovalStateChanged, [weak](const ReceiveApprovalState& state) {
        if (auto self = weak.lock()) self->OnApprovalState(state);
    });
    add(peer->OnBatchOffered, [weak, weakPeer](const BatchOfferedEvent& offer) {
        auto self = weak.lock();
        auto current = weakPeer.lock();
        if (!self || !current) return;
        // The decision of this offer, taken now: a later offer replaces the peer's source.
        auto decision = current->FileOfferDecisionTcs();
        // Acceptance waits for the response, storage and the checkpoint, so it runs as its own
        // coroutine and the event handler returns at once.
        Spawn(self->m_deps.Executor, self->AutoAcceptIncomingOfferAsync(current, decision, offer),
              "hub visitor offer acceptance");
    });
    add(peer->OnHubControlMessage, [weak](const std::string& text) {
        if (auto self = weak.lock()) self->HandleTransferControlMessage(text);
    });
    // One handler serves both events. It reads the state from the peer at the time of the call, so
    // listeners get the current state and pause initiator whichever event fired.
    const auto transferState = [weak, weakPeer]() {
        auto self = weak.lock();
        auto current = weakPeer.lock();
        if (self && current) self->TransferStateChanged.Raise(current->State(), current->CurrentPauseInitiator());
    };
    add(peer->OnTransferInitiationStateChanged, transferState);
    add(peer->OnTransferStateChanged, transferState);
    add(peer->OnStorageStateChanged, [weak](const TransferStorageState& state) {
        if (auto self = weak.lock()) self->OnStorageState(state);
    });
    add(peer->OnReceiveCompleted, [weak](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->m_mutex);
        // Fills in the path when the finalization result is already there. If completion is
        // reported first, the OnReceiveFinalized handler sets the path instead, so the order of
        // the two events does not matter.
        if (self->m_active && self->m_direction == HubTransferDirection::Download && self->m_finalization) {
            self->m_completedPath = self->m_finalization->OpenPath;
        }
    });
    add(peer->OnReceiveFinalized, [weak](const TransferFinalizationResult& result) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->m_mutex);
        // Stored whatever the direction of the run, whereas the completed path is set just for an
        // active download.
        self->m_finalization = result;
        if (self->m_active && self->m_direction == HubTransferDirection::Download) {
            self->m_completedPath = result.OpenPath;
        }
    });
    add(peer->OnWebhookStateReceived, [weak](const PeerWebhookMessage& message) {
        auto self = weak.lock();
        if (!self) return;
        // The bound item is read under the same lock that stores the message, so the two belong
        // together. The event is raised after the lock is released, which lets a listener call
        // session methods that take m_mutex.
        std::optional<Guid> bound;
        {
            std::lock_guard lock(self->m_mutex);
            self->m_lastWebhook = message;
            bound = self->m_boundItemId;
        }
        self->WebhookStateChanged.Raise(bound, message);
    });
    // The peer and its detachers are published together, so DetachTransferEvents finds either both
    // or neither.
    std::lock_guard lock(m_mutex);
    m_peer = peer;
    m_detachers = std::move(detachers);
}

// Takes the detachers out under the lock and runs them after it. A second call finds an empty list
// and does nothing, so calling it again is harmless.
void HubVisitorSession::DetachTransferEvents() {
    std::vector<std::function<void()>> detachers;
    {
        std::lock_guard lock(m_mutex);
        detachers = std::move(m_detachers);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly.
        m_detachers.clear();
        m_peer.reset();
    }
    for (auto& detach : detachers) detach();
}

// While the offer is being inspected or waits for a confirmation, the time belongs to the member
// and must not count as a Hub timeout. Any other approval state arms the timer again. The
// shared_ptr copy keeps the timer valid if the run ends meanwhile.
void HubVisitorSession::OnApprovalState(ReceiveApprovalState state) {
    std::shared_ptr<RunTimeout> timeout;
    {
        std::lock_guard lock(m_mutex);
        timeout = m_timeout;
    }
    if (timeout) {
        if (state == ReceiveApprovalState::Inspecting || state == ReceiveApprovalState::AwaitingConfirmation) {
            timeout->Disarm();
        } else {
            timeout->Arm();
        }
    }
    ReceiveApprovalStateChanged.Raise(state);
}

// Same idea as for approvals: time spent waiting for a drive or share does not count against the
// Hub, and the timer is armed again once storage is available.
void HubVisitorSession::OnStorageState(TransferStorageState state) {
    std::shared_ptr<RunTimeout> timeout;
    {
        std::lock_guard lock(m_mutex);
        timeout = m_timeout;
    }
    if (timeout) {
        if (state == TransferStorageState::Available) {
            timeout->Arm();
        } else {
            timeout->Disarm();
        }
    }
    StorageStateChanged.Raise(state);
}

// Routes by message prefix. Messages with other prefixes are ignored here.
void HubVisitorSession::HandleTransferControlMessage(const std::string& text) {
    if (text.starts_with(HubControlPrefix<HubDownloadResponse>()) ||
        text.starts_with(HubControlPrefix<HubUploadResponse>())) {
        HandleResponse(text);
    } else if (text.starts_with(HubControlPrefix<HubTransferState>())) {
        HandleTransferState(text);
    }
}

// Uploads and downloads follow the same steps: parse, compare the transfer id under the lock, note
// whether the owner supports stop acknowledgements, then complete the waiting promise outside the
// lock. Unreadable text is dropped, and the run keeps waiting until its timeout.
void HubVisitorSession::HandleResponse(const std::string& text) {
    if (!text.starts_with(HubControlPrefix<HubDownloadResponse>())) {
        std::optional<HubUploadResponse> response;
        try {
            response = ReadHubControlMessage<HubUploadResponse>(text);
        } catch (const std::exception&) {
            return;  // unreadable: ignored
        }
        if (!response) return;
        std::optional<TaskCompletionSource<HubUploadResponse>> awaited;
        {
            std::lock_guard lock(m_mutex);
            // A response without an id is accepted, and so is any response while no transfer is
            // active. Two known ids that differ mean the response belongs to another transfer.
            if (m_activeTransferId && response->TransferId != Guid{} && response->TransferId != *m_activeTransferId)
                return;
            m_stopSupport.ObserveResponse(response->SupportsStopAcknowledgement);
            // An upload response arriving during a download completes nothing, because the promise
            // is picked up just for the upload direction.
            if (m_direction == HubTransferDirection::Upload) awaited = m_uploadResponse;
        }
        if (awaited) awaited->TrySetResult(*response);
        return;
    }
    std::optional<HubDownloadResponse> response;
    try {
        response = ReadHubControlMessage<HubDownloadResponse>(text);
    } catch (const std::exception&) {
        return;
    }
    if (!response) return;
    std::optional<TaskCompletionSource<HubDownloadResponse>> awaited;
    {
        std::lock_guard lock(m_mutex);
        if (m_activeTransferId && response->TransferId != Guid{} && response->TransferId != *m_activeTransferId) {
            return;
        }
        m_stopSupport.ObserveResponse(response->SupportsStopAcknowledgement);
        awaited = m_downloadResponse;
        // Recorded only while the promise is still open. A repeated response therefore cannot
        // replace the saved transfer id that the first one supplied.
        if (awaited && !awaited->GetTask().IsCompleted()) m_receivedDownloadResponse = response;
    }
    if (awaited) awaited->TrySetResult(*response);
}

// Builds a snapshot of the running transfer and leaves the decision to ApplyHubTransferState. The
// effect is carried out after the lock is released, using the copies of the stop and the operation
// made under it.
void HubVisitorSession::HandleTransferState(const std::string& text) {
    std::optional<HubTransferState> state;
    try {
        state = ReadHubControlMessage<HubTransferState>(text);
    } catch (const std::exception&) {
        return;
    }
    if (!state) return;
    std::optional<PendingOwnerStop> stop;
    std::optional<CancellationSource> operation;
    HubTransferStateOutcome outcome;
    {
        std::lock_guard lock(m_mutex);
        // Stays empty when nothing is running, so the state message is then judged without a
        // transfer to compare it with.
        std::optional<HubMemberRunningTransfer> running;
        if (m_active && m_activeTransferId) {
            HubMemberRunningTransfer transfer;
            transfer.TransferId = *m_activeTransferId;
            transfer.RequestTransferId = m_boundItemId.value_or(Guid{});
            if (m_receivedDownloadResponse) transfer.SavedTransferId = m_receivedDownloadResponse->SavedTransferId;
            transfer.Direction = m_direction;
            // Passes along the id of the stop still waiting, so that an acknowledgement can be
            // matched to that request.
            if (m_pendingStop) transfer.AwaitedActionId = m_pendingStop->ActionId;
            running = transfer;
        }
        outcome = ApplyHubTransferState(*state, running);
        if (outcome.SupportsStopAcknowledgement) m_stopSupport.ObserveState(true);
        stop = m_pendingStop;
        operation = m_operation;
        // Set before the operation is cancelled below. The cancelled run reads this override in
        // MapFailure and reports a deferral; in the opposite order it could report a lost
        // connection.
        if (outcome.Effect == HubTransferStateEffect::DeferredByOwner) m_statusOverride = FileTransferStatus::Deferred;
    }
    switch (outcome.Effect) {
        case HubTransferStateEffect::StopAcknowledged:
            // Wakes everyone waiting in WaitForOwnerStopAsync for this stop, which can be both the
            // run and the caller who asked for it.
            if (stop) stop->Ready.TrySetResult();
            break;
        case HubTransferStateEffect::RemovedByOwner:
            PendingTransferRemoved.Raise(state->TransferId);
            break;
        case HubTransferStateEffect::DeferredByOwner:
            CancelOperation(operation);
            break;
        case HubTransferStateEffect::None:
            break;
    }
}

// ---- the run frame ----

HubTransferRunOutcome HubVisitorSession::MapFailure(std::exception_ptr failure, const CancellationToken& callerToken,
                                                    const CancellationSource& operation, const Guid& transferId,
                                                    const std::string& kind, std::optional<std::string> batchId) {
    // Turns an exception into an outcome. For a cancellation the order of the checks matters:
    // first a status set on purpose, then a closed transport, then the timeout, and last a
    // cancelled caller or operation.
    std::optional<FileTransferStatus> override;
    {
        std::lock_guard lock(m_mutex);
        override = m_statusOverride;
    }
    const bool upload = kind == "upload";
    const std::string lost = upload ? "The Hub connection ended. The upload can be resumed after reconnecting."
                                    : "The Hub connection ended. The partial download was saved and can be resumed.";
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        // Counts are 0 because the run was cut short. The batch id is kept so the transfer can be
        // found again.
        if (override) return BuildOutcome(*override, batchId, 0, 0, std::nullopt, kind, std::nullopt);
        if (m_transportClosed.load()) {
            return HubTransferRunOutcome::Failed(FileTransferStatus::Cancelled, "connection_lost", lost, batchId);
        }
        // The timeout cancels a source linked below the operation. A cancellation seen while both
        // the caller's token and the operation are untouched therefore comes from the timer.
        if (!callerToken.IsCancellationRequested() && !operation.IsCancellationRequested()) {
            return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "timeout",
                                                 "The Hub did not respond or start the " + kind + " in time.",
                                                 batchId);
        }
        // Uses the same code as a closed transport, so ShouldCancelOwner returns false and the
        // partial data stays resumable.
        return HubTransferRunOutcome::Failed(FileTransferStatus::Cancelled, "connection_lost", lost, batchId);
    } catch (const OfferMismatchException&) {
        return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "response_mismatch", kMismatchText, batchId);
    } catch (const std::exception& e) {
        spdlog::warn("{} Hub {} {} failed unexpectedly. {}", kTransfersTag, kind, transferId.ToString(),
                     DescribeException(e));
        return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "failed",
                                             "The " + kind + " failed: " + std::string(e.what()), batchId);
    }
}

// Brings the peer back to a usable state after a run. Depending on the outcome it either ends the
// attempt with a cancel message or cleans up locally. Standard exceptions are logged and
// swallowed, so cleanup does not replace the outcome already decided.
boost::asio::awaitable<void> HubVisitorSession::FinishPeerAttemptAsync(std::shared_ptr<QuicPeer> peer,
                                                                       HubTransferRunOutcome outcome) {
    if (ShouldCancelOwner(outcome)) {
        try {
            co_await peer->EndTransferAttemptAsync(QuicPeer::BuildCancelledControlMessage("HUB_FAILED", std::nullopt),
                                                   FileTransferStatus::Cancelled);
        } catch (const std::exception& e) {
            spdlog::debug("{} Could not cancel the ended transfer on the peer. {}", kTransfersTag,
                          DescribeException(e));
        }
        co_return;
    }
    try {
        // The order counts: interrupt the running operations, wait until they have drained, then
        // reset. Resetting earlier would change state that those operations may still use.
        peer->InterruptTransferOperations(kAttemptEndAbortCode);
        co_await peer->DrainTransferAsync();
        peer->ResetTransferState();
    } catch (const std::exception& e) {
        spdlog::debug("{} Could not reset the peer after a transfer attempt. {}", kTransfersTag, DescribeException(e));
    }
}

// Runs one download from request to outcome. The early checks return before any session state is
// touched. From the gate onwards the run owns the shared members until the finish section clears
// them, and exceptions inside the try become outcomes through MapFailure.
boost::asio::awaitable<HubTransferRunOutcome> HubVisitorSession::RunDownloadAsync(DownloadRequest request) {
    auto self = shared_from_this();
    auto peer = CurrentPeer();
    if (!peer || !peer->CanTransferFiles()) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "not_connected", "Not connected to the Hub.");
    }
    if (!request.Resume && request.NodeTokens.empty()) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "no_files",
                                                "Select at least one file or folder to download.");
    }
    // Without the expected batch there is nothing to compare the owner's response with, so
    // resuming could mix data of two different batches.
    if (request.Resume && !request.ExpectedBatchId) {
        co_return HubTransferRunOutcome::Failed(
            FileTransferStatus::Etc, "resume_metadata_missing",
            "This download is missing its resume metadata and must be restarted.");
    }

    // Lets one run at a time use the shared members. The wait stands before the try block, so an
    // exception from it reaches the caller instead of becoming an outcome.
    auto gate = co_await m_gate.WaitAsync(request.Token);
    const Guid transferId = request.TransferId;
    // Cancelled by the caller or by the end of the session's run. The timeout source hangs below
    // it, so cancelling the operation also ends waits on the timeout, while a timeout leaves the
    // operation untouched. MapFailure depends on that difference.
    CancellationSource operation = CancellationSource::CreateLinked(request.Token, RunToken());
    CancellationSource timeoutSource = CancellationSource::CreateLinked(operation.Token());
    auto timeout = std::make_shared<RunTimeout>(m_clock, m_deps.Executor, timeoutSource,
                                                std::chrono::duration_cast<Clock::Duration>(request.Timeout));
    timeout->Arm();
    // Both promises are created before the request is sent and published under the lock below, so
    // a fast response or offer finds them in place.
    TaskCompletionSource<HubDownloadResponse> response("hub download response");
    TaskCompletionSource<bool> offerAccepted("hub download offer accepted");
    auto context = std::make_shared<DownloadContext>();
    context->SaveFolder = request.SaveFolder;
    context->StagingSuffix = "-hub-" + Hex32(transferId);
    context->SavedStagingPath = request.SavedStagingPath;
    context->ExpectedBatchId = request.ExpectedBatchId;
    context->CurrentBatchId = request.ExpectedBatchId;
    context->Checkpoint = request.Checkpoint;
    context->Resolver = request.Resolver;
    std::shared_ptr<HubFileCatalogClient> catalog;
    {
        std::lock_guard lock(m_mutex);
        context->HubCode = m_code;
        catalog = m_catalog;
        m_timeout = timeout;
        m_operation = operation;
        m_activeTransferId = transferId;
        m_boundItemId = transferId;
        m_active = true;
        m_direction = HubTransferDirection::Download;
        // Clears what an earlier run may have left, such as its override, finalization, path and
        // error text; otherwise they could end up in this outcome.
        m_statusOverride.reset();
        m_downloadResponse = response;
        m_receivedDownloadResponse.reset();
        m_offerAccepted = offerAccepted;
        m_download = context;
        m_lastWebhook.reset();
        m_finalization.reset();
        m_completedPath.reset();
        m_errorDetail.reset();
    }
    peer->SetHubTransferId(transferId);
    m_transportClosed.store(false);
    if (request.Progress) peer->SetProgressReporter(request.Progress);

    // Reads the batch under the lock, because the acceptance coroutine can change it while this
    // run is waiting.
    const auto currentBatch = [&] {
        std::lock_guard lock(m_mutex);
        return context->CurrentBatchId;
    };
    HubTransferRunOutcome outcome =
        HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "failed", "The download failed.");
    // Starts with the lease of the request and is replaced if the response brings a new one. It is
    // returned with failed outcomes too, so the caller does not lose a renewed lease.
    std::optional<std::string> lease = request.AuthorizationLease;
    std::exception_ptr failure;
    try {
        if (peer->IsSending() || peer->State() == PeerState::Negotiating) {
            outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "busy",
                                                    "A transfer is already in progress.");
        } else {
            const Guid requestId = Guid::NewGuid();
            {
                std::lock_guard lock(m_mutex);
                // From here on BeginStop treats the owner as informed and asks for an
                // acknowledgement. Before this point a stop just cancels the operation.
                m_requestId = requestId;
            }
            if (request.Resume) {
                HubTransferResumeRequest resume;
                resume.RequestId = requestId;
                resume.TransferId = transferId;
                resume.Direction = HubTransferDirection::Download;
                resume.ExpectedBatchId = request.ExpectedBatchId;
                resume.AuthorizationLease = request.AuthorizationLease;
                co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(resume)).WaitAsync(operation.Token());
            } else {
                HubDownloadRequest download = HubDownloadRequest::Create();
                download.RequestId = requestId;
                download.TransferId = transferId;
                download.NodeTokens = std::make_shared<const std::vector<std::string>>(request.NodeTokens);
                // Without a catalog the revision is sent as 0, and missing resume entries are sent
                // as an empty map.
                download.Revision = catalog ? catalog->LastKnownRevision() : 0;
                download.ResumeTransfers = std::make_shared<const HubResumeTransferMap>(
                    request.ResumeTransfers.value_or(HubResumeTransferMap{}));
                co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(download))
                    .WaitAsync(operation.Token());
            }
            const HubDownloadResponse answer = co_await response.GetTask().WaitAsync(timeoutSource.Token());
            // An empty id in the response is tolerated, as in HandleResponse; a different one ends
            // the run.
            if (answer.TransferId != Guid{} && answer.TransferId != transferId) {
                outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "response_mismatch", kMismatchText);
            } else if (!answer.Accepted) {
                // A refusal with reason "deferred" gets the Deferred status, so the owner is not
                // sent a cancel afterwards. A refusal without a reason gets the code "rejected"
                // and the default text.
                const bool deferred = answer.ReasonCode == "deferred";
                outcome = HubTransferRunOutcome::Failed(
                    deferred ? FileTransferStatus::Deferred : FileTransferStatus::Etc,
                    answer.ReasonCode.value_or("rejected"),
                    answer.DisplayMessage.value_or("The download was not approved."), request.ExpectedBatchId,
                    answer.FileCount, answer.TotalBytes);
            } else {
                if (answer.AuthorizationLease) lease = answer.AuthorizationLease;
                // An owner may leave out the batch id. A resume that expected batch A then keeps A
                // and passes the next check, while a response naming B ends with files_changed.
                const std::optional<std::string> batchId = answer.BatchId ? answer.BatchId : request.ExpectedBatchId;
                {
                    std::lock_guard lock(m_mutex);
                    context->CurrentBatchId = batchId;
                }
                if (request.Resume && batchId != request.ExpectedBatchId) {
                    outcome = HubTransferRunOutcome::Failed(FileTransferStatus::CancelledFilesChanged, "files_changed",
                                                            kFilesChangedText, batchId, answer.FileCount,
                                                            answer.TotalBytes);
                } else {
                    // Waits until acceptance has prepared the destination. An exception set there
                    // is rethrown here. The timer stops afterwards, so the transfer itself has no
                    // time limit and can be ended through the operation token.
                    co_await offerAccepted.GetTask().WaitAsync(timeoutSource.Token());
                    timeout->Stop();
                    auto completion = peer->FileTransferCompleted();
                    if (!completion) throw InvalidOperationException("Transfer was not initialized.");
                    FileTransferStatus status = co_await completion->GetTask().WaitAsync(operation.Token());
                    std::optional<std::string> detail;
                    std::optional<std::string> completedPath;
                    std::optional<TransferFinalizationResult> finalization;
                    {
                        std::lock_guard lock(m_mutex);
                        // Deferring ends the peer's attempt, which may show up as a normal
                        // completion with status Cancelled. The override turns that back into
                        // Deferred.
                        if (m_statusOverride == FileTransferStatus::Deferred && status == FileTransferStatus::Cancelled) {
                            status = FileTransferStatus::Deferred;
                        }
                        detail = m_errorDetail;
                        completedPath = m_completedPath;
                        finalization = m_finalization;
                    }
                    spdlog::info("{} Hub download {} finished with status {}.", kTransfersTag, transferId.ToString(),
                                 EnumName(status));
                    // Text recorded by the acceptance step comes first, then the peer's transfer
                    // failure, then the sender's. The first one present wins.
                    if (!detail) detail = peer->LastTransferFailureDetail();
                    if (!detail) detail = peer->LastSenderFailureDetail();
                    outcome = BuildOutcome(status, currentBatch(), answer.FileCount, answer.TotalBytes, detail,
                                           "download", completedPath);
                    outcome.FinalizationResult = finalization;
                    outcome.ReceivePolicyNotice = peer->LastReceivePolicyNotice();
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled after the catch block because the cleanup that follows uses co_await, which C++ does
    // not allow inside a handler.
    if (failure) outcome = MapFailure(failure, request.Token, operation, transferId, "download", currentBatch());

    // Finish.
    co_await WaitForOwnerStopAsync(CurrentPendingOwnerStop());
    // Also releases an acceptance coroutine still waiting on this token, even when the run itself
    // has succeeded.
    operation.Cancel();
    timeout->Stop();
    if (request.Progress) peer->SetProgressReporter({});
    {
        std::lock_guard lock(m_mutex);
        // Clears the members only if they still belong to this run; the operation's token serves
        // as its identity.
        if (m_operation && m_operation->Token() == operation.Token()) {
            ClearRunLocked();
            m_downloadResponse.reset();
            m_receivedDownloadResponse.reset();
            m_offerAccepted.reset();
            m_download.reset();
        }
    }
    // Happens before the gate is released, so the next run does not start on a peer that is still
    // being drained or reset.
    co_await FinishPeerAttemptAsync(peer, outcome);
    gate.Release();
    outcome.AuthorizationLease = lease;
    co_return outcome;
}

// ---- offer acceptance ----

boost::asio::awaitable<void> HubVisitorSession::AutoAcceptIncomingOfferAsync(
    std::shared_ptr<QuicPeer> peer, TaskCompletionSource<FileOfferDecision> decision, BatchOfferedEvent offer) {
    // Keeps the session alive while this coroutine is suspended. The promise passed in belongs to
    // this one offer; each path completes it or lets RejectIncomingOffer handle the refusal.
    auto self = shared_from_this();
    // A default-constructed decision refuses the offer. TrySetResult has no effect once the
    // decision is made, so declining late does not overturn it.
    const auto decline = [&] { decision.TrySetResult(FileOfferDecision{}); };
    std::shared_ptr<DownloadContext> context;
    std::optional<CancellationSource> operation;
    std::optional<TaskCompletionSource<HubDownloadResponse>> awaited;
    std::optional<TaskCompletionSource<bool>> accepted;
    {
        std::lock_guard lock(m_mutex);
        if (m_active && m_direction == HubTransferDirection::Download) {
            context = m_download;
            operation = m_operation;
            awaited = m_downloadResponse;
            accepted = m_offerAccepted;
        }
    }
    // Offers arriving while no download is running are refused, for example during an upload.
    if (!context || !operation || !awaited) {
        decline();
        co_return;
    }
    const CancellationToken token = operation->Token();
    std::string saveFolder;
    {
        std::lock_guard lock(m_mutex);
        saveFolder = context->SaveFolder;
    }
    if (saveFolder.empty()) {
        decline();
        co_return;
    }
    std::exception_ptr failure;
    try {
        // The offer can arrive before the response has been handled, so acceptance waits for the
        // response before comparing batches.
        const HubDownloadResponse response = co_await awaited->GetTask().WaitAsync(token);
        // After the wait the peer may already hold the decision of a newer offer. Comparing the
        // tasks tells whether this offer is still the current one.
        if (!response.Accepted || !(peer->FileOfferDecisionTcs().GetTask() == decision.GetTask())) {
            decline();
            co_return;
        }
        if (context->ExpectedBatchId && offer.BatchId != *context->ExpectedBatchId) {
            {
                std::lock_guard lock(m_mutex);
                m_errorDetail = kFilesChangedText;
            }
            decline();
            // Wakes the run, which waits for the acceptance; otherwise it would sit there until
            // the timeout.
            if (accepted) accepted->TrySetException(std::make_exception_ptr(InvalidOperationException(kFilesChangedText)));
            co_return;
        }
        if (response.BatchId && offer.BatchId != *response.BatchId) {
            decline();
            if (accepted) accepted->TrySetException(std::make_exception_ptr(OfferMismatchException()));
            co_return;
        }

        std::optional<std::string> savedStaging = context->SavedStagingPath;
        std::string suffix = context->StagingSuffix;
        std::optional<HubTransferSessionRecord> saved;
        if (context->Resolver) {
            // The saved record takes precedence over the request: its destination, staging path
            // and id replace the ones from the context, so the data continues where it was left.
            saved = co_await context->Resolver(offer.BatchId, response.SavedTransferId, token);
            if (saved) {
                {
                    std::lock_guard lock(m_mutex);
                    // Later stops, webhook events and id matches then refer to the saved item. The
                    // active transfer id stays as it was, because the owner answers to that one.
                    m_boundItemId = saved->TransferId;
                }
                peer->SetHubTransferId(saved->TransferId);
                if (saved->Payload.DestinationPath) saveFolder = *saved->Payload.DestinationPath;
                savedStaging = saved->Payload.StagingPath;
                suffix = "-hub-" + Hex32(saved->TransferId);
                std::lock_guard lock(m_mutex);
                context->SaveFolder = saveFolder;
            }
        }

        TransferStorageRecovery& recovery = peer->StorageRecovery();
        co_await EnsureFolderAsync(recovery, saveFolder, token);

        // A saved manifest means the member has already approved this receive. Its policy, item
        // selection and totals then apply again, and no new policy is looked up.
        const bool savedApproval = saved && saved->Payload.ManifestJson;
        ReceiveStoragePolicy policy = ReceiveStoragePolicy::Legacy;
        if (savedApproval) {
            policy = saved->Payload.ReceiveStoragePolicy.value_or(ReceiveStoragePolicy::Legacy);
        } else {
            policy = co_await ResolvePolicyAsync(context->HubCode);
        }

        std::int32_t fileCount = offer.FileCount;
        std::int64_t totalBytes = offer.TotalBytes;
        std::string manifestJson = offer.ManifestJson;
        if (savedApproval) {
            const auto savedManifest = DeserializeManifest(saved->Payload.ManifestJson);
            const auto offered = DeserializeManifest(offer.ManifestJson);
            if (!savedManifest || !offered) throw InvalidDataException("The saved download approval is invalid.");
            // Compares the new offer with the approved manifest and has the peer reject the items
            // reported. Manifest, byte total and file count are all taken from the saved approval
            // so that they agree with each other.
            const auto rejected = TopLevelTransferSelection::RejectedItemsForResume(*offered, *savedManifest);
            if (!rejected.empty()) peer->RejectReceiverTopLevelItems(rejected);
            manifestJson = *saved->Payload.ManifestJson;
            totalBytes = savedManifest->TotalVirtualBytes;
            fileCount = CountFiles(*savedManifest);
        }
        std::optional<std::vector<ApprovedReceiveOverwrite>> overwrites;
        if (saved && saved->Payload.ApprovedOverwrites) overwrites = *saved->Payload.ApprovedOverwrites;
        // Called with an empty value too, so the peer is told about the approvals of this offer
        // even when there are none.
        peer->RestoreApprovedOverwrites(overwrites);

        const auto dropped = co_await peer->PrepareReceivePolicyAsync(saveFolder, policy, token);
        // If the policy dropped items, the numbers are recalculated from the narrowed map. The
        // space check, the staging preparation and the checkpoint then describe what will really
        // be received.
        if (!dropped.empty()) {
            if (const auto map = peer->GetReceiverMap()) {
                const NetworkManifest narrowed = map->GetNetworkManifest();
                manifestJson = CoreJsonContext::Default().Serialize(narrowed);
                totalBytes = narrowed.TotalVirtualBytes;
                fileCount = CountFiles(narrowed);
            }
        }

        // The member's transfer row is the caller's record of the receive (the checkpoint below).
        ReceiveOfferAcceptance::PersistFunction noRecord = [](PendingReceiveTransfer) -> boost::asio::awaitable<void> {
            co_return;
        };
        const ReceiveOfferAcceptanceResult prepared = co_await ReceiveOfferAcceptance::PrepareAsync(
            offer.BatchId, fileCount, totalBytes, manifestJson, saveFolder, std::move(noRecord), suffix, std::nullopt,
            std::nullopt, false, savedStaging, &recovery, token, &peer->Checkpoints());
        const std::int64_t resumeOffset = prepared.ResumeOffset();
        if (totalBytes > 0) {
            // Bytes already in staging need no new space: with 1000 total and an offset of 400,
            // room for 600 is required. An offset beyond the total gives 0 instead of a negative
            // amount.
            const std::int64_t remaining = std::max<std::int64_t>(0, totalBytes - resumeOffset);
            if (!co_await FileUtils::HasFreeSpaceForTransferAsync(prepared.SaveFolder, remaining, recovery, token)) {
                throw IOException("Not enough free space in '" + saveFolder + "' for this download.");
            }
        }

        bool current = false;
        {
            std::lock_guard lock(m_mutex);
            // The preparation above suspends several times, so the run may have ended or been
            // replaced meanwhile. Token and decision are checked again before anything is recorded
            // or accepted.
            current = m_operation && m_operation->Token() == token && !token.IsCancellationRequested();
        }
        if (!current || !(peer->FileOfferDecisionTcs().GetTask() == decision.GetTask())) {
            decline();
            co_return;
        }
        {
            std::lock_guard lock(m_mutex);
            context->CurrentBatchId = offer.BatchId;
        }
        if (context->Checkpoint) {
            HubTransferCheckpoint checkpoint;
            checkpoint.BatchId = offer.BatchId;
            checkpoint.FileCount = fileCount;
            checkpoint.TotalBytes = totalBytes;
            checkpoint.ManifestJson = manifestJson;
            checkpoint.StagingPath = prepared.StagingFolderPath;
            checkpoint.ResumeOffset = resumeOffset;
            checkpoint.ReceiveStoragePolicy = policy;
            checkpoint.ApprovedOverwrites = peer->ApprovedOverwrites();
            // The caller stores the staging path, manifest and offset before data starts to flow,
            // so an interrupted receive can be found and resumed.
            co_await context->Checkpoint(std::move(checkpoint));
        }
        // The staging path is set before the decision, because completing the decision lets the
        // peer go ahead. The run is woken last.
        peer->SetReceiverStagingFolderPathOverride(prepared.StagingFolderPath);
        decision.TrySetResult(FileOfferDecision{true, prepared.SaveFolder, prepared.StagingFolderPath, resumeOffset});
        if (accepted) accepted->TrySetResult(true);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        decline();
        // The run then sees a cancellation and leaves it to MapFailure to tell a deferral, a lost
        // connection and a timeout apart.
        if (accepted) accepted->TrySetCanceled();
    } catch (const ReceiveConflictException& conflict) {
        {
            std::lock_guard lock(m_mutex);
            m_errorDetail = std::string(conflict.what());
        }
        peer->RejectIncomingOffer(conflict);
        // Reports the acceptance step as done although the offer is rejected. The run goes on to
        // wait for the peer's final status and adds the conflict text recorded above as its
        // detail.
        if (accepted) accepted->TrySetResult(true);
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not prepare the Hub download destination. {}", kTransfersTag, DescribeException(e));
        {
            std::lock_guard lock(m_mutex);
            m_errorDetail = "Could not prepare download destination '" + saveFolder + "': " + std::string(e.what());
        }
        decline();
        // Hands the original exception to the run, where MapFailure puts its text into the
        // outcome. Declining alone would leave the run waiting for its timeout.
        if (accepted) accepted->TrySetException(failure);
    }
}

// ---- actions ----

boost::asio::awaitable<void> HubVisitorSession::PauseTransferAsync() {
    if (auto peer = CurrentPeer()) co_await peer->PauseTransfer();
}

boost::asio::awaitable<void> HubVisitorSession::ResumeTransferAsync() {
    if (auto peer = CurrentPeer()) co_await peer->ResumeTransfer();
}

boost::asio::awaitable<void> HubVisitorSession::RetryStorageAsync() {
    if (auto peer = CurrentPeer()) co_await peer->RetryStorageAsync();
}

// Takes the peer explicitly, so a stop goes to the peer captured in BeginStop even if the session
// has detached from it since. The action id lets the owner's acknowledgement be matched to this
// request.
boost::asio::awaitable<void> HubVisitorSession::SendTransferActionAsync(std::shared_ptr<QuicPeer> peer,
                                                                        Guid transferId, HubTransferActionKind action,
                                                                        std::optional<std::string> batchId,
                                                                        std::optional<HubTransferDirection> direction,
                                                                        std::optional<Guid> actionId) {
    HubTransferAction message;
    message.ActionId = actionId;
    message.TransferId = transferId;
    message.Action = action;
    message.BatchId = std::move(batchId);
    message.Direction = direction;
    co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(message)).WaitAsync();
}

// Variant for callers without a pending stop: it uses the current peer, throws when there is none,
// and sends no action id.
boost::asio::awaitable<void> HubVisitorSession::SendTransferActionAsync(Guid transferId, HubTransferActionKind action,
                                                                        std::optional<std::string> batchId,
                                                                        std::optional<HubTransferDirection> direction) {
    std::shared_ptr<QuicPeer> peer = CurrentPeer();
    if (!peer) throw InvalidOperationException("The Hub connection is no longer available.");
    co_await SendTransferActionAsync(std::move(peer), transferId, action, std::move(batchId), direction, std::nullopt);
}

// The pointer is copied once, so the check and the call concern the same peer even if the session
// detaches in between.
bool HubVisitorSession::PeerCanTransferFiles() const {
    const std::shared_ptr<QuicPeer> peer = CurrentPeer();
    return peer && peer->CanTransferFiles();
}

std::optional<HubVisitorSession::PendingOwnerStop> HubVisitorSession::CurrentPendingOwnerStop() const {
    std::lock_guard lock(m_mutex);
    return m_pendingStop;
}

// Marks the run as deferred and collects in one locked step what the stop needs. Returns nullopt
// when the id is not the bound item, for example because the run has just ended.
std::optional<HubVisitorSession::StopTarget> HubVisitorSession::BeginStop(const Guid& transferId) {
    std::lock_guard lock(m_mutex);
    if (!m_boundItemId || *m_boundItemId != transferId) return std::nullopt;
    StopTarget target;
    target.Peer = m_peer;
    target.Operation = m_operation;
    // The owner knows the run by the id in the request, which can differ from the bound item after
    // a saved record was resolved.
    target.TransferId = m_activeTransferId.value_or(transferId);
    target.Direction = m_direction;
    m_statusOverride = FileTransferStatus::Deferred;
    // The owner is asked only once a request of this run went out.
    if (m_peer && m_requestId) {
        target.Stop.emplace();
        target.Stop->ActionId = Guid::NewGuid();
        // Registered before the message is sent, so even an immediate acknowledgement finds the
        // stop it belongs to.
        m_pendingStop = target.Stop;
    }
    return target;
}

// Tells the owner, ends the attempt on the peer, cancels the operation, then waits for the
// acknowledgement. Each step runs even if an earlier one failed, and the first failure is rethrown
// once the operation is cancelled. In that case the wait here is skipped; the run's own finish
// still waits for the stop and clears it.
boost::asio::awaitable<void> HubVisitorSession::DeferTransferAsync(Guid transferId) {
    auto self = shared_from_this();
    auto target = BeginStop(transferId);
    if (!target) co_return;
    // No request has gone out, so the owner has nothing to stop and cancelling locally is enough.
    if (!target->Stop) {
        CancelOperation(target->Operation);
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await SendTransferActionAsync(target->Peer, target->TransferId, HubTransferActionKind::Defer, std::nullopt,
                                         target->Direction, target->Stop->ActionId);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await target->Peer->EndTransferAttemptAsync(
            QuicPeer::BuildCancelledControlMessage("HUB_DEFERRED", std::nullopt), FileTransferStatus::Deferred);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    CancelOperation(target->Operation);
    if (failure) std::rethrow_exception(failure);
    co_await WaitForOwnerStopAsync(target->Stop);
}

// Stops a transfer whose files are still being gathered. For a download the owner also gets a
// gather cancel, after the defer action. The sends share one try block, so a failure skips the
// remaining ones, but the operation is cancelled in either case before the failure is rethrown.
boost::asio::awaitable<void> HubVisitorSession::CancelGatherAsync(Guid transferId, HubTransferDirection direction) {
    auto self = shared_from_this();
    auto target = BeginStop(transferId);
    if (!target) co_return;
    std::exception_ptr failure;
    try {
        if (target->Stop) {
            co_await SendTransferActionAsync(target->Peer, target->TransferId, HubTransferActionKind::Defer,
                                             std::nullopt, direction, target->Stop->ActionId);
        }
        if (direction == HubTransferDirection::Download && target->Peer) {
            co_await target->Peer
                ->SendHubControlMessageAsync(
                    FormatHubControlMessage(HubGatherCancel{target->TransferId, HubTransferDirection::Download}))
                .WaitAsync();
        }
        if (target->Stop) {
            co_await target->Peer->EndTransferAttemptAsync(
                QuicPeer::BuildCancelledControlMessage("HUB_DEFERRED", std::nullopt), FileTransferStatus::Deferred);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    CancelOperation(target->Operation);
    if (failure) std::rethrow_exception(failure);
    if (target->Stop) co_await WaitForOwnerStopAsync(target->Stop);
}

// Waits for the acknowledgement if the owner is known to support it, for at most
// kOwnerStopTimeout. A timeout or the end of the run is not an error for the caller. The wait uses
// the token of the session's run, since the transfer's operation may already be cancelled.
boost::asio::awaitable<void> HubVisitorSession::WaitForOwnerStopAsync(std::optional<PendingOwnerStop> stop) {
    if (!stop) co_return;
    bool waits = false;
    CancellationToken run;
    {
        std::lock_guard lock(m_mutex);
        waits = m_stopSupport.WaitsForAcknowledgement();
        run = m_run ? m_run->Token() : CancellationToken{};
    }
    if (waits) {
        try {
            co_await WaitWithTimeoutAsync(m_clock, m_deps.Executor, stop->Ready.GetTask(),
                                          std::chrono::duration_cast<Clock::Duration>(kOwnerStopTimeout), run);
        } catch (const TimeoutException&) {
            spdlog::warn("{} The owner did not acknowledge transfer stop {}; partial state is retained.", kTransfersTag,
                         stop->ActionId.ToString());
        } catch (const OperationCanceledException&) {
            // the run or the transport ended
        }
    }
    std::lock_guard lock(m_mutex);
    // The run and the caller of the stop may both get here with the same stop. The comparison
    // makes the second one harmless and leaves a newer stop in place.
    if (m_pendingStop == stop) m_pendingStop.reset();
}

// The caller must hold m_mutex. The download promises and context are cleared by the run itself,
// and the pending stop by WaitForOwnerStopAsync. The webhook message, finalization and completed
// path stay readable until the next run resets them.
void HubVisitorSession::ClearRunLocked() {
    m_operation.reset();
    m_timeout.reset();
    m_activeTransferId.reset();
    m_boundItemId.reset();
    m_active = false;
    m_direction.reset();
    m_statusOverride.reset();
    m_requestId.reset();
}

}  // namespace brevantix
