#pragma once
// UiProbe: a read-only inspection point for the UI tests, built only with the CMake option BREVANTIX_UI_PROBE.
// When BREVANTIX_UI_PROBE_SOCKET names a path, it listens there on a Unix socket that only the user may open. Each
// request is one line with an objectName; the answer is one line
//   found=1 visible=1 enabled=1 x=12 y=40 width=200 height=30 text=...
// with the element's geometry in window coordinates and its text (line breaks as \n), or "found=0". A masked field
// (a password box) answers "length=N text=" with its character count and never its text. It never
// clicks or changes anything. UI thread only.
#include <QObject>
#include <QPointer>

class QLocalServer;
class QQuickWindow;

namespace brevantix {

class UiProbe final : public QObject {
    Q_OBJECT

public:
    // Starts a probe over the window when the environment asks for one; none otherwise.
    static UiProbe* StartIfRequested(QQuickWindow& window);
    // The answer line (without its line break) for the element named `name`.
    static QByteArray Describe(QQuickWindow& window, const QString& name);

private:
    UiProbe(QQuickWindow& window, QLocalServer* server);

    QPointer<QQuickWindow> m_window;
};

}  // namespace brevantix
