#include "engine/connect/reconnect_history_manager.hpp"

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "engine/store/database_helper.hpp"
#include "engine/store/database_timestamp.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

constexpr std::string_view kColumns =
    "ReconnectCode, OriginalRole, PeerThumbprint, RemoteEmail, SessionId, RemotePublicKeyBase64, "
    "RemoteAuditEnabled, LocalAuditEnabled, AutoAccept, SaveFolder, CreatedAtUtc, ExpiresAtUtc";

SqlParameters AddParameters(const ReconnectHistoryEntry& entry) {
    return {
        {"@ReconnectCode", entry.ReconnectCode},
        {"@OriginalRole", entry.OriginalRole},
        {"@PeerThumbprint", entry.PeerThumbprint},
        {"@RemoteEmail", entry.RemoteEmail},
        {"@SessionId", entry.SessionId},
        {"@RemotePublicKeyBase64", entry.RemotePublicKeyBase64},
        {"@RemoteAuditEnabled", entry.RemoteAuditEnabled},
        {"@LocalAuditEnabled", entry.LocalAuditEnabled},
        {"@AutoAccept", entry.AutoAccept},
        {"@SaveFolder", entry.SaveFolder},
        {"@CreatedAtUtc", ReconnectHistoryManager::ToDatabaseTimestamp(entry.CreatedAtUtc)},
        {"@ExpiresAtUtc", ReconnectHistoryManager::ToDatabaseTimestamp(entry.ExpiresAtUtc)},
    };
}

ReconnectHistoryEntry Map(const SqlRow& row) {
    ReconnectHistoryEntry entry;
    entry.ReconnectCode = row.GetString(0);
    entry.OriginalRole = static_cast<Role>(row.GetInt32(1));
    entry.PeerThumbprint = row.GetString(2);
    entry.RemoteEmail = row.GetStringOrNull(3);
    entry.SessionId = row.GetStringOrNull(4);
    entry.RemotePublicKeyBase64 = row.GetStringOrNull(5);
    entry.RemoteAuditEnabled = row.GetBoolean(6);
    entry.LocalAuditEnabled = row.GetBoolean(7);
    entry.AutoAccept = row.GetBoolean(8);
    entry.SaveFolder = row.GetStringOrNull(9);
    entry.CreatedAtUtc = ReconnectHistoryManager::ParseDatabaseTimestamp(row.GetString(10));
    entry.ExpiresAtUtc = ReconnectHistoryManager::ParseDatabaseTimestamp(row.GetString(11));
    return entry;
}

}  // namespace

ReconnectInfo ReconnectHistoryEntry::ToReconnectInfo() const {
    ReconnectInfo info;
    info.ReconnectCode = ReconnectCode;
    info.OriginalRole = OriginalRole;
    info.PeerThumbprint = PeerThumbprint;
    info.SessionId = SessionId;
    info.RemotePublicKeyBase64 = RemotePublicKeyBase64;
    info.RemoteAuditEnabled = RemoteAuditEnabled;
    info.LocalAuditEnabled = LocalAuditEnabled;
    return info;
}

std::string ReconnectHistoryManager::ToDatabaseTimestamp(int64_t utcTicks) {
    return brevantix::ToDatabaseTimestamp(utcTicks);
}

int64_t ReconnectHistoryManager::ParseDatabaseTimestamp(std::string_view text) {
    return brevantix::ParseDatabaseTimestamp(text, DatabaseTimestampShapes::Zoned).UtcTicks();
}

boost::asio::awaitable<void> ReconnectHistoryManager::UpsertAsync(ReconnectHistoryEntry entry,
                                                                  CancellationToken cancel) const {
    co_await DatabaseHelper::ExecuteAsync(
        fmt::format("INSERT INTO ReconnectHistory ({})\n"
                    "VALUES (@ReconnectCode, @OriginalRole, @PeerThumbprint, @RemoteEmail, @SessionId,\n"
                    "        @RemotePublicKeyBase64, @RemoteAuditEnabled, @LocalAuditEnabled, @AutoAccept, @SaveFolder,\n"
                    "        @CreatedAtUtc, @ExpiresAtUtc)\n"
                    "ON CONFLICT(ReconnectCode, OriginalRole) DO UPDATE SET\n"
                    "    PeerThumbprint = excluded.PeerThumbprint,\n"
                    "    RemoteEmail = excluded.RemoteEmail,\n"
                    "    SessionId = excluded.SessionId,\n"
                    "    RemotePublicKeyBase64 = excluded.RemotePublicKeyBase64,\n"
                    "    RemoteAuditEnabled = excluded.RemoteAuditEnabled,\n"
                    "    LocalAuditEnabled = excluded.LocalAuditEnabled,\n"
                    "    AutoAccept = excluded.AutoAccept,\n"
                    "    SaveFolder = excluded.SaveFolder,\n"
                    "    ExpiresAtUtc = excluded.ExpiresAtUtc;",
                    kColumns),
        AddParameters(entry), std::move(cancel), m_connectionString);
}

boost::asio::awaitable<std::vector<ReconnectHistoryEntry>> ReconnectHistoryManager::LoadRecentAsync(
    int64_t nowUtc, CancellationToken cancel) const {
    cancel.ThrowIfCancellationRequested();
    // The job owns what it reads: this frame may be destroyed (its executor shut down) while the job runs.
    auto job = [parameters = SqlParameters{{"@NowUtc", ToDatabaseTimestamp(nowUtc)}}, cancel,
                connectionString = m_connectionString] {
        cancel.ThrowIfCancellationRequested();
        SqliteConnection connection(connectionString);
        ImmediateTransaction transaction(connection);

        SqliteStatement purge(connection, "DELETE FROM ReconnectHistory WHERE ExpiresAtUtc <= @NowUtc;");
        purge.Bind(&parameters);
        purge.Step();

        std::vector<ReconnectHistoryEntry> entries;
        {
            SqliteStatement select(connection,
                                   fmt::format("SELECT {} FROM ReconnectHistory WHERE ExpiresAtUtc > @NowUtc "
                                               "ORDER BY CreatedAtUtc DESC;",
                                               kColumns));
            select.Bind(&parameters);
            while (select.Step()) {
                cancel.ThrowIfCancellationRequested();
                entries.push_back(Map(select.Row()));
            }
        }
        // Last look before the expired rows are deleted for good.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
        return entries;
    };
    co_return co_await RunBlocking(std::move(job));
}

boost::asio::awaitable<void> ReconnectHistoryManager::DeleteAsync(std::string reconnectCode, Role originalRole,
                                                                  CancellationToken cancel) const {
    // Locals, not temporaries in the co_await expression: g++ 12 miscompiles braced temporaries there.
    std::string sql =
        "DELETE FROM ReconnectHistory WHERE ReconnectCode = @ReconnectCode AND OriginalRole = @OriginalRole;";
    SqlParameters parameters{{"@ReconnectCode", std::move(reconnectCode)}, {"@OriginalRole", originalRole}};
    co_await DatabaseHelper::ExecuteAsync(std::move(sql), std::move(parameters), std::move(cancel), m_connectionString);
}

}  // namespace brevantix
