/*
 * Opens SQLite databases from a connection string and runs SQL on them, turning failed opens,
 * prepares, binds and steps into SqliteException. ParseConnectionString fills the options that the
 * SqliteConnection constructor uses to open and configure the handle. A SqliteStatement borrows
 * that connection, so the connection has to outlive it; the order of use is prepare, Bind, Step,
 * then Row for as long as Step returns true. SqlRow is a bare view of the statement's current row
 * and owns nothing. ExecuteStatement and QueryText wrap that sequence for a single statement,
 * ExecuteScript for a text of several.
 */
#include "engine/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace brevantix {

namespace {

std::string Trim(std::string_view s) {
    // The range [b, e) shrinks from both ends, so a text of nothing but white space ends with b ==
    // e and gives an empty string. The casts matter because std::isspace is undefined for negative
    // char values, which UTF-8 bytes can be.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Accepts the two words in any letter case and nothing else, so "1" or "yes" is an error rather
// than a silent default.
bool ParseBool(const std::string& key, const std::string& value) {
    const std::string v = Lower(value);
    if (v == "true") return true;
    if (v == "false") return false;
    throw ArgumentException(fmt::format("Connection string: '{}' must be True or False.", key));
}

}  // namespace

// Each pass of the loop consumes one key, its value and the ';' after it, with i as the read
// position. A key given twice keeps its last value. Mode=ReadWrite is treated like
// ReadWriteCreate: both leave ReadOnly false, and the connection then creates a missing database.
SqliteConnectionOptions ParseConnectionString(std::string_view text) {
    SqliteConnectionOptions options;
    bool haveSource = false;
    size_t i = 0;
    while (i < text.size()) {
        // Key up to '='.
        const size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) {
            // Without a further '=', only white space may remain: "Data Source=a.db; " is
            // accepted, "Data Source=a.db;Mode" is not.
            if (Trim(text.substr(i)).empty()) break;
            throw ArgumentException("Connection string: a key has no value.");
        }
        const std::string key = Lower(Trim(text.substr(i, eq - i)));
        i = eq + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    // A doubled quote stands for one quote and does not end the value, and a ';'
                    // in here is ordinary text. The input "a""b;c" with its outer quotes gives
                    // a"b;c.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed) throw ArgumentException("Connection string: an unterminated quoted value.");
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            // After the closing quote only blanks may come before the ';' or the end; otherwise
            // the leftover text would be read as part of the next key.
            if (i < text.size() && text[i] != ';')
                throw ArgumentException("Connection string: text after a quoted value.");
        } else {
            const size_t semi = text.find(';', i);
            const size_t end = semi == std::string_view::npos ? text.size() : semi;
            // An unquoted value loses its outer white space, which is why FormatConnectionString
            // quotes a path that begins or ends with some.
            value = Trim(text.substr(i, end - i));
            i = end;
        }
        if (i < text.size() && text[i] == ';') ++i;
        if (key.empty()) throw ArgumentException("Connection string: an empty key.");

        if (key == "data source" || key == "datasource" || key == "filename") {
            options.DataSource = value;
            haveSource = true;
        } else if (key == "default timeout" || key == "defaulttimeout" || key == "command timeout") {
            try {
                size_t used = 0;
                const int seconds = std::stoi(value, &used);
                // std::stoi stops at the first character it can't use, so "30s" yields 30 with
                // used == 2 against a size of 3 and is refused here. The exception thrown lands in
                // the handler below together with stoi's own invalid_argument and out_of_range, so
                // the caller sees one kind of error.
                if (used != value.size() || seconds < 0) throw std::invalid_argument("");
                options.DefaultTimeoutSeconds = seconds;
            } catch (const std::logic_error&) {
                throw ArgumentException("Connection string: 'Default Timeout' must be a number of seconds.");
            }
        } else if (key == "foreign keys" || key == "foreignkeys") {
            options.ForeignKeys = ParseBool(key, value);
        } else if (key == "mode") {
            const std::string v = Lower(value);
            if (v == "readonly")
                options.ReadOnly = true;
            else if (v == "readwrite" || v == "readwritecreate")
                options.ReadOnly = false;
            else
                throw ArgumentException("Connection string: unsupported 'Mode'.");
        }
    }
    if (!haveSource || options.DataSource.empty())
        throw ArgumentException("Connection string: 'Data Source' is required.");
    return options;
}

