#pragma once
// A fixture with the Qt application (tests/testkit/qt_application.hpp, which also has the wait that runs the event
// loop) and a fresh UI context per test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>

#include "app/viewmodels/ui_executor.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::testkit {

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
