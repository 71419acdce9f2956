/*
 * Drives the desktop application object through startup, tray, close, invite and clipboard paths,
 * with a fake hub host and recorded exits and launches in place of real ones. The fixture prepares
 * the process environment once, then builds an App whose view model and hub host come from
 * factories that point back into the fixture. A test sets the election state and the wait before
 * Make, calls OnFrameworkInitializationCompleted itself, and pumps events until the expected state
 * shows. The stored agreement is shared through the database, so Make rewrites it each time.
 */
#include "app/desktop/app/app.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include "app/desktop/app/desktop_startup_policy.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/testkit/qt_application.hpp"
#include "tests/testkit/temporary_home.hpp"

namespace brevantix {
namespace {

// Registered during static initialisation, so the temporary home is set up before the first test.
// GoogleTest owns the object and deletes it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);

// The tray needs the widgets application (offscreen). Every outside host is a closed loopback port and the
// application database is made in the temporary home, before the first view model.
QApplication& Application() {
    // The static initialiser runs once per process, on the first call. The hosts must be in the
    // environment before code that reads them, and the database is made before the widgets
    // application exists.
    static bool prepared = [] {
        setenv("BREVANTIX_SIGNALING_URL", "ws://127.0.0.1:1", 1);
        setenv("BREVANTIX_API_URL", "https://127.0.0.1:1/api/", 1);
        setenv("BREVANTIX_UPDATE_FEED_URL", "https://127.0.0.1:1/", 1);
        for (const char* name : {"BREVANTIX_STUN_SERVER", "BREVANTIX_NAT_SERVER", "BREVANTIX_IPV6_SERVER"}) {
            setenv(name, "127.0.0.1:1", 1);
        }
        setenv("BREVANTIX_LOGO_HOST", "127.0.0.1", 1);
        DatabaseManager::InitializeDatabase();
        return true;
    }();
    (void)prepared;
    return testkit::EnsureApplication<QApplication>();
}

using testkit::PumpUntil;

using testkit::FakeHubHost;
using testkit::FakeHubRuntime;

TEST(DesktopStartupPolicyTest, StartsHiddenOnlyForALoginStartInTheLobbyWithATray) {
    using P = WindowPresentationProfile;
    // The first two rows are the hidden starts, in the lobby and in the hub. Each later row
    // changes a single input of the first row, so a failure points at the condition that was lost.
    struct Case {
        bool automatic;
        P profile;
        AppState state;
        bool visible;
        bool tray;
        bool hidden;
    };
    const Case cases[] = {
        {true, P::Desktop, AppState::Lobby, false, true, true},
        {true, P::Desktop, AppState::Hub, false, true, true},
        {false, P::Desktop, AppState::Lobby, false, true, false},
        {true, P::Container, AppState::Lobby, false, true, false},
        {true, P::Desktop, AppState::Eula, false, true, false},
        {true, P::Desktop, AppState::Settings, false, true, false},
        {true, P::Desktop, AppState::Lobby, true, true, false},
        {true, P::Desktop, AppState::Lobby, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopStartupPolicy::ShouldStartHidden(c.automatic, c.profile, c.state, c.visible, c.tray), c.hidden)
            << c.automatic << " " << static_cast<int>(c.profile) << " " << EnumName(c.state) << " " << c.visible
            << " " << c.tray;
    }
}

// Owns everything the App's callbacks refer to. The election starts undecided; a test that needs
// another outcome sets it before calling Make.
class AppTest : public ::testing::Test {
protected:
    AppTest() : m_path(std::getenv("PATH") ? std::getenv("PATH") : "") {
        Application();
        // The wake lock's helper program is not found: nothing outside the test is started.
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        m_ui = std::make_unique<UiContext>();
        m_hub.Election = HubHostElectionState::Electing;
    }
    // The App goes first because its callbacks use the fixture, then the UI context. PATH is
    // restored last, so that teardown still cannot find a helper program.
    ~AppTest() override {
        m_app.reset();
        m_ui.reset();
        setenv("PATH", m_path.c_str(), 1);
    }

