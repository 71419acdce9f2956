#pragma once
// A fixture with the Qt application (tests/testkit/qt_application.hpp) and a fresh UI context per test, and a
// wait that runs the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>

#include "app/viewmodels/ui_executor.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::testkit {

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
        EnsureGuiApplication();
        m_ui = std::make_unique<UiContext>();
    }

    UiContext& Ui() { return *m_ui; }
    UiExecutor Executor() { return m_ui->GetExecutor(); }
    void DestroyUi() { m_ui.reset(); }

private:
    std::unique_ptr<UiContext> m_ui;
};

}  // namespace brevantix::testkit
