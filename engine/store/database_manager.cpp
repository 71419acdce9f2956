#include "engine/store/database_manager.hpp"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"
#include "engine/store/app_data_paths.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

constexpr int kSqliteBusy = 5;  // SQLITE_BUSY

struct DatabaseValues {
    std::string DataFolder;
    std::string DatabasePath;
    std::string ConnectionString;
};

const DatabaseValues& Values() {
    static const DatabaseValues values = [] {
        DatabaseValues v;
        v.DataFolder = AppDataPaths::LocalAppData();
        v.DatabasePath = (std::filesystem::path(v.DataFolder) / "brevantix.db").string();
        v.ConnectionString = FormatConnectionString(v.DatabasePath);
        return v;
    }();
    return values;
}

// The hyphenated lower-case form of a 32-hex-digit identifier in `column`.
std::string Hyphenated(std::string_view column) {
    return fmt::format(
        "lower(substr({0}, 1, 8) || '-' || substr({0}, 9, 4) || '-' || substr({0}, 13, 4) || '-' || "
        "substr({0}, 17, 4) || '-' || substr({0}, 21, 12))",
        column);
}

// Whether the row `alias` of `table` holds a 32-hex-digit id in `column` that no other row of its project holds
// in another form (so rewriting it cannot collide).
std::string Convertible(std::string_view table, std::string_view column, std::string_view alias) {
    return fmt::format(
        "(length({2}.{1}) = 32 AND {2}.{1} NOT GLOB '*[^0-9A-Fa-f]*' AND NOT EXISTS (SELECT 1 FROM {0} other "
        "WHERE other.ProjectId = {2}.ProjectId AND other.rowid <> {2}.rowid "
        "AND lower(replace(other.{1}, '-', '')) = lower({2}.{1})))",
        table, column, alias);
}

// Rewrites the convertible ids of `parent` and, first, the references of `children` to them.
std::string RewriteIds(std::string_view parent, std::string_view column, std::initializer_list<std::string_view> children) {
    std::string sql;
    for (const std::string_view child : children) {
        sql += fmt::format(
            "UPDATE {1} SET {2} = {3} WHERE EXISTS (SELECT 1 FROM {0} p WHERE p.ProjectId = {1}.ProjectId "
            "AND p.{2} = {1}.{2} AND {4});",
            parent, child, column, Hyphenated(column), Convertible(parent, column, "p"));
    }
    sql += fmt::format("UPDATE {0} SET {1} = {2} WHERE {3};", parent, column, Hyphenated(column),
                       Convertible(parent, column, parent));
    return sql;
}

// Member ids and converted rule ids that a migration wrote as 32 hex digits become the hyphenated form that
// every writer uses, so that a save can name them again; references to them follow. Foreign keys are checked
// at the commit, when parents and children agree again. Ids of any other length are untouched, so a second
// run changes nothing.
// The nodes' reference to their parent node gets the index its cascades need: without it, deleting a node
// scans every node for its children, and replacing a project's tree takes quadratic time.
void FixLegacyHubIds(const std::string& connectionString) {
    SqliteConnection connection(connectionString);
    ImmediateTransaction transaction(connection);
    connection.ExecuteScript("PRAGMA defer_foreign_keys = ON;");
    connection.ExecuteScript(RewriteIds("HubMembers", "MemberId", {"HubGroupMembers", "HubAclUserSubjects"}));
    connection.ExecuteScript(RewriteIds("HubAclRules", "RuleId", {"HubAclUserSubjects", "HubAclGroupSubjects"}));
    connection.ExecuteScript(
        "CREATE INDEX IF NOT EXISTS IX_HubVirtualNodes_ParentNodeId ON HubVirtualNodes (ParentNodeId);");
    transaction.Commit();
}

// The switch to WAL needs the database to itself, and SQLite answers "busy" at once instead of calling the
// busy handler; an instance starting at the same moment (still migrating, or reading) is waited out here, as
// long as the connection would wait for any other lock.
void SwitchToWal(const std::string& connectionString) {
    const auto options = ParseConnectionString(connectionString);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.DefaultTimeoutSeconds);
    SqliteConnection connection(options);
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        try {
            connection.ExecuteScript("PRAGMA journal_mode=WAL;");
            return;
        } catch (const SqliteException& e) {
            if (e.ResultCode() != kSqliteBusy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

const std::string& DatabaseManager::DataFolder() { return Values().DataFolder; }
const std::string& DatabaseManager::DatabasePath() { return Values().DatabasePath; }
const std::string& DatabaseManager::ConnectionString() { return Values().ConnectionString; }

void DatabaseManager::InitializeDatabase() {
    std::filesystem::create_directories(DataFolder());
    Migrate(ConnectionString());
}

void DatabaseManager::Migrate(const std::string& connectionString) {
    try {
        MigrationRunner::Run(connectionString, EmbeddedMigrationScripts());
        FixLegacyHubIds(connectionString);
    } catch (const std::exception& e) {
        spdlog::critical("[Database] Schema migration failed. {}", DescribeException(e));
        std::throw_with_nested(InvalidOperationException("Database migration failed."));
    }
    spdlog::debug("[Database] Schema is up to date.");
    SwitchToWal(connectionString);
}

}  // namespace brevantix
