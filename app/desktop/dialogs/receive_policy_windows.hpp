#pragma once
// The windows of the receive-policy texts (app/utils/receive_policy_ui.hpp): the notice window and the modal
// confirmation that guards the destructive overwrite policy.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/utils/receive_policy_ui.hpp"
#include "engine/core/async/cancellation.hpp"

class QQuickWindow;

namespace brevantix {

class ReceivePolicyWindows {
public:
    // "Enable destructive overwrites?" with the danger message of `scope`; true means enable. Any thread.
    static boost::asio::awaitable<bool> ConfirmDangerAsync(ReceivePolicyUi::Scope scope = std::nullopt);
    // Modal over the main window (shown first when hidden): true only through the confirm button. Without a main
    // window, false and nothing shown. Cancelled before or while open: fails as cancelled. UI thread.
    static boost::asio::awaitable<bool> ShowConfirmationAsync(std::string title, std::string message,
                                                              std::string confirmText, CancellationToken token = {});
    static QQuickWindow* CreateConfirmationDialog(const std::string& title, const std::string& message,
                                                  const std::string& confirmText);

    // Shows the notice modally over the main window (shown first when hidden) and completes when it is closed;
    // nothing without a main window. Any thread.
    static boost::asio::awaitable<void> ShowNoticeAsync(ReceivePolicyNotice notice);
    static QQuickWindow* CreateNoticeDialog(const ReceivePolicyNotice& notice);
};

}  // namespace brevantix
