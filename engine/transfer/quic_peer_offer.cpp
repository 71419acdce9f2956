// QuicPeer: the receiver's decision on an offer, READY on both sides, and the receive-policy members that the
// decision relies on.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "engine/batch/transfer_exceptions.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

void QuicPeer::SetPersistAcceptedBatchAsync(PersistAcceptedBatch hook) {
    m_flow->m_sender->SetPersist(std::move(hook));
}

// Refuses the current offer on the receiver's behalf. The rejection is recorded before the
// decision completes, because completing it wakes HandleIncomingOfferDecisionAsync, which looks
// the rejection up by that decision's task to build its notice and the final status.
void QuicPeer::RejectIncomingOffer(FileTransferStatus status, std::string detail, std::vector<std::string> items,
                                   std::vector<ReceiveCollision> collisions) {
    auto decision = FileOfferDecisionTcs();
    m_flow->m_receiver->RecordOfferRejection(OfferRejection{decision, status, detail, std::move(items), collisions});
    // The text is still needed for the notice, so it is moved only in the call after this one.
    SetLastTransferFailureDetail(detail);
    PublishOfferRejectionNotice(std::move(detail), collisions, status);
    decision.TrySetResult(FileOfferDecision{});
}

void QuicPeer::RejectIncomingOffer(const ReceiveConflictException& conflict) {
    RejectIncomingOffer(static_cast<FileTransferStatus>(conflict.Status()), conflict.what(), conflict.Items(),
                        conflict.Collisions());
}

void QuicPeer::RejectReceiverTopLevelItems(const std::vector<std::string>& names) {
    // The state is read at the moment of the call, so the receiver part is told whether the offer
    // is still open and need not ask the session itself.
    m_flow->m_receiver->RejectTopLevelItems(names, State() == PeerState::Negotiating);
}

void QuicPeer::ResetReceivePolicy() {
    m_flow->m_receiver->ClearOfferRejection();
    ClearReceivePolicyState();
}

