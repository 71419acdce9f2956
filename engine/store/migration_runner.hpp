#pragma once
// Our own SQL migration runner: scripts applied once each in name order, journaled in the table
// SchemaVersions by their full embedded name. A script runs statement by statement without a
// surrounding transaction; the first failing statement ends the run, its script gets no journal
// row and runs again in full next time.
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
};

}  // namespace brevantix
