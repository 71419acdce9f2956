// QuicPeer: the storage scope of an attempt, draining, resume offsets and source checks through the storage
// recovery, and the per-batch accessors of the batch flow.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

using flow::StopBridge;

// --- Accessors ---

std::optional<std::vector<std::string>> QuicPeer::SendPaths() const {
    return m_flow->m_sender->Paths();
}

void QuicPeer::SetSendPaths(std::optional<std::vector<std::string>> paths) {
    m_flow->m_sender->SetPaths(std::move(paths));
}

std::shared_ptr<const VirtualBatchMap> QuicPeer::SenderMap() const {
    return m_flow->m_sender->Map();
}

void QuicPeer::SetSenderMap(std::shared_ptr<const VirtualBatchMap> map) {
    m_flow->m_sender->SetMap(std::move(map));
}

std::optional<std::string> QuicPeer::TransferId() const {
    return m_flow->m_auditExchange->TransferId();
}

std::optional<std::string> QuicPeer::DeterministicId() const {
    return m_flow->m_auditExchange->DeterministicId();
}

std::int64_t QuicPeer::SenderResumeOffset() const {
    return m_flow->m_sender->ResumeOffset();
}

// No limit is stored as 0, the value the send loop treats as unlimited. The getter below turns 0
// and negative values back into nullopt.
void QuicPeer::SetUploadLimitBytesPerSecond(std::optional<std::int64_t> limit) {
    m_flow->m_sender->SetUploadLimit(limit.value_or(0));
}

void QuicPeer::SetDownloadLimitBytesPerSecond(std::optional<std::int64_t> limit) {
    m_flow->m_receiver->SetDownloadLimit(limit.value_or(0));
}

std::optional<std::int64_t> QuicPeer::UploadLimitBytesPerSecond() const {
    const std::int64_t limit = m_flow->m_sender->UploadLimit();
    return limit > 0 ? std::optional(limit) : std::nullopt;
}

std::optional<std::int64_t> QuicPeer::DownloadLimitBytesPerSecond() const {
    const std::int64_t limit = m_flow->m_receiver->DownloadLimit();
    return limit > 0 ? std::optional(limit) : std::nullopt;
}

std::shared_ptr<const VirtualBatchMap> QuicPeer::GetReceiverMap() const {
    return m_flow->m_receiver->Map();
}

void QuicPeer::SetReceiverMap(std::shared_ptr<const VirtualBatchMap> map) {
    m_flow->m_receiver->TakeOffer(std::move(map));
}

bool QuicPeer::IsCurrentReceiverBatch(const VirtualBatchMap& map) const {
    return m_flow->m_receiver->IsCurrentBatch(map);
}

std::optional<std::string> QuicPeer::OfferedBatchId() const {
    return m_flow->m_receiver->OfferedBatchId();
}

std::optional<std::string> QuicPeer::SaveFolder() const {
    return m_flow->m_receiver->SaveFolder();
}

void QuicPeer::SetReceiverStagingFolderPathOverride(std::optional<std::string> path) {
    m_flow->m_receiver->SetStagingOverride(std::move(path));
}

// Takes the mutex that the send loop holds while it updates progress, so the sink is not swapped
// in the middle of an update.
void QuicPeer::SetProgressReporter(TransferProgress::Sink sink) {
    std::lock_guard lock(m_flow->m_progressMutex);
    m_flow->m_progress.SetSink(std::move(sink));
}

// --- Storage scope ---

CancellationToken QuicPeer::BeginStorageOperations(bool checkGeneration, std::uint64_t generation) {
    // The peer's own lifetime token is passed along, so ending the session also cancels the
    // storage operations opened here.
    return m_flow->m_storage->Begin(checkGeneration, generation, LifetimeToken());
}

// Stops an attempt on both fronts: the abort ends stream reads and writes in progress, and the
// storage interruption cancels the open storage scope.
void QuicPeer::InterruptTransferOperations(std::uint64_t code) {
    if (auto stream = FileStream()) {
        try {
            stream->Abort(quic::QuicAbortDirection::Both, code);
        } catch (const std::exception& e) {
            // A stream that has already ended may refuse the abort. That is logged and swallowed,
            // because the storage operations below must be interrupted in either case.
            LogException(spdlog::level::debug, "[Transfer] File stream already ended while interrupting I/O.", e);
        }
    }
    InterruptStorageOperations();
}

