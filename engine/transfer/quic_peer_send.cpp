// QuicPeer: the sender's half of a batch — the scan, the offer, and streaming the virtual byte range from the
// resume offset onto the file stream with progress and the upload limit.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_set>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/batch/virtual_chunk_reader.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_send_buffers.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

using flow::StopBridge;

namespace {

// Scans the selection on the blocking pool, under the storage recovery; no map when nothing was found.
boost::asio::awaitable<std::shared_ptr<const VirtualBatchMap>> ScanSelectionAsync(TransferStorageRecovery& recovery,
                                                                                 std::vector<std::string> paths,
                                                                                 CancellationToken token) {
    // Filled in by the lambda on the pool thread. It lives in this coroutine's frame, which
    // outlasts the awaited run, so capturing it by reference holds. It stays null when the scan
    // finds nothing, and callers turn that null into an error.
    std::shared_ptr<const VirtualBatchMap> map;
    const StopBridge bridge(token);
    std::function<void(std::stop_token)> work = [&map, &paths](std::stop_token cancel) {
        // A scan cancelled before its turn on the pool ends here, without touching the disk.
        if (cancel.stop_requested()) {
            throw OperationCanceledException();
        }
        const auto items = VirtualBatchScanner::ScanSelection(paths, cancel);
        if (!items.empty()) {
            map = std::make_shared<const VirtualBatchMap>(
                VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items));
        }
    };
    // A separate copy, because the folder list is moved into the recovery call while the lambda
    // still reads paths by reference.
    std::vector<std::string> watched = paths;
    co_await flow::RunBlockingUnderRecovery(recovery, std::move(work), std::move(watched), bridge.Token());
    co_return map;
}

// Two empty attempts count as the same, an empty and a set one differ, and two set ones are
// compared by their task. The has_value comparison comes first, so b is dereferenced only when
// both hold a value.
bool SameSendAttempt(const std::optional<TaskCompletionSource<FileTransferStatus>>& a,
                 const std::optional<TaskCompletionSource<FileTransferStatus>>& b) {
    return a.has_value() == b.has_value() && (!a || a->GetTask() == b->GetTask());
}

}  // namespace

// Scans ahead of the offer and leaves the map for StartSending, which reuses it instead of
// scanning again.
boost::asio::awaitable<void> QuicPeer::GatherFilesAsync(CancellationToken cancellation) {
    const auto paths = SendPaths();
    if (!paths || paths->empty()) {
        throw InvalidOperationException("Send paths not set.");
    }
    // Cleared before the scan, so that a failed or cancelled scan leaves no map of an earlier
    // selection behind. StartSending then finds none and scans for itself.
    SetSenderMap(nullptr);
    // The scan stops when either the caller cancels or the peer's lifetime ends.
    const CancellationSource linked = CancellationSource::CreateLinked(cancellation, LifetimeToken());
    auto map = co_await ScanSelectionAsync(StorageRecovery(), *paths, linked.Token());
    if (!map) {
        throw InvalidOperationException("No files found in the selected paths.");
    }
    SetSenderMap(std::move(map));
}

void QuicPeer::CancelScanning() {
    m_flow->m_sender->CancelScan();
}

