#pragma once
// Our own SQL migration runner: scripts applied once each in name order, journaled in the table
// SchemaVersions by their full embedded name. Each script runs statement by statement inside one
// transaction together with its journal row; the first failing statement ends the run and rolls
// its script back, so that script runs again in full next time.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// A resource compiled into the program: its full name and its bytes.
struct EmbeddedResource {
    std::string_view Name;
    std::string_view Content;
};

// Every embedded resource (generated at build time from app/migrations/*.sql).
std::span<const EmbeddedResource> EmbeddedResources();

// The embedded resources whose names end in ".sql" (without regard to case).
std::vector<EmbeddedResource> EmbeddedMigrationScripts();

class MigrationRunner {
public:
    static constexpr std::string_view NamePrefix = "Halvern.GUI.Migrations.";

    // Applies the scripts missing from the journal, in name order. Progress goes to standard
    // output. Throws on the first failure (the SQLite error nested in an InvalidOperationException
    // that names the script).
    static void Run(const std::string& connectionString, std::vector<EmbeddedResource> scripts);

    // The text to execute: the content without a leading UTF-8 byte-order mark.
    static std::string_view ScriptText(std::string_view content);

    // Test seam: called with a script's full name after its statements ran and before its journal row is
    // written; throwing from it ends the run there, as a crash would.
    static inline std::function<void(std::string_view)> BeforeJournalForTest;
};

}  // namespace brevantix
