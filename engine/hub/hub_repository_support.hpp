#pragma once
// Helpers shared by the hub repositories (projects, members, joined hubs): statements that check the
// operation's cancellation before they run and before every row, and the column forms of ids and times.
// Used on the blocking pool inside one operation; nothing here is shared between operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/batch/receive_storage_policy.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix::hub_store {

// One statement on an operation's connection. Bind may be called again to run it once more with other values.
class Command {
public:
    Command(SqliteConnection& connection, std::string_view sql, const CancellationToken& cancel)
        : m_statement(connection, sql), m_cancel(cancel) {}

    // Binds every parameter the statement uses (an unbound one is an ArgumentException) for the next run.
    Command& Bind(const SqlParameters& parameters) {
        m_statement.Reset();
        m_statement.Bind(&parameters);
        return *this;
    }
    // The next result row; false at the end. Cancellation is checked first.
    bool Read() {
        m_cancel.ThrowIfCancellationRequested();
        return m_statement.Step();
    }
    SqlRow Row() const { return m_statement.Row(); }
    // Runs the statement to its end; returns the rows it changed.
    int Execute() {
        while (Read()) {
        }
        return m_statement.Changes();
    }
    // Steps past the remaining rows of a statement whose change is already made (an UPDATE ... RETURNING), so
    // that it completes; no cancellation point.
    void Finish() {
        while (m_statement.Step()) {
        }
    }

private:
    SqliteStatement m_statement;
    const CancellationToken& m_cancel;
};

// A new connection for one operation, opened after a last look at the cancellation.
inline SqliteConnection OpenConnection(const std::string& connectionString, const CancellationToken& cancel) {
    cancel.ThrowIfCancellationRequested();
    return SqliteConnection(connectionString);
}

// Ids are written hyphenated in lower case; absent ones as NULL.
inline SqlValue IdValue(const Guid& id) { return id.ToString(); }
inline SqlValue IdValue(const std::optional<Guid>& id) { return id ? SqlValue(id->ToString()) : SqlValue(); }

// Ids are read in the hyphenated or the 32-digit form; anything else is a FormatException.
inline Guid ReadId(const SqlRow& row, int column) { return Guid::Parse(row.GetText(column)); }
inline std::optional<Guid> ReadOptionalId(const SqlRow& row, int column) {
    if (row.IsNull(column)) return std::nullopt;
    return ReadId(row, column);
}

SqlValue TimeValue(const std::optional<DateTimeOffset>& value);
DateTimeOffset ReadTime(const SqlRow& row, int column);
std::optional<DateTimeOffset> ReadOptionalTime(const SqlRow& row, int column);

// The time text of the hub session, activity and retry tables: the instant in UTC with seven fraction digits
// and "Z" (28 characters), so that comparing texts compares times.
inline std::string RoundTripText(const DateTimeOffset& value) { return FormatRoundTrip(value.UtcTicks()); }
// A round-trip time column read back at offset zero; FormatException for any other text.
DateTimeOffset ReadRoundTrip(const SqlRow& row, int column);
// The instant `ticks` (100 ns units) after `value`, at offset zero.
inline DateTimeOffset TicksAfter(const DateTimeOffset& value, std::int64_t ticks) {
    return DateTimeOffset{value.UtcTicks() + ticks, 0};
}

// The time a write stamps: the given time at offset zero, or the current UTC time.
DateTimeOffset WriteTime(const std::optional<DateTimeOffset>& given);

// Gives every HubProjects row without a server code a new one, on the given connection and outside any
// transaction: each update commits on its own and applies only while the row still has no code.
void EnsureServerCodes(SqliteConnection& connection, const CancellationToken& cancel);

// The eleven project columns in the order MapProject reads them.
inline constexpr std::string_view kProjectColumns =
    "ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc, UpdatedAtUtc, LastAccessedAtUtc, WebhookEnabled, "
    "AccessMode, ReceiveStoragePolicy";

// The receive policy a project stores: none stays none, Rename to RejectItems stay, anything else (Legacy
// included) becomes Rename.
std::optional<ReceiveStoragePolicy> NormalizeReceivePolicy(std::optional<std::int64_t> value);
inline std::optional<ReceiveStoragePolicy> NormalizeReceivePolicy(std::optional<ReceiveStoragePolicy> value) {
    return value ? NormalizeReceivePolicy(static_cast<std::int64_t>(*value)) : std::nullopt;
}

}  // namespace brevantix::hub_store
