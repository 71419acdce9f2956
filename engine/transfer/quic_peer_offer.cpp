// QuicPeer: the receiver's decision on an offer, READY on both sides, and the receive-policy members that the
// decision relies on.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_exceptions.hpp"

namespace brevantix {

void QuicPeer::SetPersistAcceptedBatchAsync(PersistAcceptedBatch hook) {
    std::lock_guard lock(m_flowMutex);
    m_persistAcceptedBatch = std::move(hook);
}

void QuicPeer::RejectIncomingOffer(FileTransferStatus status, std::string detail, std::vector<std::string> items,
                                   std::vector<ReceiveCollision> collisions) {
    auto decision = FileOfferDecisionTcs();
    {
        std::lock_guard lock(m_flowMutex);
        m_pendingOfferRejection = OfferRejection{decision, status, detail, std::move(items), collisions};
        m_lastReceiveRejection = status;
    }
    SetLastTransferFailureDetail(detail);
    PublishOfferRejectionNotice(std::move(detail), collisions, status);
    decision.TrySetResult(FileOfferDecision{});
}

void QuicPeer::RejectIncomingOffer(const ReceiveConflictException& conflict) {
    RejectIncomingOffer(static_cast<FileTransferStatus>(conflict.Status()), conflict.what(), conflict.Items(),
                        conflict.Collisions());
}

void QuicPeer::RejectReceiverTopLevelItems(const std::vector<std::string>& names) {
    std::lock_guard lock(m_flowMutex);
    if (State() != PeerState::Negotiating || !m_receiverMap) {
        throw InvalidOperationException("Item approval requires an incoming offer being negotiated.");
    }
    if (names.empty()) {
        m_receiverRejectedSelection.reset();
        return;
    }
    std::vector<std::string> all =
        m_receiverRejectedSelection && m_receiverRejectedSelection->RejectedItems
            ? *m_receiverRejectedSelection->RejectedItems
            : std::vector<std::string>();
    std::vector<std::string> fresh;  // the map was already reduced by the earlier names
    for (const auto& name : names) {
        if (std::find(all.begin(), all.end(), name) == all.end()) {
            all.push_back(name);
            fresh.push_back(name);
        }
    }
    VirtualBatchMap reduced = TopLevelTransferSelection::Reject(*m_receiverMap, fresh);
    if (reduced.Files.empty()) {
        throw ArgumentException("An offer with no accepted items must be rejected. (Parameter 'rejectedItems')");
    }
    m_receiverRejectedSelection = TransferItemSelection{m_receiverMap->BatchId, std::move(all)};
    m_receiverMap = std::make_shared<const VirtualBatchMap>(std::move(reduced));
}

void QuicPeer::ResetReceivePolicy() {
    {
        std::lock_guard lock(m_flowMutex);
        m_pendingOfferRejection.reset();
    }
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
            std::optional<OfferRejection> rejection;
            std::shared_ptr<const VirtualBatchMap> map;
            {
                std::lock_guard lock(m_flowMutex);
                if (m_pendingOfferRejection &&
                    m_pendingOfferRejection->Decision.GetTask() == decisionSource.GetTask()) {
                    rejection = m_pendingOfferRejection;
                }
                map = m_receiverMap;
            }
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
        {
            std::lock_guard lock(m_flowMutex);
            m_saveFolder = decision.SaveFolder;
        }
        ResetFileStreamState();
        FireIfPermitted(PeerTrigger::Accept);
        std::optional<std::string> signature;
        if (AuditOn() && map && !co_await SignReceiverIntentAsync(decision.ResumeOffset, signature)) {
            co_return;
        }
        std::optional<TransferItemSelection> selection;
        {
            std::lock_guard lock(m_flowMutex);
            m_senderSignature.reset();
            if (AuditOn()) {
                m_senderSignature.emplace("sender signature");
            }
            selection = m_receiverRejectedSelection;
        }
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
    {
        std::lock_guard lock(m_flowMutex);
        if (hasSelection) {
            m_senderMap = std::make_shared<const VirtualBatchMap>(std::move(selected));
            if (m_sendPaths) {
                m_sendPaths = TopLevelTransferSelection::SourcePathsForManifest(*m_sendPaths,
                                                                                m_senderMap->GetNetworkManifest());
            }
        }
        m_senderResumeOffset = offset;
    }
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
    PersistAcceptedBatch persist;
    {
        std::lock_guard lock(m_flowMutex);
        persist = m_persistAcceptedBatch;
    }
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
