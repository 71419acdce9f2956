/*
 * Runs SQL text on a connection opened for that one call. The synchronous and awaitable entry
 * points all end in Run, the latter through the blocking pool. Run first prepares and binds the
 * whole text, then steps the statements in order, handing rows to the sink if there is one.
 * Cancellation surfaces as an exception, and unwinding releases the statements and the connection.
 */
#include "engine/store/database_helper.hpp"

#include "engine/core/async/blocking_pool.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

const std::string& DatabaseHelper::DefaultConnectionString() { return DatabaseManager::ConnectionString(); }

void DatabaseHelper::Execute(std::string_view sql, const SqlParameters* parameters) {
    Run(DefaultConnectionString(), sql, parameters, nullptr);
}

void DatabaseHelper::ExecuteOn(const std::string& connectionString, std::string_view sql,
                               const SqlParameters* parameters) {
    Run(connectionString, sql, parameters, nullptr);
}

boost::asio::awaitable<void> DatabaseHelper::ExecuteAsync(std::string sql, std::optional<SqlParameters> parameters,
                                                          CancellationToken cancel,
                                                          std::optional<std::string> connectionString) {
    // The null sink means that rows, if the SQL yields them, are stepped through and dropped.
    co_await RunAsync(std::move(connectionString), std::move(sql), std::move(parameters), nullptr, std::move(cancel));
}

boost::asio::awaitable<void> DatabaseHelper::RunAsync(std::optional<std::string> connectionString, std::string sql,
                                                      std::optional<SqlParameters> parameters, RowSink onRow,
                                                      CancellationToken cancel) {
    // An already cancelled call ends here without taking up a pool thread.
    cancel.ThrowIfCancellationRequested();
    // The job borrows from this frame, which stays alive until the job has finished.
    co_await RunBlocking([&] {
        Run(connectionString ? *connectionString : DefaultConnectionString(), sql,
            parameters ? &*parameters : nullptr, onRow, cancel);
    });
}

void DatabaseHelper::Run(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters,
                         const RowSink& onRow, const CancellationToken& cancel) {
    // The job may have waited in the pool's queue: look again before opening anything.
    cancel.ThrowIfCancellationRequested();
    // Declaration order makes the statements finalize before the connection closes.
    SqliteConnection connection(connectionString);
    std::vector<SqliteStatement> statements;
    std::string_view rest = sql;
    while (!rest.empty()) {
        std::string_view tail;
        // Each pass compiles one statement and leaves the remainder in tail. Since nothing has run
        // yet, a statement cannot refer to a table that an earlier one in the same text creates.
        SqliteStatement statement(connection, rest, &tail);
        rest = tail;
        // Blank text or a comment after the last semicolon compiles to no statement.
        if (statement.Empty()) continue;
        statement.Bind(parameters);
        statements.push_back(std::move(statement));
    }

    bool resultTaken = false;
    for (auto& statement : statements) {
        // With a sink and "INSERT ...; SELECT a ...; SELECT b ...", the INSERT has no columns,
        // SELECT a feeds the sink, and SELECT b runs with its rows dropped.
        const bool isResult = onRow && !resultTaken && statement.ColumnCount() > 0;
        // Statements that have already run keep their effect when this throws, unless the SQL
        // opened its own transaction.
        cancel.ThrowIfCancellationRequested();
        if (isResult) {
            resultTaken = true;
            while (statement.Step()) {
                if (!onRow(statement.Row())) break;
                cancel.ThrowIfCancellationRequested();
            }
            // The sink may have stopped midway; resetting ends that read before later statements
            // use the connection.
            statement.Reset();
        } else {
            while (statement.Step()) {
                cancel.ThrowIfCancellationRequested();
            }
        }
    }
}

}  // namespace brevantix
