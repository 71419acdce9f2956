/*
 * Looks up properties on a window to route its links: a callable launcher is wrapped as a
 * coroutine, and a view model of the expected class shows the toast. A failed lookup gives an
 * empty opener or false.
 */
#include "app/desktop/shell/window_links.hpp"

#include <QJSValue>
#include <QQuickWindow>

#include "app/utils/toast_kind.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

BrowserLauncher::Opener WindowLauncher(const QPointer<QQuickWindow>& window) {
    if (!window) return {};
    const QJSValue launcher = window->property("launcher").value<QJSValue>();
    if (!launcher.isCallable()) return {};
    return [launcher, window](const std::string& uri) -> boost::asio::awaitable<bool> {
        // The opener can outlive the window, so the guarded pointer is tested again at the time of
        // the call.
        if (!window) co_return false;
        QJSValue callable = launcher;
        const QJSValue answer = callable.call({QString::fromStdString(uri)});
        // A script exception comes back as an error value; untested, it would be converted to a
        // bool like an ordinary answer.
        if (answer.isError()) throw InvalidOperationException(answer.toString().toStdString());
        co_return answer.toBool();
    };
}

bool ToastOnMainWindow(const QWindow* window, const QString& title, const QString& message) {
    if (window == nullptr) return false;
    // A missing property and an object of another class both end as null here.
    auto* main = qobject_cast<MainWindowViewModel*>(window->property("viewModel").value<QObject*>());
    if (main == nullptr) return false;
    main->ShowToast(title, message, ToastKind::Information, 0);
    return true;
}

}  // namespace brevantix
