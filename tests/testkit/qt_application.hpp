#pragma once
// The Qt application of a Qt test program (offscreen unless QT_QPA_PLATFORM says otherwise), made on first use on
// the calling (main) thread, which is then the UI thread, and kept. The C locale is restored so other tests in the
// process are unaffected. Header-only: only Qt test programs include it.
#include <QGuiApplication>
#include <clocale>

namespace brevantix::testkit {

inline QGuiApplication& EnsureGuiApplication() {
    static QGuiApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "brevantix-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QGuiApplication(argc, argv);
        std::setlocale(LC_ALL, "C");
        return made;
    }();
    return *application;
}

}  // namespace brevantix::testkit