// Takes each lock and gives it up at once, so it returns after the send and then the receive that
// held them have finished. It does not keep a new one from starting afterwards, and the waits take
// no cancellation token.
boost::asio::awaitable<void> QuicPeer::DrainTransferAsync() {
    { auto slot = co_await m_flow->m_sendLock.WaitAsync(); }
    { auto slot = co_await m_flow->m_receiveLock.WaitAsync(); }
}

// Records which attempt the storage states belong to. The batch id comes from the sender's map or
// from the offer received, depending on the role, and stays empty when there is neither.
// StartSending must set the map and the transfer id before calling this.
PeerStorageScope QuicPeer::CaptureStorageScope() {
    PeerStorageScope scope;
    scope.TransferId = HubTransferId();
    {
        // Read once, so that the recorded role and the source of the batch id agree even if the
        // mode changes meanwhile.
        const bool sending = IsSending();
        scope.IsSender = sending;
        if (sending) {
            if (const auto map = m_flow->m_sender->Map()) {
                scope.BatchId = map->BatchId;
            }
        } else if (auto batchId = m_flow->m_receiver->OfferedBatchId()) {
            scope.BatchId = std::move(*batchId);
        }
        scope.AttemptId = m_flow->m_auditExchange->TransferId();  // the transfer id the batch offer carries
    }
    SetStorageScope(scope);
    return scope;
}

// Checks the source files against the map. A validation failure is handed back as a value and null
// means the check passed, while other exceptions, cancellation among them, leave through the
// await.
boost::asio::awaitable<std::exception_ptr> QuicPeer::VerifyBatchWithStorageAsync(CancellationToken scope) {
    const auto map = SenderMap();
    std::vector<std::string> watched;
    if (map) {
        // The whole batch is checked, so the folders of the whole map are watched, unlike in the
        // send loop, which watches those of one chunk. Without a map the list stays empty.
        watched = PeerBatchSender::SourceFolders(*map);
    }
    std::exception_ptr result;
    const StopBridge bridge(scope);
    try {
        // A failed check is raised inside the operation, so that one caused by lost storage (a source that cannot
        // be opened or no longer shows on its drive) is waited out and checked again like any storage error.
        std::function<void(std::stop_token)> work = [&map](std::stop_token stop) {
            if (const std::exception_ptr failure = ManifestIntake::VerifyBatchIntegrity(map.get(), std::move(stop))) {
                std::rethrow_exception(failure);
            }
        };
        co_await flow::RunBlockingUnderRecovery(StorageRecovery(), std::move(work), std::move(watched), bridge.Token());
    } catch (const TransferValidationException&) {
        // Only a validation failure that the recovery let through arrives here, so the caller can
        // tell a changed source from an operation that was stopped.
        result = std::current_exception();
    }
    co_return result;
}

// Resuming needs the map, the save folder and the batch id together, and a missing one means there
// is nothing to resume. They are taken in a single call to the receiver instead of through
// separate accessors, between which the offer could change.
std::optional<QuicPeer::ResumeTarget> QuicPeer::CurrentResumeTarget() {
    PeerBatchReceiver::Target target = m_flow->m_receiver->CurrentTarget();
    if (!target.Map || !target.SaveFolder || !target.BatchId) {
        return std::nullopt;
    }
    // An override is used as the complete staging path. Otherwise the folder is derived from the
    // batch id, so the same batch under the same save folder leads back to its partial files. This
    // has to come before the return below moves the batch id out.
    std::string staging = target.StagingOverride ? *target.StagingOverride
                                                 : batchfs::Join(*target.SaveFolder,
                                                                 ManifestIntake::GetStagingFolderName(*target.BatchId));
    return ResumeTarget{std::move(target.Map), std::move(*target.BatchId), std::move(staging)};
}