// Turns the selection into a batch offer: takes or builds the map, checks it against the expected
// batch, sets up the state of the new attempt and queues the offer. The bytes themselves go out
// later in SendBatchAsync. The checks before the try throw without cleanup; from BeginScan on, a
// failure also leaves sending mode and resets the storage recovery.
boost::asio::awaitable<void> QuicPeer::StartSending(std::optional<std::string> expectedBatchId) {
    const auto diagnosticsHold = co_await SuspendDiagnosticsAsync();
    if (IsHubPeer() && !CanTransferFiles()) {
        throw InvalidOperationException("Hub peers without transfer capability cannot send files.");
    }
    const auto paths = SendPaths();
    if (!paths || paths->empty()) {
        throw InvalidOperationException("Send paths not set.");
    }
    if (!IsSending()) {
        throw InvalidOperationException("Not in sending mode.");
    }
    SetLastSenderFailureDetail(std::nullopt);
    SetLastTransferFailureDetail(std::nullopt);
    ClearLastReceivePolicyNotice();
    // Linked to the peer's lifetime and handed to the sender, through which CancelScanning reaches
    // it.
    const CancellationSource scan = CancellationSource::CreateLinked(LifetimeToken());
    m_flow->m_receiver->SetLastRejection(std::nullopt);
    m_flow->m_sender->BeginScan(scan);
    std::exception_ptr failure;
    try {
        auto map = SenderMap();
        if (!map) {
            map = co_await ScanSelectionAsync(StorageRecovery(), *paths, scan.Token());
            if (!map) {
                throw InvalidOperationException("No files found in the selected paths.");
            }
        }
        // Protects a resumed transfer: a rescan that gives another batch id means the selection no
        // longer matches what the pending transfer was created from. Without an expected id, as
        // for a new transfer, the check is skipped.
        if (expectedBatchId && *expectedBatchId != map->BatchId) {
            SetIsSending(false);
            throw InvalidOperationException(
                "BATCH_ID_MISMATCH: The files have been modified since the transfer was created. Your pending "
                "transfer was kept. Restore the original files to resume it.");
        }
        // The map and the new transfer id must both be in place before CaptureStorageScope, which
        // copies the batch id from the map and the attempt id from the audit exchange.
        m_flow->m_sender->SetMap(map);
        m_flow->m_auditExchange->SetTransferId(Guid::NewGuid().ToStringN());
        CaptureStorageScope();
        ResetFileStreamState();
        Fire(PeerTrigger::OfferSent);
        OnTransferInitiationStateChanged.Raise();
        // This completion source identifies the attempt. SendBatchAsync compares it with the one
        // it was started for, so replacing it here makes a send left over from an earlier attempt
        // step aside.
        SetFileTransferCompleted(TaskCompletionSource<FileTransferStatus>("file transfer completed"));
        m_flow->m_peerPostWebhookHold.store(false);
        OnBatchScanned.Raise(BatchScannedEvent{map->BatchId, map->TotalVirtualBytes, *paths});
        const NetworkManifest manifest = map->GetNetworkManifest();
        const std::string json = CoreJsonContext::Default().Serialize(manifest);
        const std::string deterministicId = GetAuditIdentity().DeterministicIdFor(map->BatchId, true);
        m_flow->m_auditExchange->SetDeterministicId(deterministicId);
        const std::string transferId = m_flow->m_auditExchange->TransferId().value_or("");
        if (LocalAuditEnabled()) {
            m_flow->StartAuditCsvWrite(manifest, std::nullopt);
        }
        // The three fields are joined by bars in the order manifest, transfer id, deterministic
        // id. The await lasts until the queued message's task completes, so a failure to send the
        // offer lands in the catch below.
        co_await QueueControlMessage("BATCH_OFFER:" + json + "|" + transferId + "|" + deterministicId).WaitAsync();
    } catch (...) {
        // Kept instead of rethrown at once, so that EndScan runs on success and failure alike.
        failure = std::current_exception();
    }
    m_flow->m_sender->EndScan();
    if (failure) {
        SetIsSending(false);
        // The failure may come from the scan, before OfferSent was fired, or from a step after it,
        // so the cancel is fired only where the current state permits it.
        FireIfPermitted(PeerTrigger::Cancel);
        StorageRecovery().Reset();
        std::rethrow_exception(failure);
    }
}

