// QuicPeer: the receiver's decision on an offer, READY on both sides, and the receive-policy members that the
// decision relies on.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"
#include "engine/batch/transfer_exceptions.hpp"

namespace brevantix {

void QuicPeer::SetPersistAcceptedBatchAsync(PersistAcceptedBatch hook) { m_sender->SetPersist(std::move(hook)); }

void QuicPeer::RejectIncomingOffer(FileTransferStatus status, std::string detail, std::vector<std::string> items,
                                   std::vector<ReceiveCollision> collisions) {
    auto decision = FileOfferDecisionTcs();
    m_receiver->RecordOfferRejection(OfferRejection{decision, status, detail, std::move(items), collisions});
    SetLastTransferFailureDetail(detail);
    PublishOfferRejectionNotice(std::move(detail), collisions, status);
    decision.TrySetResult(FileOfferDecision{});
}

void QuicPeer::RejectIncomingOffer(const ReceiveConflictException& conflict) {
    RejectIncomingOffer(static_cast<FileTransferStatus>(conflict.Status()), conflict.what(), conflict.Items(),
                        conflict.Collisions());
}

void QuicPeer::RejectReceiverTopLevelItems(const std::vector<std::string>& names) {
    m_receiver->RejectTopLevelItems(names, State() == PeerState::Negotiating);
}

void QuicPeer::ResetReceivePolicy() {
    m_receiver->ClearOfferRejection();
    ClearReceivePolicyState();
}

boost::asio::awaitable<void> QuicPeer::HandleIncomingOfferDecisionAsync() {
    const auto decisionSource = FileOfferDecisionTcs();
    auto attempt = FileTransferCompleted();
    const CancellationToken scope = StorageOperationToken();
    auto stale = [&] {
        const auto current = FileTransferCompleted();
        return !(FileOfferDecisionTcs().GetTask() == decisionSource.GetTask()) || !attempt || !current ||
               !(current->GetTask() == attempt->GetTask()) || attempt->GetTask().IsCompleted();
    };
    std::exception_ptr failure;
    try {
        const FileOfferDecision decision = co_await decisionSource.GetTask().WaitAsync(LifetimeToken());
        if (stale()) {
            co_return;
        }
        if (!decision.Accepted) {
            const auto refusal = m_receiver->RefusalOf(decisionSource.GetTask());
            const std::optional<OfferRejection>& rejection = refusal.first;
            const std::shared_ptr<const VirtualBatchMap>& map = refusal.second;
            try {
                if (rejection && map) {
                    const Task<void> queued =
                        QueueReceiveItemsNotice("rejected", map->GetNetworkManifest(), rejection->Items,
                                                rejection->Detail, rejection->Collisions, rejection->Status);
                    co_await queued.WaitAsync();
                }
                co_await QueueControlMessage("REJECTED:UNWANTED").WaitAsync();
            } catch (const std::exception& e) {
                LogException(spdlog::level::debug, "[Control] Could not deliver the offer rejection to the sender.", e);
            }
            FireIfPermitted(PeerTrigger::Reject);
            ResetAfterFileTransferCompleted();
            attempt->TrySetResult(rejection ? rejection->Status : FileTransferStatus::RejectedUnwanted);
            co_return;
        }

        std::shared_ptr<const VirtualBatchMap> map = GetReceiverMap();
        if (State() != PeerState::Negotiating) {
            co_return;
        }
        if (!decision.SaveFolder) {
            throw InvalidOperationException("Save folder not initialized.");
        }
        m_receiver->SetSaveFolder(decision.SaveFolder);
        ResetFileStreamState();
        FireIfPermitted(PeerTrigger::Accept);
        std::optional<std::string> signature;
        if (AuditOn() && map && !co_await SignReceiverIntentAsync(decision.ResumeOffset, signature)) {
            co_return;
        }
        m_auditExchange->ArmSenderSignature(AuditOn());
        const std::optional<TransferItemSelection> selection = m_receiver->RejectedSelection();
        std::string ready = "READY:" + std::to_string(std::max<std::int64_t>(decision.ResumeOffset, 0)) + "|" +
                            signature.value_or("");
        if (selection) {
            ready = TransferItemSelection::AppendToReady(*selection, ready);
        }
        co_await QueueControlMessage(std::move(ready)).WaitAsync();
        StartReceiveLoop(decision.ResumeOffset, decision.StagingFolderPath, map, scope);
        co_return;
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // A failed decision never leaves the sender waiting: it is logged, refused and the attempt ends.
    LogException(spdlog::level::err, "[Control] Handling the offer decision failed.", failure);
    if (stale()) {
        co_return;
    }
    SetLastTransferFailureDetail(GetTransferFailureDetail(failure));
    try {
        co_await QueueControlMessage("REJECTED:UNWANTED").WaitAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[Control] Could not deliver the offer rejection to the sender.", e);
    }
    FireIfPermitted(PeerTrigger::Reject);
    ResetAfterFileTransferCompleted();
    attempt->TrySetResult(FileTransferStatus::RejectedUnwanted);
}

std::string QuicPeer::BuildReadyMessage(std::int64_t offset) {
    const auto signature = SignResumeReady(offset);
    return "READY:" + std::to_string(offset) + (signature ? "|" + *signature : std::string());
}

boost::asio::awaitable<void> QuicPeer::HandleReadyAsync(std::string message, bool checkGeneration,
                                                        std::uint64_t generation) {
    const PauseInitiator initiator = CurrentPauseInitiator();
    if (State() == PeerState::Paused && (initiator == PauseInitiator::Local || initiator == PauseInitiator::Both)) {
        co_return;  // this side holds a pause
    }
    const auto first = message.find('|');
    const bool hasSelection = first != std::string::npos && message.find('|', first + 1) != std::string::npos;
    const auto senderMap = SenderMap();
    std::string readyPart;
    VirtualBatchMap selected;
    std::int64_t offset = 0;
    std::optional<std::string> signature;
    const bool valid = senderMap && !(hasSelection && State() != PeerState::Negotiating) &&
                       TransferProtocolGuards::TryApplyReadySelection(message, *senderMap, readyPart, selected) &&
                       TransferProtocolGuards::TryParseReadyMessage(readyPart, selected.TotalVirtualBytes, offset,
                                                                    signature);
    if (!valid) {
        spdlog::warn("[Transfer] Rejecting invalid READY message. Message={}, TotalBytes={}", message,
                     senderMap ? std::to_string(senderMap->TotalVirtualBytes) : std::string());
        co_await QueueControlMessage("REJECTED:MALFORMED_MANIFEST").WaitAsync();
        LocalRejectionEnding(FileTransferStatus::RejectedMalformed);
        co_return;
    }
    std::optional<VirtualBatchMap> selection;
    if (hasSelection) {
        selection = std::move(selected);
    }
    m_sender->ApplyReady(std::move(selection), offset);
    if (AuditOn() && !co_await CheckReadyAuditAsync(offset, signature)) {
        co_return;
    }
    const CancellationToken scope = BeginStorageOperations(checkGeneration, generation);
    const std::exception_ptr sourceFailure = co_await VerifyBatchWithStorageAsync(scope);
    scope.ThrowIfCancellationRequested();
    if (sourceFailure) {
        co_await HandleSenderFileFailureAsync(sourceFailure);
        co_return;
    }
    co_await OpenNewFileStreamAsync();
    scope.ThrowIfCancellationRequested();
    const PersistAcceptedBatch persist = m_sender->Persist();
    if (const auto map = SenderMap(); map && persist) {
        co_await persist(*map, scope);
        scope.ThrowIfCancellationRequested();
    }
    if (State() == PeerState::Paused) {
        SetCurrentPauseInitiator(PauseInitiator::None);
        FireIfPermitted(PeerTrigger::Resume);
        OnTransferInitiationStateChanged.Raise();
    } else if (!FireIfPermitted(PeerTrigger::Accept)) {
        spdlog::debug("[Peer] Ignoring READY in state {}", EnumName(State()));
    } else {
        // A PAUSE that the receiver sent right after this READY was held while the READY was prepared
        // (HandleRemotePauseAsync): accept into the pause, before any byte; the receiver's resume sends a new READY.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (CurrentPauseInitiator() == PauseInitiator::Remote) {
            InterruptTransferOperations(kPauseAbortCode);
            ResetFileStreamState();
            FireIfPermitted(PeerTrigger::Pause);
            OnTransferInitiationStateChanged.Raise();
            co_return;
        }
    }
    StartSendLoop(scope);
}

// Changed or locked source files at READY or at a resume: the attempt ends with a cancellation whose detail
// names the file by its relative path only.
boost::asio::awaitable<void> QuicPeer::HandleSenderFileFailureAsync(const std::exception_ptr& failure) {
    const std::string message = GetTransferFailureDetail(failure);
    SetLastSenderFailureDetail(message);
    SetLastTransferFailureDetail(message);
    const auto safeDetail = GetSafeRemoteSenderFailureDetail(failure);
    if (IsFailureOf<SenderFileLockedException>(failure)) {
        spdlog::warn("[Peer] Resume aborted: Source file locked. {}", message);
        SetAttemptResult(FileTransferStatus::CancelledSenderFileLocked);
        co_await CancelTransfer("SENDER_FILE_LOCKED", safeDetail);
    } else {
        spdlog::warn("[Peer] Resume aborted: Files changed on disk. {}", message);
        SetAttemptResult(FileTransferStatus::CancelledFilesChanged);
        co_await CancelTransfer("FILES_CHANGED", safeDetail);
    }
}

void QuicPeer::StartReceiveLoop(std::int64_t offset, std::optional<std::string> stagingPath,
                                std::shared_ptr<const VirtualBatchMap> map, CancellationToken scope) {
    SpawnTransferLoop(ReceiveBatchAsync(offset, std::move(stagingPath), std::move(map), scope, FileTransferCompleted()),
                      "[Transfer] receive loop");
}

void QuicPeer::StartSendLoop(CancellationToken scope) {
    SpawnTransferLoop(SendBatchAsync(scope, FileTransferCompleted()), "[Transfer] send loop");
}

namespace {

// Completes `ended` when `loop` is over, also when its frame is destroyed without finishing (pool shutdown).
boost::asio::awaitable<void> SignalEndAsync(boost::asio::awaitable<void> loop, TaskCompletionSource<void> ended) {
    struct Signal {
        TaskCompletionSource<void>& Ended;
        ~Signal() { Ended.TrySetResult(); }
    } signal{ended};
    co_await std::move(loop);
}

}  // namespace

void QuicPeer::SpawnTransferLoop(boost::asio::awaitable<void> loop, std::string description) {
    TaskCompletionSource<void> ended(description);
    {
        std::lock_guard lock(m_transferLoopsMutex);
        std::erase_if(m_transferLoops, [](const Task<void>& task) { return task.IsCompleted(); });
        m_transferLoops.push_back(ended.GetTask());
    }
    Spawn(Executor(), KeepAlive(shared_from_this(), SignalEndAsync(std::move(loop), std::move(ended))),
          std::move(description));
}

boost::asio::awaitable<void> QuicPeer::TransferLoopsEndedAsync() {
    std::vector<Task<void>> loops;
    {
        std::lock_guard lock(m_transferLoopsMutex);
        loops = m_transferLoops;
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
