#pragma once
// The Qt application of the view-model tests (offscreen unless QT_QPA_PLATFORM says otherwise, made once on the
// test thread, which is then the UI thread) and a fixture with a fresh UI context per test.
#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "app/viewmodels/ui_executor.hpp"

namespace brevantix::testkit {

inline QGuiApplication& UiApplication() {
    static QGuiApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_app_viewmodels";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *application;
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

class UiTest : public ::testing::Test {
protected:
    UiTest() {
        UiApplication();
        m_ui = std::make_unique<UiContext>();
    }

    UiContext& Ui() { return *m_ui; }
    UiExecutor Executor() { return m_ui->GetExecutor(); }
    void DestroyUi() { m_ui.reset(); }

private:
    std::unique_ptr<UiContext> m_ui;
};

}  // namespace brevantix::testkit
