/*
 * Applies one of two window behaviours, chosen by the profile. For Container, Attach removes the
 * frame, fits the window to its screen, makes it full screen and creates a KioskKeeper, which
 * repeats the fit when the window is shown or activated or the screens change. For Desktop, size
 * and position travel between the window and AppConfig. The frameless flag has to be set before
 * FitToScreen, which fixes the size of frameless windows only.
 */
#include "app/desktop/shell/window_presentation.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <limits>

#include "app/utils/app_config.hpp"

namespace brevantix {

namespace {

// Qt's largest window size (QWINDOWSIZE_MAX, a private macro).
constexpr int kMaxWindowSize = (1 << 24) - 1;

// Setting the state replaces the whole set, so a minimized or maximized flag is dropped.
void MakeFullScreen(QWindow& window) {
    if (!(window.windowStates() & Qt::WindowFullScreen)) {
        window.setWindowStates(Qt::WindowFullScreen);
    }
}

// Keeps a container window a full-screen kiosk until it closes; owned by the window.
class KioskKeeper final : public QObject {
public:
    explicit KioskKeeper(QWindow& window) : QObject(&window), m_window(&window) {
        window.installEventFilter(this);
        // The connections are kept so that a close can cut them at once, ahead of the keeper's
        // deferred deletion.
        m_connections = {
            connect(&window, &QWindow::visibleChanged, this,
                    [this](bool visible) {
                        if (visible) Refit();
                    }),
            connect(&window, &QWindow::activeChanged, this,
                    [this] {
                        if (m_window && m_window->isActive()) Refit();
                    }),
            connect(&window, &QWindow::windowStateChanged, this,
                    [this](Qt::WindowState state) {
                        // The correction itself reports WindowFullScreen and so schedules nothing
                        // more, which keeps this from looping.
                        if (state != Qt::WindowFullScreen) {
                            // Not inside the notification: the window manager's change completes first.
                            QTimer::singleShot(0, this, [this] {
                                // Checked afresh when the timer fires: by then the window may be
                                // gone, hidden or full screen again. A hidden window is left
                                // alone, as showing it triggers a refit.
                                if (m_window && m_window->isVisible() &&
                                    !(m_window->windowStates() & Qt::WindowFullScreen)) {
                                    MakeFullScreen(*m_window);
                                }
                            });
                        }
                    }),
            connect(qGuiApp, &QGuiApplication::screenAdded, this, [this] { Fit(); }),
            connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] { Fit(); }),
            connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this] { Fit(); }),
            connect(&window, &QWindow::screenChanged, this, [this] { Fit(); }),
        };
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && event->type() == QEvent::Close) {
            // With the connections cut, state changes sent during the closing can no longer push
            // the window back to full screen.
            for (const auto& connection : m_connections) disconnect(connection);
            m_window->removeEventFilter(this);
            // Deferred, because the keeper is still running its own event filter.
            deleteLater();
        }
        // The event is only observed; the window still handles its close.
        return false;
    }

private:
    void Fit() {
        if (m_window) WindowPresentation::FitToScreen(*m_window);
    }
    // Fit, used for screen changes, leaves the window state alone; this one also restores full
    // screen.
    void Refit() {
        if (!m_window) return;
        WindowPresentation::FitToScreen(*m_window);
        MakeFullScreen(*m_window);
    }

    QPointer<QWindow> m_window;
    std::vector<QMetaObject::Connection> m_connections;
};

}  // namespace

// Truncates toward zero: 1280.9 gives 1280 and -3.7 gives -3. NaN fails both comparisons and, like
// a value outside the 32-bit range, gives 0.
std::int32_t WindowPresentation::ToStoredUnits(double units) {
    const double whole = std::trunc(units);
    if (!(whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max())) {
        return 0;
    }
    return static_cast<std::int32_t>(whole);
}

// The prefix test also covers platform names such as "wayland-egl".
bool WindowPresentation::PositionsSupported() {
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void WindowPresentation::Attach(QWindow& window) const {
    if (m_profile != WindowPresentationProfile::Container) {
        return;
    }
    window.setFlag(Qt::FramelessWindowHint, true);
    FitToScreen(window);
    MakeFullScreen(window);
    // The window owns the keeper as its parent. Created last, it does not react to the changes
    // made above; each call adds another keeper, so attach a window once.
    new KioskKeeper(window);
}

void WindowPresentation::RestoreGeometry(QWindow& window, const AppConfig& config) const {
    if (m_profile != WindowPresentationProfile::Desktop) {
        return;
    }
    if (config.WindowWidth && config.WindowHeight) {
        window.resize(*config.WindowWidth, *config.WindowHeight);
    }
    if (config.WindowX && config.WindowY && PositionsSupported()) {
        window.setPosition(*config.WindowX, *config.WindowY);
    }
}

void WindowPresentation::CaptureGeometry(const QWindow& window, AppConfig& config) const {
    if (m_profile != WindowPresentationProfile::Desktop) {
        return;
    }
    config.WindowWidth = ToStoredUnits(window.width());
    config.WindowHeight = ToStoredUnits(window.height());
    // Where positions are unsupported, the position fields keep their earlier values.
    if (PositionsSupported()) {
        config.WindowX = window.x();
        config.WindowY = window.y();
    }
}

void WindowPresentation::ShowAndActivate(QWindow& window) const {
    window.show();
    if (m_profile == WindowPresentationProfile::Container) {
        FitToScreen(window);
        MakeFullScreen(window);
    } else if (window.windowStates() & Qt::WindowMinimized) {
        // Clears just the minimized flag, so a window that is both minimized and maximized comes
        // back maximized.
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    }
    window.requestActivate();
}

void WindowPresentation::BringToFront(QWindow& window) const {
    ShowAndActivate(window);
    window.raise();
    window.requestActivate();
}

void WindowPresentation::FitToScreen(QWindow& window) {
    QScreen* screen = window.screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    // With no screen at all the geometry stays as it is; the keeper tries again when a screen is
    // added.
    if (!screen) {
        return;
    }
    // Qt's screen geometry is already in device-independent units: the full bounds, not the work area.
    const QRect bounds = screen->geometry();
    // A kiosk is not resizable (fixed size): the fixed size moves with the screen.
    window.setMinimumSize(QSize(0, 0));
    // The limits are opened before the move: those left from a 1920x1080 screen could hold the
    // window at that size on a 2560x1440 one.
    window.setMaximumSize(QSize(kMaxWindowSize, kMaxWindowSize));
    window.setGeometry(bounds);
    // Equal minimum and maximum sizes are what make a kiosk non-resizable; a framed window keeps
    // the open limits.
    if (window.flags() & Qt::FramelessWindowHint) {
        window.setMinimumSize(bounds.size());
        window.setMaximumSize(bounds.size());
    }
}

}  // namespace brevantix
