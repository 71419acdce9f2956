/*
 * Drives a main window through its close sequence, with a scripted hub giving the answer to the
 * departure prompt, and checks the close state, the app visibility, the saved geometry and the
 * Closed signal. Make builds hub, view model and window for one presentation profile; a test then
 * calls Close and pumps the event loop until the awaited state shows. Expectations that depend on
 * the outcome stand after that pump, because the quit runs through an awaitable. The recorded
 * sizes and the signal counter add up over a test, so a test that loops over cases clears them
 * between rounds.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <stdexcept>

#include "app/desktop/app/main_window.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

// The hub side of a quit: confirms (runs the departure), declines, or fails; it may close the window again while
// its prompt is open.
class ScriptedHub final : public HubViewModel {
public:
    enum class Answer { Confirm, Decline, Throw };
    Answer Reply = Answer::Confirm;
    int Requests = 0;
    // Called inside the request, before the reply is chosen, so a test can act while the quit is
    // still pending. An empty function is skipped.
    std::function<void()> WhilePrompting;

    bool LastQuit = false;

    // The continuation is the rest of the quit. Confirm awaits it before returning true, so the
    // caller hears of success only once the departure has finished. Decline returns false and
    // Throw raises, both without starting it.
    boost::asio::awaitable<bool> RequestDepartureAsync(Continuation continuation, bool quit) override {
        ++Requests;
        LastQuit = quit;
        if (WhilePrompting) WhilePrompting();
        if (Reply == Answer::Throw) throw std::runtime_error("the prompt failed");
        if (Reply != Answer::Confirm) co_return false;
        co_await continuation();
        co_return true;
    }
};

class MainWindowCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::EnsureApplication<QApplication>();
        // Made only when no context is current; otherwise m_ui stays null and the existing one is
        // used.
        if (UiContext::Current() == nullptr) m_ui = std::make_unique<UiContext>();
    }
    void TearDown() override {
        // The window was built on a reference to the model, so it has to go first.
        m_window.reset();
        m_model.reset();
    }

    // Before a second call, reset m_window and then m_model: m_model is assigned first here, so an
    // old window would outlive the model it was built on.
    MainWindow& Make(WindowPresentationProfile profile) {
        m_hub = new ScriptedHub;
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.Hub = m_hub;
        m_model = std::make_unique<MainWindowViewModel>(std::move(options));
        MainWindow::Options windowOptions;
        // Records the size in place of storing it. One entry is one save, so the vector shows both
        // whether and how often geometry was written.
        windowOptions.SaveGeometry = [this](const WindowPresentation&, const QQuickWindow& window) {
            m_savedSizes.push_back({window.width(), window.height()});
        };
        m_window = std::make_unique<MainWindow>(WindowPresentation(profile), *m_model, std::move(windowOptions));
        QObject::connect(m_window.get(), &MainWindow::Closed, [this] { ++m_closedSignals; });
        return *m_window;
    }

    std::unique_ptr<UiContext> m_ui;
    ScriptedHub* m_hub = nullptr;
    std::unique_ptr<MainWindowViewModel> m_model;
    std::unique_ptr<MainWindow> m_window;
    std::vector<std::pair<int, int>> m_savedSizes;
    int m_closedSignals = 0;
};

// Both profiles end in the same closed state; they differ in the geometry, which Desktop saves
// once and Container not at all.
TEST_F(MainWindowCloseTest, AConfirmedQuitStoresTheGeometryShutsDownAndClosesOnlyOnDesktop) {
    for (const auto profile : {WindowPresentationProfile::Desktop, WindowPresentationProfile::Container}) {
        m_savedSizes.clear();
        m_closedSignals = 0;
        MainWindow& window = Make(profile);
        window.Close();
        ASSERT_TRUE(PumpUntil([&] { return m_closedSignals == 1; })) << static_cast<int>(profile);
        EXPECT_TRUE(window.IsClosed());
        EXPECT_EQ(window.CloseState(), HubWindowCloseState::Completed);
        EXPECT_EQ(m_hub->Requests, 1);
        EXPECT_TRUE(m_hub->LastQuit);
        EXPECT_EQ(m_model->AppVisibility(), HubAppVisibilityState::Exited);
        const bool desktop = profile == WindowPresentationProfile::Desktop;
        ASSERT_EQ(m_savedSizes.size(), desktop ? 1u : 0u);
        if (desktop) {
            EXPECT_EQ(m_savedSizes[0], std::make_pair(window.Window()->width(), window.Window()->height()));
        }
        // Once completed, a further request does nothing more.
        window.Close();
        EXPECT_EQ(m_hub->Requests, 1);
        m_window.reset();
        m_model.reset();
    }
}

// A declined or failing prompt cancels the quit in both machines; the window stays and a later close asks again.
TEST_F(MainWindowCloseTest, AStayOrAFailingPromptLeavesTheWindowOpenAndALaterCloseWorks) {
    for (const auto reply : {ScriptedHub::Answer::Decline, ScriptedHub::Answer::Throw}) {
        MainWindow& window = Make(WindowPresentationProfile::Desktop);
        m_hub->Reply = reply;
        window.Close();
        // Idle alone could also hold before the quit has begun, so the request count is needed to
        // show that the prompt was reached.
        ASSERT_TRUE(PumpUntil([&] { return window.CloseState() == HubWindowCloseState::Idle && m_hub->Requests == 1; }));
        EXPECT_FALSE(window.IsClosed());
        EXPECT_EQ(m_model->AppVisibility(), HubAppVisibilityState::Visible);
        EXPECT_TRUE(m_savedSizes.empty());
        EXPECT_EQ(m_closedSignals, 0);

        // The same window and hub go on: the second close has to prompt again, which takes
        // Requests from 1 to 2.
        m_hub->Reply = ScriptedHub::Answer::Confirm;
        window.Close();
        ASSERT_TRUE(PumpUntil([&] { return m_closedSignals == 1; }));
        EXPECT_EQ(m_hub->Requests, 2);
        m_window.reset();
        m_model.reset();
        m_savedSizes.clear();
        m_closedSignals = 0;
    }
}

// Closes again from inside the prompt, once through MainWindow and once through the Qt window
// itself. Neither may start a second quit, so one request, one saved size and one Closed signal
// remain.
TEST_F(MainWindowCloseTest, ACloseDuringTheQuitIsAbsorbed) {
    MainWindow& window = Make(WindowPresentationProfile::Desktop);
    HubWindowCloseState seen = HubWindowCloseState::Idle;
    m_hub->WhilePrompting = [&] {
        seen = window.CloseState();
        window.Close();
        window.Window()->close();
    };
    window.Close();
    ASSERT_TRUE(PumpUntil([&] { return m_closedSignals == 1; }));
    EXPECT_EQ(seen, HubWindowCloseState::ResolvingEdits);
    EXPECT_EQ(m_hub->Requests, 1);
    EXPECT_EQ(m_savedSizes.size(), 1u);
}

}  // namespace
}  // namespace brevantix
