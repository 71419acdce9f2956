#pragma once
// The reconnect history: one row per (reconnect code, role) of earlier Quick Transfer sessions, so
// that the user can reconnect to a known peer. Holds only its connection string; calls may overlap.
// Every operation runs its statements on the blocking pool and resumes the caller on its executor.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connect/room_role.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

// The reconnect target that the quick-transfer view models keep; members not carried over from
// the history keep their defaults.
struct ReconnectInfo {
    std::string ReconnectCode;
    Role OriginalRole = Role::Server;
    std::string PeerThumbprint;
    std::optional<std::string> SessionId;
    std::optional<std::string> RemotePublicKeyBase64;
    bool RemoteAuditEnabled = false;
    bool LocalAuditEnabled = false;
    // Kept by the view models only; never stored in the history.
    std::optional<std::string> LocalPublicKeyBase64;
    bool WasTransferring = false;
    bool WasSending = false;

    bool operator==(const ReconnectInfo&) const = default;
};

struct ReconnectHistoryEntry {
    std::string ReconnectCode;
    Role OriginalRole = Role::Server;
    std::string PeerThumbprint;
    std::optional<std::string> RemoteEmail;
    std::optional<std::string> SessionId;
    std::optional<std::string> RemotePublicKeyBase64;
    bool RemoteAuditEnabled = false;
    bool LocalAuditEnabled = false;
    bool AutoAccept = false;
    std::optional<std::string> SaveFolder;
    int64_t CreatedAtUtc = 0;  // ticks, UTC
    int64_t ExpiresAtUtc = 0;  // ticks, UTC

    // The e-mail, the receive preferences and the times stay behind.
    ReconnectInfo ToReconnectInfo() const;

    bool operator==(const ReconnectHistoryEntry&) const = default;
};

class ReconnectHistoryManager {
public:
    explicit ReconnectHistoryManager(std::string connectionString) : m_connectionString(std::move(connectionString)) {}

    // Inserts the entry, or updates every column but the key and CreatedAtUtc of an existing row.
    boost::asio::awaitable<void> UpsertAsync(ReconnectHistoryEntry entry, CancellationToken cancel = {}) const;

    // In one write transaction: deletes the rows expired at `nowUtc` (ExpiresAtUtc <= now) and
    // returns the rest, newest CreatedAtUtc first. Any failure (a timestamp in another form, a
    // cancellation) rolls back, so nothing is deleted then.
    boost::asio::awaitable<std::vector<ReconnectHistoryEntry>> LoadRecentAsync(
        int64_t nowUtc, CancellationToken cancel = {}) const;

    // Deleting a row that does not exist is not an error.
    boost::asio::awaitable<void> DeleteAsync(std::string reconnectCode, Role originalRole,
                                             CancellationToken cancel = {}) const;

    // "yyyy-MM-ddTHH:mm:ss.fffffff+00:00" (33 characters, so text order is time order).
    static std::string ToDatabaseTimestamp(int64_t utcTicks);
    // Reads the round-trip form with seven fraction digits and "Z" or a ±hh:mm offset; returns
    // the UTC instant. Throws FormatException for any other text.
    static int64_t ParseDatabaseTimestamp(std::string_view text);

    const std::string& ConnectionString() const { return m_connectionString; }

private:
    std::string m_connectionString;
};

}  // namespace brevantix