std::string FormatConnectionString(const std::string& dataSource, int defaultTimeoutSeconds) {
    // The empty test stands before front() and back(), which are undefined on an empty string; the
    // || chain stops there.
    const bool needsQuotes = dataSource.find_first_of(";\"") != std::string::npos || dataSource.empty() ||
                             std::isspace(static_cast<unsigned char>(dataSource.front())) ||
                             std::isspace(static_cast<unsigned char>(dataSource.back()));
    std::string source;
    if (needsQuotes) {
        source.push_back('"');
        for (char c : dataSource) {
            // Doubles an inner quote, the form in which ParseConnectionString reads it back: a"b
            // is written as "a""b".
            if (c == '"') source.push_back('"');
            source.push_back(c);
        }
        source.push_back('"');
    } else {
        source = dataSource;
    }
    return fmt::format("Data Source={};Default Timeout={};Foreign Keys=True;", source, defaultTimeoutSeconds);
}

// ---------------------------------------------------------------------------------------------

SqliteConnection::SqliteConnection(std::string_view connectionString)
    : SqliteConnection(ParseConnectionString(connectionString)) {}

// If this constructor throws, the destructor does not run, so each failure path closes the handle
// itself. SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, which leaves it to
// callers not to use it from two threads at once.
SqliteConnection::SqliteConnection(const SqliteConnectionOptions& options) {
    const int flags = (options.ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(options.DataSource.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle holds the
        // detailed message. The text is copied into a std::string because it belongs to the
        // handle, which is closed before the exception is built.
        const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqliteException(fmt::format("SQLite Error {}: '{}' ({}).", rc & 0xff, message, options.DataSource),
                              extended);
    }
    // From here on SQLite calls return extended codes, for instance 2067 for a unique constraint.
    // ThrowLastError masks with 0xff to print the primary code: 2067 & 0xff is 19.
    sqlite3_extended_result_codes(m_db, 1);
    // SQLite takes milliseconds, so the default of 30 becomes 30000. A statement that meets a lock
    // retries for that long before it fails as busy.
    sqlite3_busy_timeout(m_db, options.DefaultTimeoutSeconds * 1000);
    try {
        // Foreign key enforcement is a setting of the connection, not of the database file, so it
        // has to be set on each open.
        ExecuteScript(options.ForeignKeys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;");
    } catch (...) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    // Statements are finalized by their owners first; close_v2 copes with any left over.
    if (m_db) sqlite3_close_v2(m_db);
}

// Reads the connection's most recent error, so it must be called before another SQLite call on the
// same handle replaces it. A non-empty `what`, such as a parameter name, is added in parentheses.
void SqliteConnection::ThrowLastError(int code, std::string_view what) const {
    const int extended = m_db ? sqlite3_extended_errcode(m_db) : code;
    const char* message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
    if (what.empty()) throw SqliteException(fmt::format("SQLite Error {}: '{}'.", code & 0xff, message), extended);
    throw SqliteException(fmt::format("SQLite Error {}: '{}' ({}).", code & 0xff, message, what), extended);
}

void SqliteConnection::ExecuteScript(std::string_view sql) {
    std::string_view rest = sql;
    while (!rest.empty()) {
        std::string_view tail;
        // The statement lives for one pass, so it is finalized before the next one is prepared.
        SqliteStatement statement(*this, rest, &tail);
        // Moves on before the empty check; otherwise a piece holding just a comment or white space
        // would be prepared again without end.
        rest = tail;
        if (statement.Empty()) continue;
        // With no map, a script that contains a parameter fails with an ArgumentException instead
        // of running with NULL in its place.
        statement.Bind(nullptr);
        while (statement.Step()) {
        }
    }
}

// ---------------------------------------------------------------------------------------------

int SqlRow::ColumnCount() const { return sqlite3_column_count(m_stmt); }

bool SqlRow::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

// The range check comes first because SQLite reports a column that does not exist as NULL, and the
// caller would get the wrong exception.
void SqlRow::RequireNotNull(int column) const {
    if (column < 0 || column >= ColumnCount())
        throw ArgumentOutOfRangeException(fmt::format("Column {} does not exist.", column));
    if (IsNull(column)) throw InvalidDataException(fmt::format("Column {} is NULL.", column));
}

// The text and integer getters take the column's value once and read its type and content from it: each
// sqlite3_column_* call repeats the row lookup and the error bookkeeping, which the row-heavy loads feel. The
// connection and its statements stay on one thread, so the unprotected value is used only there.
namespace {

sqlite3_value* RequireValue(sqlite3_stmt* statement, int column) {
    if (column < 0 || column >= sqlite3_column_count(statement))
        throw ArgumentOutOfRangeException(fmt::format("Column {} does not exist.", column));
    sqlite3_value* value = sqlite3_column_value(statement, column);
    if (sqlite3_value_type(value) == SQLITE_NULL) throw InvalidDataException(fmt::format("Column {} is NULL.", column));
    return value;
}

// The text must be asked for before the size: reading a number or UTF-16 value as text converts
// it, and the byte count is that of the converted form. The explicit size also keeps embedded zero
// bytes.
std::string_view TextOf(sqlite3_value* value) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int size = sqlite3_value_bytes(value);
    return text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
}

}  // namespace

std::string SqlRow::GetString(int column) const { return std::string(GetText(column)); }

std::string_view SqlRow::GetText(int column) const { return TextOf(RequireValue(m_stmt, column)); }

std::optional<std::string> SqlRow::GetStringOrNull(int column) const {
    // A column that does not exist reads as NULL, as IsNull has it.
    sqlite3_value* value = sqlite3_column_value(m_stmt, column);
    if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
    return std::string(TextOf(value));
}

// Reads 64 bits and checks the range, so 3000000000 throws instead of wrapping to -1294967296.
int32_t SqlRow::GetInt32(int column) const {
    const int64_t value = GetInt64(column);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throw InvalidDataException(fmt::format("Column {} is outside the 32-bit range.", column));
    return static_cast<int32_t>(value);
}

// Refuses just a missing column and NULL. Values of other types go through SQLite's conversion, so
// the text '12' reads as 12 and text that is no number as 0.
int64_t SqlRow::GetInt64(int column) const { return sqlite3_value_int64(RequireValue(m_stmt, column)); }

bool SqlRow::GetBoolean(int column) const { return GetInt64(column) != 0; }

double SqlRow::GetDouble(int column) const {
    RequireNotNull(column);
    return sqlite3_column_double(m_stmt, column);
}

std::vector<uint8_t> SqlRow::GetBytes(int column) const {
    RequireNotNull(column);
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    // SQLite returns a null pointer for a zero-length blob. NULL was refused above, so an empty
    // vector means a blob of no bytes.
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
}

// Compares with regard to case and returns the first match when two result columns share a name.
int SqlRow::ColumnIndex(std::string_view name) const {
    const int count = ColumnCount();
    for (int i = 0; i < count; ++i) {
        const char* n = sqlite3_column_name(m_stmt, i);
        if (n && name == n) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql, std::string_view* tail)
    : m_connection(&connection) {
    const char* end = nullptr;
    // The length is passed because a string_view need not end in a zero byte.
    const int rc =
        sqlite3_prepare_v2(connection.Handle(), sql.data(), static_cast<int>(sql.size()), &m_stmt, &end);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        connection.ThrowLastError(rc, {});
    }
    // `end` points into the caller's text, so its distance from the start is the offset of the
    // rest. The tail is a view too and stays valid only while that text does.
    if (tail) *tail = end ? sql.substr(static_cast<size_t>(end - sql.data())) : std::string_view{};
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_connection(other.m_connection), m_stmt(other.m_stmt) {
    // Leaves the source empty, so that its destructor does not finalize the handle a second time.
    other.m_stmt = nullptr;
}

SqliteStatement::~SqliteStatement() {
    if (m_stmt) sqlite3_finalize(m_stmt);
}

// SQLite numbers parameters from 1, and a name used several times in the SQL has one index, so one
// map entry serves all its uses. Missing names are collected and thrown together after the loop,
// so one message lists them all.
void SqliteStatement::Bind(const SqlParameters* parameters) {
    if (!m_stmt) return;
    const int count = sqlite3_bind_parameter_count(m_stmt);
    std::vector<std::string> missing;
    for (int index = 1; index <= count; ++index) {
        const char* name = sqlite3_bind_parameter_name(m_stmt, index);
        // A plain "?" has no name to look up in the map and is reported by position, the first one
        // as "?1".
        if (!name) {
            missing.push_back(fmt::format("?{}", index));
            continue;
        }
        // The map's transparent comparator lets the lookup run without building a std::string.
        // Without a map the iterator is a placeholder, and the test below stops at !parameters
        // before comparing it.
        const auto it = parameters ? parameters->find(std::string_view(name)) : SqlParameters::const_iterator{};
        if (!parameters || it == parameters->end()) {
            missing.emplace_back(name);
            continue;
        }
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    rc = sqlite3_bind_null(m_stmt, index);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    // SQLITE_TRANSIENT makes SQLite take its own copy, so the map may be changed
                    // or destroyed once Bind returns.
                    rc = sqlite3_bind_text64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    rc = sqlite3_bind_int64(m_stmt, index, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    rc = sqlite3_bind_double(m_stmt, index, v);
                } else {
                    rc = sqlite3_bind_blob64(m_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
                }
            },
            it->second.Get());
        if (rc != SQLITE_OK) m_connection->ThrowLastError(rc, name);
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        throw ArgumentException("Must add values for the following parameters: " + list);
    }
}

// Anything but a row or the normal end throws, including a lock that outlasted the busy timeout.
// ThrowLastError does not return, hence no return statement at the end.
bool SqliteStatement::Step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_connection->ThrowLastError(rc, {});
}

