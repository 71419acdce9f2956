/*
 * Runs the SQL migration scripts on temporary SQLite databases and checks the schema, the journal
 * table SchemaVersions, the journal mode and the migrated rows. DescribeSchema turns a database
 * into plain text that is compared with a checked-in description, and the expected journal comes
 * from the embedded script names. Data tests stop at a chosen script, insert rows, then migrate
 * further and look at what became of them. Failure tests run again on the same database to show
 * that a later start picks up where the journal ends.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/migration_runner.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix {
namespace {

using storetest::TempDatabase;

// ---- describing a schema -----------------------------------------------------------------------

std::string NormalizeSql(std::string text) {
    // Runs of whitespace collapse first, so the next two patterns need to look for one space only.
    // "(  a > 0\n)" becomes "( a > 0 )" and then "(a > 0)", which makes line breaks and
    // indentation in the scripts irrelevant to the comparison.
    text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    text = std::regex_replace(text, std::regex(R"(\( )"), "(");
    text = std::regex_replace(text, std::regex(R"( \))"), ")");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

// The text of every "CHECK (...)" in a CREATE TABLE statement, parentheses included.
std::vector<std::string> Checks(const std::string& sql) {
    std::vector<std::string> checks;
    const std::regex keyword(R"(\bCHECK\s*\()", std::regex::icase);
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), keyword); it != std::sregex_iterator(); ++it) {
        // The match ends with the opening parenthesis, so its last character is where the
        // expression starts. "CHECK (" found at 10 is 7 long, which gives 16.
        size_t open = static_cast<size_t>(it->position() + it->length() - 1);
        int depth = 0;
        bool quoted = false;
        size_t i = open;
        for (; i < sql.size(); ++i) {
            const char c = sql[i];
            // Parentheses inside a string literal must not change the depth. A doubled quote
            // within a literal flips the flag twice and so leaves it as it was.
            if (c == '\'') quoted = !quoted;
            if (quoted) continue;
            if (c == '(') ++depth;
            // Leaves i on the parenthesis that closes the first one, so nested pairs such as "(a
            // IN (1, 2))" are taken whole. The substring length below adds one to include it.
            if (c == ')' && --depth == 0) break;
        }
        checks.push_back(NormalizeSql(sql.substr(open, i - open + 1)));
    }
    return checks;
}

// Describes the tables in name order, each with its columns, unique constraints, foreign keys,
// checks and named indexes. Column order and check order stay as declared, so a change in either
// shows up as a difference. The line format must match final_schema.txt exactly.
std::string DescribeSchema(const std::string& connectionString) {
    SqliteConnection connection(connectionString);
    auto query = [&](const std::string& sql, const std::function<void(const SqlRow&)>& onRow) {
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        while (statement.Step()) onRow(statement.Row());
    };

    std::vector<std::pair<std::string, std::string>> tables;
    // The filter leaves out SQLite's own tables, such as the sqlite_sequence table that comes with
    // AUTOINCREMENT. The journal table SchemaVersions is described like the others.
    query("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
          [&](const SqlRow& r) { tables.emplace_back(r.GetString(0), r.GetString(1)); });

    std::ostringstream out;
    for (const auto& [table, sql] : tables) {
        out << "table " << table << "\n";
        query("PRAGMA table_info(\"" + table + "\")", [&](const SqlRow& r) {
            const std::string column = r.GetString(1);
            const char* collation = nullptr;
            int autoincrement = 0;
            sqlite3_table_column_metadata(connection.Handle(), nullptr, table.c_str(), column.c_str(), nullptr,
                                          &collation, nullptr, nullptr, &autoincrement);
            out << "  column " << column << " " << r.GetString(2);
            if (r.GetInt64(3)) out << " NOT NULL";
            if (!r.IsNull(4)) out << " DEFAULT " << r.GetString(4);
            // BINARY is SQLite's default collation and is left out, so only a column with another
            // one gets a COLLATE part.
            if (collation && std::string(collation) != "BINARY") out << " COLLATE " << collation;
            if (r.GetInt64(5)) out << " PK" << r.GetInt64(5);
            if (autoincrement) out << " AUTOINCREMENT";
            out << "\n";
        });

        std::vector<std::pair<std::string, std::string>> indexes;  // name, origin
        query("PRAGMA index_list(\"" + table + "\")",
              [&](const SqlRow& r) { indexes.emplace_back(r.GetString(1), r.GetString(3)); });
        std::sort(indexes.begin(), indexes.end());
        for (const auto& [index, origin] : indexes) {
            // Origin "u" marks an index made by a UNIQUE constraint. Primary keys already show in
            // the column lines, and indexes from CREATE INDEX follow below with their names.
            if (origin != "u") continue;
            std::string columns;
            query("PRAGMA index_info(\"" + index + "\")",
                  [&](const SqlRow& r) { columns += (columns.empty() ? "" : ", ") + r.GetString(2); });
            out << "  unique (" << columns << ")\n";
        }

        std::map<int64_t, std::vector<std::string>> foreignKeys;  // id -> table, from..., to..., on delete
        std::vector<std::string> fkLines;
        {
            std::map<int64_t, std::tuple<std::string, std::string, std::string, std::string>> byId;
            query("PRAGMA foreign_key_list(\"" + table + "\")", [&](const SqlRow& r) {
                auto& [parent, from, to, onDelete] = byId[r.GetInt64(0)];
                parent = r.GetString(2);
                from += (from.empty() ? "" : ", ") + r.GetString(3);
                to += (to.empty() ? "" : ", ") + r.GetString(4);
                onDelete = r.GetString(6);
            });
            for (const auto& [id, fk] : byId) {
                const auto& [parent, from, to, onDelete] = fk;
                fkLines.push_back("  fk (" + from + ") -> " + parent + " (" + to + ") ON DELETE " + onDelete + "\n");
            }
            // Sorting by text keeps SQLite's numbering of the keys out of the result.
            std::sort(fkLines.begin(), fkLines.end());
        }
        for (const auto& line : fkLines) out << line;
        for (const auto& check : Checks(sql)) out << "  check " << check << "\n";

        std::vector<std::pair<std::string, std::string>> named;
        // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text, so the
        // NULL test leaves only those from CREATE INDEX.
        query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                  "' AND sql IS NOT NULL ORDER BY name",
              [&](const SqlRow& r) { named.emplace_back(r.GetString(0), r.GetString(1)); });
        for (const auto& [index, indexSql] : named) {
            const std::string normalized = NormalizeSql(indexSql);
            const size_t on = normalized.find(" ON ");
            // Skips the four characters of " ON " and then the table name, which the heading
            // already gives. "CREATE INDEX i ON t (a) WHERE b = 1" leaves "(a) WHERE b = 1", so
            // the condition of a partial index is compared too. The search is case-sensitive, so
            // index scripts must write ON in capitals.
            std::string rest = normalized.substr(on + 4);
            rest = rest.substr(rest.find('('));
            const bool unique = normalized.rfind("CREATE UNIQUE", 0) == 0;
            out << "  index " << index << (unique ? " UNIQUE " : " ") << rest << "\n";
        }
    }
    return out.str();
}

// Blank lines and lines starting with '#' are dropped, and each remaining line ends in a newline
// as in DescribeSchema. Without BREVANTIX_SOURCE_DIR the path starts at the working directory. A
// file that cannot be opened gives an empty string, which makes the schema comparison fail.
std::string ExpectedSchema() {
    const char* root = std::getenv("BREVANTIX_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/store/final_schema.txt");
    std::string line, text;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') text += line + "\n";
    }
    return text;
}

std::vector<std::string> ExpectedJournal() {
    std::vector<std::string> names;
    for (const auto& s : EmbeddedMigrationScripts()) names.emplace_back(s.Name);
    // The numbers in the names are padded to four digits, so name order is also the order in which
    // the scripts must run.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- tests -------------------------------------------------------------------------------------

TEST(MigrationScriptsTest, ThirtyFourEmbeddedScriptsWithTheirFullNames) {
    const auto names = ExpectedJournal();
    ASSERT_EQ(names.size(), 34u);
    EXPECT_EQ(names.front(), "Halvern.GUI.Migrations.Script0001_InitialSchema.sql");
    EXPECT_EQ(names.back(), "Halvern.GUI.Migrations.Script0034_ReceiveStoragePolicies.sql");
    const std::regex form(R"(Halvern\.GUI\.Migrations\.Script\d{4}_[A-Za-z]+\.sql)");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(std::regex_match(names[i], form)) << names[i];
        // "Halvern.GUI.Migrations.Script" is 29 characters long, so the number starts at index 29.
        // Comparing it with i + 1 rules out gaps and duplicates: index 0 must hold 0001 and index
        // 33 must hold 0034.
        EXPECT_EQ(names[i].substr(29, 4), fmt::format("{:04}", i + 1)) << names[i];
    }
    // Four scripts carry a byte-order mark that is not part of the SQL.
    for (const auto& s : EmbeddedMigrationScripts()) {
        const bool hasBom = s.Content.substr(0, 3) == "\xEF\xBB\xBF";
        const bool expected = s.Name.find("Script0002") != std::string_view::npos ||
                              s.Name.find("Script0003") != std::string_view::npos ||
                              s.Name.find("Script0009") != std::string_view::npos ||
                              s.Name.find("Script0010") != std::string_view::npos;
        EXPECT_EQ(hasBom, expected) << s.Name;
        // ScriptText must remove the mark where there is one, so its result begins without it for
        // all scripts.
        EXPECT_EQ(MigrationRunner::ScriptText(s.Content).substr(0, 3) == "\xEF\xBB\xBF", false);
    }
}

TEST(MigrationTest, EmptyDatabaseGetsEveryScriptInOrderWalAndTheFinalSchema) {
    TempDatabase db;
    DatabaseManager::Migrate(db.ConnectionString());

    // Ordering by the row id shows the order in which the scripts were applied, not just which
    // ones.
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), ExpectedJournal());
    EXPECT_EQ(db.Scalar("PRAGMA journal_mode"), "wal");
    // Applied is local date and time text.
    EXPECT_TRUE(std::regex_match(db.Scalar("SELECT Applied FROM SchemaVersions LIMIT 1"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{7})")));
    EXPECT_EQ(DescribeSchema(db.ConnectionString()), ExpectedSchema());
}

TEST(MigrationTest, RerunAppliesNothingAndKeepsWal) {
    TempDatabase db;
    DatabaseManager::Migrate(db.ConnectionString());
    db.Exec("INSERT INTO KeyValueStore (Key, Value) VALUES ('LastUiMode', 'Hub');");
    // Name and time are joined so that a script applied again would show up either as an extra row
    // or as a changed time.
    const auto before = db.Column("SELECT ScriptName || '@' || Applied FROM SchemaVersions ORDER BY SchemaVersionID");

    DatabaseManager::Migrate(db.ConnectionString());

    EXPECT_EQ(db.Column("SELECT ScriptName || '@' || Applied FROM SchemaVersions ORDER BY SchemaVersionID"), before);
    EXPECT_EQ(db.Scalar("SELECT Value FROM KeyValueStore WHERE Key = 'LastUiMode'"), "Hub");
    EXPECT_EQ(db.Scalar("PRAGMA journal_mode"), "wal");
}

TEST(MigrationTest, JournalWithUnknownOlderNamesIsKeptAndIgnored) {
    TempDatabase db;
    db.MigrateThrough("0005");
    db.Exec("INSERT INTO SchemaVersions (ScriptName, Applied) VALUES ('Halvern.GUI.Migrations.Script0000_Old.sql', "
            "'2024-01-01 00:00:00');");

    DatabaseManager::Migrate(db.ConnectionString());

    auto journal = db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID");
    // The 34 embedded scripts plus the foreign row. That row was added after five scripts, so it
    // sits at index 5.
    ASSERT_EQ(journal.size(), 35u);
    EXPECT_EQ(journal[5], "Halvern.GUI.Migrations.Script0000_Old.sql");
    journal.erase(journal.begin() + 5);
    // The rest ran in order although the newest journal row had the lowest number. A script is
    // therefore picked because its own name is absent, not by comparing it with the last row.
    EXPECT_EQ(journal, ExpectedJournal());
}

TEST(MigrationTest, DatabaseJournaledTo0020RunsTheRestAndDiscardsOnlyHubData) {
    TempDatabase db;
    db.MigrateThrough("0020");
    // Puts one row into each table whose fate is checked below. Projects come before nodes, and
    // nodes before overrides, so that each row finds the one it refers to.
    db.Exec(R"(
        INSERT INTO PendingTransfers VALUES ('b1', 'Sending', '{}');
        INSERT INTO ReconnectHistory (ReconnectCode, OriginalRole, PeerThumbprint, CreatedAtUtc, ExpiresAtUtc)
            VALUES ('code', 1, 'thumb', '2025-01-01T00:00:00.0000000+00:00', '2025-01-02T00:00:00.0000000+00:00');
        INSERT INTO KeyValueStore VALUES ('AppConfig', '{}');
        INSERT INTO RecentContacts VALUES ('a@b.c', '2025-01-01T00:00:00.0000000Z');
        INSERT INTO SaveFolderHistory VALUES ('/tmp/x', 0);
        INSERT INTO PendingAuditLogs (transfer_id, envelope_json, created_at) VALUES ('t', '{}', 'now');
        INSERT INTO HubProjects (ProjectId, Name, Status, Revision, CreatedAtUtc, UpdatedAtUtc)
            VALUES ('p', 'Project', 1, 0, 'c', 'u');
        INSERT INTO HubVirtualNodes (NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, UploadPolicy)
            VALUES ('n', 'p', NULL, 0, 'Linked', '/src', 0, 1);
        INSERT INTO HubMountOverrides (ProjectId, MountNodeId, RelativePath) VALUES ('p', 'n', 'a.txt');
        INSERT INTO HubInvitations VALUES ('i', 'p', 'x@y.z', 'c');
    )");

    DatabaseManager::Migrate(db.ConnectionString());

    const auto journal = db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID");
    EXPECT_EQ(journal, ExpectedJournal());
    // HubAclRules gets no row above. The linked node with UploadPolicy 1 is the kind of row that
    // becomes a rule in 0026, so a count of 0 shows that no rule outlives the discarded node.
    for (const char* table : {"HubProjects", "HubVirtualNodes", "HubMountOverrides", "HubAclRules"})
        EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    // The table itself is gone by the end, so the test looks for its name, as a SELECT from it
    // would fail.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'HubInvitations'"), "0");
    for (const char* table : {"PendingTransfers", "ReconnectHistory", "KeyValueStore", "RecentContacts",
                              "SaveFolderHistory", "PendingAuditLogs"})
        EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM ") + table), "1") << table;
    EXPECT_EQ(DescribeSchema(db.ConnectionString()), ExpectedSchema());
}

TEST(MigrationTest, ScriptFailingInItsLastStatementLeavesNothingAndRunsWholeNextTime) {
    TempDatabase db;
    // The first two statements of 0002 succeed and the third fails, so there is work to undo when
    // the error comes.
    const std::vector<EmbeddedResource> scripts = {
        {"Halvern.GUI.Migrations.Script0001_Good.sql", "CREATE TABLE Good (x);"},
        {"Halvern.GUI.Migrations.Script0002_Bad.sql",
         "CREATE TABLE Runs (x);\nINSERT INTO Runs VALUES (1);\nINSERT INTO Missing VALUES (1);\n"},
        {"Halvern.GUI.Migrations.Script0003_Later.sql", "CREATE TABLE Later (x);"},
    };

    // The second run must fail at the same statement. Had the first one left the table Runs
    // behind, the message would be about Runs already existing instead of Missing.
    for (int run = 1; run <= 2; ++run) {
        try {
            MigrationRunner::Run(db.ConnectionString(), scripts);
            FAIL() << "the run should fail";
        } catch (const InvalidOperationException& e) {
            EXPECT_NE(DescribeException(e).find("no such table: Missing"), std::string::npos) << DescribeException(e);
        }
        EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Runs'"), "0") << "run " << run;
    }
    // Scripts that finished before the failure keep their changes and journal rows, while those
    // after it are not started.
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions"),
              std::vector<std::string>{"Halvern.GUI.Migrations.Script0001_Good.sql"});
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Later'"), "0");

    // Without the obstacle the next start applies the whole script once, then the later one.
    db.Exec("CREATE TABLE Missing (x);");
    MigrationRunner::Run(db.ConnectionString(), scripts);
    // A single row shows that the inserts of the two failed runs were undone.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM Runs"), "1");
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID").size(), 3u);
}

// A start that ends between a script's last statement and its journal row (a crash, a kill) must not leave the
// script's changes behind: the next start would run it again and fail on them for good ("duplicate column name").
TEST(MigrationTest, StartInterruptedBeforeTheJournalRowLeavesTheScriptToTheNextStart) {
    struct Interrupted : std::runtime_error {
        Interrupted() : std::runtime_error("interrupted") {}
    };
    TempDatabase db;
    db.MigrateThrough("0033");
    // The hook is static and so shared by the whole process. It must be cleared before the second
    // Migrate below and before other tests run.
    MigrationRunner::BeforeJournalForTest = [](std::string_view script) {
        if (script.find("Script0034") != std::string_view::npos) throw Interrupted();
    };
    // The hook's exception arrives wrapped in InvalidOperationException. EXPECT_THROW carries on
    // after a mismatch, so the reset on the next line still happens.
    EXPECT_THROW(DatabaseManager::Migrate(db.ConnectionString()), InvalidOperationException);
    MigrationRunner::BeforeJournalForTest = nullptr;
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM SchemaVersions"), "33");
    // Neither the new column nor the new table of 0034 may remain, which shows that its schema
    // changes are undone along with its data changes.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM pragma_table_info('HubProjects') WHERE name = 'ReceiveStoragePolicy'"),
              "0");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'TransferPublicationPlans'"), "0");

    DatabaseManager::Migrate(db.ConnectionString());
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), ExpectedJournal());
    EXPECT_EQ(DescribeSchema(db.ConnectionString()), ExpectedSchema());
}

// Instances starting together: each script is applied by whichever gets the write lock first; the other sees its
// journal row inside its own transaction and skips it.
TEST(MigrationTest, TwoStartsAtOnceApplyEachScriptOnce) {
    TempDatabase db;
    std::vector<std::future<void>> starts;
    // launch::async gives each start a thread of its own. With the default policy the calls could
    // be deferred and run one after the other inside get().
    for (int i = 0; i < 2; ++i)
        starts.push_back(std::async(std::launch::async, [&] { DatabaseManager::Migrate(db.ConnectionString()); }));
    // get() rethrows what the thread threw, so a start that lost the race and failed is noticed
    // here.
    for (auto& start : starts) EXPECT_NO_THROW(start.get());
    // Comparing the complete list also catches a script that was journaled twice.
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), ExpectedJournal());
    EXPECT_EQ(DescribeSchema(db.ConnectionString()), ExpectedSchema());
}

TEST(MigrationTest, FailedRunRaisesDatabaseMigrationFailedAndSkipsWal) {
    TempDatabase db;
    // An object in the way of 0010's rename makes that script fail.
    db.Exec("CREATE VIEW ReconnectHistory_Old AS SELECT 1;");
    try {
        DatabaseManager::Migrate(db.ConnectionString());
        FAIL() << "migration should fail";
    } catch (const InvalidOperationException& e) {
        // The outer message stays general, and the name of the failing script is found only in the
        // full description of the exception.
        EXPECT_STREQ(e.what(), "Database migration failed.");
        EXPECT_NE(DescribeException(e).find("Script0010_ReconnectHistoryRoleKey"), std::string::npos)
            << DescribeException(e);
    }
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM SchemaVersions"), "9");
    // "delete" is SQLite's default mode. The switch to WAL takes place only after a run that
    // succeeded.
    EXPECT_EQ(db.Scalar("PRAGMA journal_mode"), "delete");

    // Once the obstacle is gone the next start finishes the run.
    db.Exec("DROP VIEW ReconnectHistory_Old;");
    DatabaseManager::Migrate(db.ConnectionString());
    EXPECT_EQ(db.Column("SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID"), ExpectedJournal());
    EXPECT_EQ(db.Scalar("PRAGMA journal_mode"), "wal");
}

// ---- data changes of single scripts ------------------------------------------------------------

TEST(MigrationDataTest, Script0015MakesEveryStatusOtherThanActiveOrInactiveActive) {
    TempDatabase db;
    // The script named is included: after "0014" the next one to run is 0015. A later call on the
    // same database continues from there.
    db.MigrateThrough("0014");
    // Each pair is the status before and after. Only 2 survives as something other than 1, while
    // unknown values such as 7 and -1 become 1.
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {7, 1}, {-1, 1}};
    for (size_t i = 0; i < cases.size(); ++i)
        db.Exec(fmt::format("INSERT INTO HubProjects (ProjectId, Name, Status, Revision, CreatedAtUtc, UpdatedAtUtc) "
                            "VALUES ('p{}', 'n{}', {}, 0, 'c', 'u');",
                            i, i, cases[i].first));
    db.MigrateThrough("0015");
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(db.Scalar(fmt::format("SELECT Status FROM HubProjects WHERE ProjectId = 'p{}'", i)),
                  std::to_string(cases[i].second))
            << "status " << cases[i].first;
}

TEST(MigrationDataTest, Script0016DeletesEverythingBelowALinkedFolder) {
    TempDatabase db;
    db.MigrateThrough("0015");
    // The tree is root > A > B > C, root > f and root > V > L2 > D. A, C and L2 are folders with a
    // source path, f is a file with one, and V is a folder without one.
    db.Exec(R"(
        INSERT INTO HubProjects (ProjectId, Name, Status, Revision, CreatedAtUtc, UpdatedAtUtc) VALUES ('p', 'P', 1, 0, 'c', 'u');
        INSERT INTO HubVirtualNodes (NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, UploadPolicy) VALUES
            ('root', 'p', NULL, 0, 'root', NULL, 0, 0),
            ('A', 'p', 'root', 0, 'A', '/data/a', 0, 0),
            ('B', 'p', 'A', 0, 'B', NULL, 0, 0),
            ('C', 'p', 'B', 0, 'C', '/data/c', 0, 0),
            ('f', 'p', 'root', 1, 'file', '/data/f.txt', 1, 0),
            ('V', 'p', 'root', 0, 'Virtual', NULL, 2, 0),
            ('L2', 'p', 'V', 0, 'Linked2', '/data/l2', 0, 0),
            ('D', 'p', 'L2', 1, 'deep', '/data/l2/x', 0, 0);
    )");
    db.MigrateThrough("0016");
    // B, C and D lie below a linked folder and go, C even though it is linked itself. A and L2
    // stay because only what is below them is deleted. Capitals sort before small letters here.
    EXPECT_EQ(db.Column("SELECT NodeId FROM HubVirtualNodes ORDER BY NodeId"),
              (std::vector<std::string>{"A", "L2", "V", "f", "root"}));
}

TEST(MigrationDataTest, Script0019TakesWebhookEnabledFromTheSettingsDocument) {
    struct Case {
        const char* Document;  // nullptr: no AppConfig row
        const char* Expected;
    };
    // Only a JSON false under that key turns the column off. A missing key, the string "false",
    // the number 0, broken JSON, a top-level array and an absent row all leave it at 1.
    const Case cases[] = {
        {R"({"WebhookEnabled": false, "Other": 1})", "0"},
        {R"({"WebhookEnabled": true})", "1"},
        {R"({"Other": false})", "1"},
        {R"({"WebhookEnabled": "false"})", "1"},
        {R"({"WebhookEnabled": 0})", "1"},
        {R"({not json)", "1"},
        {R"([false])", "1"},
        {nullptr, "1"},
    };
    for (const auto& c : cases) {
        // Each case needs its own database, since a journaled script does not run again.
        TempDatabase db;
        db.MigrateThrough("0018");
        db.Exec("INSERT INTO HubProjects (ProjectId, Name, Status, Revision, CreatedAtUtc, UpdatedAtUtc) "
                "VALUES ('p1', 'a', 1, 0, 'c', 'u'), ('p2', 'b', 2, 0, 'c', 'u');");
        if (c.Document) {
            SqliteConnection connection(db.ConnectionString());
            SqliteStatement insert(connection, "INSERT INTO KeyValueStore (Key, Value) VALUES ('AppConfig', @v);");
            // Binding passes the document on unchanged, with no quoting to take care of. The
            // enclosing block closes this connection before the next migration starts.
            const SqlParameters p{{"@v", c.Document}};
            insert.Bind(&p);
            insert.Step();
        }
        db.MigrateThrough("0019");
        // Both projects get the same value although their statuses differ, because the setting was
        // one for the whole application.
        EXPECT_EQ(db.Column("SELECT WebhookEnabled FROM HubProjects ORDER BY ProjectId"),
                  (std::vector<std::string>{c.Expected, c.Expected}))
            << (c.Document ? c.Document : "no row");
    }
}

TEST(MigrationDataTest, Script0025CleansUpAndScript0026ConvertsUploadFlags) {
    TempDatabase db;
    db.MigrateThrough("0024");
    // Foreign keys are switched off partway so that rows without a parent can be inserted: a node
    // under 'gone', a node and a member of project 'missing', and two nodes that are each other's
    // parent. The rows after that cover the remaining cleanup cases, one to keep and one to drop
    // for each table.
    db.Exec(R"(
        INSERT INTO HubProjects (ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc, UpdatedAtUtc)
            VALUES ('p', 'P', 'S1', 1, 0, 'c', 'u');
        INSERT INTO JoinedHubs (Code, AddedAtUtc) VALUES ('ABCDEF', 'a');
        PRAGMA foreign_keys = OFF;
        INSERT INTO HubVirtualNodes (NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, UploadPolicy) VALUES
            ('root', 'p', NULL, 0, 'root', NULL, 0, 0),
            ('link', 'p', 'root', 0, 'link', '/data', 0, 1),
            ('virt', 'p', 'root', 0, 'virt', NULL, 1, 0),
            ('orphan', 'p', 'gone', 0, 'orphan', NULL, 2, 0),
            ('cycle1', 'p', 'cycle2', 0, 'c1', NULL, 3, 0),
            ('cycle2', 'p', 'cycle1', 0, 'c2', NULL, 4, 0),
            ('other', 'missing', NULL, 0, 'x', NULL, 0, 0);
        INSERT INTO HubMountOverrides (ProjectId, MountNodeId, RelativePath, UploadPolicy) VALUES
            ('p', 'link', 'up.txt', 1), ('p', 'link', 'down.txt', 0), ('p', 'virt', 'bad.txt', 1);
        INSERT INTO HubMembers (ProjectId, EnteredEmail, NormalizedEmail, CreatedAtUtc) VALUES
            ('p', 'A@x.y', 'a@x.y', 'c'), ('missing', 'b@x.y', 'b@x.y', 'c');
        INSERT INTO HubTransferSessions (TransferId, Side, ProjectRef, Direction, State, PayloadJson, CreatedAtUtc, UpdatedAtUtc) VALUES
            ('t1', 'Owner', 'P', 'Upload', 'Queued', '{}', 'c', 'u'),
            ('t2', 'Owner', 'q', 'Upload', 'Queued', '{}', 'c', 'u'),
            ('t3', 'Client', 'abcdef', 'Download', 'Queued', '{}', 'c', 'u'),
            ('t4', 'Client', 'ZZZ', 'Download', 'Queued', '{}', 'c', 'u'),
            ('t5', 'Other', 'p', 'Download', 'Queued', '{}', 'c', 'u');
        INSERT INTO HubDownloadFolders VALUES ('abcdef', '/dl'), ('nothere', '/x');
    )");
    db.MigrateThrough("0026");

    // cycle1 and cycle2 both have an existing parent, yet neither leads up to a root, so they go
    // along with 'orphan' and 'other'.
    EXPECT_EQ(db.Column("SELECT NodeId FROM HubVirtualNodes ORDER BY NodeId"),
              (std::vector<std::string>{"link", "root", "virt"}));
    // 'bad.txt' goes because its mount node 'virt' has no source path.
    EXPECT_EQ(db.Column("SELECT RelativePath FROM HubMountOverrides ORDER BY RelativePath"),
              (std::vector<std::string>{"down.txt", "up.txt"}));
    EXPECT_EQ(db.Column("SELECT NormalizedEmail FROM HubMembers"), std::vector<std::string>{"a@x.y"});
    // t2 and t4 refer to nothing that exists. t5 names an existing project but has a side other
    // than Owner or Client. t3 stays because 'abcdef' matches the joined hub 'ABCDEF' regardless
    // of case.
    EXPECT_EQ(db.Column("SELECT TransferId FROM HubTransferSessions ORDER BY TransferId"),
              (std::vector<std::string>{"t1", "t3"}));
    // The kept folder takes over the hub's own spelling of the code, and the one for 'nothere' is
    // dropped.
    EXPECT_EQ(db.Column("SELECT ProjectRef || '=' || Path FROM HubDownloadFolders"),
              std::vector<std::string>{"ABCDEF=/dl"});

    // 0026: random 32-hex member ids and one Upload rule per flagged linked folder and override.
    EXPECT_TRUE(std::regex_match(db.Scalar("SELECT MemberId FROM HubMembers"), std::regex("[0-9a-f]{32}")));
    // IFNULL is needed because joining with NULL would make the whole text NULL. The last three
    // digits are Permission, Scope and Audience, so "200" is 2, 0 and 0. 'down.txt' and 'virt' had
    // the flag 0 and get no rule.
    EXPECT_EQ(db.Column("SELECT TargetKind || ':' || IFNULL(NodeId, '-') || ':' || IFNULL(MountNodeId, '-') || ':' || "
                        "IFNULL(RelativePath, '-') || ':' || Permission || Scope || Audience FROM HubAclRules "
                        "ORDER BY TargetKind"),
              (std::vector<std::string>{"1:link:-:-:200", "2:-:link:up.txt:200"}));
    EXPECT_TRUE(std::regex_match(db.Scalar("SELECT RuleId FROM HubAclRules LIMIT 1"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(db.Scalar("SELECT AccessMode FROM HubProjects"), "0");

    // The rebuilt tables cascade: leaving the hub drops its folder, deleting the node its overrides.
    db.Exec("DELETE FROM JoinedHubs; DELETE FROM HubVirtualNodes WHERE NodeId = 'link';");
    // SQLite cascades only on a connection that enforces foreign keys, so these counts depend on
    // Exec using one. Deleting 'link' removes both overrides and both rules, the one on the node
    // and the one on 'up.txt'.
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM HubDownloadFolders"), "0");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM HubMountOverrides"), "0");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM HubAclRules"), "0");
}

}  // namespace
}  // namespace brevantix
