#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QWindow>
#include <atomic>
#include <chrono>

#include "app/desktop/app/main_window.hpp"
#include "app/services/shell/startup_coordinator.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testkit::PumpUntil;

class CountingHub final : public HubViewModel {
public:
    int EditorRefreshes = 0;
    boost::asio::awaitable<void> RefreshEditorFromDiskAsync() override {
        ++EditorRefreshes;
        co_return;
    }
};

class CountingStartupService final : public IStartupService {
public:
    std::atomic<int> StatusReads{0};
    boost::asio::awaitable<StartupRegistration> GetStatusAsync() override {
        ++StatusReads;
        co_return StartupRegistration{};
    }
    boost::asio::awaitable<StartupRegistration> SetEnabledAsync(bool) override { co_return StartupRegistration{}; }
};

class MainWindowActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::EnsureApplication<QApplication>();
        if (UiContext::Current() == nullptr) m_ui = std::make_unique<UiContext>();
        m_hub = new CountingHub;
        m_startup = std::make_shared<CountingStartupService>();
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.Hub = m_hub;
        options.StartupService = m_startup;
        m_model = std::make_unique<MainWindowViewModel>(std::move(options));
        // Past the agreement, in the lobby.
        Task<void> accepted = SpawnTask(UiContext::Current()->GetExecutor(), m_model->AcceptEulaAsync(), "accept");
        ASSERT_TRUE(PumpUntil([&] { return accepted.IsCompleted(); }));
        ASSERT_EQ(m_model->State(), AppState::Lobby);
        MainWindow::Options windowOptions;
        windowOptions.QuicProbe = [] { return std::optional<std::string>(); };
        windowOptions.TimeSource = m_clock;
        m_window = std::make_unique<MainWindow>(WindowPresentation(WindowPresentationProfile::Desktop), *m_model,
                                                std::move(windowOptions));
        m_other = std::make_unique<QWindow>();
        m_other->resize(100, 100);
    }
    void TearDown() override {
        m_other.reset();
        m_window.reset();
        m_model.reset();
    }

    // Runs everything the UI thread was handed before now (the handlers' spawned work among it).
    static void Drain() {
        bool done = false;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&done] { done = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(PumpUntil([&] { return done; }));
    }

    bool StartupIdle() { return m_model->Startup().Operation() == StartupOperation::Idle; }

    // Moves the focus to another window and back, so the main window is activated once more.
    void Reactivate() {
        m_other->show();
        m_other->requestActivate();
        ASSERT_TRUE(PumpUntil([&] { return m_other->isActive() && !m_window->Window()->isActive(); }));
        m_window->Window()->requestActivate();
        ASSERT_TRUE(PumpUntil([&] { return m_window->Window()->isActive(); }));
    }

    std::unique_ptr<UiContext> m_ui;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    CountingHub* m_hub = nullptr;
    std::shared_ptr<CountingStartupService> m_startup;
    std::unique_ptr<MainWindowViewModel> m_model;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<QWindow> m_other;  // made once the application exists
};

TEST_F(MainWindowActivationTest, OpeningHandsTheNotificationHostToTheViewModel) {
    EXPECT_EQ(m_model->notificationManager(), nullptr);
    m_window->Show();
    ASSERT_TRUE(PumpUntil([&] { return m_model->notificationManager() != nullptr; }));
    QObject* host = m_model->notificationManager();
    EXPECT_EQ(host->objectName(), QStringLiteral("NotificationHost"));
    EXPECT_EQ(host->property("maxItems").toInt(), 4);
}

// The automatic-start refresh runs on every activation while the settings page shows (and only there); the hub
// editor is refreshed on the hub page, at most every two seconds of the clock.
TEST_F(MainWindowActivationTest, ActivationRefreshesStartupOnSettingsAndTheHubEditorAtMostEveryTwoSeconds) {
    m_window->Show();
    ASSERT_TRUE(PumpUntil([&] { return m_window->Window()->isActive() && StartupIdle(); }));

    // Lobby: neither refresh.
    int reads = m_startup->StatusReads;
    Reactivate();
    Drain();
    EXPECT_EQ(m_startup->StatusReads, reads);
    EXPECT_EQ(m_hub->EditorRefreshes, 0);

    // Settings: the automatic-start state is read again each time; the hub editor is left alone.
    ASSERT_TRUE(m_model->TryFire(AppTrigger::OpenSettings));
    Reactivate();
    ASSERT_TRUE(PumpUntil([&] { return m_startup->StatusReads == reads + 1 && StartupIdle(); }));
    Reactivate();
    ASSERT_TRUE(PumpUntil([&] { return m_startup->StatusReads == reads + 2 && StartupIdle(); }));
    EXPECT_EQ(m_hub->EditorRefreshes, 0);
    ASSERT_TRUE(m_model->TryFire(AppTrigger::CloseSettings));

    // Hub: the first activation refreshes; 1.5 s later it does not; 2 s after the refresh it does again.
    ASSERT_TRUE(m_model->TryFire(AppTrigger::OpenHub));
    reads = m_startup->StatusReads;
    Reactivate();
    ASSERT_TRUE(PumpUntil([&] { return m_hub->EditorRefreshes == 1; }));
    m_clock->Advance(1500ms);
    Reactivate();
    m_clock->Advance(499ms);
    Reactivate();
    Drain();
    EXPECT_EQ(m_hub->EditorRefreshes, 1);
    m_clock->Advance(1ms);
    Reactivate();
    ASSERT_TRUE(PumpUntil([&] { return m_hub->EditorRefreshes == 2; }));
    EXPECT_EQ(m_startup->StatusReads, reads) << "the automatic-start state is refreshed on the settings page only";
}

}  // namespace
}  // namespace brevantix