// Streams the batch from the resume offset to its end, under the send lock. The outcome is
// gathered in four variables: stale (another attempt took over), interrupted (stopped on purpose),
// sentCompletely (acknowledged by the receiver) and pending (a failure to report). The code after
// the handlers decides from them whether to report, reset the peer or leave it alone.
boost::asio::awaitable<void> QuicPeerFlow::SendBatchAsync(
    CancellationToken cancellation, std::optional<TaskCompletionSource<FileTransferStatus>> attempt) {
    const auto diagnosticsHold = co_await m_peer.SuspendDiagnosticsAsync();
    // Read before the waits below, since a later attempt may have set another id by the time the
    // audit fallback at the end needs this one.
    const auto transferId = m_peer.TransferId();
    const CancellationSource linked = CancellationSource::CreateLinked(cancellation, m_peer.LifetimeToken());
    const CancellationToken token = linked.Token();
    const StopBridge bridge(token);
    // Declared outside the try so that the lock is still held while a failure is reported, and is
    // given up at a chosen point below.
    std::optional<AsyncSemaphore::Releaser> slot;
    bool stale = false;
    bool interrupted = false;
    bool sentCompletely = false;
    std::exception_ptr pending;
    try {
        slot = co_await m_sendLock.WaitAsync(token);
        co_await m_peer.FileStreamReady().WaitAsync(token);
        token.ThrowIfCancellationRequested();
        // Waiting for the lock and the stream can take long enough for the attempt to be replaced.
        // A stale call sends nothing and leaves the peer's state to the newer attempt.
        if (!SameSendAttempt(m_peer.FileTransferCompleted(), attempt)) {
            stale = true;
        } else {
            const auto stream = m_peer.FileStream();
            if (!stream) {
                throw InvalidOperationException("File stream not initialized.");
            }
            if (m_peer.State() != PeerState::Transferring) {
                throw InvalidOperationException("Cannot send batch: Peer is not in Transferring state.");
            }
            const auto map = m_peer.SenderMap();
            if (!map) {
                throw InvalidOperationException("Sender map not built.");
            }
            const std::int64_t total = map->TotalVirtualBytes;
            // The offset counts in the virtual range of the whole batch, not in a single file.
            // With a total of 1000 and an offset of 400, the loop sends the last 600 bytes, and
            // progress starts at 400.
            std::int64_t position = m_peer.SenderResumeOffset();
            spdlog::info("[Transfer] Sending batch {} from offset {} of {}.", map->BatchId, position, total);
            {
                std::lock_guard lock(m_progressMutex);
                m_progress.Start(position);
            }
            // Chunks are read into buffers the stream keeps until the receiver has them: no copy on the way out.
            const auto buffers = quic::QuicSendBuffers::Create(static_cast<std::size_t>(QuicPeer::BufferSize), 8);
            VirtualChunkReadSession reader(*map);

            using Clock = std::chrono::steady_clock;
            Clock::time_point limitStarted = Clock::now();
            std::int64_t sinceStart = 0;
            bool limitActive = false;
            std::int64_t limitValue = 0;
            const auto executor = co_await boost::asio::this_coro::executor;

            while (position < total) {
                // The last chunk is cut to what is left: with 10 bytes to go, length is 10, even
                // though the buffer is larger.
                const auto length =
                    static_cast<std::size_t>(std::min<std::int64_t>(total - position, QuicPeer::BufferSize));
                std::int32_t n = 0;
                const auto chunk = buffers->Take();
                // Position does not move until the chunk has been written, so if the recovery runs
                // this read again after a storage error, it reads the same range into the same
                // buffer.
                std::function<void(std::stop_token)> read = [&](std::stop_token stop) {
                    n = reader.ReadChunk(position, std::span(chunk.get(), length), stop);
                };
                std::function<void()> release = [&reader] { reader.Dispose(); };
                co_await flow::RunBlockingUnderRecovery(
                    m_peer.StorageRecovery(), std::move(read),
                    PeerBatchSender::SourceFolders(*map, position, static_cast<std::int64_t>(length)), bridge.Token(),
                    std::move(release));
                if (n <= 0) {
                    break;
                }
                // Sends the n bytes actually read, which may be fewer than length. Position
                // advances by n as well, so a short read is continued by the next pass without a
                // gap.
                co_await RunCancellableAsync(
                    stream->WriteAsync(std::span<const std::uint8_t>(chunk.get(), static_cast<std::size_t>(n)), chunk),
                    token);
                position += n;
                sinceStart += n;
                {
                    std::lock_guard lock(m_progressMutex);
                    m_progress.UpdateProgress(position, total);
                }
                // Read again after each chunk, so a limit changed during the transfer takes effect
                // from the next one.
                const std::int64_t limit = m_sender->UploadLimit();
                if (limit > 0) {
                    // A new or changed limit starts a new measuring window. Otherwise bytes sent
                    // under the old rate would be judged by the new one.
                    if (!limitActive || limitValue != limit) {
                        limitStarted = Clock::now();
                        sinceStart = 0;  // the chunk just written is not counted
                        limitActive = true;
                        limitValue = limit;
                    }
                    const double elapsed = std::chrono::duration<double>(Clock::now() - limitStarted).count();
                    // Bytes sent in the window beyond what the limit allows for the elapsed time.
                    // At a limit of 1,000,000 bytes per second, 500,000 bytes sent in 0.2 s exceed
                    // the allowed 200,000 by 300,000, which gives a wait of 300 ms.
                    const double excess = static_cast<double>(sinceStart) - static_cast<double>(limit) * elapsed;
                    const double waitMs = excess / static_cast<double>(limit) * 1000.0;
                    // Waits of a millisecond or less are skipped, and longer ones are cut to whole
                    // milliseconds. Nothing is lost by that: the bytes stay in sinceStart and add
                    // to the wait after a later chunk.
                    if (excess > 0 && waitMs > 1) {
                        co_await Delay(std::chrono::milliseconds(static_cast<std::int64_t>(waitMs)), token);
                    }
                } else {
                    // Forgets the window, so that a limit set again later, even the same value,
                    // starts fresh. Time spent without a limit would otherwise count as unused
                    // allowance and let a burst through.
                    limitActive = false;
                    limitValue = 0;
                }
                // Goes back through the executor's queue, so that other work waiting there gets a
                // turn between chunks even when reads and writes complete at once.
                co_await boost::asio::post(executor, boost::asio::use_awaitable);
            }
            co_await RunCancellableAsync(stream->WriteAsync(std::span<const std::uint8_t>(), true), token);
            // The span ends when the receiver has every byte, as the receiver's own does: both report one average.
            co_await RunCancellableAsync(stream->AcknowledgedAsync(), token);
            {
                std::lock_guard lock(m_progressMutex);
                m_progress.Stop();
                m_progress.ReportFinalProgress(position, total);
            }
            // Set only after the acknowledgement, so a connection lost while the last bytes are in
            // flight still counts as an incomplete send.
            sentCompletely = true;
            reader.Dispose();
        }
    } catch (const quic::QuicTransportException& e) {
        // The order of these tests matters. A transfer-stream abort counts as an interruption
        // whatever the token says, and a cancelled token explains other transport errors. Only
        // what remains is reported as a disconnect, either because the peer left or because the
        // connection was lost.
        if (QuicPeer::IsTransferStreamAbort(e)) {
            spdlog::debug("[Transfer] Stream cleanly aborted. Reason: {}", quic::QuicErrcName(e.Kind()));
            interrupted = true;
        } else if (token.IsCancellationRequested()) {
            interrupted = true;
        } else if (QuicPeer::IsRoomExitAbort(e)) {
            m_peer.CallOnDisconnected(QuicPeer::PeerLeftMessage, true);
        } else {
            m_peer.CallOnDisconnected(std::string("Connection lost: ") + e.what(), false);
        }
    } catch (const OperationCanceledException&) {
        // A cancellation that did not come from this call's token is an unexpected failure and is
        // reported as one. The next two handlers apply the same test, because stopping a transfer
        // can also surface as a disposed object or an I/O error.
        interrupted = token.IsCancellationRequested();
        if (!interrupted) {
            pending = std::current_exception();
        }
    } catch (const ObjectDisposedException&) {
        interrupted = token.IsCancellationRequested();
        if (!interrupted) {
            pending = std::current_exception();
        }
    } catch (const IOException&) {
        interrupted = token.IsCancellationRequested();
        if (!interrupted) {
            pending = std::current_exception();
        }
    } catch (...) {
        pending = std::current_exception();
    }

    // Handled here because a coroutine cannot await inside a catch handler, and telling the peer
    // needs an await.
    if (pending) {
        const std::string detail = QuicPeer::GetTransferFailureDetail(pending);
        if (QuicPeer::IsFileLockedException(pending) || IsFailureOf<SenderFileChangedException>(pending)) {
            const bool locked = QuicPeer::IsFileLockedException(pending);
            m_peer.SetLastSenderFailureDetail(detail);
            m_peer.SetLastTransferFailureDetail(detail);
            LogException(spdlog::level::warn,
                         locked ? "[Transfer] Sending failed because a source file is locked by another process."
                                : "[Transfer] Sending failed because a source file was changed/moved after "
                                  "manifest creation.",
                         pending);
            // The local result is set before the message to the peer is awaited, so it does not
            // depend on that message getting through. The peer gets a detail text made for it, not
            // the local one.
            SetAttemptResult(locked ? FileTransferStatus::CancelledSenderFileLocked
                                    : FileTransferStatus::CancelledFilesChanged);
            co_await m_peer.NotifyTransferFailureAsync(locked ? "SENDER_FILE_LOCKED" : "FILES_CHANGED",
                                                       QuicPeer::GetSafeRemoteSenderFailureDetail(pending));
        } else {
            m_peer.SetLastTransferFailureDetail(detail);
            LogException(spdlog::level::err, "SendBatch Error", pending);
            SetAttemptResult(FileTransferStatus::Etc);
            m_peer.FireIfPermitted(PeerTrigger::Cancel);
        }
    }

    // Released before the steps that end the attempt, so that a waiter such as DrainTransferAsync
    // is not held up by them.
    slot.reset();
    // The peer is touched only if this call still owns the attempt. An interrupted, replaced or
    // paused transfer keeps its state for whoever stopped it.
    if (!stale && !interrupted && SameSendAttempt(m_peer.FileTransferCompleted(), attempt) &&
        m_peer.CurrentPauseInitiator() == PauseInitiator::None) {
        if (!sentCompletely) {
            m_peer.ResetAfterFileTransferCompleted();
        } else if (AuditOn()) {
            // Reached after a complete send with the audit on, where the reset is left to a
            // scheduled fallback. With the audit off, a complete send triggers no reset from here.
            m_peer.ScheduleAuditResetFallback(transferId.value_or(""));
        }
    }
}

}  // namespace brevantix
