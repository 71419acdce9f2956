/*
 * Checks how application settings are stored as one JSON document in the KeyValueStore table, and
 * how values are derived from the loaded settings. The database tests start from an empty migrated
 * database, write through DataStore, then read the result back twice: through Load, and as raw
 * JSON through Stored or m_db.Scalar. The raw view matters because Load gives the same result for
 * a null member and a missing one. Failures are checked through the return value or exception and
 * through the captured log. The AppConfig and AppInfo tests further down need no database and
 * mostly run tables of inputs and expected results.
 */
#include "app/utils/data_store.hpp"

#include <gtest/gtest.h>

#include "app/utils/app_info.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"
#include "tests/app/utils/app_db_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

using DataStoreTest = apptest::AppDatabaseTest;

TEST_F(DataStoreTest, EmptyDatabaseGivesTheFactorySettings) {
    const AppConfig config = DataStore::Load(Cs());
    EXPECT_EQ(config, AppConfig());
    EXPECT_EQ(config.PortV4, 39805);
    EXPECT_FALSE(config.UseFixedPort);
    EXPECT_EQ(config.UploadLimitUnit, "MB/s");
    EXPECT_EQ(config.WebhookEnabled, true);
    EXPECT_EQ(config.StartOnLogin, std::nullopt);
    EXPECT_EQ(config.QuickReceivePolicy, ReceiveStoragePolicy::Rename);
    EXPECT_EQ(config.HubClientReceivePolicy, ReceiveStoragePolicy::Rename);
    EXPECT_EQ(config.HubServerReceivePolicy, ReceiveStoragePolicy::Rename);
    // Loading must not write: the defaults are returned, but no row is inserted for them.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM KeyValueStore"), "0");
    EXPECT_TRUE(DataStore::LoadListenerPortPool(Cs()).IsEmpty());
}

TEST_F(DataStoreTest, ScopesKeepTheMembersTheyProtect) {
    struct Case {
        // The scope says how much of the saved copy may replace the stored document. Scope 0 takes
        // everything, scope 1 keeps the stored ports, and scope 2 keeps the ports, the receive
        // policy and the start-up choice. The other fields hold the raw text expected after the
        // save. SQLite's json_extract returns JSON booleans as 0 or 1, so "0" stands for false
        // here.
        int Scope;
        std::string PortV4, QuickPolicy, StartOnLogin;
    };
    // Stored by another writer: ports, a policy and the start-up choice. The saved copy changes all of them.
    const Case cases[] = {{0, "41000", "4", "0"}, {1, "40000", "4", "0"}, {2, "40000", "2", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Scope);
        // The document that is already in the database when the copy arrives. For scope 1 the
        // stored port 40000 survives the copy's 41000, while the policy changes from 2 (Overwrite)
        // to 4 (RejectItems) and the start-up choice from true to false.
        AppConfig other;
        other.PortV4 = 40000;
        other.ListenerPortRanges = "40000";
        other.QuickReceivePolicy = ReceiveStoragePolicy::Overwrite;
        other.StartOnLogin = true;
        other.WindowWidth = 800;
        ASSERT_TRUE(DataStore::Save(other, DataStore::ScopeAll, Cs()));

        AppConfig copy;
        copy.PortV4 = 41000;
        copy.ListenerPortRanges = "41000";
        copy.QuickReceivePolicy = ReceiveStoragePolicy::RejectItems;
        copy.StartOnLogin = false;
        copy.WindowWidth = std::nullopt;
        copy.AcceptedEulaHash = "abc";
        ASSERT_TRUE(DataStore::Save(copy, c.Scope, Cs()));

        EXPECT_EQ(Stored("PortV4"), c.PortV4);
        EXPECT_EQ(Stored("QuickReceivePolicy"), c.QuickPolicy);
        EXPECT_EQ(Stored("StartOnLogin"), c.StartOnLogin);
        // No scope protects this member, so the copy's value arrives in every round. It shows that
        // a keeping scope merges and does not simply skip the save.
        EXPECT_EQ(Stored("AcceptedEulaHash"), "abc");
        // A null in the saved copy removes the member in the merging scopes; it reads back as null.
        EXPECT_EQ(m_db.Scalar("SELECT json_type(Value, '$.WindowWidth') FROM KeyValueStore"),
                  c.Scope == 0 ? "null" : "<null>");
        // Whether the member is null or absent in the JSON, the loaded optional is empty.
        EXPECT_EQ(DataStore::Load(Cs()).WindowWidth, std::nullopt);
        // Empties the table so that the next round starts with an insert. After the last round it
        // also provides the empty store that the check below the loop depends on.
        m_db.Exec("DELETE FROM KeyValueStore");
    }
    // With nothing stored, a keeping scope stores the whole copy.
    AppConfig first;
    first.PortV4 = 42000;
    ASSERT_TRUE(DataStore::SaveRuntimePreferences(first, Cs()));
    EXPECT_EQ(DataStore::Load(Cs()).PortV4, 42000);
}

