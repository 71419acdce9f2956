#pragma once
// UiProbe: a read-only inspection point for the UI tests, built only with the CMake option BREVANTIX_UI_PROBE.
// When BREVANTIX_UI_PROBE_SOCKET names a path, it listens there on a Unix socket that only the user may open. Each
// request is one line:
//   NAME                      the element named NAME (an objectName); "A/B" is the first B inside the first A, and
//                             "\/" a slash inside a name; "+B" matches only a shown B
//   wait<TAB>MS<TAB>NAME[<TAB>CONDITION...]
//                             waits at most MS milliseconds until every condition holds for the element
//   get<TAB>NAME<TAB>KEY      the value a condition on KEY reads (below), alone on its line
// The answer to a plain request is one line
//   found=1 visible=1 enabled=1 x=12 y=40 width=200 height=30 sx=112 sy=140 text=...
// with the element's geometry in window coordinates, its top-left corner on the screen (sx, sy) and its text (line
// breaks as \n), or "found=0". A masked field (a password box) answers "length=N text=" with its character count
// and never its text; a drop area adds drag=1 while a drag is over it. A wait is answered "ok " or "timeout " followed by that line, once the conditions hold (with
// the condition painted=1: and the next two frames have reached the screen) or the time is up; the window's state is
// checked after every frame and every 50 ms meanwhile. A condition is KEY=VALUE, KEY!=VALUE, KEY~=TEXT (contains),
// KEY!~=TEXT, KEY>=NUMBER or KEY<=NUMBER; KEY is a field of the answer line, "tree" (the visible texts of the
// element and everything inside it, joined by " | ") or any other property of the element (value, checked,
// count...). A missing element or property has the empty value. The main window is searched first, then the
// application's other windows (dialogs), each also found by its own objectName. It never clicks or changes
// anything. UI thread only.
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

namespace brevantix {

class UiProbe final : public QObject {
    Q_OBJECT

public:
    // Starts a probe over the window when the environment asks for one; none otherwise.
    static UiProbe* StartIfRequested(QQuickWindow& window);
    // The answer line (without its line break) for the element named `name` (a plain request).
    static QByteArray Describe(QQuickWindow& window, const QString& name);

private:
    struct Wait;

    UiProbe(QQuickWindow& window, QLocalServer* server);
    ~UiProbe() override;
    // Answers the socket's requests in turn; a pending wait holds back the requests after it.
    void ReadRequests(QLocalSocket* socket);
    // Answers the waits whose conditions hold now, or whose time is up.
    void CheckWaits();

    QPointer<QQuickWindow> m_window;
    std::vector<std::unique_ptr<Wait>> m_waits;
    quint64 m_frames = 0;  // frames of the main window that reached the screen
};

}  // namespace brevantix