// Finds how much of the offered batch is already in the staging folder. It runs blocking disk
// work, which is why CalculateResumeWithStorageAsync calls it on the blocking pool.
std::pair<std::optional<std::string>, std::int64_t> QuicPeer::CalculateResumeState() {
    const std::optional<ResumeTarget> target = CurrentResumeTarget();
    if (!target) {
        return {std::nullopt, 0};
    }
    const std::string& staging = target->Staging;
    const ResumeInspectionResult inspected = StorageResumeInspector::Inspect(
        target->Map->GetNetworkManifest(), staging, &Checkpoints(), m_flow->m_storageProbe.get());
    // Unreachable storage says nothing about the partial files. Throwing keeps it from being taken
    // for offset 0, which would start the transfer over, and lets the recovery around the call
    // deal with it.
    if (inspected.Status == ResumeInspectionStatus::StorageUnavailable) {
        throw TransferStorageUnavailableException(staging);
    }
    // The offset counts only for these two statuses. A resumable batch inspected at 4096 continues
    // from 4096, while another status gives 0 whatever offset came with it.
    const std::int64_t offset = inspected.Status == ResumeInspectionStatus::Resumable ||
                                        inspected.Status == ResumeInspectionStatus::Complete
                                    ? inspected.Offset
                                    : 0;
    spdlog::info("[Transfer] Active resume inspection. Batch={}, StagingFolder={}, Status={}, Offset={}, Detail={}",
                 target->BatchId, staging, static_cast<int>(inspected.Status), offset, inspected.Reason.value_or(""));
    return {staging, offset};
}

// Runs CalculateResumeState under the storage recovery while holding the receive lock, so the
// staging folder is inspected after the receive that held the lock has let go of it.
boost::asio::awaitable<std::pair<std::optional<std::string>, std::int64_t>> QuicPeer::CalculateResumeWithStorageAsync(
    CancellationToken scope) {
    auto slot = co_await m_flow->m_receiveLock.WaitAsync(scope);
    const std::optional<ResumeTarget> target = CurrentResumeTarget();
    if (!target) {
        std::pair<std::optional<std::string>, std::int64_t> none(std::nullopt, 0);
        co_return none;
    }
    const std::string staging = target->Staging;
    // The storage identity saved with the checkpoint is given to the recovery before the
    // inspection starts, so it is known if the storage turns out to be missing during the
    // inspection.
    if (const auto checkpoint = Checkpoints().Load(target->Map->BatchId, staging);
        checkpoint && checkpoint->StorageIdentity) {
        StorageRecovery().RememberIdentity(staging, *checkpoint->StorageIdentity);
    }
    std::pair<std::optional<std::string>, std::int64_t> result;
    const std::vector<std::string> watched(1, staging);
    const StopBridge bridge(scope);
    // The result is assigned whole on each run, so a run repeated after a storage error leaves
    // nothing of the earlier one.
    std::function<void(std::stop_token)> work = [this, &result](std::stop_token) { result = CalculateResumeState(); };
    co_await flow::RunBlockingUnderRecovery(StorageRecovery(), std::move(work), watched, bridge.Token());
    co_return result;
}

// Ends the attempt when a storage step fails for good. A cancellation is ignored, because whoever
// cancelled deals with the attempt.
boost::asio::awaitable<void> QuicPeerFlow::HandleStorageControlFailureAsync(
    std::exception_ptr failure, std::optional<TaskCompletionSource<FileTransferStatus>> attempt) {
    if (IsFailureOf<OperationCanceledException>(failure)) {
        co_return;
    }
    LogException(spdlog::level::warn, "[Storage] Could not resume the transfer.", failure);
    const auto current = m_peer.FileTransferCompleted();
    // The failure may arrive after its attempt has finished or been replaced. It is then only
    // logged, so that it cannot cancel a newer transfer.
    if (attempt && current && attempt->GetTask() == current->GetTask() && !current->GetTask().IsCompleted()) {
        m_peer.SetLastTransferFailureDetail("The transfer could not continue. Your partial files have been kept.");
        co_await m_peer.EndTransferAttemptAsync("CANCELLED", FileTransferStatus::Etc);
    }
}

// --- Receive-side results ---

void QuicPeerFlow::CallOnReceiveFinalized(const TransferFinalizationResult& result) {
    {
        // Stored before the events are raised, so a handler that asks the receiver for the result
        // finds this one.
        m_receiver->SetFinalizationResult(result);
    }
    // The detailed event comes first, then the one that carries just the path to open, which is
    // empty when the result has none.
    m_peer.OnReceiveFinalized.Raise(result);
    m_peer.OnReceiveCompleted.Raise(result.OpenPath.value_or(""));
}

}  // namespace brevantix
