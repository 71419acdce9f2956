#include "engine/store/database_manager.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"
#include "engine/store/app_data_paths.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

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
    } catch (const std::exception& e) {
        spdlog::critical("[Database] Schema migration failed. {}", DescribeException(e));
        std::throw_with_nested(InvalidOperationException("Database migration failed."));
    }
    spdlog::debug("[Database] Schema is up to date.");
    SqliteConnection connection(connectionString);
    connection.ExecuteScript("PRAGMA journal_mode=WAL;");
}

}  // namespace brevantix
