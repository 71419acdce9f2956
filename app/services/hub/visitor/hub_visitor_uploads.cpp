// HubVisitorSession's uploads: the member's selection scanned into a batch (or a saved batch checked against its
// sources), asked for with an upload or resume request, offered on the peer once the owner accepted, and
// checkpointed as the owner finally accepted it.
#include <spdlog/spdlog.h>

#include "app/services/hub/visitor/hub_visitor_run_timeout.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/stop_bridge.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

constexpr const char* kVisitorUploadTag = "[HubVisitor]";
constexpr const char* kUploadMismatchText = "The Hub returned a response for a different transfer.";

}  // namespace

struct HubVisitorSession::UploadContext {
    std::vector<std::string> Items;
    std::string DestinationToken;
    std::string DestinationDisplay;
    bool Resume = false;
    Guid TransferId;
    std::optional<std::string> AuthorizationLease;
    CheckpointCallback Checkpoint;
    CancellationSource Operation;
    CancellationSource Timeout;
    std::shared_ptr<RunTimeout> Timer;
    boost::asio::any_io_executor Executor;

    std::mutex Mutex;  // the fields below
    std::optional<std::string> CurrentBatchId;
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::optional<Task<void>> PendingCheckpoint;
};

boost::asio::awaitable<void> HubVisitorSession::CaptureAcceptedMap(std::shared_ptr<UploadContext> context,
                                                                   VirtualBatchMap map) {
    const auto manifest = map.GetNetworkManifest();
    std::optional<Task<void>> pending;
    {
        std::lock_guard lock(context->Mutex);
        if (context->CurrentBatchId != map.BatchId) co_return;
        context->FileCount = CountFiles(manifest);
        context->TotalBytes = map.TotalVirtualBytes;
        if (context->Checkpoint) {
            HubTransferCheckpoint checkpoint;
            checkpoint.BatchId = map.BatchId;
            checkpoint.FileCount = context->FileCount;
            checkpoint.TotalBytes = context->TotalBytes;
            checkpoint.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
            context->PendingCheckpoint =
                SpawnTask(context->Executor, context->Checkpoint(std::move(checkpoint)), "hub upload checkpoint");
            pending = context->PendingCheckpoint;
        }
    }
    if (pending) co_await pending->WaitAsync();
}

