#pragma once
// Creating the application's QML windows and waiting for them to close; shared by the dialogs.
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWindow>
#include <boost/asio/awaitable.hpp>

class QIcon;
class QQmlEngine;
class QQuickWindow;

namespace brevantix {

// Thread-safety: UI thread only.
class WindowHost {
public:
    // The engine that builds the windows and the main window (may be null). The engine must outlive its use.
    static void Attach(QQmlEngine* engine, QWindow* mainWindow);
    static void SetMainWindow(QWindow* mainWindow);
    static QQmlEngine* Engine();
    static QWindow* MainWindow();

    // The application's icon, which every window built here carries.
    static QIcon ApplicationIcon();
    // Builds the window of "qrc:/Brevantix/Views/<view>.qml" with its initial properties. Throws
    // InvalidOperationException with the QML errors when it cannot be built.
    static QQuickWindow* CreateWindow(const QString& view, const QVariantMap& properties);
    // Centres the window on `owner`, or on its screen without one.
    static void Centre(QWindow* window, QWindow* owner);
    // Shows the window (modal over `owner` when there is one, centred on it or else on the screen) and completes
    // with its "result" property when it is closed; the window is deleted then.
    enum class Placement { OnOwner, OnScreen };
    static boost::asio::awaitable<QVariant> ShowAndWaitAsync(QQuickWindow* window, QWindow* owner,
                                                             Placement placement = Placement::OnOwner);
    // Shows the window on its own; it deletes itself when closed.
    static void ShowFree(QQuickWindow* window);
};

}  // namespace brevantix
