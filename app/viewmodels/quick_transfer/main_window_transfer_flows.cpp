// The transfer stores of MainWindowViewModel, hub hosting's start, picking files and folders to send, and the
// pending transfers' refresh, removal, resend and save-for-later.
#include <spdlog/spdlog.h>

#include <QDir>
#include <filesystem>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/utils/app_database.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

void MainWindowViewModel::CreateTransferStores() {
    // With services or a database of its own: an inert model has no database.
    if (!m_options.ServicesEnabled && !m_options.ConnectionString) {
        return;
    }
    const std::string& connection = StoreConnectionString(m_options.ConnectionString);
    m_pendingTransferStore = std::make_shared<TransferSessionManager>(connection);
    m_pendingConnectionString = connection;
    m_reconnectHistoryStore = std::make_shared<ReconnectHistoryManager>(connection);
}

boost::asio::awaitable<void> MainWindowViewModel::StartHubHostingAsync() {
    if (!m_hubHost) {
        co_return;
    }
    // Shutting the model down ends the wait (not the election itself); the model is not touched afterwards.
    const CancellationToken lifetime = m_lifetime->Token();
    std::exception_ptr failure;
    try {
        Task<void> starting =
            SpawnTask(m_executor, StartIfAlive(this, m_hubHost->Runtime().StartAsync()), "start hub hosting");
        co_await starting.WaitAsync(lifetime);
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::err, "[Hub] Host election failed; Hub hosting is disabled for this instance.",
                     failure);
    }
}

// ---- Picking and pending transfers ----

boost::asio::awaitable<void> MainWindowViewModel::BrowseFilesAsync() {
    co_await BrowseAndStageAsync(false);
}

boost::asio::awaitable<void> MainWindowViewModel::BrowseFoldersAsync() {
    co_await BrowseAndStageAsync(true);
}

boost::asio::awaitable<void> MainWindowViewModel::BrowseAndStageAsync(bool folders) {
    IDialogs* dialogs = m_options.Dialogs;
    if (dialogs == nullptr) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    try {
        // The last folder used, else the user's home (never the process's working folder).
        std::string start = m_config.SenderPath.value_or(std::string());
        if (start.find_first_not_of(" \t") == std::string::npos) {
            start = QDir::homePath().toStdString();
        }
        auto picking = dialogs->PickPathsAsync(folders ? "Select folders to send" : "Select files to send",
                                               std::move(start), folders);
        const std::vector<std::string> paths = co_await std::move(picking);
        if (self && !paths.empty()) {
            // The next picker opens where this one chose.
            const std::string holder = std::filesystem::path(paths.front()).parent_path().string();
            if (!holder.empty()) {
                m_config.SenderPath = holder;
            }
            AddStagedItems(paths);
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err,
                     folders ? "[BrowseFolders] Failed to pick folders" : "[BrowseFiles] Failed to pick files", e);
    }
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfers() {
    co_await LoadPendingTransfersAsync();
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfersSafeAsync() {
    try {
        co_await LoadPendingTransfersAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Failed to refresh pending transfers", e);
    }
}

boost::asio::awaitable<void> MainWindowViewModel::RemovePendingTransferAsync(PendingTransferDisplay* row) {
    if (row == nullptr || row->isRemoving()) {
        co_return;
    }
    const std::string batchId = row->batchId().toStdString();
    const bool receiving = row->isReceiving();
    // The guard outlives the row object: a reload while this runs makes new rows.
    const std::pair<std::string, bool> key{batchId, receiving};
    if (!m_removingTransfers.insert(key).second) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    row->SetRemoving(true);
    // Ends the removal: the guard goes and the transfer's current row shows it is no longer being removed.
    const auto release = [this, &key] {
        m_removingTransfers.erase(key);
        if (PendingTransferDisplay* current = FindPendingRow(key.first, key.second)) {
            current->SetRemoving(false);
        }
    };
    if (receiving) {
        // Without a way to ask, the received files stay.
        bool confirmed = false;
        if (IDialogs* dialogs = m_options.Dialogs) {
            auto asking = dialogs->ConfirmAsync("Delete Staged Transfer?",
                                                "Are you sure you want to permanently delete these received files?",
                                                MessageBoxIcon::Warning);
            confirmed = co_await std::move(asking);
            if (!self) {
                co_return;
            }
        }
        if (!confirmed) {
            release();
            co_return;
        }
    }
    auto removing = RemoveSavedTransferAsync(m_worker, m_pendingTransferStore, batchId, receiving);
    const std::exception_ptr failure = co_await std::move(removing);
    if (!self) {
        co_return;
    }
    if (failure) {
        release();
        LogException(spdlog::level::err, fmt::format("[UI] Failed to remove pending transfer {}", batchId), failure);
        co_return;
    }
    m_removingTransfers.erase(key);
    // A reload while the removal ran replaced the row objects: remove the current row of that transfer.
    if (PendingTransferDisplay* current = FindPendingRow(batchId, receiving)) {
        m_pendingTransfers->Remove(current);
    }
    AnnouncePendingTransfers();
}

boost::asio::awaitable<void> MainWindowViewModel::SendPendingTransferAsync(PendingTransferDisplay* row) {
    if (row == nullptr || row->isReceiving() || row->SourcePaths().isEmpty()) {
        co_return;
    }
    m_pendingBatchId = row->batchId().toStdString();
    SetStagedItems(row->SourcePaths());
    if (isInRoom()) {
        // The peer rebuilds the batch from its saved session and refuses changed files.
        co_await SendFilesAsync();
        co_return;
    }
    m_sendAfterRoomCreated = true;
    co_await CreateRoom();
}

boost::asio::awaitable<void> MainWindowViewModel::PauseTransferAsync() {
    // The room follows the peer's events; nothing here changes the model's state.
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    auto running = peer->PauseTransfer();
    co_await std::move(running);
}

boost::asio::awaitable<void> MainWindowViewModel::ResumeTransferAsync() {
    // The room follows the peer's events; nothing here changes the model's state.
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    auto running = peer->ResumeTransfer();
    co_await std::move(running);
}

boost::asio::awaitable<void> MainWindowViewModel::RetryStorageAsync() {
    // The room follows the peer's events; nothing here changes the model's state.
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    auto running = peer->RetryStorageAsync();
    co_await std::move(running);
}

boost::asio::awaitable<void> MainWindowViewModel::SaveTransferForLaterAsync() {
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    // The peer is told; the batch ends as deferred and its saved record stays for a later resume.
    std::string message = "CANCELLED:HUB_DEFERRED";
    auto ending = peer->EndTransferAttemptAsync(std::move(message), FileTransferStatus::Deferred);
    co_await std::move(ending);
}

}  // namespace brevantix
