#include "engine/hub/joined_hub_repository.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::TimeValue;

constexpr std::string_view kColumns =
    "Code, DisplayName, AddedAtUtc, LastAccessedAtUtc, LastSuccessfulConnectionAtUtc, CreatorEmail, ProjectId";

// The time columns UpdateTimestampAsync may set: the only names joined into its statement.
constexpr std::array<std::string_view, 3> kTimestampColumns{"AddedAtUtc", "LastAccessedAtUtc",
                                                            "LastSuccessfulConnectionAtUtc"};

std::optional<std::string> Trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string(TrimWhiteSpace(*text));
}

// Runs a statement that returns the seven columns of at most one row.
std::optional<JoinedHub> ReturnedRow(Command& command) {
    if (!command.Read()) return std::nullopt;
    JoinedHub hub = JoinedHubRepository::Map(command.Row());
    command.Finish();
    return hub;
}

}  // namespace

JoinedHubRepository::JoinedHubRepository() : JoinedHubRepository(DatabaseManager::ConnectionString()) {}

JoinedHubRepository::JoinedHubRepository(std::string connectionString)
    : m_connectionString(std::move(connectionString)) {}

std::string JoinedHubRepository::NormalizeJoinedCode(std::optional<std::string_view> code) {
    std::string normalized = HubCode::NormalizeClientCode(code);
    if (!HubCode::IsValidClientCode(normalized)) throw HubValidationException("A valid Hub code is required.");
    return normalized;
}

JoinedHub JoinedHubRepository::Map(const SqlRow& row) {
    return JoinedHub(row.GetString(0), row.GetStringOrNull(1), hub_store::ReadTime(row, 2),
                     hub_store::ReadOptionalTime(row, 3), hub_store::ReadOptionalTime(row, 4),
                     row.GetStringOrNull(5), hub_store::ReadOptionalId(row, 6));
}

boost::asio::awaitable<JoinedHub> JoinedHubRepository::SaveAsync(std::string code,
                                                                 std::optional<std::string> displayName,
                                                                 std::optional<DateTimeOffset> addedAtUtc,
                                                                 CancellationToken cancel) const {
    const std::string normalized = NormalizeJoinedCode(code);
    const DateTimeOffset added = hub_store::WriteTime(addedAtUtc);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command upsert(connection,
                       fmt::format("INSERT INTO JoinedHubs (Code, DisplayName, AddedAtUtc, LastAccessedAtUtc) "
                                   "VALUES (@Code, @DisplayName, @AddedAtUtc, NULL) "
                                   "ON CONFLICT (Code) DO UPDATE SET "
                                   "DisplayName = COALESCE(excluded.DisplayName, JoinedHubs.DisplayName) "
                                   "RETURNING {};",
                                   kColumns),
                       cancel);
        upsert.Bind({{"@Code", normalized}, {"@DisplayName", Trimmed(displayName)}, {"@AddedAtUtc", TimeValue(added)}});
        std::optional<JoinedHub> stored = ReturnedRow(upsert);
        if (!stored) throw InvalidDataException("The joined hub upsert returned no row.");
        return std::move(*stored);
    });
}

boost::asio::awaitable<std::optional<JoinedHub>> JoinedHubRepository::SaveIdentityAsync(
    std::string code, std::optional<std::string> displayName, std::optional<std::string> creatorEmail,
    std::optional<Guid> projectId, CancellationToken cancel) const {
    const std::string normalized = NormalizeJoinedCode(code);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command update(connection,
                       fmt::format("UPDATE JoinedHubs SET DisplayName = COALESCE(@DisplayName, DisplayName), "
                                   "CreatorEmail = COALESCE(@CreatorEmail, CreatorEmail), "
                                   "ProjectId = COALESCE(@ProjectId, ProjectId) WHERE Code = @Code RETURNING {};",
                                   kColumns),
                       cancel);
        update.Bind({{"@Code", normalized},
                     {"@DisplayName", Trimmed(displayName)},
                     {"@CreatorEmail", Trimmed(creatorEmail)},
                     {"@ProjectId", hub_store::IdValue(projectId)}});
        return ReturnedRow(update);
    });
}

boost::asio::awaitable<std::vector<JoinedHub>> JoinedHubRepository::ListAsync(CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command select(connection,
                       fmt::format("SELECT {} FROM JoinedHubs "
                                   "ORDER BY COALESCE(LastAccessedAtUtc, AddedAtUtc) DESC, AddedAtUtc DESC;",
                                   kColumns),
                       cancel);
        select.Bind({});
        std::vector<JoinedHub> hubs;
        while (select.Read()) hubs.push_back(Map(select.Row()));
        return hubs;
    });
}

boost::asio::awaitable<bool> JoinedHubRepository::TouchConnectedAsync(std::string code,
                                                                     std::optional<DateTimeOffset> time,
                                                                     CancellationToken cancel) const {
    const std::string normalized = NormalizeJoinedCode(code);
    const DateTimeOffset now = hub_store::WriteTime(time);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        return Command(connection,
                       "UPDATE JoinedHubs SET LastAccessedAtUtc = @Now, LastSuccessfulConnectionAtUtc = @Now "
                       "WHERE Code = @Code;",
                       cancel)
                   .Bind({{"@Now", TimeValue(now)}, {"@Code", normalized}})
                   .Execute() > 0;
    });
}

boost::asio::awaitable<bool> JoinedHubRepository::UpdateTimestampAsync(std::string column, std::string code,
                                                                      std::optional<DateTimeOffset> time,
                                                                      CancellationToken cancel) const {
    std::string_view known;
    for (const std::string_view name : kTimestampColumns) {
        if (name == column) known = name;
    }
    if (known.empty()) throw ArgumentException("The column is not a time column of joined hubs.", "column");
    const std::string normalized = NormalizeJoinedCode(code);
    const DateTimeOffset now = hub_store::WriteTime(time);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        return Command(connection, fmt::format("UPDATE JoinedHubs SET {} = @Now WHERE Code = @Code;", known), cancel)
                   .Bind({{"@Now", TimeValue(now)}, {"@Code", normalized}})
                   .Execute() > 0;
    });
}

boost::asio::awaitable<bool> JoinedHubRepository::DeleteAsync(std::string code, CancellationToken cancel) const {
    const std::string normalized = NormalizeJoinedCode(code);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);
        const SqlParameters key{{"@Code", normalized}};
        Command(connection, "DELETE FROM HubTransferSessions WHERE Side = @Side AND ProjectRef = @Code;", cancel)
            .Bind({{"@Side", "Client"}, {"@Code", normalized}})
            .Execute();
        Command(connection, "DELETE FROM HubDownloadFolders WHERE ProjectRef = @Code;", cancel).Bind(key).Execute();
        const bool deleted =
            Command(connection, "DELETE FROM JoinedHubs WHERE Code = @Code;", cancel).Bind(key).Execute() > 0;
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
        return deleted;
    });
}

}  // namespace brevantix