TEST_F(DataStoreTest, UnknownScopeIsRefusedAndLogged) {
    AppConfig stored;
    stored.PortV4 = 40000;
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Cs()));
    // Capturing starts after the valid save, so the single expected line can only come from the
    // refused one.
    testkit::LogCapture log;
    AppConfig copy;
    copy.PortV4 = 41000;
    EXPECT_FALSE(DataStore::Save(copy, 3, Cs()));
    const auto lines = log.LinesStartingWith("[DataStore] Failed to save AppConfig to SQLite");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'scope'"), std::string::npos);
    // The refused save must leave the stored document as it was, so the port is still 40000 and
    // not 41000.
    EXPECT_EQ(DataStore::Load(Cs()).PortV4, 40000);
}

TEST_F(DataStoreTest, StartupPreferenceInsertsThenUpdatesOnlyItself) {
    // With no row to update, this call has to create a complete settings document around the one
    // preference.
    DataStore::SaveStartupPreference(true, Cs());
    AppConfig expected;
    expected.ListenerPortRanges = "39805";  // how a stored factory document reads back
    expected.StartOnLogin = true;
    EXPECT_EQ(DataStore::Load(Cs()), expected);
    EXPECT_EQ(Stored("PortV4"), "39805");  // a whole document, not a fragment

    AppConfig stored;
    stored.ListenerPortRanges = "39805";
    stored.WindowWidth = 640;
    stored.StartOnLogin = true;
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Cs()));
    // Now a row exists, so only the one member may change. The window width of 640 would be lost
    // if the call wrote a default document again.
    DataStore::SaveStartupPreference(false, Cs());
    stored.StartOnLogin = false;
    EXPECT_EQ(DataStore::Load(Cs()), stored);
    // json_extract would give 0 for both false and the number 0. json_type proves that the update
    // wrote a real JSON boolean.
    EXPECT_EQ(m_db.Scalar("SELECT json_type(Value, '$.StartOnLogin') FROM KeyValueStore"), "false");
}

TEST_F(DataStoreTest, UnusableDatabaseFailsSavesAndLoadsDefaults) {
    AppConfig stored;
    stored.PortV4 = 40000;
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Cs()));
    testkit::TempDir dir;
    // 4096 bytes of 'x' lack the SQLite file header, so the file exists but cannot be used as a
    // database.
    testkit::WriteFile(dir / "broken.db", std::string(4096, 'x'));
    const std::string broken = FormatConnectionString((dir / "broken.db").string());
    // Points at the fixture's own database file. Loading therefore still finds port 40000, while
    // writing is refused.
    const std::string readOnly = "Data Source=" + m_db.Path() + ";Mode=ReadOnly;";
    const std::string unreadableJson = [&] {
        storetest::TempDatabase db;
        DatabaseManager::Migrate(db.ConnectionString());
        db.Exec("INSERT INTO KeyValueStore (Key, Value) VALUES ('AppConfig', '{\"PortV4\":')");
        return db.ConnectionString();
    }();

    // Each row gives a name for the trace, a connection string and the port that Load must return.
    // The broken file falls back to the default 39805.
    for (const auto& [name, cs, loads] : {std::tuple{"broken", broken, 39805}, std::tuple{"read-only", readOnly, 40000}}) {
        SCOPED_TRACE(name);
        testkit::LogCapture log;
        EXPECT_FALSE(DataStore::Save(AppConfig(), DataStore::ScopeAll, cs));
        EXPECT_FALSE(DataStore::SaveRuntimePreferences(AppConfig(), cs));
        // One line for each of the two failed saves above.
        EXPECT_EQ(log.LinesStartingWith("[DataStore] Failed to save AppConfig to SQLite").size(), 2u);
        EXPECT_EQ(DataStore::Load(cs).PortV4, loads);
        // Unlike the two save calls, this one returns no success flag, so the database error
        // reaches the caller as an exception.
        EXPECT_THROW(DataStore::SaveStartupPreference(true, cs), SqliteException);
    }
    EXPECT_EQ(DataStore::Load(Cs()).PortV4, 40000);

    testkit::LogCapture log;
    EXPECT_EQ(DataStore::Load(broken), AppConfig());
    EXPECT_EQ(DataStore::Load(unreadableJson), AppConfig());
    EXPECT_EQ(log.LinesStartingWith("[DataStore] Failed to load AppConfig from SQLite").size(), 2u);
}

