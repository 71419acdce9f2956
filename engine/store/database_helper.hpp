#pragma once
// Per-call query routine: every operation opens its own connection, runs one SQL text with named
// parameters, maps result rows through the caller's function and releases statement and
// connection on every path. No transaction, no retry beyond the busy wait, no shared state: any
// thread may call any operation at any time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/sqlite.hpp"

namespace brevantix {

class DatabaseHelper {
public:
    template <typename T>
    using RowMapper = std::function<T(const SqlRow&)>;

    // The synchronous operations use DatabaseManager::ConnectionString(); the `On` forms take the
    // connection string explicitly (the awaitable forms use them on the blocking pool).
    static void Execute(std::string_view sql, const SqlParameters* parameters = nullptr);
    static void Execute(std::string_view sql, const SqlParameters& parameters) { Execute(sql, &parameters); }

    template <typename T>
    static std::optional<T> QueryFirstOrDefault(std::string_view sql, const RowMapper<T>& mapper,
                                                const SqlParameters* parameters = nullptr);
    template <typename T>
    static std::vector<T> QueryList(std::string_view sql, const RowMapper<T>& mapper,
                                    const SqlParameters* parameters = nullptr);

    static void ExecuteOn(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters);
    template <typename T>
    static std::optional<T> QueryFirstOrDefaultOn(const std::string& connectionString, std::string_view sql,
                                                  const RowMapper<T>& mapper, const SqlParameters* parameters);
    template <typename T>
    static std::vector<T> QueryListOn(const std::string& connectionString, std::string_view sql,
                                      const RowMapper<T>& mapper, const SqlParameters* parameters);

private:
    // Runs every statement of `sql` in order on a fresh connection. The statements are prepared
    // and bound before the first one runs, so a missing parameter fails before anything changes.
    // `onRow` receives the rows of the first statement that returns columns and answers whether
    // it wants another row; statements after it still run to completion.
    static void Run(const std::string& connectionString, std::string_view sql, const SqlParameters* parameters,
                    const std::function<bool(const SqlRow&)>& onRow);
    static const std::string& DefaultConnectionString();
};

template <typename T>
std::optional<T> DatabaseHelper::QueryFirstOrDefault(std::string_view sql, const RowMapper<T>& mapper,
                                                     const SqlParameters* parameters) {
    return QueryFirstOrDefaultOn<T>(DefaultConnectionString(), sql, mapper, parameters);
}

template <typename T>
std::vector<T> DatabaseHelper::QueryList(std::string_view sql, const RowMapper<T>& mapper,
                                         const SqlParameters* parameters) {
    return QueryListOn<T>(DefaultConnectionString(), sql, mapper, parameters);
}

template <typename T>
std::optional<T> DatabaseHelper::QueryFirstOrDefaultOn(const std::string& connectionString, std::string_view sql,
                                                       const RowMapper<T>& mapper, const SqlParameters* parameters) {
    std::optional<T> result;
    Run(connectionString, sql, parameters, [&](const SqlRow& row) {
        result.emplace(mapper(row));
        return false;
    });
    return result;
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
