#include "engine/store/database_helper.hpp"

#include "engine/store/database_manager.hpp"

namespace brevantix {

const std::string& DatabaseHelper::DefaultConnectionString() { return DatabaseManager::ConnectionString(); }

void DatabaseHelper::Execute(std::string_view sql, const SqlParameters* parameters) {
    ExecuteOn(DefaultConnectionString(), sql, parameters);
}

void DatabaseHelper::ExecuteOn(const std::string& connectionString, std::string_view sql,
                               const SqlParameters* parameters) {
    Run(connectionString, sql, parameters, nullptr);
}

void DatabaseHelper::Run(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters,
                         const std::function<bool(const SqlRow&)>& onRow) {
    // Declaration order makes the statements finalize before the connection closes.
    SqliteConnection connection(connectionString);
    std::vector<SqliteStatement> statements;
    std::string_view rest = sql;
    while (!rest.empty()) {
        std::string_view tail;
        SqliteStatement statement(connection, rest, &tail);
        rest = tail;
        if (statement.Empty()) continue;
        statement.Bind(parameters);
        statements.push_back(std::move(statement));
    }

    bool resultTaken = false;
    for (auto& statement : statements) {
        const bool isResult = onRow && !resultTaken && statement.ColumnCount() > 0;
        if (isResult) {
            resultTaken = true;
            while (statement.Step()) {
                if (!onRow(statement.Row())) break;
            }
            statement.Reset();
        } else {
            while (statement.Step()) {
            }
        }
    }
}

}  // namespace brevantix
