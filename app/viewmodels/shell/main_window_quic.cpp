/*
 * Checks for QUIC support and, when it is missing, logs the reason, tells the user and closes the
 * window.
 */
#include <spdlog/spdlog.h>

#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/quic/quic_support.hpp"

namespace brevantix {

boost::asio::awaitable<void> MainWindowViewModel::CheckQuicSupportAsync(
    IDialogs& dialogs, std::function<void()> closeWindow, std::function<std::optional<std::string>()> probe) {
    // A given probe replaces the real check, and no value from either means QUIC works.
    const std::optional<std::string> failure = probe ? probe() : quic::QuicSupportFailure();
    if (!failure) co_return;
    spdlog::error("[UI] QUIC is not supported on this system: {}", *failure);
    std::string title = "Unsupported Feature";
    std::string text = "QUIC is not supported on this system.\nThe application will now close.";
    // Waiting here keeps the window open until the user has dismissed the message.
    co_await dialogs.MessageAsync(std::move(title), std::move(text), MessageBoxButtons::Ok, MessageBoxIcon::Error);
    if (closeWindow) closeWindow();
}

}  // namespace brevantix
