#pragma once
// JoinedHubRepository: on a member's machine, the hubs the user joined (table JoinedHubs), keyed by the
// normalised public code. Every operation that takes a code normalises it first, so a code in any accepted form
// (lower case, groups joined by hyphens, underscores or spaces) addresses the same row; an invalid code is a
// HubValidationException "A valid Hub code is required." before anything is written.
//
// It holds only the connection string; every operation opens its own connection, runs on the blocking pool,
// checks its cancellation before every statement and row, and closes what it opened on every way out. A
// missing time means the current UTC time. Safe from any thread.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

class SqlRow;

class JoinedHubRepository {
public:
    // The application database (DatabaseManager::ConnectionString()).
    JoinedHubRepository();
    explicit JoinedHubRepository(std::string connectionString);

    // Inserts the code, or on a second save replaces only the display name, and only when one is given (a
    // blank one included, stored trimmed). The added time, access times, creator and project stay.
    boost::asio::awaitable<JoinedHub> SaveAsync(std::string code, std::optional<std::string> displayName = std::nullopt,
                                                std::optional<DateTimeOffset> addedAtUtc = std::nullopt,
                                                CancellationToken cancel = {}) const;
    // Fills in what the owner told: each given value replaces the stored one. None when no row has the code;
    // no row is created.
    boost::asio::awaitable<std::optional<JoinedHub>> SaveIdentityAsync(std::string code,
                                                                       std::optional<std::string> displayName,
                                                                       std::optional<std::string> creatorEmail,
                                                                       std::optional<Guid> projectId,
                                                                       CancellationToken cancel = {}) const;
    // Most recently used first (the last access, or the added time when never accessed), then newest added.
    boost::asio::awaitable<std::vector<JoinedHub>> ListAsync(CancellationToken cancel = {}) const;
    // Stamps the last access and the last successful connection; true when a row was changed.
    boost::asio::awaitable<bool> TouchConnectedAsync(std::string code, std::optional<DateTimeOffset> time = std::nullopt,
                                                     CancellationToken cancel = {}) const;
    // Stamps one time column, named from the fixed list of the table's time columns (callers use
    // "LastAccessedAtUtc"); any other name is an ArgumentException before any SQL is formed. True when a row was changed.
    boost::asio::awaitable<bool> UpdateTimestampAsync(std::string column, std::string code,
                                                      std::optional<DateTimeOffset> time = std::nullopt,
                                                      CancellationToken cancel = {}) const;
    // In one transaction: the hub's "Client" transfer session rows, its download folder row and its own row.
    // Commits even when no row matched; true when the JoinedHubs row was deleted.
    boost::asio::awaitable<bool> DeleteAsync(std::string code, CancellationToken cancel = {}) const;

    // The 20 upper-case hex digits of a public code, or HubValidationException.
    static std::string NormalizeJoinedCode(std::optional<std::string_view> code);
    // A row of Code, DisplayName, AddedAtUtc, LastAccessedAtUtc, LastSuccessfulConnectionAtUtc, CreatorEmail,
    // ProjectId.
    static JoinedHub Map(const SqlRow& row);

private:
    std::string m_connectionString;
};

}  // namespace brevantix
