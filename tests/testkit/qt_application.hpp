#pragma once
// The Qt application of a Qt test program (offscreen unless QT_QPA_PLATFORM says otherwise), made on first use on
// the calling (main) thread, which is then the UI thread, and kept. The C locale is restored so other tests in the
// process are unaffected. Header-only: only Qt test programs include it.
#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <clocale>
#include <functional>

namespace brevantix::testkit {

// Application: QGuiApplication, or QApplication for a program that uses widgets (the tray). One program uses one.
template <class Application>
Application& EnsureApplication() {
    static Application* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "brevantix-test";
        static char* argv[] = {name, nullptr};
        auto* made = new Application(argc, argv);
        std::setlocale(LC_ALL, "C");
        return made;
    }();
    return *application;
}

inline QGuiApplication& EnsureGuiApplication() {
    return EnsureApplication<QGuiApplication>();
}

// Runs the UI thread's event loop until `done` holds; false when it has not after `timeout`.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

}  // namespace brevantix::testkit