TEST(AppConfig, ResolvedPortPreferenceSource) {
    struct Case {
        PortPreferenceSource Stored;
        int Port;
        bool Fixed;
        std::optional<std::string> Ranges;
        PortPreferenceSource Expected;
    };
    using P = PortPreferenceSource;
    // A stored source other than Legacy is kept, even when the ports disagree with it. Legacy is
    // worked out from the settings: port 39805, not fixed, and ranges that are absent or "39805"
    // mean WorkspaceDefault, and any deviation means LocalOverride. An empty range text counts as
    // a deviation, unlike an absent one. The undefined value 9 gives LocalOverride although its
    // settings are all defaults.
    const Case cases[] = {
        {P::Legacy, 39805, false, std::nullopt, P::WorkspaceDefault},
        {P::Legacy, 39805, false, "39805", P::WorkspaceDefault},
        {P::Legacy, 40000, false, std::nullopt, P::LocalOverride},
        {P::Legacy, 39805, true, "39805", P::LocalOverride},
        {P::Legacy, 39805, false, "", P::LocalOverride},
        {P::WorkspaceDefault, 40000, true, "40000", P::WorkspaceDefault},
        {P::LocalOverride, 39805, false, std::nullopt, P::LocalOverride},
        {static_cast<P>(9), 39805, false, std::nullopt, P::LocalOverride},
    };
    for (const auto& c : cases) {
        AppConfig config;
        config.ListenerPortPreferenceSource = c.Stored;
        config.PortV4 = c.Port;
        config.UseFixedPort = c.Fixed;
        config.ListenerPortRanges = c.Ranges;
        EXPECT_EQ(config.ResolvedPortPreferenceSource(), c.Expected)
            << static_cast<int>(c.Stored) << " " << c.Port << " " << c.Fixed << " " << c.Ranges.value_or("<null>");
    }
}

TEST(AppConfig, ListenerPortPoolAndProbeSettings) {
    AppConfig config;
    config.ListenerPortRanges = "40000-40002";
    EXPECT_TRUE(config.GetListenerPortPool().IsEmpty());  // not fixed
    config.UseFixedPort = true;
    EXPECT_EQ(config.GetListenerPortPool().ToString(), "40000-40002");
    // Without range text, a fixed port setting falls back to the single port in PortV4.
    config.ListenerPortRanges = std::nullopt;
    config.PortV4 = 41000;
    EXPECT_EQ(config.GetListenerPortPool().ToString(), "41000");

    testkit::LogCapture log;
    config.ListenerPortRanges = "abc";
    EXPECT_TRUE(config.GetListenerPortPool().IsEmpty());
    const auto warnings = log.LinesStartingWith("[Settings] Ignoring invalid preferred UDP ports: Enter ports");
    EXPECT_EQ(warnings.size(), 1u);
    // The total is checked too, so the warning must be the only entry logged.
    EXPECT_EQ(log.Entries().size(), 1u);

    config.DiagnosticsNatServer = "127.0.0.1:3478";
    config.DiagnosticsIpv6Server = "[::1]:3478";
    EXPECT_EQ(config.GetDiagnosticsProbeSettings(), (DiagnosticsProbeSettings{"127.0.0.1:3478", "[::1]:3478"}));
}

TEST(AppInfo, VersionTexts) {
    using V = AppInfo::NumericVersion;
    // Each row holds the version text, the numeric fallback and the expected result. The text is
    // cut at the first '-' or '+' and trimmed, so "2.4.1+7f3a-x" gives "2.4.1". If the remainder
    // is not purely numeric, as in "2.4.1.x", the fallback is used, with a negative part shown as
    // 0: {1, 2, -1} becomes "1.2.0". With neither available the result is "0.0.0".
    const std::tuple<std::string, std::optional<V>, std::string> cases[] = {
        {"2.4.1-beta+7f3a", V{9, 9, 9}, "2.4.1"},
        {"2.4.1+7f3a-x", V{9, 9, 9}, "2.4.1"},
        {" 3.0 ", V{9, 9, 9}, "3.0"},
        {"2.4.1.x", V{1, 2, 3}, "1.2.3"},
        {"-beta", V{1, 2, -1}, "1.2.0"},
        {"", std::nullopt, "0.0.0"},
        {"v2", std::nullopt, "0.0.0"},
    };
    for (const auto& [text, numeric, expected] : cases) {
        EXPECT_EQ(AppInfo::VersionFrom(text, numeric), expected) << text;
    }
    EXPECT_FALSE(AppInfo::GetAppVersion().empty());
    EXPECT_TRUE(AppPaths::LogsDirectory().ends_with("/Brevantix/logs"));
}

}  // namespace
}  // namespace brevantix