// Waits for the decision on an offer, then either refuses it or answers READY and starts the
// receive loop. Every step after a wait must allow for an attempt that ended or was replaced
// meanwhile, hence the copies of the decision source and the attempt taken first.
boost::asio::awaitable<void> QuicPeerFlow::HandleIncomingOfferDecisionAsync() {
    const auto decisionSource = m_peer.FileOfferDecisionTcs();
    auto attempt = m_peer.FileTransferCompleted();
    // Taken before the wait, so the receive loop started below runs under the token that was
    // current when handling began, not under one that belongs to a later attempt.
    const CancellationToken scope = m_peer.StorageOperationToken();
    // True when the peer has moved on to another decision or attempt, or when this attempt already
    // has its result. Acting then would send a refusal or READY that belongs to a finished offer.
    auto stale = [&] {
        const auto current = m_peer.FileTransferCompleted();
        return !(m_peer.FileOfferDecisionTcs().GetTask() == decisionSource.GetTask()) || !attempt || !current ||
               !(current->GetTask() == attempt->GetTask()) || attempt->GetTask().IsCompleted();
    };
    std::exception_ptr failure;
    try {
        const FileOfferDecision decision = co_await decisionSource.GetTask().WaitAsync(m_peer.LifetimeToken());
        if (stale()) {
            co_return;
        }
        if (!decision.Accepted) {
            // Finds the rejection recorded for exactly this decision. A plain "no" has none, so no
            // item notice is sent and the status falls back to RejectedUnwanted.
            const auto refusal = m_receiver->RefusalOf(decisionSource.GetTask());
            const std::optional<QuicPeer::OfferRejection>& rejection = refusal.first;
            const std::shared_ptr<const VirtualBatchMap>& map = refusal.second;
            try {
                // The notice with the items goes out and is awaited before REJECTED, so that the
                // details are ahead of the message that ends the offer.
                if (rejection && map) {
                    const Task<void> queued =
                        m_peer.QueueReceiveItemsNotice("rejected", map->GetNetworkManifest(), rejection->Items,
                                                       rejection->Detail, rejection->Collisions, rejection->Status);
                    co_await queued.WaitAsync();
                }
                co_await m_peer.QueueControlMessage("REJECTED:UNWANTED").WaitAsync();
            } catch (const std::exception& e) {
                // Failing to tell the sender must not keep this side in the offer, so the failure
                // is only logged and the local ending below still runs.
                LogException(spdlog::level::debug, "[Control] Could not deliver the offer rejection to the sender.", e);
            }
            m_peer.FireIfPermitted(PeerTrigger::Reject);
            m_peer.ResetAfterFileTransferCompleted();
            // The result is set last: whoever awaits the attempt continues with the session
            // already reset. The copy taken at the start is used because the reset comes first.
            attempt->TrySetResult(rejection ? rejection->Status : FileTransferStatus::RejectedUnwanted);
            co_return;
        }

        std::shared_ptr<const VirtualBatchMap> map = m_peer.GetReceiverMap();
        // The offer may have been withdrawn while the decision was open; a READY is sent only from
        // Negotiating.
        if (m_peer.State() != PeerState::Negotiating) {
            co_return;
        }
        if (!decision.SaveFolder) {
            // Lands in the general handler below, so the sender gets a refusal instead of silence.
            throw InvalidOperationException("Save folder not initialized.");
        }
        m_receiver->SetSaveFolder(decision.SaveFolder);
        m_peer.ResetFileStreamState();
        m_peer.FireIfPermitted(PeerTrigger::Accept);
        std::optional<std::string> signature;
        // With auditing on, the READY carries the receiver's signature over the resume offset.
        // When signing reports false, no READY is sent from here and no receive loop starts.
        if (AuditOn() && map && !co_await SignReceiverIntentAsync(decision.ResumeOffset, signature)) {
            co_return;
        }
        // Armed before the READY is queued, since the sender may answer as soon as it has read it.
        m_auditExchange->ArmSenderSignature(AuditOn());
        const std::optional<TransferItemSelection> selection = m_receiver->RejectedSelection();
        // A negative offset is sent as 0. The bar is written even without a signature, so offset
        // 4096 gives "READY:4096|"; HandleReadyAsync takes a second bar as the sign that a
        // selection follows.
        std::string ready = "READY:" + std::to_string(std::max<std::int64_t>(decision.ResumeOffset, 0)) + "|" +
                            signature.value_or("");
        if (selection) {
            ready = TransferItemSelection::AppendToReady(*selection, ready);
        }
        co_await m_peer.QueueControlMessage(std::move(ready)).WaitAsync();
        StartReceiveLoop(decision.ResumeOffset, decision.StagingFolderPath, map, scope);
        co_return;
    } catch (const OperationCanceledException&) {
        // A cancelled wait means that the session or the operation is being stopped elsewhere, so
        // nothing is sent and no result is set here.
        co_return;
    } catch (...) {
        // The failure is carried out of the handler because co_await is not allowed inside a catch
        // block, and the refusal below has to be awaited.
        failure = std::current_exception();
    }

    // A failed decision never leaves the sender waiting: it is logged, refused and the attempt ends.
    LogException(spdlog::level::err, "[Control] Handling the offer decision failed.", failure);
    // Checked again, as the failure may have come after a wait during which the attempt was
    // replaced; the refusal would then hit the wrong offer.
    if (stale()) {
        co_return;
    }
    m_peer.SetLastTransferFailureDetail(QuicPeer::GetTransferFailureDetail(failure));
    try {
        co_await m_peer.QueueControlMessage("REJECTED:UNWANTED").WaitAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[Control] Could not deliver the offer rejection to the sender.", e);
    }
    m_peer.FireIfPermitted(PeerTrigger::Reject);
    m_peer.ResetAfterFileTransferCompleted();
    attempt->TrySetResult(FileTransferStatus::RejectedUnwanted);
}

// Builds the READY for a resume: offset 4096 gives "READY:4096", and with a signature the text
// follows after one bar. No selection is appended, because HandleReadyAsync accepts one only while
// negotiating.
std::string QuicPeer::BuildReadyMessage(std::int64_t offset) {
    const auto signature = m_flow->SignResumeReady(offset);
    return "READY:" + std::to_string(offset) + (signature ? "|" + *signature : std::string());
}

