/*
 * Brings a database's schema up to date by running the SQL scripts that its SchemaVersions table
 * does not list yet. Run sorts the scripts, compares them with the journal and gives each pending
 * one its own write transaction, inside which the journal is read again before anything executes.
 * Scripts committed before a failure stay applied, so a later run resumes at the one that failed.
 */
#include "engine/store/migration_runner.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

// Only the name is lower-cased, since the suffix already is. The size test keeps the subtraction
// below from wrapping.
bool EndsWithSqlIgnoreCase(std::string_view name) {
    constexpr std::string_view suffix = ".sql";
    if (name.size() < suffix.size()) return false;
    const auto tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Local date and time, "yyyy-MM-dd HH:mm:ss.fffffff".
std::string LocalNowText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto sinceSecond = now - std::chrono::system_clock::from_time_t(seconds);
    // Counts 100-nanosecond units: 250 ms is 250,000,000 ns, giving 2,500,000 and the text
    // ".2500000". The clamp to 0 below covers a to_time_t that rounds up to the next second.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceSecond).count() / 100;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, std::max<int64_t>(ticks, 0));
}

bool JournalExists(SqliteConnection& connection) {
    SqliteStatement query(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SchemaVersions';");
    query.Bind(nullptr);
    return query.Step();
}

// A database without the journal table yields an empty set, so every script counts as pending. The
// transparent comparator allows lookups by string_view without building a string.
std::set<std::string, std::less<>> AppliedScripts(SqliteConnection& connection) {
    std::set<std::string, std::less<>> applied;
    if (!JournalExists(connection)) return applied;
    SqliteStatement query(connection, "SELECT ScriptName FROM SchemaVersions;");
    query.Bind(nullptr);
    while (query.Step()) {
        if (auto name = query.Row().GetStringOrNull(0)) applied.insert(std::move(*name));
    }
    return applied;
}

// Runs inside the caller's transaction, so on a new database the creation of the table is rolled
// back along with a failed script.
void Journal(SqliteConnection& connection, std::string_view name) {
    connection.ExecuteScript(
        "CREATE TABLE IF NOT EXISTS SchemaVersions (\n"
        "    SchemaVersionID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
        "    ScriptName TEXT NOT NULL,\n"
        "    Applied DATETIME NOT NULL\n"
        ");");
    SqliteStatement insert(connection, "INSERT INTO SchemaVersions (ScriptName, Applied) VALUES (@ScriptName, @Applied);");
    const SqlParameters parameters{{"@ScriptName", std::string(name)}, {"@Applied", LocalNowText()}};
    insert.Bind(&parameters);
    insert.Step();
}

}  // namespace

// Keeps the order of the embedded resources; Run does the sorting.
std::vector<EmbeddedResource> EmbeddedMigrationScripts() {
    std::vector<EmbeddedResource> scripts;
    for (const auto& resource : EmbeddedResources()) {
        if (EndsWithSqlIgnoreCase(resource.Name)) scripts.push_back(resource);
    }
    return scripts;
}

// Returns a view into the same bytes, so the content must outlive it. Content shorter than the
// mark is handled too, as substr clamps the length.
std::string_view MigrationRunner::ScriptText(std::string_view content) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (content.substr(0, bom.size()) == bom) content.remove_prefix(bom.size());
    return content;
}

void MigrationRunner::Run(const std::string& connectionString, std::vector<EmbeddedResource> scripts) {
    // The order is by character, not by number: "10.sql" runs before "2.sql", so numbered names
    // need equal widths. The list must not change after this, because pending holds pointers into
    // it.
    std::sort(scripts.begin(), scripts.end(),
              [](const EmbeddedResource& a, const EmbeddedResource& b) { return a.Name < b.Name; });

    SqliteConnection connection(connectionString);
    // Read without the write lock, so this only preselects; the decision is made again per script
    // below.
    const auto applied = AppliedScripts(connection);

    std::vector<const EmbeddedResource*> pending;
    for (const auto& script : scripts) {
        if (!applied.contains(script.Name)) pending.push_back(&script);
    }
    if (pending.empty()) {
        spdlog::info("Database schema: no new scripts need to be executed.");
        return;
    }

    spdlog::info("Database schema: beginning upgrade.");
    for (const EmbeddedResource* script : pending) {
        spdlog::info("Database schema: executing script '{}'.", script->Name);
        try {
            // The script and its journal row commit together: a failure or a crash anywhere in between leaves
            // the database as it was, and the next start runs the script again from its first statement.
            ImmediateTransaction transaction(connection);
            // The guard already holds the write lock, so no other instance can add the row after
            // this check. Leaving by continue destroys the guard, which rolls back an empty
            // transaction.
            if (AppliedScripts(connection).contains(script->Name)) continue;  // another instance was first
            // A script must not contain its own BEGIN or COMMIT: SQLite refuses a nested BEGIN,
            // and a COMMIT would end the guard's transaction before the journal row is written.
            connection.ExecuteScript(ScriptText(script->Content));
            if (BeforeJournalForTest) BeforeJournalForTest(script->Name);
            Journal(connection, script->Name);
            transaction.Commit();
        } catch (const std::exception& e) {
            // The guard was destroyed during unwinding, so its rollback has already been attempted
            // when this is logged.
            spdlog::error("Database schema: script '{}' failed: {}", script->Name, e.what());
            std::throw_with_nested(
                InvalidOperationException(fmt::format("Migration script '{}' failed", script->Name)));
        }
    }
    spdlog::info("Database schema: upgrade successful.");
}

}  // namespace brevantix
