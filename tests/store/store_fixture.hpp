#pragma once
// Shared set-up of the store tests: a database file in a fresh temporary folder.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::storetest {

class TempDatabase {
public:
    TempDatabase() : m_path((m_dir / "brevantix.db").string()), m_connectionString(FormatConnectionString(m_path)) {}

    const std::string& Path() const { return m_path; }
    const std::string& ConnectionString() const { return m_connectionString; }
    const testkit::TempDir& Dir() const { return m_dir; }

    void Exec(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        connection.ExecuteScript(sql);
    }

    // First column of the first row as text ("<null>" for NULL, "<none>" without a row).
    std::string Scalar(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        if (!statement.Step()) return "<none>";
        const auto row = statement.Row();
        return row.IsNull(0) ? "<null>" : row.GetString(0);
    }

    std::vector<std::string> Column(const std::string& sql) const {
        SqliteConnection connection(m_connectionString);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        std::vector<std::string> values;
        while (statement.Step()) {
            const auto row = statement.Row();
            values.push_back(row.IsNull(0) ? "<null>" : row.GetString(0));
        }
        return values;
    }

    // Runs the embedded scripts whose names sort at or before "Script<last>".
    void MigrateThrough(const std::string& last) const {
        std::vector<EmbeddedResource> scripts;
        for (const auto& s : EmbeddedMigrationScripts()) {
            const std::string name(s.Name.substr(MigrationRunner::NamePrefix.size()));
            if (name.substr(0, 10) <= "Script" + last) scripts.push_back(s);
        }
        MigrationRunner::Run(m_connectionString, scripts);
    }

private:
    testkit::TempDir m_dir;
    std::string m_path;
    std::string m_connectionString;
};

}  // namespace brevantix::storetest