// Sender side of READY, for a first start and for a resume alike. It checks the message, applies
// offset and selection, verifies the source files, opens a new file stream, persists the batch and
// only then changes state. The cancellation checks after the waits keep a pause or cancel that
// arrived meanwhile from being overrun.
boost::asio::awaitable<void> QuicPeerFlow::HandleReadyAsync(std::string message, bool checkGeneration,
                                                            std::uint64_t generation) {
    const PauseInitiator initiator = m_peer.CurrentPauseInitiator();
    if (m_peer.State() == PeerState::Paused &&
        (initiator == PauseInitiator::Local || initiator == PauseInitiator::Both)) {
        co_return;  // this side holds a pause
    }
    const auto first = message.find('|');
    // Two bars mean a selection: "READY:0|abc" has none, while "READY:0||x" has an empty signature
    // and a selection.
    const bool hasSelection = first != std::string::npos && message.find('|', first + 1) != std::string::npos;
    const auto senderMap = m_peer.SenderMap();
    std::string readyPart;
    VirtualBatchMap selected;
    std::int64_t offset = 0;
    std::optional<std::string> signature;
    // The order matters: the map is tested before it is dereferenced, and applying the selection
    // fills the two values that the parser reads. The offset is therefore checked against the size
    // of the selected items, not of the whole offer. Outside Negotiating a selection is refused,
    // so a resume cannot change what was agreed.
    const bool valid =
        senderMap && !(hasSelection && m_peer.State() != PeerState::Negotiating) &&
        TransferProtocolGuards::TryApplyReadySelection(message, *senderMap, readyPart, selected) &&
        TransferProtocolGuards::TryParseReadyMessage(readyPart, selected.TotalVirtualBytes, offset, signature);
    if (!valid) {
        spdlog::warn("[Transfer] Rejecting invalid READY message. Message={}, TotalBytes={}", message,
                     senderMap ? std::to_string(senderMap->TotalVirtualBytes) : std::string());
        // The receiver is told first, then this side ends its own attempt with the same reason.
        co_await m_peer.QueueControlMessage("REJECTED:MALFORMED_MANIFEST").WaitAsync();
        LocalRejectionEnding(FileTransferStatus::RejectedMalformed);
        co_return;
    }
    std::optional<VirtualBatchMap> selection;
    if (hasSelection) {
        // Left empty when the message held no selection, so that ApplyReady can tell "everything"
        // from a chosen part.
        selection = std::move(selected);
    }
    m_sender->ApplyReady(std::move(selection), offset);
    if (AuditOn() && !co_await CheckReadyAuditAsync(offset, signature)) {
        co_return;
    }
    const CancellationToken scope = m_peer.BeginStorageOperations(checkGeneration, generation);
    // A changed or locked source comes back as a value, not as a throw, so that it can be awaited
    // into a proper cancellation instead of ending as a general failure.
    const std::exception_ptr sourceFailure = co_await m_peer.VerifyBatchWithStorageAsync(scope);
    scope.ThrowIfCancellationRequested();
    if (sourceFailure) {
        co_await HandleSenderFileFailureAsync(sourceFailure);
        co_return;
    }
    co_await m_peer.OpenNewFileStreamAsync();
    scope.ThrowIfCancellationRequested();
    const QuicPeer::PersistAcceptedBatch persist = m_sender->Persist();
    // The map is read again rather than reusing the earlier copy, because ApplyReady has been
    // given the selection since. The hook is awaited before the send loop starts, so no byte of
    // the batch goes out ahead of it.
    if (const auto map = m_peer.SenderMap(); map && persist) {
        co_await persist(*map, scope);
        scope.ThrowIfCancellationRequested();
    }
    // On a resume the pause ends only here, once files, stream and hook are ready; any failure
    // above leaves the session paused.
    if (m_peer.State() == PeerState::Paused) {
        m_peer.SetCurrentPauseInitiator(PauseInitiator::None);
        m_peer.FireIfPermitted(PeerTrigger::Resume);
        m_peer.OnTransferInitiationStateChanged.Raise();
    } else if (!m_peer.FireIfPermitted(PeerTrigger::Accept)) {
        spdlog::debug("[Peer] Ignoring READY in state {}", EnumName(m_peer.State()));
    } else {
        // A PAUSE that the receiver sent right after this READY was held while the READY was prepared
        // (HandleRemotePauseAsync): accept into the pause, before any byte; the receiver's resume sends a new READY.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // This side changes the state and then reads the initiator, while HandleRemotePauseAsync
        // sets the initiator and then reads the state. With a fence between the two steps on both
        // sides, at least one of them sees the other's write, so the pause cannot slip past both.
        if (m_peer.CurrentPauseInitiator() == PauseInitiator::Remote) {
            m_peer.InterruptTransferOperations(kPauseAbortCode);
            // Drops the stream opened above, as the READY of the later resume is answered on a new
            // one.
            m_peer.ResetFileStreamState();
            m_peer.FireIfPermitted(PeerTrigger::Pause);
            m_peer.OnTransferInitiationStateChanged.Raise();
            co_return;
        }
    }
    StartSendLoop(scope);
}

