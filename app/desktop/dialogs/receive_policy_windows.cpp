/*
 * Shows the receive-policy confirmation and notice as modal QML windows over the main window and
 * turns their closing into awaitable results. ConfirmDangerAsync and ShowNoticeAsync go through
 * OnUiThreadAsync, because the windows belong to the UI thread. There VisibleMainWindow supplies
 * the owner, a Create function builds the window from text properties, and
 * WindowHost::ShowAndWaitAsync waits for it to close. ShowConfirmationAsync makes no such hop
 * itself, so its caller must already be on the UI thread.
 */
#include "app/desktop/dialogs/receive_policy_windows.hpp"

#include <QQuickWindow>
#include <QVariantList>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop/dialogs/window_host.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// Runs `operation` on the UI thread and resumes the caller on its own executor.
template <class T>
boost::asio::awaitable<T> OnUiThreadAsync(boost::asio::awaitable<T> operation) {
    UiContext* ui = UiContext::Current();
    if (ui == nullptr) {
        throw InvalidOperationException("The UI thread is not running.");
    }
    // Boost awaitables start suspended: `operation` was created on the caller's thread, but its
    // body first runs here, on the UI executor.
    co_return co_await boost::asio::co_spawn(ui->GetExecutor(), std::move(operation), boost::asio::use_awaitable);
}

// The owner is made visible before it is used, since WindowHost::Centre places a dialog on its
// owner when that is visible and on the screen otherwise.
QWindow* VisibleMainWindow() {
    QWindow* main = WindowHost::MainWindow();
    if (main != nullptr && !main->isVisible()) {
        main->show();
    }
    return main;
}

}  // namespace

boost::asio::awaitable<bool> ReceivePolicyWindows::ConfirmDangerAsync(ReceivePolicyUi::Scope scope) {
    co_return co_await OnUiThreadAsync(ShowConfirmationAsync(ReceivePolicyUi::DangerTitle,
                                                             ReceivePolicyUi::DangerMessageFor(scope),
                                                             ReceivePolicyUi::DangerConfirmText, {}));
}

QQuickWindow* ReceivePolicyWindows::CreateConfirmationDialog(const std::string& title, const std::string& message,
                                                             const std::string& confirmText) {
    return WindowHost::CreateWindow(QStringLiteral("ConfirmationWindow"),
                                    {{QStringLiteral("title"), ToQString(title)},
                                     {QStringLiteral("message"), ToQString(message)},
                                     {QStringLiteral("confirmText"), ToQString(confirmText)}});
}

boost::asio::awaitable<bool> ReceivePolicyWindows::ShowConfirmationAsync(std::string title, std::string message,
                                                                         std::string confirmText,
                                                                         CancellationToken token) {
    token.ThrowIfCancellationRequested();
    QWindow* owner = VisibleMainWindow();
    if (owner == nullptr) {
        co_return false;
    }
    QQuickWindow* window = CreateConfirmationDialog(title, message, confirmText);
    // The window is deleted after it closes, so a cancellation posted late finds a null guard and
    // does nothing.
    QPointer<QQuickWindow> guard(window);
    // The callback only posts the close to the UI thread; the registration ends with this scope.
    CancellationRegistration registration;
    if (UiContext* ui = UiContext::Current(); ui != nullptr) {
        registration = token.Register([guard, executor = ui->GetExecutor()] {
            executor.execute([guard] {
                if (guard) {
                    // Set before the close, because ShowAndWaitAsync reads the property at the
                    // moment the window hides.
                    guard->setProperty("result", false);
                    guard->close();
                }
            });
        });
    }
    const QVariant result = co_await WindowHost::ShowAndWaitAsync(window, owner);
    registration.Dispose();
    // Checked again after the wait: a token cancelled while the window was open makes the call
    // fail even if the user had confirmed by then.
    token.ThrowIfCancellationRequested();
    // An invalid QVariant converts to false, so a window that offers no result counts as a
    // refusal.
    co_return result.toBool();
}

QQuickWindow* ReceivePolicyWindows::CreateNoticeDialog(const ReceivePolicyNotice& notice) {
    const ReceivePolicyNoticePresentation presentation = ReceivePolicyNoticePresentation::From(notice);
    QVariantList paths;
    // QML sees the list as an array of objects with these two keys, in the order of the
    // presentation's rows.
    for (const auto& row : presentation.Paths) {
        paths.push_back(QVariantMap{{QStringLiteral("path"), ToQString(row.Path)},
                                    {QStringLiteral("explanation"), ToQString(row.Explanation)}});
    }
    return WindowHost::CreateWindow(QStringLiteral("Room/ReceivePolicyNoticeWindow"),
                                    {{QStringLiteral("title"), ToQString(presentation.Title)},
                                     {QStringLiteral("reason"), ToQString(presentation.Reason)},
                                     {QStringLiteral("outcome"), ToQString(presentation.Outcome)},
                                     {QStringLiteral("nextStep"), ToQString(presentation.NextStep)},
                                     {QStringLiteral("kind"), static_cast<int>(presentation.Type)},
                                     {QStringLiteral("paths"), paths}});
}

boost::asio::awaitable<void> ReceivePolicyWindows::ShowNoticeAsync(ReceivePolicyNotice notice) {
    // The notice travels as a parameter, so the coroutine frame owns it until the window has
    // closed.
    co_await OnUiThreadAsync([](ReceivePolicyNotice notice) -> boost::asio::awaitable<void> {
        QWindow* owner = VisibleMainWindow();
        if (owner == nullptr) {
            co_return;
        }
        co_await WindowHost::ShowAndWaitAsync(CreateNoticeDialog(notice), owner);
    }(std::move(notice)));
}

}  // namespace brevantix