boost::asio::awaitable<HubTransferRunOutcome> HubVisitorSession::SendUploadAsync(
    std::shared_ptr<UploadContext> context, std::shared_ptr<QuicPeer> peer, std::shared_ptr<const VirtualBatchMap> map,
    std::string offeredBatchId) {
    const auto manifest = map->GetNetworkManifest();
    std::int32_t fileCount = CountFiles(manifest);
    std::int64_t totalBytes = map->TotalVirtualBytes;
    {
        std::lock_guard lock(context->Mutex);
        context->CurrentBatchId = map->BatchId;
        context->FileCount = fileCount;
        context->TotalBytes = totalBytes;
    }
    if (context->Checkpoint) {
        HubTransferCheckpoint checkpoint;
        checkpoint.BatchId = map->BatchId;
        checkpoint.FileCount = fileCount;
        checkpoint.TotalBytes = totalBytes;
        checkpoint.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
        co_await context->Checkpoint(std::move(checkpoint));
    }
    context->Operation.Token().ThrowIfCancellationRequested();
    const Guid requestId = Guid::NewGuid();
    TaskCompletionSource<HubUploadResponse> response("hub upload response");
    {
        std::lock_guard lock(m_mutex);
        m_requestId = requestId;
        m_uploadResponse = response;
    }
    if (context->Resume) {
        HubTransferResumeRequest resume;
        resume.RequestId = requestId;
        resume.TransferId = context->TransferId;
        resume.Direction = HubTransferDirection::Upload;
        resume.ExpectedBatchId = offeredBatchId;
        resume.AuthorizationLease = context->AuthorizationLease;
        co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(resume)).WaitAsync(context->Operation.Token());
    } else {
        HubUploadRequest upload;
        upload.RequestId = requestId;
        upload.TransferId = context->TransferId;
        upload.DestFolderToken = context->DestinationToken;
        upload.TotalBytes = totalBytes;
        upload.FileCount = fileCount;
        upload.BatchId = map->BatchId;
        upload.DestinationDisplay = context->DestinationDisplay;
        co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(upload)).WaitAsync(context->Operation.Token());
    }
    const HubUploadResponse answer = co_await response.GetTask().WaitAsync(context->Timeout.Token());
    if (answer.TransferId != Guid{} && answer.TransferId != context->TransferId) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "response_mismatch", kUploadMismatchText,
                                                map->BatchId, fileCount, totalBytes);
    }
    if (!answer.Accepted) {
        const bool deferred = answer.ReasonCode == "deferred";
        co_return HubTransferRunOutcome::Failed(deferred ? FileTransferStatus::Deferred : FileTransferStatus::Etc,
                                                answer.ReasonCode.value_or("rejected"),
                                                answer.DisplayMessage.value_or("The upload was not approved."),
                                                map->BatchId, fileCount, totalBytes);
    }
    if (answer.AuthorizationLease) context->AuthorizationLease = answer.AuthorizationLease;
    context->Timer->Stop();

    std::weak_ptr<HubVisitorSession> weak = weak_from_this();
    peer->SetSendPaths(TopLevelTransferSelection::SourcePathsForManifest(context->Items, manifest));
    peer->SetSenderMap(map);
    peer->SetIsSending(true);
    peer->SetPersistAcceptedBatchAsync([weak, context](const VirtualBatchMap& accepted,
                                                       CancellationToken) -> boost::asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->CaptureAcceptedMap(context, accepted);
    });
    std::exception_ptr failure;
    HubTransferRunOutcome outcome;
    try {
        co_await peer->StartSending(offeredBatchId);
        const auto completion = peer->FileTransferCompleted();
        if (!completion) throw InvalidOperationException("Transfer was not initialized.");
        FileTransferStatus status = co_await completion->GetTask().WaitAsync(context->Operation.Token());
        std::optional<std::string> detail;
        {
            std::lock_guard lock(m_mutex);
            if (m_statusOverride == FileTransferStatus::Deferred && status == FileTransferStatus::Cancelled) {
                status = FileTransferStatus::Deferred;
            }
            detail = m_errorDetail;
        }
        spdlog::info("{} Hub upload {} finished with status {}.", kVisitorUploadTag, context->TransferId.ToString(),
                     EnumName(status));
        if (!detail) detail = peer->LastTransferFailureDetail();
        if (!detail) detail = peer->LastSenderFailureDetail();
        std::optional<std::string> batchId;
        {
            std::lock_guard lock(context->Mutex);
            batchId = context->CurrentBatchId;
            fileCount = context->FileCount;
            totalBytes = context->TotalBytes;
        }
        outcome = BuildOutcome(status, batchId, fileCount, totalBytes, detail, "upload", std::nullopt);
        outcome.ReceivePolicyNotice = peer->LastReceivePolicyNotice();
    } catch (...) {
        failure = std::current_exception();
    }
    peer->SetPersistAcceptedBatchAsync({});
    std::optional<Task<void>> pending;
    {
        std::lock_guard lock(context->Mutex);
        pending = context->PendingCheckpoint;
    }
    if (pending) {
        try {
            co_await pending->WaitAsync();
        } catch (const std::exception& e) {
            spdlog::debug("{} The upload's last checkpoint failed. {}", kVisitorUploadTag, DescribeException(e));
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
}

boost::asio::awaitable<HubTransferRunOutcome> HubVisitorSession::RunUploadAsync(UploadRequest request) {
    auto self = shared_from_this();
    auto peer = CurrentPeer();
    if (!peer || !peer->CanTransferFiles()) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "not_connected", "Not connected to the Hub.");
    }
    if (request.Items.empty()) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "no_files",
                                                "Choose at least one file or folder to upload.");
    }
    if (!request.Resume && request.DestinationToken.find_first_not_of(" \t\r\n") == std::string::npos) {
        co_return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "upload_destination_missing",
                                                "Choose an upload-enabled Hub folder.");
    }

    auto gate = co_await m_gate.WaitAsync(request.Token);
    Guid transferId = request.TransferId;
    CancellationSource operation = CancellationSource::CreateLinked(request.Token, RunToken());
    CancellationSource timeoutSource = CancellationSource::CreateLinked(operation.Token());
    auto timeout = std::make_shared<RunTimeout>(m_clock, m_deps.Executor, timeoutSource,
                                                std::chrono::duration_cast<Clock::Duration>(request.Timeout));
    timeout->Arm();
    auto context = std::make_shared<UploadContext>();
    context->Items = request.Items;
    context->DestinationToken = request.DestinationToken;
    context->DestinationDisplay = request.DestinationDisplay;
    context->Resume = request.Resume;
    context->TransferId = transferId;
    context->AuthorizationLease = request.AuthorizationLease;
    context->Checkpoint = request.Checkpoint;
    context->Operation = operation;
    context->Timeout = timeoutSource;
    context->Timer = timeout;
    context->Executor = m_deps.Executor;
    context->CurrentBatchId = request.ExpectedBatchId;
    {
        std::lock_guard lock(m_mutex);
        m_timeout = timeout;
        m_operation = operation;
        m_activeTransferId = transferId;
        m_boundItemId = transferId;
        m_active = true;
        m_direction = HubTransferDirection::Upload;
        m_statusOverride.reset();
        m_uploadResponse.reset();
        m_lastWebhook.reset();
        m_finalization.reset();
        m_completedPath.reset();
        m_errorDetail.reset();
    }
    peer->SetHubTransferId(transferId);
    m_transportClosed.store(false);
    if (request.Progress) peer->SetProgressReporter(request.Progress);

    const auto currentBatch = [&] {
        std::lock_guard lock(context->Mutex);
        return context->CurrentBatchId;
    };
    HubTransferRunOutcome outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "failed", "The upload failed.");
    std::optional<std::string> expectedBatchId = request.ExpectedBatchId;
    std::optional<NetworkManifest> savedManifest = DeserializeManifest(request.SavedManifest);
    std::exception_ptr failure;
    try {
        if (peer->IsSending() || peer->State() == PeerState::Negotiating) {
            outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "busy", "A transfer is already in progress.");
        } else {
            std::vector<std::string> paths = request.Items;
            if (context->Resume && savedManifest) {
                paths = TopLevelTransferSelection::SourcePathsForManifest(request.Items, *savedManifest);
            }
            auto scan = [paths](CancellationToken cancel) -> boost::asio::awaitable<std::vector<TransferItem>> {
                auto work = [paths, cancel] {
                    const StopBridge bridge(cancel);
                    if (cancel.IsCancellationRequested()) throw OperationCanceledException();
                    return VirtualBatchScanner::ScanSelection(paths, bridge.Token());
                };
                co_return co_await RunBlocking(std::move(work));
            };
            const std::vector<TransferItem> items =
                co_await peer->StorageRecovery().RunAsync(scan, paths, operation.Token());
            if (!context->Resume && !items.empty() && request.Resolver) {
                const auto bound =
                    co_await request.Resolver(VirtualBatchScanner::GenerateBatchId(items), std::nullopt, operation.Token());
                operation.Token().ThrowIfCancellationRequested();
                if (bound) {
                    transferId = bound->TransferId;
                    context->TransferId = transferId;
                    {
                        std::lock_guard lock(m_mutex);
                        m_activeTransferId = transferId;
                        m_boundItemId = transferId;
                    }
                    peer->SetHubTransferId(transferId);
                    if (bound->Payload.ManifestJson) {
                        context->Resume = true;
                        expectedBatchId = bound->BatchId;
                        savedManifest = DeserializeManifest(bound->Payload.ManifestJson);
                        if (bound->Payload.DestinationDisplay) {
                            context->DestinationDisplay = *bound->Payload.DestinationDisplay;
                        }
                        std::lock_guard lock(context->Mutex);
                        context->CurrentBatchId = expectedBatchId;
                    }
                }
            }
            if (context->Resume) {
                if (!savedManifest) {
                    outcome = HubTransferRunOutcome::Failed(
                        FileTransferStatus::Etc, "resume_metadata_missing",
                        "This upload is missing its saved file list and must be restarted.", expectedBatchId);
                } else {
                    const auto restored = SnapshotResume::Restore(items, *savedManifest);
                    if (!restored.Success()) {
                        outcome = HubTransferRunOutcome::Failed(
                            FileTransferStatus::CancelledFilesChanged, "files_changed",
                            restored.FailureReason.value_or("The saved files changed."), expectedBatchId,
                            static_cast<std::int32_t>(savedManifest->Files.size()), savedManifest->TotalVirtualBytes);
                    } else {
                        auto map = std::make_shared<const VirtualBatchMap>(
                            VirtualMapper::CreateMap(savedManifest->BatchId, restored.Items));
                        outcome = co_await SendUploadAsync(context, peer, map,
                                                           expectedBatchId.value_or(savedManifest->BatchId));
                    }
                }
            } else if (items.empty()) {
                outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "no_files",
                                                        "The selected items contain no files to upload.");
            } else {
                auto map = std::make_shared<const VirtualBatchMap>(
                    VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items));
                const std::string offered = expectedBatchId.value_or(map->BatchId);
                outcome = co_await SendUploadAsync(context, peer, map, offered);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto batchId = currentBatch();
        std::int32_t files = 0;
        std::int64_t bytes = 0;
        {
            std::lock_guard lock(context->Mutex);
            files = context->FileCount;
            bytes = context->TotalBytes;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const SenderFileLockedException& locked) {
            outcome = HubTransferRunOutcome::Failed(
                FileTransferStatus::CancelledSenderFileLocked, "source_locked",
                TransferStatusMessages::ForFailure(FileTransferStatus::CancelledSenderFileLocked, locked.what()),
                batchId, files, bytes);
        } catch (const TransferSourceUnavailableException& gone) {
            outcome = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "source_unavailable", gone.what(),
                                                    batchId, files, bytes);
        } catch (const OperationCanceledException&) {
            outcome = MapFailure(failure, request.Token, operation, transferId, "upload", batchId);
        } catch (const std::exception& e) {
            if (std::string_view(e.what()).starts_with("BATCH_ID_MISMATCH")) {
                outcome = HubTransferRunOutcome::Failed(FileTransferStatus::CancelledFilesChanged, "files_changed",
                                                        "The upload failed: " + std::string(e.what()), batchId, files,
                                                        bytes);
            } else {
                outcome = MapFailure(failure, request.Token, operation, transferId, "upload", batchId);
            }
        }
    }

    // Finish.
    co_await WaitForOwnerStopAsync(CurrentPendingOwnerStop());
    operation.Cancel();
    timeout->Stop();
    if (request.Progress) peer->SetProgressReporter({});
    {
        std::lock_guard lock(m_mutex);
        if (m_operation && m_operation->Token() == operation.Token()) {
            ClearRunLocked();
            m_uploadResponse.reset();
        }
    }
    co_await FinishPeerAttemptAsync(peer, outcome);
    gate.Release();
    outcome = WithWebhookState(std::move(outcome));
    outcome.AuthorizationLease = context->AuthorizationLease;
    co_return outcome;
}

}  // namespace brevantix
