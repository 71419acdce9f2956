// The main window model's user flows against real parts: signing in and out through the stand-in's account API
// with a real Secret Service, saving the settings page into a temporary database, the log folder through a PATH
// shim, the last-mode restore, the update loop on a manual clock, and the ordered shut-down over recording fakes.
#include <sys/stat.h>

#include <QLocale>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/account/auth_manager.hpp"
#include "app/services/http/http_client.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/secrets/secret_store.hpp"
#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/app_info.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/settings/speed_limit.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/services/secrets/secret_service_session.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/temporary_home.hpp"

namespace brevantix {
namespace {

using S = AppState;
using T = AppTrigger;
using testkit::PumpUntil;

// Registered while the program's globals are initialised, so the temporary home is in place before
// the first test runs. GoogleTest owns and deletes the environment, hence the plain new; the
// pointer exists just to make the call happen.
const auto* const kFlowsHome = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);

// A file that is missing or still empty gives an empty string and no error, which lets callers
// poll for a file that another process has yet to write.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class FlowsTest : public testkit::UiTest {
protected:
    FlowsTest()
        : m_connection(FormatConnectionString((m_dir / "brevantix.db").string())),
          m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : ""),
          m_savedLocale(ViewModelBase::UiLocale()) {
        // The tables must exist before a model or DataStore touches the file. The initialisers
        // above have just built the path and remembered the old PATH and locale.
        DatabaseManager::Migrate(m_connection);
        // Only the shims of this test are found: nothing else is started (the wake lock's helper included).
        std::filesystem::create_directories(ShimFolder());
        setenv("PATH", ShimFolder().c_str(), 1);
        // Numbers are typed and read in the user's format, so the locale is pinned; otherwise a
        // machine set to German would read "1.5" differently.
        ViewModelBase::SetUiLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // PATH and the UI locale belong to the whole process and would otherwise leak into the tests
    // that run after this one.
    ~FlowsTest() override {
        setenv("PATH", m_oldPath.c_str(), 1);
        ViewModelBase::SetUiLocale(m_savedLocale);
    }

    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        // The operation runs on the UI executor, which moves only while this thread pumps.
        // Blocking on the task instead would wait forever.
        Task<R> task = SpawnTask(Executor(), std::move(operation), "test step");
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }, std::chrono::seconds(30)));
        // A void operation has no result to take out, so that branch must not even be compiled for
        // it.
        if constexpr (!std::is_void_v<R>) {
            return *task.TryGetResult();
        }
    }

    // Services on over the test database, the account client over the stand-in's account API.
    MainWindowViewModel::Options WithDatabase() {
        MainWindowViewModel::Options options;
        options.ConnectionString = m_connection;
        options.Timeouts.ToastSecond = std::chrono::hours(1);  // toasts stay for the assertions
        options.StartupService = std::make_shared<UnavailableStartupService>("Not here.");
        // The account client uses the same database as the model, so an account record written by
        // one is seen by the other and by the test.
        options.Auth = Track(std::make_shared<AuthManager>(Auth.MakeServicesOverDatabase(m_connection)));
        return options;
    }

    // The account clients handed to models are followed until their background work has let go of them: a client
    // freed while the UI context is torn down under its audit loop would still be read by a blocking job.
    std::shared_ptr<AuthManager> Track(std::shared_ptr<AuthManager> auth) {
        // Held weakly: a strong pointer here would keep every client alive and the wait in
        // TearDown would never succeed.
        m_auths.push_back(auth);
        return auth;
    }
    // Runs after the test body, whose local models are gone by then, and before the fixture is
    // destroyed, so the UI can still be pumped while the last background jobs finish.
    void TearDown() override {
        EXPECT_TRUE(PumpUntil(
            [&] {
                return std::all_of(m_auths.begin(), m_auths.end(), [](const auto& auth) { return auth.expired(); });
            },
            std::chrono::seconds(30)));
    }

    // Stores the current agreement's hash along with the given values, so a model made afterwards
    // starts past the agreement. The argument is taken by value and the caller's copy keeps its
    // own hash. With ScopeAll the whole document is written, which wipes what an earlier case left
    // behind.
    void StoreAcceptedSettings(AppConfig stored = {}) {
        stored.AcceptedEulaHash = EulaContent::GetHash();
        ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, m_connection));
    }

    // A model past the agreement whose start-up work (account client, first refresh) has settled.
    std::unique_ptr<MainWindowViewModel> MakeSettled(MainWindowViewModel::Options options) {
        auto model = std::make_unique<MainWindowViewModel>(std::move(options));
        if (model->State() == S::Eula) {
            Await(model->AcceptEulaAsync());
        }
        // Without this wait the first account refresh could land in the middle of a test and
        // change the settings page or add a toast.
        Await(model->AuthInitialization().WaitAsync());
        return model;
    }

    // Null when there is no toast. The pointer belongs to the model, so it must not be used after
    // the model is gone.
    static const AppToast* LastToast(MainWindowViewModel& model) {
        const int count = model.Toasts().count();
        return count == 0 ? nullptr : model.Toasts().At(count - 1);
    }

    // Waits for a toast with this message; the toast, or null.
    static const AppToast* WaitForToast(MainWindowViewModel& model, const QString& message) {
        const AppToast* found = nullptr;
        PumpUntil([&] {
            for (int i = 0; i < model.Toasts().count(); ++i) {
                if (model.Toasts().At(i)->message() == message) {
                    found = model.Toasts().At(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::filesystem::path ShimFolder() const { return m_dir / "bin"; }
    const std::string& OriginalPath() const { return m_oldPath; }
    const std::string& Connection() const { return m_connection; }

    testing::AuthFixture Auth;

private:
    // Stays ahead of m_connection, which the constructor builds from this folder.
    testkit::TempDir m_dir;
    std::string m_connection;
    std::string m_oldPath;
    QLocale m_savedLocale;
    std::vector<std::weak_ptr<AuthManager>> m_auths;
};

// ---- Settings save ----

TEST_F(FlowsTest, SaveValidatesEveryEntryAndKeepsWhatThePageDoesNotShow) {
    // These values have no entry on the page, or are set to something the defaults do not have, so
    // a save that rebuilt the document from the page alone would lose them. They are checked after
    // every successful case.
    AppConfig stored;
    stored.DiagnosticsNatServer = "nat.studio.test:3478";
    stored.DiagnosticsIpv6Server = "v6.studio.test:3478";
    stored.WindowWidth = 1111;
    stored.WindowX = 22;
    stored.UploadLimitValue = 3;  // stored, switched off
    stored.StartOnLogin = false;

    // One edit of the page and its outcome. Error has three meanings: null for a save that works,
    // an empty string for a refusal whose wording is the port parser's own, and any other text for
    // the exact message. Check is optional and looks at the stored document.
    struct Case {
        const char* Name;
        std::function<void(MainWindowViewModel&)> Edit;
        const char* Error;  // null: saved
        std::function<void(const AppConfig&)> Check;
        QLocale Locale = QLocale(QLocale::English, QLocale::UnitedStates);
    };
    const auto uploadCase = [&](const char* name, const char* text) {
        return Case{name,
                    [text](MainWindowViewModel& m) {
                        // The switch has to be on, since a limit that is off is not refused for
                        // its text, as the "junk" case below shows. The texts include 1e400, which
                        // is beyond the largest double of about 1.8e308.
                        m.settings()->SetUploadLimitEnabled(true);
                        m.settings()->SetUploadLimitValueText(QString::fromUtf8(text));
                    },
                    "Upload limit must be a valid positive number.",
                    {}};
    };
    const std::vector<Case> cases = {
        {"empty pool with the switch on",
         [](MainWindowViewModel& m) {
             m.settings()->SetUseFixedPort(true);
             m.settings()->SetFixedPortText(QString());
         },
         nullptr,
         [](const AppConfig& c) {
             // An empty port text wins over the switch: the save works, but the fixed port is
             // stored as off.
             EXPECT_EQ(c.PortV4, 39805);
             EXPECT_FALSE(c.UseFixedPort);
         }},
        {"ranges and a port",
         [](MainWindowViewModel& m) {
             m.settings()->SetUseFixedPort(true);
             m.settings()->SetFixedPortText(QStringLiteral(" 40000-40010, 40020 "));
         },
         nullptr,
         [](const AppConfig& c) {
             EXPECT_EQ(c.PortV4, 40000);
             EXPECT_TRUE(c.UseFixedPort);
             ASSERT_TRUE(c.ListenerPortRanges);
             // 40000 to 40010 are 11 ports and 40020 is one more, which makes 12. The blanks
             // around the entries are ignored, and the first port of the list becomes PortV4.
             EXPECT_EQ(UdpPortPool::Parse(*c.ListenerPortRanges).Ports().size(), 12u);
             EXPECT_EQ(c.ListenerPortPreferenceSource, PortPreferenceSource::LocalOverride);
         }},
        {"port below the range",
         [](MainWindowViewModel& m) { m.settings()->SetFixedPortText(QStringLiteral("9000")); },
         "",
         {}},
        {"port text", [](MainWindowViewModel& m) { m.settings()->SetFixedPortText(QStringLiteral("abc")); }, "", {}},
        uploadCase("zero", "0"),
        uploadCase("negative", "-1"),
        uploadCase("letters", "abc"),
        uploadCase("infinity", "Infinity"),
        uploadCase("not a number", "NaN"),
        uploadCase("overflowing exponent", "1e400"),
        uploadCase("above the largest limit", "1000001"),
        {"download letters",
         [](MainWindowViewModel& m) {
             m.settings()->SetDownloadLimitEnabled(true);
             m.settings()->SetDownloadLimitValueText(QStringLiteral("abc"));
         },
         "Download limit must be a valid positive number.",
         {}},
        {"German decimal comma",
         [](MainWindowViewModel& m) {
             // In this case's locale the comma is the decimal sign, so "1,5" must be stored as
             // 1.5. Unit index 1 is stored as "Mbps".
             m.settings()->SetUploadLimitEnabled(true);
             m.settings()->SetUploadLimitValueText(QStringLiteral("1,5"));
             m.settings()->SetUploadLimitUnitIndex(1);
         },
         nullptr,
         [](const AppConfig& c) {
             EXPECT_TRUE(c.IsUploadLimitEnabled);
             EXPECT_DOUBLE_EQ(c.UploadLimitValue, 1.5);
             EXPECT_EQ(c.UploadLimitUnit, "Mbps");
         },
         QLocale(QLocale::German, QLocale::Germany)},
        {"C decimal point",
         [](MainWindowViewModel& m) {
             m.settings()->SetDownloadLimitEnabled(true);
             m.settings()->SetDownloadLimitValueText(QStringLiteral("1.5"));
         },
         nullptr, [](const AppConfig& c) { EXPECT_DOUBLE_EQ(c.DownloadLimitValue, 1.5); }, QLocale::c()},
        {"disabled limit with junk keeps the stored value",
         [](MainWindowViewModel& m) {
             // The text cannot be read, but the limit is off, so the save goes through and the 3
             // from the store stays.
             m.settings()->SetUploadLimitEnabled(false);
             m.settings()->SetUploadLimitValueText(QStringLiteral("junk"));
         },
         nullptr,
         [](const AppConfig& c) {
             EXPECT_FALSE(c.IsUploadLimitEnabled);
             EXPECT_DOUBLE_EQ(c.UploadLimitValue, 3);
         }},
        {"disabled limit with a number takes it",
         [](MainWindowViewModel& m) { m.settings()->SetUploadLimitValueText(QStringLiteral("7")); }, nullptr,
         [](const AppConfig& c) {
             // The switch was never turned on here; the new number is stored all the same and is
             // ready for when the limit is switched on.
             EXPECT_FALSE(c.IsUploadLimitEnabled);
             EXPECT_DOUBLE_EQ(c.UploadLimitValue, 7);
         }},
        {"blank signaling",
         [](MainWindowViewModel& m) { m.settings()->SetSignalingServerText(QStringLiteral("  ")); },
         nullptr,
         {}},
        {"web signaling",
         [](MainWindowViewModel& m) { m.settings()->SetSignalingServerText(QStringLiteral("http://x")); },
         "Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that the host and port are "
         "correct.",
         {}},
        {"policy out of range",
         [](MainWindowViewModel& m) {
             // Index 7 is past the last policy and is stored as Rename, while 4 is still in range
             // and is stored as RejectItems.
             m.settings()->SetQuickReceivePolicyIndex(7);
             m.settings()->setProperty("hubClientReceivePolicyIndex", 4);
         },
         nullptr,
         [](const AppConfig& c) {
             EXPECT_EQ(c.QuickReceivePolicy, ReceiveStoragePolicy::Rename);
             EXPECT_EQ(c.HubClientReceivePolicy, ReceiveStoragePolicy::RejectItems);
         }},
        {"blank stun and folder fall back to the defaults",
         [](MainWindowViewModel& m) {
             m.settings()->SetStunServerText(QString());
             m.settings()->SetAutoAcceptReceiverPath(QStringLiteral(" "));
         },
         nullptr,
         [](const AppConfig& c) {
             EXPECT_EQ(c.StunServer, AppConfig().StunServer);
             EXPECT_EQ(c.ReceiverPath, AppRuntime::Current().DefaultFolder());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // All cases share one database, so each starts by writing the full document again.
        StoreAcceptedSettings(stored);
        auto model = MakeSettled(WithDatabase());
        Await(model->settings()->OpenSettingsAsync());
        ASSERT_EQ(model->State(), S::Settings);
        // Set after the page has opened and put back straight after the save, so the case's locale
        // governs the typing and the reading of the entries, while the next case opens its page in
        // US English again.
        ViewModelBase::SetUiLocale(c.Locale);
        c.Edit(*model);
        // Read after the page has opened, so that a refused save is compared with the document as
        // it was right before the save.
        const AppConfig before = DataStore::Load(Connection());
        Await(model->settings()->SaveSettingsAsync());
        ViewModelBase::SetUiLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        const AppToast* toast = LastToast(*model);
        ASSERT_NE(toast, nullptr);
        if (c.Error != nullptr) {
            EXPECT_EQ(model->State(), S::Settings);
            EXPECT_EQ(DataStore::Load(Connection()), before);
            EXPECT_EQ(toast->title(), QStringLiteral("Error"));
            EXPECT_EQ(toast->kind(), 3);
            // An empty Error asks just for some text, so these tests do not depend on the port
            // parser's wording.
            if (*c.Error != '\0') {
                EXPECT_EQ(toast->message(), QString::fromUtf8(c.Error));
            } else {
                EXPECT_FALSE(toast->message().isEmpty());  // the port parser's own text
            }
            continue;
        }
        EXPECT_EQ(model->State(), S::Lobby);
        EXPECT_EQ(toast->message(), QStringLiteral("Settings saved."));
        const AppConfig saved = DataStore::Load(Connection());
        // What the page does not show survives the save.
        EXPECT_EQ(saved.DiagnosticsNatServer, stored.DiagnosticsNatServer);
        EXPECT_EQ(saved.DiagnosticsIpv6Server, stored.DiagnosticsIpv6Server);
        EXPECT_EQ(saved.WindowWidth, 1111);
        EXPECT_EQ(saved.WindowX, 22);
        // Stored as an explicit false, which must not come back as an unset value.
        EXPECT_EQ(saved.StartOnLogin, std::optional<bool>(false));
        EXPECT_EQ(saved.AcceptedEulaHash, EulaContent::GetHash());
        if (c.Check) {
            c.Check(saved);
        }
    }
}

// Follows one model through three saves and counts the questions: a policy that already was
// Overwrite, two that turn to it and are declined, and the same two accepted.
TEST_F(FlowsTest, OverwriteIsConfirmedOnlyWhenAPolicyTurnsToIt) {
    AppConfig stored;
    stored.HubServerReceivePolicy = ReceiveStoragePolicy::Overwrite;
    StoreAcceptedSettings(stored);
    int asked = 0;
    bool answer = false;
    auto options = WithDatabase();
    // The callback refers to the two locals above; they are declared before the model and so
    // outlive it.
    options.ConfirmOverwrite = [&]() -> boost::asio::awaitable<bool> {
        ++asked;
        co_return answer;
    };
    auto model = MakeSettled(std::move(options));

    // Already Overwrite in the store: no question.
    Await(model->settings()->OpenSettingsAsync());
    // Index 2 stands for Overwrite in the policy lists, which is why the edits below use 2.
    ASSERT_EQ(model->settings()->property("hubServerReceivePolicyIndex").toInt(), 2);
    Await(model->settings()->SaveSettingsAsync());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(model->State(), S::Lobby);

    // Two policies turned to Overwrite ask once; declining saves nothing and stays on the page.
    Await(model->settings()->OpenSettingsAsync());
    model->settings()->SetQuickReceivePolicyIndex(2);
    model->settings()->setProperty("hubClientReceivePolicyIndex", 2);
    const AppConfig before = DataStore::Load(Connection());
    Await(model->settings()->SaveSettingsAsync());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(model->State(), S::Settings);
    EXPECT_EQ(DataStore::Load(Connection()), before);

    answer = true;
    Await(model->settings()->SaveSettingsAsync());
    // The declined edits were still on the page, so the second try asks again: one question for
    // the refusal and one for the consent.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(model->State(), S::Lobby);
    const AppConfig saved = DataStore::Load(Connection());
    // Both changed policies are stored after one consent.
    EXPECT_EQ(saved.QuickReceivePolicy, ReceiveStoragePolicy::Overwrite);
    EXPECT_EQ(saved.HubClientReceivePolicy, ReceiveStoragePolicy::Overwrite);
}

// A signed-in record of a workspace whose port default is `ranges` (JSON text).
AccountRecord PortAccount(std::int32_t workspaceId, const std::string& ranges) {
    WorkspaceInfo workspace;
    workspace.Id = workspaceId;
    workspace.Settings = WorkspaceSettings{};
    // The argument is JSON, not bare text, so a range needs quotes of its own inside the C++
    // string: R"("41000-41001")" parses to the string 41000-41001.
    workspace.Settings->ForwardedPortRanges = JsonValue::parse(ranges);
    return AccountRecord{workspace, std::string("owner@studio.test")};
}

// A read of the settings document that began before a save and lands after it (the page left, or an account
// change re-reading the ports) must not put the older document back: the next write of the working copy (here the
// speed-limits window) would store it again and undo the save.
struct HeldSettingsRead {
    // Shared between the test and the read. The test fills Release and then sets Armed; the read
    // clears Armed, so later reads pass freely, and sets Reached once it has its document. Release
    // must be filled before arming, because the read uses it without a check.
    bool Armed = false;
    bool Reached = false;
    std::optional<TaskCompletionSource<void>> Release;
};

// The store's document; an armed read then waits for its release (once).
boost::asio::awaitable<AppConfig> ReadSettingsHeld(const WorkspacePortPreferencesStore* store, HeldSettingsRead* held) {
    // The document is read before the wait, which is the point of the helper: what comes out after
    // the release is the state from before the save. Both pointers are borrowed and must stay
    // valid until the read has ended.
    auto synchronize = [store] { return store->Synchronize(); };
    AppConfig document = co_await RunBlocking(std::move(synchronize));
    if (held->Armed) {
        held->Armed = false;
        held->Reached = true;
        const Task<void> release = held->Release->GetTask();
        co_await release.WaitAsync();
    }
    co_return document;
}

// For both ways to start a read, the order is: hold the read once it has the old document, save
// the page, release the read, then write the working copy through the speed limits and look at
// what was stored.
TEST_F(FlowsTest, AReadThatBeganBeforeASaveAndLandsAfterItKeepsTheSavedSettings) {
    struct Case {
        const char* Name;
        // Returns the task to wait for when the test starts the operation itself, and nothing when
        // the model runs the read on its own.
        std::function<std::optional<Task<void>>(MainWindowViewModel&)> StartRead;
    };
    const Case cases[] = {
        {"leaving the page",
         [this](MainWindowViewModel& m) -> std::optional<Task<void>> {
             return SpawnTask(Executor(), m.settings()->CloseSettingsAsync(), "close the settings");
         }},
        {"an account change",
         [](MainWindowViewModel& m) -> std::optional<Task<void>> {
             m.SetAccountRecord(PortAccount(7, R"("41000-41001")"));
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StoreAcceptedSettings();
        // The store and the hold are declared before the model, since the model's ReadSettings
        // callback refers to both.
        const WorkspacePortPreferencesStore store(Connection());
        HeldSettingsRead held;
        auto options = WithDatabase();
        options.ReadSettings = [&store, &held] { return ReadSettingsHeld(&store, &held); };
        auto model = MakeSettled(std::move(options));
        Await(model->settings()->OpenSettingsAsync());
        model->settings()->SetUploadLimitEnabled(true);
        model->settings()->SetUploadLimitValueText(QStringLiteral("10"));
        model->settings()->SetStunServerText(QStringLiteral("stun.studio.test:3478"));

        // The read takes the document as it was, then waits until the save has finished.
        held.Release.emplace();
        held.Armed = true;
        std::optional<Task<void>> reading = c.StartRead(*model);
        // Saving before this point could let the read see the new document, and the test would no
        // longer cover a late arrival.
        ASSERT_TRUE(PumpUntil([&] { return held.Reached; }));
        ASSERT_TRUE(
            PumpUntil([&] { return model->settings()->canSaveSettings(); }));  // the start-up refresh of the page
        Await(model->settings()->SaveSettingsAsync());
        held.Release->TrySetResult();
        EXPECT_EQ(model->State(), S::Lobby);
        if (reading) {
            Await(reading->WaitAsync());
        }

        // The late document must not have replaced the model's working copy, nor, in the next
        // lines, the entries shown on the page.
        EXPECT_TRUE(model->Config().IsUploadLimitEnabled);
        EXPECT_EQ(model->Config().StunServer, std::optional<std::string>("stun.studio.test:3478"));
        EXPECT_TRUE(model->settings()->isUploadLimitEnabled());
        EXPECT_EQ(model->settings()->uploadLimitValueText(), QStringLiteral("10"));
        model->settings()->BeginEditSpeedLimits();
        // Writes the working copy back to the store. Had the old document slipped in, this is
        // where the limit of 10 and the STUN server would be lost.
        ASSERT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
        const AppConfig stored = DataStore::Load(Connection());
        EXPECT_TRUE(stored.IsUploadLimitEnabled);
        EXPECT_DOUBLE_EQ(stored.UploadLimitValue, 10);
        EXPECT_EQ(stored.StunServer, std::optional<std::string>("stun.studio.test:3478"));
    }
}

// The staged default belongs to workspace 7, but the store has moved on to workspace 8 when the
// save comes. The save is refused as a whole, and the page stays open with the user's entries.
TEST_F(FlowsTest, AStoreThatRefusesTheStagedWorkspaceDefaultSavesNothing) {
    StoreAcceptedSettings();
    const WorkspacePortPreferencesStore store(Connection());
    store.SaveAccountRecord(PortAccount(7, R"("41000-41001")"));
    auto model = MakeSettled(WithDatabase());
    Await(model->settings()->OpenSettingsAsync());
    // Stages the default together with the workspace it came from; the store can then tell at the
    // save that the account is another one by now.
    model->settings()->StageWorkspacePortDefault(UdpPortPool::Parse("41000-41001"),
                                                 WorkspacePortScope::From(PortAccount(7, R"("41000-41001")")));
    // Another instance signs in to another workspace meanwhile.
    store.SaveAccountRecord(PortAccount(8, R"("42000")"));
    // Taken after the other sign-in, so the comparison below shows what the save alone did.
    const AppConfig before = DataStore::Load(Connection());

    Await(model->settings()->SaveSettingsAsync());
    EXPECT_EQ(model->State(), S::Settings);
    EXPECT_EQ(DataStore::Load(Connection()), before);
    const AppToast* toast = LastToast(*model);
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->title(), QStringLiteral("Settings not saved"));
    EXPECT_EQ(toast->message(), QStringLiteral("Could not save settings. The workspace may have changed; reset its "
                                               "port default again and retry."));
    EXPECT_FALSE(Auth.Log.LinesStartingWith("[WorkspacePorts] Could not save settings.").empty());
}

TEST_F(FlowsTest, AResetOvertakenByAnEditOrByLeavingThePageEndsQuietly) {
    StoreAcceptedSettings();
    auto model = MakeSettled(WithDatabase());
    Await(model->OpenAccountAsync());
    model->SetLoginEmail(QString::fromStdString(testing::kOwnerEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_TRUE(model->settings()->hasPortWorkspace());
    JsonValue record = JsonValue::parse(standin::DefaultAccountRecordJson());
    // Changed on the server after the sign-in, so a reset that ran to its end would have a new
    // range to stage. That range must not reach the editor in either case.
    record["workspace"]["settings"]["forwarded_port_ranges"] = "41000-41002";
    Auth.Api->SetAccountRecord(testing::kOwnerEmail, record.dump());

    struct Case {
        const char* Name;
        std::function<void(MainWindowViewModel&)> Overtake;
        S State;
    };
    const Case cases[] = {
        {"edit", [](MainWindowViewModel& m) { m.settings()->SetFixedPortText(QStringLiteral("40700")); }, S::Settings},
        {"leaving the page", [](MainWindowViewModel& m) { ASSERT_TRUE(m.TryFire(T::CloseSettings)); }, S::Lobby},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Await(model->settings()->OpenSettingsAsync());
        model->settings()->SetFixedPortText(QStringLiteral("40500"));
        // The editor's state after a plain edit. Typing 40700 during the reset has to lead back to
        // this same state.
        const auto editorBefore = model->settings()->PortEditor().State();
        standin::EndpointFault slow;
        // The delayed answer leaves time to overtake the reset while its request is under way.
        slow.Delay = std::chrono::milliseconds(300);
        Auth.Api->SetFault("account", slow);
        const size_t refreshes = Auth.Api->CountRequests("account");
        const int toasts = model->Toasts().count();
        Task<void> reset = SpawnTask(Executor(), model->settings()->ResetToWorkspacePortDefaultAsync(), "reset");
        // A higher request count proves that the reset has sent its request and is now waiting for
        // the answer; overtaking it earlier would test something else.
        ASSERT_TRUE(PumpUntil([&] { return Auth.Api->CountRequests("account") > refreshes; }));
        c.Overtake(*model);
        ASSERT_TRUE(PumpUntil([&] { return reset.IsCompleted(); }));
        Auth.Api->ClearFaults();
        // An overtaken reset reports neither success nor failure.
        EXPECT_EQ(model->Toasts().count(), toasts);
        EXPECT_EQ(model->State(), c.State);
        // The editor must neither take over the late answer nor stay stuck in the resetting state.
        EXPECT_NE(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::ResetStaged);
        EXPECT_NE(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::Resetting);
        if (c.State == S::Settings) {
            EXPECT_EQ(model->settings()->fixedPortText(), QStringLiteral("40700"));
            EXPECT_EQ(model->settings()->PortEditor().State(), editorBefore);
        }
    }
}

// ---- Log folder ----

TEST_F(FlowsTest, SeeLogsOpensTheLogFolderThroughXdgOpen) {
    // Created up front, so that a missing folder cannot be the reason for a failure toast.
    const std::filesystem::path logs = AppPaths::LogsDirectory();
    std::filesystem::create_directories(logs);
    const std::filesystem::path shim = ShimFolder() / "xdg-open";
    const std::filesystem::path seen = ShimFolder() / "seen.txt";
    // Static, because models keep a pointer to their runtime.
    static const AppRuntime desktop(WindowPresentationProfile::Desktop, "/my-stuff", "/tmp");
    static const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", "/tmp");

    struct Case {
        const char* Name;
        const AppRuntime* Runtime;
        mode_t Mode;  // of the shim; 0: no shim
        const char* Title;
        int Kind;
    };
    const Case cases[] = {
        {"opened", &desktop, 0755, nullptr, 0},
        {"not runnable", &desktop, 0644, "Error", 3},
        {"container", &container, 0755, "Not supported", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removes what the row before left, or its output would pass for this row's.
        std::filesystem::remove(seen);
        {
            // The block closes the script before it is used: Linux refuses to execute a file that
            // is still open for writing.
            std::ofstream script(shim);
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << "'\n";
        }
        // With 0644 the shim is found on PATH but cannot be executed, which gives the row with the
        // error toast.
        ASSERT_EQ(::chmod(shim.c_str(), c.Mode), 0);
        auto options = WithDatabase();
        options.Runtime = c.Runtime;
        auto model = MakeSettled(std::move(options));
        auto* command = dynamic_cast<AsyncCommand*>(model->seeLogsCommand());
        ASSERT_NE(command, nullptr);
        Await(command->ExecuteAsync().WaitAsync());
        if (c.Title == nullptr) {
            // The command can end before the shim has written anything, and the redirection
            // creates the file empty at first. The line feed at the end shows that the whole line
            // is there.
            ASSERT_TRUE(PumpUntil([&] { return ReadAll(seen).ends_with("\n"); }));
            // One line means one argument, the log folder itself.
            EXPECT_EQ(ReadAll(seen), logs.string() + "\n");
            EXPECT_EQ(model->Toasts().count(), 0);
            continue;
        }
        const AppToast* toast = LastToast(*model);
        ASSERT_NE(toast, nullptr);
        EXPECT_EQ(toast->title(), QString::fromUtf8(c.Title));
        EXPECT_EQ(toast->kind(), c.Kind);
        if (c.Kind == 3) {
            EXPECT_EQ(toast->message(), QStringLiteral("Could not open logs folder."));
        }
        // In the refused and failed rows the shim must not have run at all.
        EXPECT_FALSE(std::filesystem::exists(seen));
    }
}

// ---- Account ----

// The account client as the application has it: the stand-in's API over TLS (or an address where nothing
// answers), the account record in the test database and the key in a real Secret Service.
class AccountFlowsTest : public FlowsTest {
protected:
    AccountFlowsTest() {
        // The keyring session starts its programs through the real PATH.
        setenv("PATH", OriginalPath().c_str(), 1);
        // Started before the shim-only PATH is restored on the next line; the keyring's programs
        // could not be found after it.
        testing::SecretServiceSession::Get();
        setenv("PATH", ShimFolder().c_str(), 1);
        m_keyring.MarkerFolder = ShimFolder().parent_path() / "BrevantixData";
        // A random name keeps this test's keys apart from those of other tests and runs in the
        // same keyring. Clients made by one test share it, so a later client finds the key that an
        // earlier one stored.
        m_keyring.ServiceAttribute = "Brevantix-flows-" + Guid::NewGuid().ToStringN();
    }

    // With `down` just the API client is exchanged for one whose address nobody answers. Database
    // and keyring stay the same, so such a client still finds the account and key of an earlier
    // sign-in.
    std::shared_ptr<AuthManager> MakeAuth(bool down) {
        auto services = Auth.MakeServicesOverDatabase(Connection());
        if (down) {
            services.ApiClient =
                std::make_shared<HttpClient>(Auth.Server.ClientOptions(testing::AuthFixture::DownBase()));
        }
        // The settings are copied into the callback, which therefore does not depend on the
        // fixture when it opens the store.
        services.OpenSecretStore = [keyring = m_keyring]() -> std::unique_ptr<ISecretStore> {
            return LibsecretSecretStore::Open(keyring);
        };
        return Track(std::make_shared<AuthManager>(services));
    }

    MainWindowViewModel::Options WithAccount(bool down) {
        auto options = WithDatabase();
        options.Auth = MakeAuth(down);
        return options;
    }

private:
    SecretStoreSettings m_keyring;
};

TEST_F(AccountFlowsTest, SignInFollowsTheAccountClientsResult) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    StoreAcceptedSettings();
    // Used as the password of the two rows in which the sign-in fails; the end of the test
    // searches the log for it.
    const QString secret = QStringLiteral("Pa55-never-logged");
    const QString unreachable =
        QStringLiteral("Unable to connect to the server. Please check your internet connection and try again.");
    struct Case {
        const char* Name;
        S From;
        bool Down;
        std::string Email;
        QString Password;
        std::vector<QString> Codes;  // entered in the code step, in turn
        S State;                     // after the last step
        bool SignedIn;
        bool Requires2fa;
        std::optional<QString> Error;  // the error line and the failure toast
    };
    const Case cases[] = {
        {"password only", S::Lobby, false, testing::kOwnerEmail, QStringLiteral("pw"), {}, S::Lobby, true, false, {}},
        {"code asked", S::Lobby, false, testing::kTwoFactorEmail, QStringLiteral("pw"), {}, S::TwoFactorVerification,
         false, true, {}},
        {"code given from the hub", S::Hub, false, testing::kTwoFactorEmail, QStringLiteral("pw"),
         {QString::fromStdString(testing::kTwoFactorCode)}, S::Hub, true, false, {}},
        {"wrong code", S::Lobby, false, testing::kTwoFactorEmail, QStringLiteral("pw"), {QStringLiteral("000000")},
         S::TwoFactorVerification, false, true, QStringLiteral("Invalid two-factor code.")},
        {"wrong password", S::Lobby, false, testing::kOwnerEmail, secret, {}, S::Account, false, false,
         QStringLiteral("Invalid email or password.")},
        {"service down", S::Hub, true, testing::kOwnerEmail, secret, {}, S::Account, false, false, unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto model = MakeSettled(WithAccount(c.Down));
        // The account page returns to where it was opened from, so these rows expect the hub after
        // a successful sign-in.
        if (c.From == S::Hub) {
            ASSERT_TRUE(model->TryFire(T::OpenHub));
        }
        Await(model->OpenAccountAsync());
        ASSERT_EQ(model->State(), S::Account);
        model->SetLoginEmail(QString::fromStdString(c.Email));
        model->SetLoginPassword(c.Password);
        Await(model->LoginAsync());
        for (const QString& code : c.Codes) {
            // The code step must still be open before each code is entered, otherwise the same
            // LoginAsync call would mean a first sign-in.
            ASSERT_EQ(model->State(), S::TwoFactorVerification);
            model->SetLoginOtpCode(code);
            Await(model->LoginAsync());
        }
        EXPECT_EQ(model->State(), c.State);
        EXPECT_EQ(model->isLoggedIn(), c.SignedIn);
        EXPECT_EQ(model->loginRequires2fa(), c.Requires2fa);
        const AppToast* toast = LastToast(*model);
        if (c.SignedIn) {
            EXPECT_EQ(model->loggedInEmail().toStdString(), c.Email);
            // After success the form is emptied, so neither password nor code stays in the model.
            EXPECT_TRUE(model->loginEmail().isEmpty());
            EXPECT_TRUE(model->loginPassword().isEmpty());
            EXPECT_TRUE(model->loginOtpCode().isEmpty());
            ASSERT_NE(toast, nullptr);
            EXPECT_EQ(toast->title(), QStringLiteral("Login Successful"));
            EXPECT_EQ(toast->kind(), 1);
        } else {
            // The form keeps what was typed for the next try.
            EXPECT_EQ(model->loginEmail().toStdString(), c.Email);
            EXPECT_EQ(model->loginPassword(), c.Password);
        }
        if (c.Error) {
            EXPECT_EQ(model->loginErrorMessage(), *c.Error);
            ASSERT_NE(toast, nullptr);
            EXPECT_EQ(toast->title(), QStringLiteral("Login Failed"));
            EXPECT_EQ(toast->message(), *c.Error);
            EXPECT_EQ(toast->kind(), 3);
        } else {
            EXPECT_TRUE(model->loginErrorMessage().isEmpty());
        }
        // The rows share the database and the keyring; without signing out, the next model would
        // start signed in.
        if (model->isLoggedIn()) {
            Await(model->LogoutAsync());
        }
    }
    // Goes over every log entry of all rows, since a password could also slip into the text of a
    // failed request.
    for (const auto& entry : Auth.Log.Entries()) {
        EXPECT_EQ(entry.Text.find(secret.toStdString()), std::string::npos) << entry.Text;
    }
}

// The start-up read of the stored record is slow and finishes after a sign-in has replaced the record: what it
// read is older than what the model holds, and the user stays signed in.
TEST_F(AccountFlowsTest, AStartUpReadFinishingAfterASignInKeepsTheSignIn) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    StoreAcceptedSettings();
    std::promise<void> release;
    // A shared future can be copied along with the callback that holds it, which a plain
    // std::future does not allow.
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> reads{0};
    auto options = WithAccount(false);
    options.LoadAccountRecord = [&reads, released, connection = Connection()] {
        // The record is read before the wait, so the held result is the signed-out one. fetch_add
        // returns 0 for the first read alone; later reads pass without stopping.
        AccountRecord record = AccountRecordStore::Load(connection);
        if (reads.fetch_add(1) == 0) {
            released.wait();
        }
        return record;
    };
    // Not built through MakeSettled, which would wait for the start-up work and so for the very
    // read that is being held.
    auto model = std::make_unique<MainWindowViewModel>(std::move(options));
    bool releasedOnce = false;
    const auto releaseRead = [&] {
        // Setting a promise twice throws, and the guard below calls this again at the end of the
        // test; the flag turns the second call into nothing.
        if (!std::exchange(releasedOnce, true)) {
            release.set_value();
        }
    };
    // The held read is let go on every way out, so the blocking pool can stop.
    struct Guard {
        std::function<void()> Release;
        ~Guard() { Release(); }
    } guard{releaseRead};
    // The start-up read now has its old record and is waiting, so the sign-in below is certain to
    // come after it.
    ASSERT_TRUE(PumpUntil([&] { return reads.load() == 1; }));
    model->SetLoginEmail(QString::fromStdString(testing::kOwnerEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_TRUE(model->isLoggedIn());
    releaseRead();
    // The released read has been dealt with once this ends, so the checks below see its effect, if
    // it had one.
    Await(model->AuthInitialization().WaitAsync());
    EXPECT_TRUE(model->isLoggedIn());
    EXPECT_EQ(model->loggedInEmail().toStdString(), testing::kOwnerEmail);
    Await(model->LogoutAsync());
}

TEST_F(AccountFlowsTest, ABlankCodeSendsNothingAndSignOutWorksWithTheServiceDown) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    StoreAcceptedSettings();
    auto model = MakeSettled(WithAccount(false));
    Await(model->OpenAccountAsync());
    model->SetLoginEmail(QString::fromStdString(testing::kTwoFactorEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_EQ(model->State(), S::TwoFactorVerification);
    // Counted after the first step, so an unchanged number proves that neither blank code was
    // sent.
    const size_t logins = Auth.Api->CountRequests("app-login");
    for (const QString& blank : {QString(), QStringLiteral("   ")}) {
        model->SetLoginOtpCode(blank);
        Await(model->LoginAsync());
    }
    EXPECT_EQ(Auth.Api->CountRequests("app-login"), logins);
    EXPECT_EQ(model->State(), S::TwoFactorVerification);
    model->SetLoginOtpCode(QString::fromStdString(testing::kTwoFactorCode));
    Await(model->LoginAsync());
    ASSERT_TRUE(model->isLoggedIn());
    // Ends the first model as a restart would. The account record and the key remain in the
    // database and the keyring.
    model.reset();

    // The next start finds the service gone; signing out still forgets the key and the account.
    auto offline = MakeSettled(WithAccount(true));
    // Signed in from the stored record and key, although the service cannot be reached.
    ASSERT_TRUE(offline->isLoggedIn());
    Await(offline->OpenAccountAsync());
    Await(offline->LogoutAsync());
    EXPECT_FALSE(offline->isLoggedIn());
    EXPECT_EQ(offline->State(), S::Lobby);
    EXPECT_FALSE(AccountRecordStore::Load(Connection()).CachedEmail.has_value());
    // A new client opens the keyring afresh, so this shows that the key is gone from the store and
    // not merely from the old client's memory.
    EXPECT_EQ(MakeAuth(false)->GetApiKey(), std::nullopt);
    const AppToast* toast = LastToast(*offline);
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->title(), QStringLiteral("Logged Out"));
    EXPECT_EQ(Auth.Api->CountRequests("app-logout"), 0u);
}

// A hub page that records what the main window asks of it; the departure is allowed or refused as set.
class RecordingHub final : public HubViewModel {
public:
    // Keeps a reference to the caller's list, which has to outlive the hub page.
    explicit RecordingHub(std::vector<std::string>& calls) : m_calls(calls) {}

    bool AllowDeparture = true;
    bool FailDeactivate = false;
    std::vector<std::string> Projects;

    boost::asio::awaitable<void> RefreshAsync() override {
        m_calls.push_back("refresh");
        co_return;
    }
    // Allowed, it runs the continuation to its end before it returns true; refused, it never runs
    // it. The main window's change of state belongs in the continuation, so a refusal leaves the
    // window where it was.
    boost::asio::awaitable<bool> RequestDepartureAsync(Continuation continuation, bool quit) override {
        m_calls.push_back(std::string(AllowDeparture ? "depart" : "stay") + (quit ? " quit" : ""));
        if (!AllowDeparture) {
            co_return false;
        }
        co_await continuation();
        co_return true;
    }
    // Appended to the "deactivate" entry: what else the test wants to know at that moment.
    std::function<std::string()> DeactivateNote;

    boost::asio::awaitable<void> DeactivateJoinedHubAsync() override {
        // The entry is written before the failure is thrown, so a failing step still appears in
        // the recorded order. The note is evaluated at this moment, not when the test set it.
        m_calls.push_back("deactivate" + (DeactivateNote ? DeactivateNote() : std::string()));
        if (FailDeactivate) {
            throw InvalidOperationException("visitor session stuck");
        }
        co_return;
    }
    boost::asio::awaitable<void> RequestSelectProjectAsync(std::string projectId) override {
        m_calls.push_back("select " + projectId);
        co_return;
    }
    bool HasProject(const std::string& projectId) const override {
        return std::find(Projects.begin(), Projects.end(), projectId) != Projects.end();
    }
    void RefreshReceivePolicyDefaults(const AppConfig& config) override {
        m_calls.push_back("policies " + std::to_string(static_cast<int>(config.QuickReceivePolicy)));
    }

private:
    std::vector<std::string>& m_calls;
};

TEST_F(FlowsTest, AccountPageFromTheHubLeavesOnlyWhenTheHubLetsGo) {
    StoreAcceptedSettings();
    std::vector<std::string> calls;
    auto* hub = new RecordingHub(calls);
    auto options = WithDatabase();
    options.Hub = hub;
    auto model = MakeSettled(std::move(options));
    ASSERT_TRUE(model->TryFire(T::OpenHub));

    hub->AllowDeparture = false;
    Await(model->OpenAccountAsync());
    EXPECT_EQ(model->State(), S::Hub);
    // The refusal was the last thing asked: no "deactivate" follows a "stay".
    EXPECT_EQ(calls, (std::vector<std::string>{"stay"}));

    hub->AllowDeparture = true;
    Await(model->OpenAccountAsync());
    EXPECT_EQ(model->State(), S::Account);
    // The list grows over both tries. In the second the hub page agrees to the departure first and
    // the joined hub is dropped after that.
    EXPECT_EQ(calls, (std::vector<std::string>{"stay", "depart", "deactivate"}));
    model->CloseAccount();
    EXPECT_EQ(model->State(), S::Hub);

    // A saved settings page hands its receive policies to the hub page.
    ASSERT_TRUE(model->TryFire(T::CloseHub));
    Await(model->settings()->OpenSettingsAsync());
    model->settings()->SetQuickReceivePolicyIndex(4);
    Await(model->settings()->SaveSettingsAsync());
    // The hub page gets the policy just saved: index 4 arrives as "policies 4".
    EXPECT_EQ(calls.back(), "policies 4");
}

// ---- Start-up, updates and shut-down ----

// A hub runtime and host that record their calls into one list; each step can be made to fail, and account
// updates can be held at a gate.
class RecordingRuntime final : public IHubRuntimeManager {
public:
    explicit RecordingRuntime(std::vector<std::string>& calls) : m_calls(calls) {}

    bool FailStart = false;
    // Empty by default, and account updates then pass at once. Once filled, it holds them until
    // the test completes it.
    std::optional<TaskCompletionSource<void>> AccountGate;

    boost::asio::awaitable<void> StartAsync() override {
        // Recorded before the failure, so a test can wait for the attempt even when it is set to
        // fail.
        m_calls.push_back("start");
        if (FailStart) {
            throw InvalidOperationException("the election mutex could not be opened");
        }
        co_return;
    }
    boost::asio::awaitable<void> SetAccountAsync(std::optional<std::string> email, bool) override {
        // Start and end of an update are two entries, which lets a test see what happens between
        // them. A missing address is written as "-".
        m_calls.push_back("account " + email.value_or("-"));
        if (AccountGate) {
            co_await AccountGate->GetTask().WaitAsync();
        }
        m_calls.push_back("account applied");
    }
    // From here on the methods answer at once with neutral results and record nothing, so the call
    // list holds just the steps that the tests compare.
    boost::asio::awaitable<void> NotifyAccountChangedAsync() override { co_return; }
    boost::asio::awaitable<void> NotifyProjectChangedAsync(std::string, std::int64_t, std::string) override {
        co_return;
    }
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(std::string,
                                                                                std::int64_t) override {
        co_return HubProjectAvailabilityResult::Online();
    }
    boost::asio::awaitable<void> MemberRemovedAsync(std::string, std::int64_t, std::string) override { co_return; }
    boost::asio::awaitable<void> StopAsync() override { co_return; }
    HubRuntimeSnapshot GetSnapshot() override { return {}; }
    std::optional<HubRuntimeSnapshot> MirroredSnapshot() const override { return std::nullopt; }
    boost::asio::awaitable<HubServerCommandResult> ExecuteServerCommandAsync(HubServerCommand,
                                                                             CancellationToken) override {
        co_return HubServerCommandResult::Success();
    }
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand,
                                                                           CancellationToken) override {
        co_return HubServerCommandResult::Success();
    }
    boost::asio::awaitable<void> NotifyClientTransferActivityAsync(std::optional<HubTransferDirection>) override {
        co_return;
    }
    std::vector<HostedProjectInfo> HostedProjects() const override { return {}; }
    HubHostElectionState ElectionState() const override { return HubHostElectionState::Primary; }
    std::optional<std::string> RemoteClientTransferWakeReason() const override { return std::nullopt; }

private:
    std::vector<std::string>& m_calls;
};

class RecordingHost final : public IHubHost {
public:
    // Host and runtime write into the same list, which gives one common order for the calls to
    // both.
    explicit RecordingHost(std::vector<std::string>& calls) : m_calls(calls), m_runtime(calls) {}

    bool FailStop = false;

    IHubRuntimeManager& Runtime() override { return m_runtime; }
    RecordingRuntime& Recording() { return m_runtime; }
    boost::asio::awaitable<void> StopAsync() override {
        m_calls.push_back("stop");
        if (FailStop) {
            throw InvalidOperationException("a project would not go offline");
        }
        co_return;
    }
    std::shared_ptr<IHubVisitorSession> CreateVisitorSession() override {
        return std::make_shared<testkit::FakeVisitorSession>();
    }
    bool ApplyAccountChange(const HubAccountSnapshot&) override { return false; }

private:
    std::vector<std::string>& m_calls;
    RecordingRuntime m_runtime;
};

class StartStopTest : public FlowsTest {
protected:
    // A model with a recording hub page and hub host (reached through Host); `configure` runs before start-up.
    std::unique_ptr<MainWindowViewModel> MakeHosted(std::function<void(RecordingHost&, RecordingHub&)> configure = {},
                                                    MainWindowViewModel::Options options = {}) {
        // Options without a database count as not given and are replaced by the usual ones; a test
        // that passes its own has to start from WithDatabase().
        if (!options.ConnectionString) {
            options = WithDatabase();
        }
        Hub = new RecordingHub(Calls);
        options.Hub = Hub;
        options.CreateHubHost = [this, configure]() -> std::unique_ptr<IHubHost> {
            auto host = std::make_unique<RecordingHost>(Calls);
            // A borrowed pointer: the model receives the host itself, so Host may be used while
            // that model lives.
            Host = host.get();
            if (configure) {
                // Runs before the model has the host in its hands, so a failure or a gate set here
                // is in force when StartAsync is called.
                configure(*host, *Hub);
            }
            return host;
        };
        auto model = MakeSettled(std::move(options));
        // The visibility reaches Exited only through Dispose (the last shut-down step).
        QObject::connect(model.get(), &MainWindowViewModel::appVisibilityChanged, model.get(), [this, m = model.get()] {
            if (m->AppVisibility() == HubAppVisibilityState::Exited) {
                Calls.push_back("disposed");
            }
        });
        return model;
    }

    // One list for hub page, host, runtime and model, so that the order across them can be
    // compared. It is a member of the fixture and outlives the models made in a test.
    std::vector<std::string> Calls;
    RecordingHub* Hub = nullptr;
    RecordingHost* Host = nullptr;
};

// Holds the shut-down at a pending account update and checks what has happened up to there, then
// opens the gate and compares the full order. The same order is expected when the joined hub or
// the host fails, with one log line for the failed step.
TEST_F(StartStopTest, ShutdownRunsEveryStepInOrderWhateverFails) {
    StoreAcceptedSettings();
    struct Case {
        const char* Name;
        bool FailDeactivate;
        bool FailStop;
        const char* Logged;
    };
    const Case cases[] = {
        {"nothing fails", false, false, nullptr},
        {"joined hub", true, false, "[UI] Joined Hub disconnect during shutdown ignored."},
        {"host stop", false, true, "[UI] Hub host stop during shutdown ignored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Calls.clear();
        auto model = MakeHosted([&](RecordingHost& host, RecordingHub& hub) {
            host.FailStop = c.FailStop;
            hub.FailDeactivate = c.FailDeactivate;
            host.Recording().AccountGate.emplace();
        });
        // Hosting starts in the background; clearing the list before "start" has come would leave
        // that entry among the shut-down steps.
        ASSERT_TRUE(PumpUntil([&] { return std::count(Calls.begin(), Calls.end(), "start") == 1; }));
        Calls.clear();
        // A live peer session is left before the joined hub is told.
        const std::shared_ptr<QuicPeer> peer = model->CreateSessionPeer(false);
        // Brings the peer out of its resting state, so that leaving it is a real step whose effect
        // the note below can see.
        peer->Fire(PeerTrigger::Connect);
        // Writes the peer's state into the list at the moment the joined hub is told, which proves
        // the order of the two steps. Without the suffix the wait below would not be met.
        Hub->DeactivateNote = [peer] {
            return peer->State() == PeerState::Disconnected ? std::string(" after the peer left") : std::string();
        };
        // An account update still held at its gate: the host stops only after it was applied.
        model->SetAccountRecord(AccountRecord{std::nullopt, std::string("member@studio.test")});
        Task<void> shutdown = SpawnTask(Executor(), model->ShutdownAsync(), "shut down");
        ASSERT_TRUE(PumpUntil([&] {
            return std::count(Calls.begin(), Calls.end(), "deactivate after the peer left") == 1 &&
                   std::count(Calls.begin(), Calls.end(), "account member@studio.test") == 1;
        }));
        // Everything before the stop has happened, yet the update is still at its gate, so the
        // host must not have been stopped.
        EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "stop"), 0);
        Host->Recording().AccountGate->TrySetResult();
        ASSERT_TRUE(PumpUntil([&] { return shutdown.IsCompleted(); }));
        const std::vector<std::string> expected{"account member@studio.test", "deactivate after the peer left",
                                                "account applied", "stop", "disposed"};
        std::vector<std::string> steps = Calls;
        // The update may start before or after the hub page is told; its end comes before the stop either way.
        if (steps.size() >= 2 && steps[0].starts_with("deactivate")) {
            std::swap(steps[0], steps[1]);
        }
        EXPECT_EQ(steps, expected);
        if (c.Logged != nullptr) {
            const auto lines = Auth.Log.LinesStartingWith(c.Logged);
            // The failure is reported once and went no further, since the steps after it are in
            // the list.
            ASSERT_EQ(lines.size(), 1u);
        }
        EXPECT_TRUE(Auth.Log.LinesStartingWith("[UI] LeaveRoomAsync during shutdown ignored.").empty());
        // The log belongs to the fixture, and the next case counts its lines from zero.
        Auth.Log.Clear();
    }
}

TEST_F(StartStopTest, ShutdownWithoutPeerHubOrHostingOnlyDisposes) {
    StoreAcceptedSettings();
    MainWindowViewModel::Options options;
    options.ServicesEnabled = false;
    // Made directly and with services off, so none of the recording parts exists. The shut-down
    // has to pass over every missing part and still reach its last step.
    auto model = std::make_unique<MainWindowViewModel>(std::move(options));
    Await(model->ShutdownAsync());
    EXPECT_EQ(model->AppVisibility(), HubAppVisibilityState::Exited);
}

TEST_F(StartStopTest, AFailedHostElectionIsLoggedAndNeverShown) {
    StoreAcceptedSettings();
    auto model = MakeHosted([](RecordingHost& host, RecordingHub&) { host.Recording().FailStart = true; });
    // The election runs in the background and its failure reaches no caller, so the log line is
    // the sign to wait for.
    ASSERT_TRUE(Auth.Log.WaitForLine("[Hub] Host election failed; Hub hosting is disabled for this instance.",
                                     std::chrono::seconds(10)));
    // Kept in a local, because the iterator found below must stay valid for the checks.
    const auto entries = Auth.Log.Entries();
    const auto line = std::find_if(entries.begin(), entries.end(), [](const testkit::LogEntry& e) {
        return e.Text.starts_with("[Hub] Host election failed");
    });
    ASSERT_NE(line, entries.end());
    // Logged as an error, while the user sees no toast about it.
    EXPECT_EQ(line->Level, spdlog::level::err);
    EXPECT_EQ(model->Toasts().count(), 0);
}

TEST_F(StartStopTest, TrayEntryOpensTheHubAndSelectsTheProjectOnlyWhenListed) {
    StoreAcceptedSettings();
    auto model = MakeHosted([](RecordingHost&, RecordingHub& hub) { hub.Projects = {"p-1"}; });
    ASSERT_TRUE(PumpUntil([&] { return std::count(Calls.begin(), Calls.end(), "start") == 1; }));
    Calls.clear();
    // This project is not in the hub page's list: the hub opens and is refreshed, but nothing is
    // selected.
    Await(model->OpenHostedProjectAsync("p-2"));
    EXPECT_EQ(model->State(), S::Hub);
    EXPECT_EQ(Calls, (std::vector<std::string>{"refresh"}));
    Await(model->OpenHostedProjectAsync("p-1"));
    // The list continues from the first call, so the second adds a refresh and the selection. The
    // refresh comes first, because it may change which projects are listed.
    EXPECT_EQ(Calls, (std::vector<std::string>{"refresh", "refresh", "select p-1"}));
}

TEST_F(StartStopTest, LastModeIsRestoredOnlyFromAnIdleLobbyAndOnlyForExactlyHub) {
    struct Case {
        const char* Name;
        const char* Stored;
        bool Accepted;
        std::function<void(MainWindowViewModel&)> Before;  // runs right after construction
        bool Restored;
    };
    // Keeps the invite's join open while the restore makes its decision. Were the join to end at
    // once, the invite might no longer count as being handled.
    std::optional<TaskCompletionSource<void>> joinGate;
    const Case cases[] = {
        {"Hub", "Hub", true, {}, true},
        {"other case", "hub", true, {}, false},
        {"agreement pending", "Hub", false, {}, false},
        {"connecting", "Hub", true, [](MainWindowViewModel& m) { m.room()->SetIsConnecting(true); }, false},
        {"invite being handled", "Hub", true,
         [](MainWindowViewModel& m) {
             EXPECT_EQ(m.InviteHandler().TryHandle("brevantix://join/ROOM42"), QuickTransferInviteResult::Accepted);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AppConfig stored;
        // An empty hash stands for an agreement not yet accepted.
        stored.AcceptedEulaHash = c.Accepted ? EulaContent::GetHash() : std::string();
        ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Connection()));
        LastModeStore::Save(c.Stored, Connection());
        joinGate.emplace();
        auto options = WithDatabase();
        options.InviteJoinOperation = [gate = *joinGate](std::string) -> boost::asio::awaitable<void> {
            co_await gate.GetTask().WaitAsync();
        };
        // Not built through MakeSettled, since its waits would let the restore run before the case
        // has set up its obstacle.
        auto model = std::make_unique<MainWindowViewModel>(std::move(options));
        if (c.Before) {
            // Nothing here has pumped the UI since the construction, so the obstacle is in place
            // before the model's posted work gets its turn.
            c.Before(*model);
        }
        // Holds in every row: the restore is started each time and decides by itself whether to do
        // anything.
        ASSERT_TRUE(model->LastModeRestoreStarted());
        Await(model->LastModeRestore().WaitAsync());
        if (c.Restored) {
            ASSERT_TRUE(PumpUntil([&] { return model->State() == S::Hub; }));
            // Restoring must leave the stored mode as it was, so that the next start finds it
            // again.
            EXPECT_EQ(LastModeStore::Load(Connection()), "Hub");
        } else {
            EXPECT_NE(model->State(), S::Hub);
        }
        // Lets a join that is still waiting finish before the model is destroyed at the end of the
        // row.
        joinGate->TrySetResult();
        Await(model->AuthInitialization().WaitAsync());
    }
}

TEST_F(StartStopTest, UpdatesAreCheckedAtOnceThenHourlyUntilShutdown) {
    StoreAcceptedSettings();
    auto clock = std::make_shared<testkit::ManualClock>();
    // Shared with the checks, which run on the worker pool and may end after the model.
    struct Updates {
        std::atomic<int> Checks{0};
        std::atomic<bool> Staged{false};
    };
    const auto updates = std::make_shared<Updates>();
    std::atomic<int>& checks = updates->Checks;
    std::atomic<bool>& staged = updates->Staged;
    auto options = WithDatabase();
    options.TimeSource = clock;
    options.PrepareUpdate = [updates]() -> boost::asio::awaitable<bool> {
        ++updates->Checks;
        co_return updates->Staged.load();
    };
    auto model = MakeHosted({}, std::move(options));
    // The first check comes without the clock having moved.
    ASSERT_TRUE(PumpUntil([&] { return checks == 1; }));
    EXPECT_FALSE(model->isUpdateAvailable());
    EXPECT_TRUE(model->updateBannerText().isEmpty());

    // The next check waits exactly an hour of the clock.
    staged = true;
    // Jumps to the next pending wait and returns false while there is none, hence the polling
    // until the loop has begun to wait.
    ASSERT_TRUE(PumpUntil([&] { return clock->AdvanceToNext(); }));
    // The clock moved by the length of that one wait, so this is the exact interval between two
    // checks.
    EXPECT_EQ(clock->Elapsed(), std::chrono::hours(1));
    ASSERT_TRUE(PumpUntil([&] { return checks == 2; }));
    // The counter rises inside the check and the model learns the result later, so the flag needs
    // its own wait.
    ASSERT_TRUE(PumpUntil([&] { return model->isUpdateAvailable(); }));
    EXPECT_EQ(model->updateBannerText(),
              QStringLiteral("A new version of Brevantix has been downloaded. Restart to install."));
    EXPECT_TRUE(model->showUpdateBanner());

    // Shutting down ends the loop: its wait is withdrawn and no check follows.
    ASSERT_TRUE(PumpUntil([&] { return clock->AdvanceToNext(); }));
    // An update that is already prepared does not end the loop: the third check still comes an
    // hour later.
    ASSERT_TRUE(PumpUntil([&] { return checks == 3; }));
    Await(model->ShutdownAsync());
    // Works off waits that may be left over from the model. The result is not used here, as the
    // next line checks that none remains.
    PumpUntil([&] { return !clock->AdvanceToNext(); });
    EXPECT_FALSE(clock->AdvanceToNext());
    // A loop that had survived the shut-down would have made a fourth check when the clock was
    // moved.
    EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace brevantix
