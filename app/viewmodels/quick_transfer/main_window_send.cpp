// The sender's side of a room in MainWindowViewModel: sending the staged items, settling the outcome against the
// saved accepted batch, and resuming an interrupted send after a reconnect.
#include <spdlog/spdlog.h>

#include <QPointer>
#include <filesystem>
#include <system_error>

#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

constexpr int kInfoToast = 0;
constexpr int kErrorToast = 3;

std::vector<std::string> LocalPaths(const QStringList& items) {
    std::vector<std::string> paths;
    for (const QString& item : items) {
        paths.push_back(item.toStdString());
    }
    return paths;
}

// The saved accepted part of a send as the batch the peer offers again without scanning.
std::shared_ptr<const VirtualBatchMap> PreparedBatch(const PendingSendTransfer& pending) {
    auto map = std::make_shared<VirtualBatchMap>();
    map->BatchId = pending.BatchId;
    map->TotalVirtualBytes = pending.TotalBytes;
    for (const PendingMappedFile& file : pending.AcceptedFiles) {
        map->Files.emplace_back(file.AbsolutePath, file.RelativePath, file.Length, file.VirtualStartByte,
                                file.VirtualEndByte, file.LastWriteTimeUtc.Ticks);
    }
    return map;
}

// Hands `peer` the saved send of `batchId` as its prepared batch, which it offers without scanning; nothing when
// that send is not saved or lists no accepted files. The peer stays marked as sending.
asio::awaitable<void> InstallPreparedBatchAsync(std::shared_ptr<QuicPeer> peer,
                                                std::shared_ptr<TransferSessionManager> store,
                                                asio::any_io_executor worker, std::string batchId,
                                                CancellationToken lifetime, bool clearReceiverBatch) {
    if (!store) {
        co_return;
    }
    auto loading = OnWorker(worker, KeepAlive(store, store->LoadSendSessionAsync(batchId)), "load the pending send", lifetime);
    const std::optional<PendingSendTransfer> saved = co_await std::move(loading);
    if (!saved || saved->Paths.empty() || saved->AcceptedFiles.empty()) {
        co_return;
    }
    peer->SetSenderMap(PreparedBatch(*saved));
    if (clearReceiverBatch) {
        peer->SetReceiverMap(nullptr);
    }
    peer->SetIsSending(true);
}

}  // namespace

asio::awaitable<std::string> MainWindowViewModel::SenderFolderAsync(std::string firstPath) {
    std::string trimmed = firstPath;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string folder = std::filesystem::path(trimmed).parent_path().string();
    std::function<bool(const std::string&)> isFolder = m_options.IsFolder;
    if (!isFolder) {
        isFolder = [](const std::string& path) {
            std::error_code error;
            return std::filesystem::is_directory(path, error);
        };
    }
    // The test runs on the blocking pool; a share that never answers keeps only that job, not this flow.
    CancellationSource limit = CancellationSource::CreateLinked(m_lifetime->Token());
    limit.CancelAfter(m_options.Timeouts.SenderFolderProbe, m_worker);
    auto probing = [isFolder, firstPath] { return isFolder(firstPath); };
    Task<bool> probe = SpawnTask(m_worker, RunBlocking(std::move(probing)), "test the sender folder");
    try {
        const bool isDirectory = co_await probe.WaitAsync(limit.Token());
        if (isDirectory) {
            folder = firstPath;
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[UI] Sender folder test gave no answer; keeping the parent folder.", e);
    }
    co_return folder;
}

void MainWindowViewModel::ClearSendingMarks(const std::shared_ptr<QuicPeer>& peer) {
    if (peer) {
        peer->SetIsSending(false);
    }
    SetSending(false);
    m_ownOfferPending = false;
}

void MainWindowViewModel::EndSendBeforeTransfer(const std::exception_ptr& failure) {
    bool mismatch = false;
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidOperationException& e) {
        mismatch = std::string_view(e.what()).starts_with("BATCH_ID_MISMATCH");
    } catch (...) {
    }
    const std::string message = FailureMessage(failure);
    if (mismatch) {
        spdlog::warn("[UI] Batch mismatch detected during send: {}", message);
    } else {
        LogException(spdlog::level::warn, fmt::format("[UI] Send failed before transfer started: {}", message),
                     failure);
    }
    ClearSendingMarks(m_peer);
    emit canSendChanged();
    SetStatusMessage({});
    if (m_state == AppState::InRoom_Gathering) {
        TryFire(AppTrigger::Cancel);
    }
    ShowToast(QStringLiteral("Transfer Failed"),
              mismatch ? QStringLiteral("Files have changed. Your pending transfer was kept; restore the original "
                                        "files to resume it.")
                       : ToQString(GatheringFailureText(failure, true)),
              kErrorToast, 0);
    // The saved pending send stays; the list shows it again.
    if (m_pendingBatchId) {
        m_pendingBatchId.reset();
        Spawn(m_executor, StartIfAlive(this, RefreshPendingTransfersSafeAsync()), "refresh the pending transfers");
    }
}