    // An application over a view model with the fake hub host; `lobby`: the agreement was accepted before.
    App& Make(std::vector<std::string> arguments, bool lobby, bool trayHost = false) {
        App::Options options;
        options.Arguments = std::move(arguments);
        options.Runtime = &m_runtime;
        options.StartPipeServer = false;
        // Copied here, so a test has to change m_electionWait before it calls Make.
        options.ElectionWait = m_electionWait;
        // The answer is already set when the task is returned, so startup never waits for a real
        // desktop. The tests here all leave it false; a tray object can exist even so, as the
        // project list test shows.
        options.TrayHostProbe = [trayHost] {
            TaskCompletionSource<bool> answer;
            answer.TrySetResult(trayHost);
            return answer.GetTask();
        };
        // Only records the code. The process and the App live on, so a test can inspect both after
        // a quit.
        options.Shutdown = [this](int code) { m_exitCodes.push_back(code); };
        // Records the link and reports that no new instance took it, which leads to the refusal
        // paths in the clipboard and busy-instance tests.
        options.LaunchNewInstance = [this](std::string_view link) {
            m_launched.emplace_back(link);
            return false;
        };
        options.Window.QuicProbe = [] { return std::optional<std::string>(); };
        options.Window.SaveGeometry = [](const WindowPresentation&, const QQuickWindow&) {};
        // The stored agreement decides where the model starts (the database is shared by the tests).
        AppConfig config = DataStore::Load();
        // An empty hash does not match the agreement, so the model starts in the Eula state. The
        // loaded configuration is saved back with this one field changed.
        config.AcceptedEulaHash = lobby ? EulaContent::GetHash() : std::string();
        DataStore::Save(config, DataStore::ScopeAll);
        options.CreateViewModel = [this](std::optional<std::string> invite) {
            MainWindowViewModel::Options model;
            model.StartupService = std::make_shared<UnavailableStartupService>("Not here.");
            model.Runtime = &m_runtime;
            model.StartupInvite = std::move(invite);
            model.CreateHubHost = [this] {
                auto host = std::make_unique<FakeHubHost>(m_hub);
                // The model owns the host; this is only an observing pointer, null until the
                // factory has run and not to be used after m_app is reset.
                m_host = host.get();
                return host;
            };
            return std::make_unique<MainWindowViewModel>(std::move(model));
        };
        m_app = std::make_unique<App>(std::move(options));
        // Startup proper is left to the test, which calls OnFrameworkInitializationCompleted on
        // the returned App.
        m_app->Initialize();
        return *m_app;
    }

    // Flattens the menu to text, with a separator shown as "---". The App must have its tray menu
    // by then.
    std::vector<QString> TrayItems() const {
        std::vector<QString> items;
        for (QAction* action : m_app->TrayMenu()->actions()) {
            items.push_back(action->isSeparator() ? QStringLiteral("---") : action->text());
        }
        return items;
    }