// Changed or locked source files at READY or at a resume: the attempt ends with a cancellation whose detail
// names the file by its relative path only.
boost::asio::awaitable<void> QuicPeerFlow::HandleSenderFileFailureAsync(const std::exception_ptr& failure) {
    const std::string message = QuicPeer::GetTransferFailureDetail(failure);
    m_peer.SetLastSenderFailureDetail(message);
    m_peer.SetLastTransferFailureDetail(message);
    // Two texts are kept apart: the full message stays on this side, and the other peer gets only
    // what this call lets through, which may be nothing.
    const auto safeDetail = QuicPeer::GetSafeRemoteSenderFailureDetail(failure);
    // The peer's code for a source it cannot read covers the unreadable as well as the locked.
    if (IsFailureOf<SenderFileLockedException>(failure) || IsFailureOf<SenderFileUnreadableException>(failure)) {
        spdlog::warn("[Peer] Resume aborted: Source file locked. {}", message);
        // Set before CancelTransfer, which offers the plain Cancelled status at its end; the first
        // result stands, so the specific reason is the one that waiters see.
        SetAttemptResult(FileTransferStatus::CancelledSenderFileLocked);
        co_await m_peer.CancelTransfer("SENDER_FILE_LOCKED", safeDetail);
    } else {
        spdlog::warn("[Peer] Resume aborted: Files changed on disk. {}", message);
        SetAttemptResult(FileTransferStatus::CancelledFilesChanged);
        co_await m_peer.CancelTransfer("FILES_CHANGED", safeDetail);
    }
}

void QuicPeerFlow::StartReceiveLoop(std::int64_t offset, std::optional<std::string> stagingPath,
                                    std::shared_ptr<const VirtualBatchMap> map, CancellationToken scope) {
    // The attempt is handed over at the start, so the loop reports to the one it was started for
    // even if the peer has a new one by the time it ends.
    SpawnTransferLoop(
        ReceiveBatchAsync(offset, std::move(stagingPath), std::move(map), scope, m_peer.FileTransferCompleted()),
        "[Transfer] receive loop");
}

void QuicPeerFlow::StartSendLoop(CancellationToken scope) {
    SpawnTransferLoop(SendBatchAsync(scope, m_peer.FileTransferCompleted()), "[Transfer] send loop");
}

namespace {

// Completes `ended` when `loop` is over, also when its frame is destroyed without finishing (pool shutdown).
boost::asio::awaitable<void> SignalEndAsync(boost::asio::awaitable<void> loop, TaskCompletionSource<void> ended) {
    // The destructor does the signalling, so a normal return, a throw and a destroyed frame all
    // pass through it. It refers to the coroutine's own parameter, which outlives the frame's
    // locals.
    struct Signal {
        TaskCompletionSource<void>& Ended;
        ~Signal() { Ended.TrySetResult(); }
    } signal{ended};
    co_await std::move(loop);
}

}  // namespace

void QuicPeerFlow::SpawnTransferLoop(boost::asio::awaitable<void> loop, std::string description) {
    TaskCompletionSource<void> ended(description);
    {
        std::lock_guard lock(m_transferLoopsMutex);
        // Finished loops are dropped on each start, which keeps the list from growing over a long
        // session.
        std::erase_if(m_transferLoops, [](const Task<void>& task) { return task.IsCompleted(); });
        // Registered before the loop is spawned, so TransferLoopsEndedAsync cannot miss one that
        // is already running.
        m_transferLoops.push_back(ended.GetTask());
    }
    // The peer is kept alive for as long as the loop runs, which requires that it is owned by a
    // shared_ptr.
    Spawn(m_peer.Executor(), KeepAlive(m_peer.shared_from_this(), SignalEndAsync(std::move(loop), std::move(ended))),
          std::move(description));
}

// Waits for the loops known at the time of the call. The list is copied because the mutex must not
// be held across a wait; a loop started later is not waited for.
boost::asio::awaitable<void> QuicPeer::TransferLoopsEndedAsync() {
    std::vector<Task<void>> loops;
    {
        std::lock_guard lock(m_flow->m_transferLoopsMutex);
        loops = m_flow->m_transferLoops;
    }
    for (const auto& loop : loops) {
        if (loop.IsCompleted()) {
            continue;
        }
        try {
            auto ended = loop.WaitAsync();
            co_await std::move(ended);
        } catch (const OperationCanceledException&) {
            // The loop's frame was destroyed with its executor: it has ended all the same.
        }
    }
}

}  // namespace brevantix
