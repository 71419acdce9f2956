#pragma once
// Thin RAII layer over the SQLite C API: connections opened from a connection string, prepared
// statements with "@name" parameters bound from a map, and typed access to the current row.
// Not thread-safe: a connection and its statements belong to one call on one thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/core/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brevantix {

// A failure reported by SQLite. ResultCode() is the primary result code (SQLITE_ERROR = 1,
// SQLITE_BUSY = 5, SQLITE_CONSTRAINT = 19, ...); ExtendedResultCode() the extended one.
class SqliteException : public EngineException {
public:
    SqliteException(const std::string& message, int extendedCode)
        : EngineException(message), m_extendedCode(extendedCode) {}
    int ResultCode() const noexcept { return m_extendedCode & 0xff; }
    int ExtendedResultCode() const noexcept { return m_extendedCode; }

private:
    int m_extendedCode;
};

// One bound value: NULL, TEXT, INTEGER, REAL or BLOB.
class SqlValue {
public:
    using Blob = std::vector<uint8_t>;
    using Storage = std::variant<std::monostate, std::string, int64_t, double, Blob>;

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::string text) : m_value(std::move(text)) {}
    SqlValue(std::string_view text) : m_value(std::string(text)) {}
    SqlValue(const char* text) : m_value(std::string(text)) {}
    SqlValue(bool value) : m_value(int64_t{value ? 1 : 0}) {}
    SqlValue(Blob bytes) : m_value(std::move(bytes)) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    SqlValue(T value) : m_value(static_cast<int64_t>(value)) {}
    template <typename T>
        requires std::is_enum_v<T>
    SqlValue(T value) : m_value(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(value))) {}
    template <typename T>
        requires std::is_floating_point_v<T>
    SqlValue(T value) : m_value(static_cast<double>(value)) {}
    template <typename T>
    SqlValue(const std::optional<T>& value) {
        if (value) *this = SqlValue(*value);
    }

    const Storage& Get() const { return m_value; }
    bool IsNull() const { return std::holds_alternative<std::monostate>(m_value); }

private:
    Storage m_value;
};

// Parameter map: names exactly as written in the SQL, prefix included ("@BatchId").
using SqlParameters = std::map<std::string, SqlValue, std::less<>>;

// The parts of a connection string that this program uses.
struct SqliteConnectionOptions {
    std::string DataSource;
    int DefaultTimeoutSeconds = 30;
    bool ForeignKeys = true;
    bool ReadOnly = false;  // "Mode=ReadOnly"

    bool operator==(const SqliteConnectionOptions&) const = default;
};

// Parses "Key=Value;..." (keys without regard to case, values may be double-quoted with "" for a
// quote). Unknown keys are ignored. Throws ArgumentException for a malformed string or a missing
// "Data Source".
SqliteConnectionOptions ParseConnectionString(std::string_view text);

// "Data Source=<path>;Default Timeout=<n>;Foreign Keys=True;". The path is quoted only when it
// contains a character that would end or change the value; ParseConnectionString reads it back.
std::string FormatConnectionString(const std::string& dataSource, int defaultTimeoutSeconds = 30);

class SqliteStatement;

// One open database connection. Every connection sets the busy timeout and, unless the string
// turns them off, enforces foreign keys.
class SqliteConnection {
public:
    explicit SqliteConnection(const SqliteConnectionOptions& options);
    explicit SqliteConnection(std::string_view connectionString);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* Handle() const { return m_db; }

    // Runs every statement of the text in order, ignoring result rows. Statements are prepared one
    // at a time, so later statements may use objects that earlier ones create. No parameters.
    void ExecuteScript(std::string_view sql);

    // Throws SqliteException built from the connection's last error.
    [[noreturn]] void ThrowLastError(int code, std::string_view what) const;

private:
    sqlite3* m_db = nullptr;
};

// The current row of a statement. Column positions are 0-based.
class SqlRow {
public:
    explicit SqlRow(sqlite3_stmt* stmt) : m_stmt(stmt) {}

    int ColumnCount() const;
    bool IsNull(int column) const;
    // Text of a column; throws InvalidDataException when the value is NULL.
    std::string GetString(int column) const;
    // The same text without a copy, valid until the statement steps, resets or is finalized.
    std::string_view GetText(int column) const;
    std::optional<std::string> GetStringOrNull(int column) const;
    // Throws InvalidDataException when the value is NULL or outside the 32-bit range.
    int32_t GetInt32(int column) const;
    int64_t GetInt64(int column) const;
    bool GetBoolean(int column) const;  // non-zero is true
    double GetDouble(int column) const;
    std::vector<uint8_t> GetBytes(int column) const;
    // Position of a column by name (exact), or -1.
    int ColumnIndex(std::string_view name) const;

private:
    void RequireNotNull(int column) const;
    sqlite3_stmt* m_stmt;
};

// One prepared statement. Finalized on destruction.
class SqliteStatement {
public:
    // Prepares the first statement of `sql`; *tail receives the rest. Returns an empty statement
    // (Empty() true) when the text holds only white space or comments.
    SqliteStatement(SqliteConnection& connection, std::string_view sql, std::string_view* tail = nullptr);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&&) = delete;
    SqliteStatement(const SqliteStatement&) = delete;

    bool Empty() const { return m_stmt == nullptr; }

    // Binds every parameter the statement uses from the map. A parameter that the statement uses
    // and the map lacks is an ArgumentException: SQLite would otherwise bind NULL silently.
    // Entries the statement does not use are ignored.
    void Bind(const SqlParameters* parameters);

    // Advances; true when a row is available.
    bool Step();
    void Reset();
    SqlRow Row() const { return SqlRow(m_stmt); }
    int ColumnCount() const;
    // Rows changed by the last step of an INSERT/UPDATE/DELETE.
    int Changes() const;

private:
    SqliteConnection* m_connection;
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs one statement with its parameters to the end on an open connection, ignoring result rows; returns the
// rows it changed.
int ExecuteStatement(SqliteConnection& connection, std::string_view sql, const SqlParameters* parameters = nullptr);

// The first column of the first row as text; none when there is no row or the value is NULL.
std::optional<std::string> QueryText(SqliteConnection& connection, std::string_view sql,
                                     const SqlParameters* parameters = nullptr);

// Whether a failure is SQLite's "no such table" (a database without the migration that creates the table).
bool IsMissingTable(const SqliteException& failure);

}  // namespace brevantix