void SqliteStatement::Reset() {
    // Makes the statement ready to run again. SQLite keeps the bound values across a reset, so
    // parameters hold until they are bound anew.
    if (m_stmt) sqlite3_reset(m_stmt);
}

int SqliteStatement::ColumnCount() const { return m_stmt ? sqlite3_column_count(m_stmt) : 0; }

int SqliteStatement::Changes() const { return sqlite3_changes(m_connection->Handle()); }

// Runs the first statement of the text and ignores what follows it, since no tail is asked for;
// ExecuteScript is the one for several.
int ExecuteStatement(SqliteConnection& connection, std::string_view sql, const SqlParameters* parameters) {
    SqliteStatement statement(connection, sql);
    if (statement.Empty()) {
        return 0;
    }
    statement.Bind(parameters);
    // Stepping goes on to the end because a statement that returns rows may not have finished its
    // work at the first one.
    while (statement.Step()) {
    }
    return statement.Changes();
}

std::optional<std::string> QueryText(SqliteConnection& connection, std::string_view sql,
                                     const SqlParameters* parameters) {
    SqliteStatement statement(connection, sql);
    statement.Bind(parameters);
    if (!statement.Step()) {
        return std::nullopt;
    }
    // The result is an owned string, so it survives the statement being finalized on return.
    return statement.Row().GetStringOrNull(0);
}

bool IsMissingTable(const SqliteException& failure) {
    // Result code 1 is SQLite's general error and covers syntax errors too, so the message text
    // has to decide. This works because ThrowLastError puts SQLite's own message into the
    // exception.
    return failure.ResultCode() == 1 && std::string_view(failure.what()).find("no such table") != std::string_view::npos;
}

}  // namespace brevantix
