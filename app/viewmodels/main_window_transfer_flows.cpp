// The send flow, pending transfers, reconnect and reconnect history of MainWindowViewModel as far as they exist:
// the stores are made here; each flow whose body is not written yet logs once (Debug) that it is not available.
#include <spdlog/spdlog.h>

#include "app/utils/app_database.hpp"
#include "app/viewmodels/hub/hub_host.hpp"
#include "app/viewmodels/main_window_view_model.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/transfer_session_manager.hpp"

namespace brevantix {

void MainWindowViewModel::CreateTransferStores() {
    // With services or a database of its own: an inert model has no database.
    if (!m_options.ServicesEnabled && !m_options.ConnectionString) {
        return;
    }
    const std::string& connection = StoreConnectionString(m_options.ConnectionString);
    m_pendingTransferStore = std::make_shared<TransferSessionManager>(connection);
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
        Task<void> starting = SpawnTask(m_executor, m_hubHost->Runtime().StartAsync(), "start hub hosting");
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

// ---- Not written yet: each logs once ----

boost::asio::awaitable<void> MainWindowViewModel::SendFilesAsync() {
    LogNotBuiltOnce("sending the staged files");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::BrowseFilesAsync() {
    LogNotBuiltOnce("browsing for files to send");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::BrowseFoldersAsync() {
    LogNotBuiltOnce("browsing for folders to send");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::ResumeTransferAfterReconnectAsync(const ReconnectInfo& info) {
    (void)info;
    LogNotBuiltOnce("resuming a transfer after a reconnect");
    co_return;
}

void MainWindowViewModel::RefreshPendingTransfers() {
    Spawn(m_executor, RefreshPendingTransfersSafeAsync(), "refresh the pending transfers");
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshPendingTransfersSafeAsync() {
    try {
        co_await LoadPendingTransfersAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Failed to refresh pending transfers", e);
    }
}

boost::asio::awaitable<void> MainWindowViewModel::RemovePendingTransferAsync(PendingTransferDisplay* row) {
    (void)row;
    LogNotBuiltOnce("removing a pending transfer");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::SendPendingTransferAsync(PendingTransferDisplay* row) {
    (void)row;
    LogNotBuiltOnce("sending a pending transfer");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::PauseTransferAsync() {
    LogNotBuiltOnce("pausing a transfer");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::ResumeTransferAsync() {
    LogNotBuiltOnce("resuming a transfer");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::RetryStorageAsync() {
    LogNotBuiltOnce("retrying the storage");
    co_return;
}

boost::asio::awaitable<void> MainWindowViewModel::SaveTransferForLaterAsync() {
    LogNotBuiltOnce("saving a transfer for later");
    co_return;
}

}  // namespace brevantix
