#pragma once
// The one application database: where it lives, its connection string, and its start-up
// migration. The values are fixed on first use and kept for the life of the process.
#include <string>

namespace brevantix {

class DatabaseManager {
public:
    static const std::string& DataFolder();
    static const std::string& DatabasePath();
    // "Data Source=<path>;Default Timeout=30;Foreign Keys=True;" - shared by every store.
    static const std::string& ConnectionString();

    // Creates the data folder and brings the schema up to date (Migrate). Called once at start-up,
    // before anything else touches the database.
    static void InitializeDatabase();

    // Applies the pending embedded scripts to the database of `connectionString`, rewrites in one
    // transaction the hub member and rule ids that a script wrote as 32 hex digits into the hyphenated
    // form (with the references to them), then switches the database to write-ahead logging. On a
    // failed run logs "[Database] Schema migration failed." and throws InvalidOperationException
    // "Database migration failed." with the cause nested.
    static void Migrate(const std::string& connectionString);
};

}  // namespace brevantix