    const AppRuntime m_runtime{WindowPresentationProfile::Desktop, "/my-stuff", "/tmp"};
    FakeHubRuntime m_hub;
    FakeHubHost* m_host = nullptr;
    std::chrono::milliseconds m_electionWait{3000};
    std::vector<int> m_exitCodes;
    std::vector<std::string> m_launched;
    std::string m_path;
    std::unique_ptr<UiContext> m_ui;
    std::unique_ptr<App> m_app;
};

// The election is already lost when the App starts, so a login start has nothing to host: it exits
// once with code 0, without a window or a tray.
TEST_F(AppTest, AFollowerLoginStartInTheLobbyEndsThroughTheQuitPath) {
    m_hub.Election = HubHostElectionState::Follower;
    App& app = Make({"--autostart"}, true);
    app.OnFrameworkInitializationCompleted();
    ASSERT_TRUE(PumpUntil([&] { return app.StartupCompleted(); }));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_EQ(app.ViewModel()->AppVisibility(), HubAppVisibilityState::Exited);
    EXPECT_FALSE(app.Window()->IsVisible());
    EXPECT_EQ(app.Tray(), nullptr);
}

TEST_F(AppTest, AnUndecidedElectionNeitherQuitsNorMakesATrayUntilItIsWon) {
    // The fake never decides by itself, so startup goes on when these 100 ms have run out.
    m_electionWait = std::chrono::milliseconds(100);
    App& app = Make({"--autostart"}, true);
    app.OnFrameworkInitializationCompleted();
    ASSERT_TRUE(PumpUntil([&] { return app.StartupCompleted(); }));
    EXPECT_TRUE(m_exitCodes.empty());
    EXPECT_EQ(app.Tray(), nullptr);
    // Without a tray the login start shows the window.
    EXPECT_TRUE(app.Window()->IsVisible());
    // The election won later brings the tray.
    m_hub.Elect(HubHostElectionState::Primary);
    EXPECT_TRUE(PumpUntil([&] { return app.Tray() != nullptr; }));
    // Losing it takes the tray away again.
    m_hub.Elect(HubHostElectionState::Follower);
    EXPECT_TRUE(PumpUntil([&] { return app.Tray() == nullptr; }));
}

TEST_F(AppTest, TheAgreementNeverWaitsForTheElection) {
    // The election stays undecided, so a startup that waited for it would need 60 seconds and miss
    // the 5-second limit below.
    m_electionWait = std::chrono::seconds(60);
    App& app = Make({"--autostart"}, false);
    app.OnFrameworkInitializationCompleted();
    ASSERT_EQ(app.ViewModel()->State(), AppState::Eula);
    ASSERT_TRUE(PumpUntil([&] { return app.StartupCompleted(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(app.Window()->IsVisible());
    EXPECT_TRUE(m_exitCodes.empty());
}

TEST_F(AppTest, ClosingTheWindowQuitsWhenItCannotHide) {
    App& app = Make({}, true);
    app.OnFrameworkInitializationCompleted();
    ASSERT_TRUE(PumpUntil([&] { return app.StartupCompleted() && app.Window()->IsVisible(); }));
    app.Window()->Window()->close();
    ASSERT_TRUE(PumpUntil([&] { return !m_exitCodes.empty(); }));
    EXPECT_EQ(app.ViewModel()->AppVisibility(), HubAppVisibilityState::Exited);
    ASSERT_NE(m_host, nullptr);
    // The quit path stops the hub host exactly once. The host can still be read because the App is
    // destroyed only with the fixture.
    EXPECT_EQ(m_host->Stops, 1);
}

TEST_F(AppTest, TheTrayListsTheFirstEightHostedProjects) {
    m_hub.Election = HubHostElectionState::Primary;
    // Nine projects for a list of eight: the ninth is not listed but still counts in the header,
    // where the clients add up to 1 + 2 + ... + 9 = 45. The blank name of the second makes the
    // menu fall back to its id.
    for (int i = 1; i <= 9; ++i) {
        m_hub.Projects.push_back({"00000000-0000-0000-0000-00000000000" + std::to_string(i),
                                  i == 2 ? "  " : "Project " + std::to_string(i), i});
    }
    App& app = Make({}, true);
    app.OnFrameworkInitializationCompleted();
    // Checked without pumping: with the election already won, the tray exists when the call above
    // returns.
    ASSERT_NE(app.Tray(), nullptr);
    const std::vector<QString> expected{
        "Show Brevantix",
        "Hosting 9 Hub(s), 45 client(s)",
        "Project 1",
        "00000000-0000-0000-0000-000000000002",
        "Project 3",
        "Project 4",
        "Project 5",
        "Project 6",
        "Project 7",
        "Project 8",
        "---",
        "Quit Brevantix",
    };
    EXPECT_EQ(TrayItems(), expected);
    EXPECT_EQ(app.Tray()->toolTip(), QStringLiteral("Brevantix"));
}

TEST_F(AppTest, OnlyAnInviteTakenHereOrElsewhereClearsTheClipboard) {
    struct Case {
        const char* text;
        bool cleared;
    };
    // The order matters, since one App handles all rows. Taking ABC123 makes it busy, so DEF456
    // goes to the launcher, which returns false, and the clipboard keeps its text.
    const Case cases[] = {
        {"brevantix::::", false},                    // an empty code is refused
        {"hello", false},                            // no invitation
        {"brevantix::::ABCDEFGHJKLMN", false},       // longer than a code can be
        {"BREVANTIX::::ABC123", true},               // taken here
        {"brevantix::::DEF456\u00a0", false},        // busy here, and no new window could take it
    };
    App& app = Make({}, true);
    app.OnFrameworkInitializationCompleted();
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.text));
        app.CheckClipboardForDeepLink();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.cleared ? QString() : QString::fromUtf8(c.text)) << c.text;
    }
    // One entry only: the refused texts and the invite taken here never reached the launcher.
    EXPECT_EQ(m_launched, std::vector<std::string>{"brevantix://join/DEF456"}) << "the no-break space is trimmed";
}

TEST_F(AppTest, ABusyInstanceMovesTheInviteToANewOneOrSaysItCannot) {
    App& app = Make({}, true);
    app.OnFrameworkInitializationCompleted();
    ASSERT_TRUE(app.ViewModel()->TryFire(AppTrigger::Wait));  // waiting in a room: no invite now
    // The launcher passed here replaces the one from the options, so this success is not in
    // m_launched. The second call uses the fixture's launcher, fails, and raises the only toast.
    EXPECT_TRUE(app.DispatchQuickTransferInvite("ABC123", [](std::string_view) { return true; }));
    EXPECT_FALSE(app.DispatchQuickTransferInvite("ABC123"));
    EXPECT_EQ(m_launched, std::vector<std::string>{"brevantix://join/ABC123"});
    ASSERT_TRUE(PumpUntil([&] { return app.ViewModel()->Toasts().count() == 1; }));
    EXPECT_EQ(app.ViewModel()->Toasts().At(0)->title(), QStringLiteral("Could not open invite"));
}

// "Copy Code" puts the room code alone on the system clipboard and confirms it.
TEST_F(AppTest, CopyCodePutsTheBareCodeOnTheClipboard) {
    App& app = Make({}, true);
    app.OnFrameworkInitializationCompleted();
    // Different text goes in first, so the check cannot pass on what an earlier copy left behind.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    app.ViewModel()->room()->SetRoomCode(QStringLiteral("k7Qx-93Ab"));
    app.ViewModel()->room()->copyRoomCodeCommand()->execute(QVariant());
    // The copy is complete when execute returns, while the toast is awaited by pumping.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("k7Qx-93Ab"));
    ASSERT_TRUE(PumpUntil([&] { return app.ViewModel()->Toasts().count() == 1; }));
    EXPECT_EQ(app.ViewModel()->Toasts().At(0)->message(), QStringLiteral("Invite code copied to clipboard."));
}

}  // namespace
}  // namespace brevantix
