/*
 * Builds QML windows from the application's resources, places them and reports their closing.
 * Attach must supply the engine before CreateWindow is called; the main window is kept beside it
 * for callers that need an owner. A created window belongs to C++ code and is then handed to
 * ShowAndWaitAsync or ShowFree, which both delete it once it hides.
 */
#include "app/desktop/dialogs/window_host.hpp"

#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "app/desktop/markdown/markdown_view_support.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// Guarded pointers read null once their object is destroyed, so CreateWindow throws instead of
// using a dead engine.
QPointer<QQmlEngine> g_engine;
QPointer<QWindow> g_mainWindow;

}  // namespace

QIcon WindowHost::ApplicationIcon() {
    return QIcon(QStringLiteral(":/Brevantix/Assets/icon.png"));
}

void WindowHost::Attach(QQmlEngine* engine, QWindow* mainWindow) {
    g_engine = engine;
    g_mainWindow = mainWindow;
}

void WindowHost::SetMainWindow(QWindow* mainWindow) {
    g_mainWindow = mainWindow;
}

QQmlEngine* WindowHost::Engine() {
    return g_engine.data();
}

QWindow* WindowHost::MainWindow() {
    return g_mainWindow.data();
}

QQuickWindow* WindowHost::CreateWindow(const QString& view, const QVariantMap& properties) {
    if (g_engine.isNull()) {
        throw InvalidOperationException("No QML engine is attached to create " + view.toStdString() + ".");
    }
    MarkdownViewSupport::Register();
    QQmlComponent component(g_engine.data(), QUrl(QStringLiteral("qrc:/Brevantix/Views/%1.qml").arg(view)));
    if (component.isError()) {
        throw InvalidOperationException("Could not load " + view.toStdString() + ": " +
                                        component.errorString().toStdString());
    }
    QObject* created = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QQuickWindow*>(created);
    // The cast fails both when creation returned null and when the root element is no window.
    // Deleting null does nothing; a root of another type is freed before the throw.
    if (window == nullptr) {
        delete created;
        throw InvalidOperationException("Could not create " + view.toStdString() + ": " +
                                        component.errorString().toStdString());
    }
    // Under QML ownership the garbage collector could delete the window while it is still in use.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    window->setIcon(ApplicationIcon());
    return window;
}

void WindowHost::Centre(QWindow* window, QWindow* owner) {
    QRect area;
    if (owner != nullptr && owner->isVisible()) {
        area = owner->geometry();
    } else if (QScreen* screen = window->screen(); screen != nullptr) {
        area = screen->availableGeometry();
    }
    if (area.isValid()) {
        // An owner at (100, 100) sized 800x600 has its integer centre at (499, 399), so a 400x200
        // window goes to (299, 299). Without a valid area the position stays as it was.
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
}

boost::asio::awaitable<QVariant> WindowHost::ShowAndWaitAsync(QQuickWindow* window, QWindow* owner,
                                                              Placement placement) {
    // Only the connection holds the source: a window destroyed without closing abandons the task (canceled).
    TaskCompletionSource<QVariant> closed("dialog window");
    // Taken before the source moves into the lambda below, after which `closed` must not be used
    // here.
    const Task<QVariant> result = closed.GetTask();
    // A QWindow guard: a window destroyed while shown signals its hiding from ~QWindow, when it is no longer a
    // QQuickWindow.
    QPointer<QWindow> guard(window);
    if (owner != nullptr) {
        window->setTransientParent(owner);
        window->setModality(Qt::WindowModal);
    }
    // OnScreen changes just the position; the window stays modal over its owner.
    Centre(window, placement == Placement::OnOwner ? owner : nullptr);
    QObject::connect(window, &QWindow::visibleChanged, window,
                     [closed = std::move(closed), guard](bool visible) mutable {
                         if (!visible && guard) {
                             // Hiding counts as closing. The result is read first, and deleteLater
                             // lets this signal return before the window is destroyed.
                             closed.TrySetResult(guard->property("result"));
                             guard->deleteLater();
                         }
                     });
    // Shown after connecting, so that an early hide is not missed; the signal for becoming visible
    // is ignored by the handler.
    window->show();
    window->requestActivate();
    co_return co_await result.WaitAsync();
}

void WindowHost::ShowFree(QQuickWindow* window) {
    Centre(window, nullptr);
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (!visible) {
            window->deleteLater();
        }
    });
    window->show();
}

}  // namespace brevantix
