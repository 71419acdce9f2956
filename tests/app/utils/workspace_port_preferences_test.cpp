/*
 * Tests how listener port settings follow a workspace's default, stay with a local choice, or move
 * between the two. The store tests sign accounts in and out, then compare the saved AppConfig and
 * count the writes of its row. The static default and scope functions are tested on plain values
 * without a database. The editor tests drive a state machine whose Write() gives the
 * PortSettingsWrite value that SaveSettings takes, with tokens that keep a late reset result from
 * replacing newer edits.
 */
#include "app/utils/workspace_port_preferences_store.hpp"

#include <gtest/gtest.h>

#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_editor.hpp"
#include "tests/app/utils/app_db_fixture.hpp"

namespace brevantix {
namespace {

// A signed-in record of workspace 7; `ranges` is forwarded_port_ranges as JSON text, or none for no member.
AccountRecord Account(std::optional<std::string> ranges, std::int32_t workspaceId = 7,
                      std::string email = "Owner@Studio.test ") {
    WorkspaceInfo workspace;
    workspace.Id = workspaceId;
    workspace.Settings = WorkspaceSettings{};
    // No ranges leaves the member unset, whereas the text "null" stores a JSON null. The tests
    // depend on this difference: null is an available, empty default, and an unset member is no
    // default at all.
    if (ranges) workspace.Settings->ForwardedPortRanges = JsonValue::parse(*ranges);
    return AccountRecord{workspace, std::move(email)};
}

// Adds a write counter to the database fixture, so that a test can tell "saved the same values
// again" from "did not save", which comparing the stored settings cannot show.
class WorkspacePortsTest : public apptest::AppDatabaseTest {
protected:
    void SetUp() override {
        // The base setup has to run first, because SQLite refuses to create a trigger on a table
        // that does not exist yet.
        AppDatabaseTest::SetUp();
        // Counts every write of the settings row.
        m_db.Exec(
            "CREATE TABLE SettingsWrites (n INTEGER);"
            "CREATE TRIGGER CountInsert AFTER INSERT ON KeyValueStore WHEN NEW.Key = 'AppConfig' "
            "BEGIN INSERT INTO SettingsWrites VALUES (1); END;"
            "CREATE TRIGGER CountUpdate AFTER UPDATE ON KeyValueStore WHEN NEW.Key = 'AppConfig' "
            "BEGIN INSERT INTO SettingsWrites VALUES (1); END;");
    }
    // Counts since SetUp. An update that leaves the value unchanged still fires its trigger and is
    // counted, while rows with other keys, such as 'AccountRecord', are filtered out.
    int Writes() const { return std::stoi(m_db.Scalar("SELECT COUNT(*) FROM SettingsWrites")); }
    // Loads from the database on every call, so the checks see what was persisted and not a copy
    // held by m_store.
    AppConfig Stored() const { return DataStore::Load(Cs()); }

