// QuicPeer: the receiver's half of a batch — staging, reading the file stream into the chunk writer with the
// download limit, validation, finalisation and the reply — and the reset of the per-batch state.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/recoverable_chunk_writer.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

namespace {

// What a full drive means to the receiver: the destination folder, not the staging file the write failed in.
std::optional<std::string> DiskFullDetail(const std::exception_ptr& failure, const std::optional<std::string>& folder) {
    for (const std::exception_ptr& link : FailureChain(failure)) {
        try {
            std::rethrow_exception(link);
        } catch (const IOException& e) {
            if (e.Errno() == ENOSPC || e.Errno() == EDQUOT) {
                return "The drive holding " + (folder ? "\"" + *folder + "\"" : std::string("the save folder")) +
                       " is full. Free some space on it, then have the sender send the same files again to "
                       "continue where the transfer stopped.";
            }
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace


using flow::StopBridge;

namespace {

bool SameAttempt(const std::optional<TaskCompletionSource<FileTransferStatus>>& a,
                 const std::optional<TaskCompletionSource<FileTransferStatus>>& b) {
    return a.has_value() == b.has_value() && (!a || a->GetTask() == b->GetTask());
}

// The first QUIC failure in the chain of nested causes, rethrown by the caller's handler.
bool HasInnerQuicFailure(const std::exception_ptr& failure) {
    const std::vector<std::exception_ptr> chain = FailureChain(failure);
    for (size_t depth = 0; depth < chain.size(); ++depth) {
        if (IsFailureOf<quic::QuicTransportException>(chain[depth])) {
            return depth > 0;
        }
    }
    return false;
}

}  // namespace

boost::asio::awaitable<void> QuicPeerFlow::ReceiveBatchAsync(
    std::int64_t startOffset, std::optional<std::string> stagingPathArgument,
    std::shared_ptr<const VirtualBatchMap> map, CancellationToken cancellation,
    std::optional<TaskCompletionSource<FileTransferStatus>> attempt) {
    const auto diagnosticsHold = co_await m_peer.SuspendDiagnosticsAsync();
    const CancellationSource linked = CancellationSource::CreateLinked(cancellation, m_peer.LifetimeToken());
    const CancellationToken token = linked.Token();
    const StopBridge bridge(token);
    std::optional<AsyncSemaphore::Releaser> slot;
    bool stale = false;
    bool abortedCleanly = false;
    std::exception_ptr failure;
    std::optional<std::string> destination;  // the save folder, named to the user when its drive is full
    try {
        slot = co_await m_receiveLock.WaitAsync(token);
        if (!map) {
            map = m_peer.GetReceiverMap();
        }
        auto activeBatch = [this] {
            const auto active = m_peer.GetReceiverMap();
            return active ? active->BatchId : std::string();
        };
        if (!map || !m_peer.IsCurrentReceiverBatch(*map)) {
            spdlog::info("[Transfer] Dropping a stale receive for batch {}; the active batch is {}.",
                         map ? map->BatchId : std::string(), activeBatch());
            stale = true;
            co_return;
        }
        co_await m_peer.FileStreamReady().WaitAsync(token);
        token.ThrowIfCancellationRequested();
        if (!SameAttempt(m_peer.FileTransferCompleted(), attempt)) {
            stale = true;
            co_return;
        }
        if (!m_peer.FileStream()) {
            throw InvalidOperationException("File stream not initialized.");
        }
        if (m_peer.State() != PeerState::Transferring) {
            throw InvalidOperationException("Cannot receive batch: Peer is not in Transferring state.");
        }
        if (!m_peer.IsCurrentReceiverBatch(*map)) {
            spdlog::info(
                "[Transfer] Dropping a stale receive for batch {} after waiting for streams; the active batch is {}.",
                map->BatchId, activeBatch());
            stale = true;
            co_return;
        }
        co_await WaitForSenderSignatureAsync(token);
        const auto stream = m_peer.FileStream();
        if (!stream) {
            throw InvalidOperationException("File stream not initialized.");
        }
        const PeerBatchReceiver::Target target = m_receiver->CurrentTarget();
        const std::optional<std::string>& saveFolder = target.SaveFolder;
        const std::optional<std::string>& batchId = target.BatchId;
        const std::optional<std::string>& stagingOverride = target.StagingOverride;
        if (!saveFolder) {
            throw InvalidOperationException("Save folder not initialized.");
        }
        destination = saveFolder;
        if (!batchId) {
            throw InvalidOperationException("Receiver batch ID not set.");
        }
        const std::string staging =
            !flow::IsBlank(stagingPathArgument)
                ? *stagingPathArgument
                : (stagingOverride ? *stagingOverride
                                   : batchfs::Join(*saveFolder, ManifestIntake::GetStagingFolderName(*batchId)));
        const std::vector<std::string> watched(1, staging);
        ITransferStorageCheckpointStore& checkpoints = m_peer.Checkpoints();
        if (const auto checkpoint = checkpoints.Load(map->BatchId, staging); checkpoint && checkpoint->StorageIdentity) {
            m_peer.StorageRecovery().RememberIdentity(staging, *checkpoint->StorageIdentity);
        }
        std::function<void(std::stop_token)> prepare = [&](std::stop_token) {
            TransferProtocolGuards::PrepareStagingForReceive(*map, staging, startOffset, &checkpoints,
                                                             m_storageProbe.get());
        };
        co_await flow::RunBlockingUnderRecovery(m_peer.StorageRecovery(), std::move(prepare), watched, bridge.Token());

        const std::int64_t total = map->TotalVirtualBytes;
        spdlog::info("[Transfer] Receiving batch {} into {} from offset {} of {}.", map->BatchId, staging, startOffset,
                     total);
        {
            std::lock_guard lock(m_progressMutex);
            m_progress.Start(startOffset);
        }
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(QuicPeer::BufferSize));
        RecoverableChunkWriter writer(*map, staging, startOffset, m_peer.StorageRecovery(), checkpoints);
        std::int64_t offset = startOffset;

        using Clock = std::chrono::steady_clock;
        Clock::time_point windowStarted = Clock::now();
        std::int64_t window = 0;
        bool throttling = false;
        std::int64_t limitInForce = 0;
        const auto executor = co_await boost::asio::this_coro::executor;

        std::exception_ptr loopFailure;
        try {
            while (offset < total) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(total - offset, QuicPeer::BufferSize));
                const std::size_t n =
                    co_await RunCancellableAsync(stream->ReadAsync(std::span(buffer.data(), want)), token);
                if (n == 0) {
                    throw EndOfStreamException(
                        fmt::format("Transfer stream ended at virtual offset {} of {}.", offset, total));
                }
                co_await writer.WriteChunkAsync(offset, std::span<const std::uint8_t>(buffer.data(), n), bridge.Token());
                offset += static_cast<std::int64_t>(n);
                window += static_cast<std::int64_t>(n);
                {
                    std::lock_guard lock(m_progressMutex);
                    m_progress.UpdateProgress(offset, total);
                }
                const std::int64_t limit = m_receiver->DownloadLimit();
                if (limit > 0) {
                    if (!throttling || limitInForce != limit) {
                        windowStarted = Clock::now();
                        window = 0;
                        throttling = true;
                        limitInForce = limit;
                    }
                    const double elapsed = std::chrono::duration<double>(Clock::now() - windowStarted).count();
                    const double excess = static_cast<double>(window) - static_cast<double>(limit) * elapsed;
                    const double waitMs = excess / static_cast<double>(limit) * 1000.0;
                    if (excess > 0 && waitMs > 1) {
                        co_await Delay(std::chrono::milliseconds(static_cast<std::int64_t>(waitMs)), token);
                    }
                } else {
                    throttling = false;
                }
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
            }
            {
                // The span ends with the last byte, as the sender's does; checking and publishing come after it.
                std::lock_guard lock(m_progressMutex);
                m_progress.Stop();
            }
            std::uint8_t probe = 0;
            const std::size_t extra = co_await RunCancellableAsync(stream->ReadAsync(std::span(&probe, 1)), token);
            if (extra > 0) {
                TransferProtocolGuards::EnsureExpectedByteCount(offset + static_cast<std::int64_t>(extra), total);
            }
            co_await writer.CompleteAsync(bridge.Token());
        } catch (...) {
            loopFailure = std::current_exception();
        }
        co_await writer.CheckpointOnInterruptionAsync();
        writer.Dispose();
        if (loopFailure) {
            std::rethrow_exception(loopFailure);
        }
        TransferProtocolGuards::EnsureExpectedByteCount(offset, total);
        std::function<void(std::stop_token)> validate = [&](std::stop_token) {
            TransferProtocolGuards::ValidateStagingComplete(*map, staging, &checkpoints);
        };
        co_await flow::RunBlockingUnderRecovery(m_peer.StorageRecovery(), std::move(validate), watched, bridge.Token());
        {
            std::lock_guard lock(m_progressMutex);
            m_progress.Stop();
            m_progress.ReportFinalProgress(offset, total);
        }
        if (m_localPostWebhookRequired.load()) {
            co_await m_peer.SendWebhookStateAsync(PeerWebhookState::PostProcessing, std::nullopt);
        }
        m_peer.OnFinalizing.Raise();
        // The receive policy re-checks the destination before the plan and before each file is moved.
        const TransferStorageFinalizer::Authorize authorize = [this, token](const NetworkManifest& manifest,
                                                                            std::stop_token) {
            return m_peer.AuthorizePublicationAsync(manifest, token);
        };
        const ReceiveStoragePolicy policy = m_peer.ReceiveSaveMode();
        const TransferFinalizationResult result = co_await TransferStorageFinalizer::FinalizeResultAsync(
            *map, staging, *saveFolder, policy, m_peer.StorageRecovery(), bridge.Token(), checkpoints, authorize);
        CallOnReceiveFinalized(result);
        co_await m_peer.QueueControlMessage(BuildReceivedBatchReply(*map)).WaitAsync();
        if (attempt) {
            attempt->TrySetResult(FileTransferStatus::Completed);
        }
        if (!m_peer.FireIfPermitted(PeerTrigger::Finish)) {
            spdlog::debug("[Peer] Ignoring Finish trigger in state {}", EnumName(m_peer.State()));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        bool handled = false;
        if (token.IsCancellationRequested() &&
            (IsFailureOf<OperationCanceledException>(failure) || IsFailureOf<ObjectDisposedException>(failure) ||
             IsFailureOf<IOException>(failure))) {
            abortedCleanly = true;
            handled = true;
        }
        if (!handled) {
            try {
                std::rethrow_exception(failure);
            } catch (const quic::QuicTransportException& e) {
                handled = true;
                if (QuicPeer::IsTransferStreamAbort(e)) {
                    spdlog::debug("[Transfer] Stream cleanly aborted. Reason: {}", quic::QuicErrcName(e.Kind()));
                    abortedCleanly = true;
                } else if (QuicPeer::IsRoomExitAbort(e)) {
                    if (attempt) {
                        attempt->TrySetResult(FileTransferStatus::Cancelled);
                    }
                    m_peer.CallOnDisconnected(QuicPeer::PeerLeftMessage, true);
                } else {
                    m_peer.CallOnDisconnected(std::string("Connection lost: ") + e.what(), false);
                }
            } catch (...) {
                // not a QUIC failure: the steps below classify it
            }
        }
        if (!handled && HasInnerQuicFailure(failure)) {
            handled = true;
            m_peer.SetLastTransferFailureDetail(QuicPeer::GetTransferFailureDetail(failure));
            if (attempt) {
                attempt->TrySetResult(FileTransferStatus::Cancelled);
            }
            m_peer.CallOnDisconnected("Connection lost during transfer.", false);
        }
        if (!handled) {
            std::optional<ReceiveConflictException> conflict;
            try {
                std::rethrow_exception(failure);
            } catch (const ReceiveConflictException& e) {
                conflict = e;
            } catch (...) {
                // not a conflict: the steps below classify it
            }
            if (conflict) {
                const auto status = static_cast<FileTransferStatus>(conflict->Status());
                m_peer.SetLastTransferFailureDetail(std::string(conflict->what()));
                m_peer.SetLastReceiveRejection(status);
                if (const auto receiverMap = m_peer.GetReceiverMap()) {
                    // Not cancellable: the peer learns why its transfer ends.
                    boost::asio::awaitable<void> notify = m_peer.NotifyReceiveItemsAsync(
                        "rejected", receiverMap->GetNetworkManifest(), conflict->Items(), conflict->what(),
                        conflict->Collisions(), CancellationToken(), status);
                    co_await std::move(notify);
                }
                if (attempt) {
                    attempt->TrySetResult(status);
                }
                co_await m_peer.NotifyTransferFailureAsync("DESTINATION_CONFLICT", std::nullopt);
            } else if (QuicPeer::IsFileLockedException(failure)) {
                m_peer.SetLastTransferFailureDetail(QuicPeer::GetTransferFailureDetail(failure));
                LogException(spdlog::level::warn,
                             "[Transfer] Receiving failed because destination file is locked by another process.",
                             failure);
                if (attempt) {
                    attempt->TrySetResult(FileTransferStatus::CancelledReceiverFileLocked);
                }
                co_await m_peer.NotifyTransferFailureAsync("RECEIVER_FILE_LOCKED", std::nullopt);
            } else {
                m_peer.SetLastTransferFailureDetail(DiskFullDetail(failure, destination)
                                                        .value_or(QuicPeer::GetTransferFailureDetail(failure)));
                if (attempt) {
                    attempt->TrySetResult(FileTransferStatus::Etc);
                }
                LogException(spdlog::level::err, "ReceiveBatch Error", failure);
                // The sender would otherwise wait for RECEIVED_BATCH forever: end its attempt too. The detail stays
                // local (it may name local paths).
                co_await m_peer.NotifyTransferFailureAsync(std::string(), std::nullopt);
            }
        }
    }

    slot.reset();
    if (!stale && !abortedCleanly && SameAttempt(m_peer.FileTransferCompleted(), attempt) &&
        m_peer.CurrentPauseInitiator() == PauseInitiator::None) {
        if (m_auditExchange->ClosurePending()) {
            spdlog::debug("[Audit] Deferring cleanup pending AUDIT_CLOSURE for transfer {}",
                          m_peer.TransferId().value_or(""));
        } else {
            m_peer.ResetAfterFileTransferCompleted();
        }
    }
}

void QuicPeer::ResetAfterFileTransferCompleted() {
    if (ConnectionLost() || m_flow->m_auditExchange->ClosurePending()) {
        return;
    }
    const auto attempt = FileTransferCompleted();
    const PeerState state = State();
    if (!attempt || attempt->GetTask().IsCompleted() || state == PeerState::Disconnected || state == PeerState::Idle) {
        InterruptStorageOperations();
        StorageRecovery().Reset();
        SetStorageScope(std::nullopt);
        SetHubTransferId(std::nullopt);
    }
    SetIsSending(false);
    SetLastSenderFailureDetail(std::nullopt);
    SetCurrentPauseInitiator(PauseInitiator::None);
    m_flow->m_sender->Reset();
    m_flow->m_receiver->Reset();
    m_flow->m_auditExchange->Reset();
    ResetReceivePolicy();
    m_flow->m_auditExchange->SetClosurePending(false);
    ResetFileStreamState();
    OnTransferInitiationStateChanged.Raise();
    OnTransferStateChanged.Raise();
    std::lock_guard lock(m_flow->m_progressMutex);
    m_flow->m_progress.Reset();
}

}  // namespace brevantix
