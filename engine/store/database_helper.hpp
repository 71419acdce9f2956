#pragma once
// Per-call query routine: every operation opens its own connection, runs one SQL text with named
// parameters, maps result rows through the caller's function and releases statement and
// connection on every path. No transaction, no retry beyond the busy wait, no shared state: any
// thread may call any operation at any time.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

class DatabaseHelper {
public:
    template <typename T>
    using RowMapper = std::function<T(const SqlRow&)>;

    // The awaitable forms run the statement on the blocking pool and resume the caller on its own
    // executor; the row mapper runs on the pool thread. `cancel` is checked before the connection
    // opens, before each statement and before each row advance: a cancelled call ends with
    // OperationCanceledException and leaves nothing open. No connection string: the application
    // database (DatabaseManager::ConnectionString()). Arguments are taken by value, so nothing the
    // caller passed has to outlive the call.
    static boost::asio::awaitable<void> ExecuteAsync(std::string sql, std::optional<SqlParameters> parameters = {},
                                                     CancellationToken cancel = {},
                                                     std::optional<std::string> connectionString = {});
    template <typename T>
    static boost::asio::awaitable<std::optional<T>> QueryFirstOrDefaultAsync(
        std::string sql, RowMapper<T> mapper, std::optional<SqlParameters> parameters = {},
        CancellationToken cancel = {}, std::optional<std::string> connectionString = {});
    template <typename T>
    static boost::asio::awaitable<std::vector<T>> QueryListAsync(std::string sql, RowMapper<T> mapper,
                                                                 std::optional<SqlParameters> parameters = {},
                                                                 CancellationToken cancel = {},
                                                                 std::optional<std::string> connectionString = {});

    // Synchronous forms on the application database, for start-up code and tools. They block the
    // calling thread on SQLite: never call them on a worker-pool thread.
    static void Execute(std::string_view sql, const SqlParameters* parameters = nullptr);
    static void Execute(std::string_view sql, const SqlParameters& parameters) { Execute(sql, &parameters); }
    template <typename T>
    static std::optional<T> QueryFirstOrDefault(std::string_view sql, const RowMapper<T>& mapper,
                                                const SqlParameters* parameters = nullptr);
    template <typename T>
    static std::vector<T> QueryList(std::string_view sql, const RowMapper<T>& mapper,
                                    const SqlParameters* parameters = nullptr);

    // The same on another database, for stores that take their connection string (same caveat).
    static void ExecuteOn(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters);
    template <typename T>
    static std::vector<T> QueryListOn(const std::string& connectionString, std::string_view sql,
                                      const RowMapper<T>& mapper, const SqlParameters* parameters);

private:
    using RowSink = std::function<bool(const SqlRow&)>;

    // Runs every statement of `sql` in order on a fresh connection. The statements are prepared
    // and bound before the first one runs, so a missing parameter fails before anything changes.
    // `onRow` receives the rows of the first statement that returns columns and answers whether
    // it wants another row; statements after it still run to completion.
    static void Run(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters,
                    const RowSink& onRow, const CancellationToken& cancel = {});
    // Run on the blocking pool. `onRow` is called there while the caller is suspended.
    static boost::asio::awaitable<void> RunAsync(std::optional<std::string> connectionString, std::string sql,
                                                 std::optional<SqlParameters> parameters, RowSink onRow,
                                                 CancellationToken cancel);
    static const std::string& DefaultConnectionString();
};

template <typename T>
boost::asio::awaitable<std::optional<T>> DatabaseHelper::QueryFirstOrDefaultAsync(
    std::string sql, RowMapper<T> mapper, std::optional<SqlParameters> parameters, CancellationToken cancel,
    std::optional<std::string> connectionString) {
    // `result` lives in this frame, which stays suspended while the pool thread fills it.
    std::optional<T> result;
    co_await RunAsync(std::move(connectionString), std::move(sql), std::move(parameters),
                      [&](const SqlRow& row) {
                          result.emplace(mapper(row));
                          return false;
                      },
                      std::move(cancel));
    co_return result;
}

template <typename T>
boost::asio::awaitable<std::vector<T>> DatabaseHelper::QueryListAsync(std::string sql, RowMapper<T> mapper,
                                                                      std::optional<SqlParameters> parameters,
                                                                      CancellationToken cancel,
                                                                      std::optional<std::string> connectionString) {
    std::vector<T> result;
    co_await RunAsync(std::move(connectionString), std::move(sql), std::move(parameters),
                      [&](const SqlRow& row) {
                          result.push_back(mapper(row));
                          return true;
                      },
                      std::move(cancel));
    co_return result;
}

template <typename T>
std::optional<T> DatabaseHelper::QueryFirstOrDefault(std::string_view sql, const RowMapper<T>& mapper,
                                                     const SqlParameters* parameters) {
    std::optional<T> result;
    Run(DefaultConnectionString(), sql, parameters, [&](const SqlRow& row) {
        result.emplace(mapper(row));
        return false;
    });
    return result;
}

template <typename T>
std::vector<T> DatabaseHelper::QueryList(std::string_view sql, const RowMapper<T>& mapper,
                                         const SqlParameters* parameters) {
    return QueryListOn<T>(DefaultConnectionString(), sql, mapper, parameters);
}

template <typename T>
std::vector<T> DatabaseHelper::QueryListOn(const std::string& connectionString, std::string_view sql,
                                           const RowMapper<T>& mapper, const SqlParameters* parameters) {
    std::vector<T> result;
    Run(connectionString, sql, parameters, [&](const SqlRow& row) {
        result.push_back(mapper(row));
        return true;
    });
    return result;
}

}  // namespace brevantix