    WorkspacePortPreferencesStore m_store{Cs()};
};

// Compares the five port members together, because a change of source has to leave all of them
// consistent: pool text, first port, fixed flag, owning workspace and origin.
void ExpectPorts(const AppConfig& c, bool fixed, const std::string& ranges, int port, std::optional<int> workspace,
                 PortPreferenceSource source) {
    EXPECT_EQ(c.UseFixedPort, fixed);
    EXPECT_EQ(c.ListenerPortRanges, ranges);
    EXPECT_EQ(c.PortV4, port);
    EXPECT_EQ(c.ListenerPortWorkspaceId, workspace);
    EXPECT_EQ(c.ListenerPortPreferenceSource, source);
}

TEST_F(WorkspacePortsTest, SignInPinsTheWorkspacePoolAndSignOutReturnsToTheFactoryPort) {
    m_store.SaveAccountRecord(Account(R"("40000-40010")"));
    ExpectPorts(Stored(), true, "40000-40010", 40000, 7, PortPreferenceSource::WorkspaceDefault);
    // Ranges include both ends, so 40000-40010 holds 11 ports. PortV4 takes the first of them.
    EXPECT_EQ(Stored().GetListenerPortPool().Ports().size(), 11u);
    EXPECT_EQ(m_store.LoadAccountRecord(), Account(R"("40000-40010")"));

    m_store.ClearAccountRecord();
    // Signing out empties the pool and forgets the workspace, but the source remains
    // WorkspaceDefault, so a later sign-in can apply a new default.
    ExpectPorts(Stored(), false, "", 39805, std::nullopt, PortPreferenceSource::WorkspaceDefault);
    EXPECT_EQ(m_store.LoadAccountRecord(), AccountRecord{});
    // The row itself must be gone; loading an empty record would not prove that, since a stored
    // null also reads as empty.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM KeyValueStore WHERE Key='AccountRecord'"), "0");
}

TEST_F(WorkspacePortsTest, LocalChoiceIsNeverTouched) {
    AppConfig local;
    local.PortV4 = 41000;
    local.UseFixedPort = true;
    local.ListenerPortRanges = "41000";
    local.ListenerPortPreferenceSource = PortPreferenceSource::LocalOverride;
    ASSERT_TRUE(DataStore::Save(local, DataStore::ScopeAll, Cs()));
    // Taken after the test's own save, so that the comparison below covers the account change
    // alone.
    const int before = Writes();

    m_store.SaveAccountRecord(Account(R"("40000-40010")"));
    EXPECT_EQ(Stored(), local);
    EXPECT_EQ(Writes(), before);
    EXPECT_EQ(m_store.LoadAccountRecord().Workspace->Id, 7);  // the record is stored all the same
    m_store.ClearAccountRecord();
    EXPECT_EQ(Stored(), local);
}

// Separates two outcomes that both give an empty pool. Available with an empty pool means that the
// workspace asks for no fixed ports; unavailable means that no usable default could be read, as
// with a JSON number, bad text or missing settings. A record without a workspace, or with id 0,
// belongs to the first kind.
TEST(WorkspacePortDefault, ForwardedPortRangesKinds) {
    struct Case {
        std::string Name;
        AccountRecord Record;
        bool Available;
        std::string Pool;
    };
    const Case cases[] = {
        {"null", Account("null"), true, ""},
        {"text", Account(R"(" 40000-40002 , 40005")"), true, "40000-40002, 40005"},
        {"number", Account("40000"), false, ""},
        {"absent", Account(std::nullopt), false, ""},
        {"invalid text", Account(R"("abc")"), false, ""},
        {"no settings", [] {
             // Account() fills Settings in every case, so this one has to remove them afterwards.
             AccountRecord r = Account(std::nullopt);
             r.Workspace->Settings = std::nullopt;
             return r;
         }(), false, ""},
        {"no workspace", AccountRecord{std::nullopt, "a@b.c"}, true, ""},
        {"workspace id 0", Account(R"("40000")", 0), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts with a port that no case expects, which proves that TryGetDefault overwrites the
        // pool even when it returns false.
        UdpPortPool pool = UdpPortPool::Parse("45000");
        EXPECT_EQ(WorkspacePortPreferencesStore::TryGetDefault(c.Record, pool), c.Available);
        EXPECT_EQ(pool.ToString(), c.Pool);
    }
}

TEST(WorkspacePortDefault, ApplyDefaultWithoutAnAvailableDefault) {
    AppConfig following;
    // Gives the starting point for all three cases: a configuration that already follows workspace
    // 7 with ports 40000-40001.
    WorkspacePortPreferencesStore::SetDefault(following, UdpPortPool::Parse("40000-40001"), 7);
    // The same workspace keeps the default applied earlier.
    AppConfig same = following;
    // The number makes the default unavailable, but the workspace is still 7, so nothing changes
    // and ApplyDefault returns false. The other two calls change the configuration and return
    // true.
    EXPECT_FALSE(WorkspacePortPreferencesStore::ApplyDefault(same, Account("40000")));
    EXPECT_EQ(same, following);
    // Another workspace without a default falls back to the empty pool.
    AppConfig other = following;
    // The ports of workspace 7 must not carry over to workspace 8, even though 8 offers no usable
    // default of its own.
    EXPECT_TRUE(WorkspacePortPreferencesStore::ApplyDefault(other, Account(std::nullopt, 8)));
    ExpectPorts(other, false, "", 39805, 8, PortPreferenceSource::WorkspaceDefault);
    // Null asks for the empty pool.
    AppConfig cleared = following;
    // Null is an available default, so here the pool is cleared although the workspace stays the
    // same.
    EXPECT_TRUE(WorkspacePortPreferencesStore::ApplyDefault(cleared, Account("null")));
    ExpectPorts(cleared, false, "", 39805, 7, PortPreferenceSource::WorkspaceDefault);
}

TEST_F(WorkspacePortsTest, SynchronizeWritesOnlyWhatChanged) {
    EXPECT_EQ(Writes(), 0);
    const AppConfig first = m_store.Synchronize();  // the factory document now follows "no workspace"
    EXPECT_EQ(Writes(), 1);
    const AppConfig second = m_store.Synchronize();
    EXPECT_EQ(Writes(), 1);
    EXPECT_EQ(first, second);
    ExpectPorts(second, false, "", 39805, std::nullopt, PortPreferenceSource::WorkspaceDefault);

    // The workspace's default changes outside (another instance stored a refreshed record).
    m_db.Exec("INSERT INTO KeyValueStore VALUES ('AccountRecord', '" +
              GuiJsonContext::Default().Serialize(Account(R"("40100")")) + "')");
    // The SQL above bypassed the store, so the settings still describe no workspace until
    // Synchronize compares them with the new record. A single port works as a range of one.
    ExpectPorts(m_store.Synchronize(), true, "40100", 40100, 7, PortPreferenceSource::WorkspaceDefault);
    m_store.Synchronize();
    // One write for the factory document and one for the new default; the repeated calls added
    // none.
    EXPECT_EQ(Writes(), 2);
}

TEST_F(WorkspacePortsTest, SaveSettingsWritesThePortMembersAsAsked) {
    m_store.SaveAccountRecord(Account(R"("40000-40010")"));
    // Records the account and workspace as they are now. SaveSettings later compares them with the
    // signed-in record when asked to write the workspace default.
    const WorkspacePortScope scope = WorkspacePortScope::From(m_store.LoadAccountRecord());

    // Preserve keeps the stored port members whatever the copy holds.
    AppConfig copy = Stored();
    // Both port edits must be discarded by Preserve, while the hash, which is not a port member,
    // must be saved from the same copy.
    copy.PortV4 = 12345;
    copy.UseFixedPort = false;
    copy.AcceptedEulaHash = "eula";
    AppConfig saved = m_store.SaveSettings(copy, PortSettingsWrite::Preserve, scope);
    ExpectPorts(saved, true, "40000-40010", 40000, 7, PortPreferenceSource::WorkspaceDefault);
    EXPECT_EQ(saved.AcceptedEulaHash, "eula");

    // LocalOverride makes the edited values the user's own.
    copy = saved;
    copy.ListenerPortRanges = "41000-41001";
    copy.PortV4 = 41000;
    saved = m_store.SaveSettings(copy, PortSettingsWrite::LocalOverride, scope);
    // A local override belongs to no workspace, so the workspace id is cleared. The fixed flag
    // stays true because the copy already had it.
    ExpectPorts(saved, true, "41000-41001", 41000, std::nullopt, PortPreferenceSource::LocalOverride);

    // WorkspaceDefault for the scope the reset began with puts the workspace's pool back.
    saved = m_store.SaveSettings(saved, PortSettingsWrite::WorkspaceDefault, scope);
    ExpectPorts(saved, true, "40000-40010", 40000, 7, PortPreferenceSource::WorkspaceDefault);
}

TEST_F(WorkspacePortsTest, WorkspaceDefaultSaveAfterTheScopeChangedWritesNothing) {
    m_store.SaveAccountRecord(Account(R"("40000-40010")"));
    const WorkspacePortScope began = WorkspacePortScope::From(m_store.LoadAccountRecord());
    AppConfig local = Stored();
    local.ListenerPortPreferenceSource = PortPreferenceSource::LocalOverride;
    local.PortV4 = 41000;
    // With a local override stored, the account changes in the loop leave the settings alone, so
    // `before` remains the right comparison for each of them.
    m_store.SaveSettings(local, PortSettingsWrite::LocalOverride, began);
    const AppConfig before = Stored();

    const std::pair<std::string, AccountRecord> changes[] = {
        {"another workspace", Account(R"("40000-40010")", 8)},
        {"another account", Account(R"("40000-40010")", 7, "other@studio.test")},
        {"default gone", Account("40000")},
    };
    // The first two records differ from the starting scope in workspace or in account. The third
    // matches both, but its ranges are a number, so the refusal there comes from the missing
    // default.
    for (const auto& [name, record] : changes) {
        SCOPED_TRACE(name);
        m_store.SaveAccountRecord(record);
        // Read after the new record is stored, so any increase would come from the refused save.
        const int writes = Writes();
        AppConfig copy = before;
        copy.AcceptedEulaHash = "changed";
        try {
            m_store.SaveSettings(copy, PortSettingsWrite::WorkspaceDefault, began);
            ADD_FAILURE() << "expected a refusal";
        } catch (const InvalidOperationException& e) {
            EXPECT_STREQ(e.what(),
                         "The workspace changed or its port default is unavailable. Reset to workspace default again.");
        }
        // The refusal covers the entire document: the changed hash must not be stored either, so
        // no part of the copy may be written before the check.
        EXPECT_EQ(Stored(), before);
        EXPECT_EQ(Writes(), writes);
    }
    // A scope without a workspace never has a default to save.
    m_store.ClearAccountRecord();
    // The empty scope equals that of the cleared record, so this refusal is not about a mismatch.
    // TryGetDefault calls an empty pool available for such a record, yet saving it as a workspace
    // default still needs a workspace.
    EXPECT_THROW(m_store.SaveSettings(before, PortSettingsWrite::WorkspaceDefault, WorkspacePortScope{}),
                 InvalidOperationException);
}

TEST(WorkspacePortScope, FromRecord) {
    EXPECT_EQ(WorkspacePortScope::From(std::nullopt), WorkspacePortScope{});
    EXPECT_EQ(WorkspacePortScope::From(Account("null")), (WorkspacePortScope{"owner@studio.test", 7}));
    // An id that is not positive and a blank email are both dropped, leaving the empty scope.
    EXPECT_EQ(WorkspacePortScope::From(Account("null", -3, "  ")), WorkspacePortScope{});
    EXPECT_NE(WorkspacePortScope::From(Account("null", 7)), WorkspacePortScope::From(Account("null", 8)));
    EXPECT_EQ(WorkspacePortScope::From(Account("null")).ToString(),
              "WorkspacePortScope { Account = owner@studio.test, WorkspaceId = 7 }");
    // Absent values print as nothing, which leaves two blanks before the closing brace.
    EXPECT_EQ(WorkspacePortScope{}.ToString(), "WorkspacePortScope { Account = , WorkspaceId =  }");
}

// The editor, driven as the settings page drives it.
class PortEditorTest : public ::testing::Test {
protected:
    using S = WorkspacePortEditor::EditorState;

    PortEditorTest() {
        // Counts each notification, including those where the state stays the same, so tests can
        // check the number of transitions as well as the final state.
        m_editor.Changed().Add([this] { ++m_changes; });
    }

    static AppConfig Following() { return AppConfig(); }
    // The source member keeps its initial value; the editor has to conclude from the changed port
    // that this configuration is local.
    static AppConfig Local() {
        AppConfig c;
        c.PortV4 = 41000;  // a Legacy document that left the factory port
        return c;
    }

    WorkspacePortEditor m_editor;
    int m_changes = 0;
};

TEST_F(PortEditorTest, LoadSettlesByTheResolvedSource) {
    m_editor.Load(Local(), [] {});
    EXPECT_EQ(m_editor.State(), S::Local);
    EXPECT_TRUE(m_editor.IsClean());
    // The callback stands for copying the settings into the page's fields, which triggers the same
    // Edit() as typing does. An edit accepted during this phase would leave the state at Edited
    // and raise the count checked below.
    m_editor.Load(Following(), [this] { m_editor.Edit(); });  // field changes while loading are no edits
    EXPECT_EQ(m_editor.State(), S::Following);
    EXPECT_EQ(m_editor.Write(), PortSettingsWrite::Preserve);
    EXPECT_EQ(m_changes, 4);  // Hydrating, Local, Hydrating, Following

    // A failing field copy still settles the editor, and its error reaches the caller.
    EXPECT_THROW(m_editor.Load(Local(), [] { throw std::runtime_error("bad field"); }), std::runtime_error);
    EXPECT_EQ(m_editor.State(), S::Local);
}

TEST_F(PortEditorTest, EditDuringResetBeatsALateStage) {
    m_editor.Load(Following(), [] {});
    // The token identifies this reset. Its result arrives later through Stage, which has to be
    // given the same token.
    const auto token = m_editor.BeginReset();
    EXPECT_EQ(m_editor.State(), S::Resetting);
    EXPECT_TRUE(m_editor.IsCurrent(token));
    EXPECT_EQ(m_editor.Write(), PortSettingsWrite::Preserve);  // a save during the reset keeps the stored ports

    m_editor.Edit();
    EXPECT_EQ(m_editor.State(), S::Edited);
    bool applied = false;
    // The callback must not run for a stale token, since it would overwrite the fields the user
    // has just edited. Checking the state alone would miss that.
    m_editor.Stage(token, [&] { applied = true; });
    EXPECT_FALSE(applied);
    EXPECT_EQ(m_editor.State(), S::Edited);
    EXPECT_EQ(m_editor.Write(), PortSettingsWrite::LocalOverride);

    const int before = m_changes;
    m_editor.Edit();  // re-entry: still Edited, Changed again
    EXPECT_EQ(m_changes, before + 1);
}

TEST_F(PortEditorTest, ResetStagesOrFailsBackToWhereItBegan) {
    m_editor.Load(Local(), [] {});
    auto token = m_editor.BeginReset();
    // With a current token the default is placed in the fields but not yet saved, so the editor is
    // not clean and the next save has to write WorkspaceDefault.
    m_editor.Stage(token, [] {});
    EXPECT_EQ(m_editor.State(), S::ResetStaged);
    EXPECT_EQ(m_editor.Write(), PortSettingsWrite::WorkspaceDefault);
    EXPECT_FALSE(m_editor.IsClean());

    m_editor.Load(Local(), [] {});
    m_editor.Edit();
    token = m_editor.BeginReset();
    // Begun while already resetting, so the editor must keep Edited as the state to return to and
    // not replace it with Resetting.
    const auto again = m_editor.BeginReset();  // a second reset makes the first token stale
    EXPECT_FALSE(m_editor.IsCurrent(token));
    EXPECT_TRUE(m_editor.IsCurrent(again));
    m_editor.InvalidateReset();
    EXPECT_EQ(m_editor.State(), S::Edited);  // where the first reset began
    EXPECT_FALSE(m_editor.IsCurrent(again));
    // InvalidateReset has ended this reset, so a result that still arrives is ignored.
    m_editor.Stage(again, [] {});
    EXPECT_EQ(m_editor.State(), S::Edited);

    // A load during a reset makes its token stale too.
    token = m_editor.BeginReset();
    m_editor.Load(Following(), [] {});
    // Load has already settled on Following; accepting the old token here would mark a reset as
    // staged over freshly loaded settings.
    m_editor.Stage(token, [] {});
    EXPECT_EQ(m_editor.State(), S::Following);
}

}  // namespace
}  // namespace brevantix