asio::awaitable<FileTransferStatus> MainWindowViewModel::SettleSendOutcomeAsync(FileTransferStatus status) {
    QPointer<MainWindowViewModel> self(this);
    const CancellationToken lifetime = m_lifetime->Token();
    if (const Task<void> chain = m_persistSendChain; chain.IsValid()) {
        std::exception_ptr failure;
        try {
            co_await chain.WaitAsync(lifetime);
        } catch (const OperationCanceledException&) {
            if (lifetime.IsCancellationRequested()) {
                throw;
            }
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            throw OperationCanceledException();
        }
        if (failure) {
            spdlog::error("[UI] Accepted send checkpoint failed; keeping any previous pending transfer.");
            status = FileTransferStatus::Etc;
        }
    }
    spdlog::info("[UI] File transfer finished with status: {}", EnumName(status));
    if (status == FileTransferStatus::Completed && m_acceptedSendBatchId) {
        if (std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore) {
            try {
                auto removing = OnWorker(m_worker,
                                         KeepAlive(store, store->RemoveSessionAsync(
                                                              *m_acceptedSendBatchId, TransferDirection::Sending,
                                                              false, PendingTransferRemovalReason::Completion)),
                                         "remove the completed pending send", lifetime);
                co_await std::move(removing);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (const std::exception& e) {
                LogException(spdlog::level::warn, "[UI] Could not remove the completed pending send.", e);
            }
            if (!self) {
                throw OperationCanceledException();
            }
        }
        m_pendingBatchId.reset();
    }
    co_return status;
}

asio::awaitable<void> MainWindowViewModel::SendFilesAsync() {
    QPointer<MainWindowViewModel> self(this);
    const std::shared_ptr<QuicPeer> peer = m_peer;
    const std::vector<std::string> paths = LocalPaths(StagedItems());
    if (!peer || paths.empty()) {
        co_return;
    }
    const CancellationToken lifetime = m_lifetime->Token();

    BeginWebhookTransfer();
    m_persistSendChain = Task<void>();
    // Nothing of an earlier send's acceptance carries over into this one.
    m_acceptedSendBatchId.reset();
    m_acceptedTotalBytes = 0;
    m_acceptedSourcePaths.clear();
    peer->SetIsSending(true);
    SetSending(true);
    emit canSendChanged();
    TrackProgress();

    auto probing = SenderFolderAsync(paths.front());
    const std::string folder = co_await std::move(probing);
    if (!self || lifetime.IsCancellationRequested()) {
        co_return;
    }
    if (!IsBlank(folder)) {
        m_config.SenderPath = folder;
        Spawn(m_executor, StartIfAlive(this, SaveSettingsDocumentAsync(m_config)), "save the sender folder");
    }

    peer->SetSendPaths(paths);
    m_gatherCancellation.reset();  // the wait for a peer is over
    SetStatusMessage(peer->SenderMap() ? QStringLiteral("Sending offer...") : QStringLiteral("Gathering files..."));
    TryFire(AppTrigger::StartGathering);
    spdlog::info("[UI] Initiating file send. Paths count: {}. PendingBatchId: {}", paths.size(),
                 m_pendingBatchId.value_or(""));

    std::exception_ptr failure;
    try {
        const std::optional<std::string> pendingBatchId = m_pendingBatchId;
        if (pendingBatchId) {
            auto installing =
                InstallPreparedBatchAsync(peer, m_pendingTransferStore, m_worker, *pendingBatchId, lifetime, false);
            co_await std::move(installing);
            if (!self) {
                co_return;
            }
        }
        auto starting = OnWorker(m_worker, KeepAlive(peer, peer->StartSending(pendingBatchId)), "start sending", lifetime);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || lifetime.IsCancellationRequested()) {
        co_return;
    }
    if (failure && m_peer != peer) {
        // The room or its peer changed meanwhile: this send's ending is not the current room's.
        LogException(spdlog::level::debug, "[UI] A replaced peer's send ended.", failure);
        co_return;
    }
    if (failure) {
        if (IsFailureOf<OperationCanceledException>(failure)) {
            spdlog::info("[UI] Send transfer preparation was canceled by user.");
            ClearSendingMarks(peer);
            m_pendingBatchId.reset();
            emit canSendChanged();
            SetStatusMessage({});
            ShowToast(QStringLiteral("Gathering Canceled"), QStringLiteral("Gathering canceled."), kInfoToast, 5);
            if (m_state == AppState::InRoom_Gathering) {
                TryFire(AppTrigger::Cancel);
            }
            co_return;
        }
        EndSendBeforeTransfer(failure);
        co_return;
    }
    m_pendingBatchId.reset();

    spdlog::debug("[UI] Waiting for transfer completion...");
    FileTransferStatus status = FileTransferStatus::Etc;
    if (const auto attempt = peer->FileTransferCompleted()) {
        const Task<FileTransferStatus> completion = attempt->GetTask();
        try {
            status = co_await completion.WaitAsync(lifetime);
        } catch (const OperationCanceledException&) {
            co_return;
        }
        if (!self) {
            co_return;
        }
    }
    try {
        auto settling = SettleSendOutcomeAsync(status);
        status = co_await std::move(settling);
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (!self) {
        co_return;
    }
    // A reconnect replaced the peer meanwhile: the resumed send reports its own outcome.
    if (m_peer != peer) {
        spdlog::debug("[UI] Send of a replaced peer ended with {}; leaving the outcome to the current peer.",
                      EnumName(status));
        co_return;
    }
    QueuePendingTransfersRefresh();
    m_acceptedSendBatchId.reset();
    m_acceptedTotalBytes = 0;
    m_acceptedSourcePaths.clear();
    ClearSendingMarks(peer);
    emit canSendChanged();
    if (m_state == AppState::InRoom_Gathering || m_state == AppState::InRoom_Negotiating ||
        m_state == AppState::InRoom_Transferring || m_state == AppState::InRoom_Paused) {
        TryFire(AppTrigger::Cancel);
    }
    HandleFileTransferCompleted(status);
}

asio::awaitable<void> MainWindowViewModel::ResumeTransferAfterReconnectAsync(ReconnectInfo info) {
    if (!info.WasTransferring) {
        co_return;
    }
    const bool wasSending = info.WasSending;
    if (m_reconnectInfo) {
        m_reconnectInfo->WasTransferring = false;
        m_reconnectInfo->WasSending = false;
    }
    spdlog::debug("[UI] Resuming transfer after reconnect. WasSending: {}", wasSending);
    if (!wasSending) {
        m_autoResumeReceiverArmed = true;
        spdlog::debug("[UI] Waiting for sender to re-offer batch after reconnect.");
        co_return;
    }
    const std::shared_ptr<QuicPeer> peer = m_peer;
    const std::vector<std::string> paths = LocalPaths(StagedItems());
    if (!peer || paths.empty()) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    const CancellationToken lifetime = m_lifetime->Token();
    std::exception_ptr failure;
    try {
        peer->SetIsSending(true);
        SetSending(true);
        emit canSendChanged();
        TrackProgress();
        peer->SetSendPaths(paths);
        SetStatusMessage(QStringLiteral("Resuming transfer..."));
        ShowToast(QStringLiteral("Reconnected"), QStringLiteral("Resuming file transfer..."), kInfoToast, 5);

        // The accepted batch of this send, or the one the lost peer was sending.
        std::optional<std::string> batchId = m_acceptedSendBatchId ? m_acceptedSendBatchId : m_pendingBatchId;
        if (!batchId) {
            batchId = m_scannedBatchId;
        }
        // Without the batch's id an unguarded re-scan could offer files the receiver refused.
        if (!batchId) {
            throw InvalidOperationException("The interrupted send's batch is not known.");
        }
        {
            auto installing = InstallPreparedBatchAsync(peer, m_pendingTransferStore, m_worker, *batchId, lifetime, true);
            co_await std::move(installing);
            if (!self) {
                co_return;
            }
        }
        auto starting = OnWorker(m_worker, KeepAlive(peer, peer->StartSending(batchId)), "resume sending", lifetime);
        co_await std::move(starting);
        if (!self) {
            co_return;
        }
        m_pendingBatchId.reset();
        FileTransferStatus status = FileTransferStatus::Etc;
        if (const auto attempt = peer->FileTransferCompleted()) {
            const Task<FileTransferStatus> completion = attempt->GetTask();
            status = co_await completion.WaitAsync(lifetime);
            if (!self) {
                co_return;
            }
        }
        auto settling = SettleSendOutcomeAsync(status);
        status = co_await std::move(settling);
        if (!self || m_peer != peer) {
            co_return;
        }
        peer->SetIsSending(false);
        SetSending(false);
        emit canSendChanged();
        QueuePendingTransfersRefresh();
        if (status == FileTransferStatus::Completed) {
            m_acceptedSendBatchId.reset();
            m_acceptedTotalBytes = 0;
            m_acceptedSourcePaths.clear();
        }
        HandleFileTransferCompleted(status);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || lifetime.IsCancellationRequested() || m_peer != peer) {
        co_return;
    }
    LogException(spdlog::level::err, "[UI] Resume send failed after reconnect.", failure);
    peer->SetIsSending(false);
    SetSending(false);
    emit canSendChanged();
    ShowToast(QStringLiteral("Transfer Failed"), QStringLiteral("Could not resume transfer after reconnection."),
              kErrorToast, 0);
}

}  // namespace brevantix
