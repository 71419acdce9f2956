/*
 * Keeps hub transfer rows in the SQLite table HubTransferSessions, keyed by transfer id and side,
 * and decides through a lease stored in the row which instance may run a transfer. Simple writes
 * turn a record into named parameters and run one of the SQL constants; queries map rows back
 * through Read. Work that must look first and then change a row runs as one blocking call inside
 * an immediate transaction, so no other writer gets in between. Deletions read the row first,
 * because its batch id and staging path are needed afterwards to remove its storage checkpoint.
 */
#include "engine/hub/hub_transfer_store.hpp"

#include <chrono>
#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/receive/staging_folder_check.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

// The order matters to kUpsert, whose VALUES list follows it position by position; Read finds
// columns by name. kGetColumns spells the list out to replace PayloadJson, so a new column must be
// added there too.
#define HUB_TRANSFER_COLUMNS                                                                                   \
    "TransferId, Side, ProjectRef, MemberRef, Direction, State, BatchId, TotalBytes, BytesTransferred, "       \
    "FileCount, PayloadJson, ErrorCode, ErrorDetail, RunnerInstanceId, RunnerLeaseUntilUtc, CreatedAtUtc, " \
    "UpdatedAtUtc, CompletedAtUtc"

// The lease rule: free for the instance in `instance` at @Now. An expired lease is never cleared, only free.
#define HUB_LEASE_FREE(instance)                                                                     \
    "(RunnerInstanceId IS NULL OR RunnerLeaseUntilUtc IS NULL OR RunnerLeaseUntilUtc < @Now OR " \
    "RunnerInstanceId = " instance ")"

// The opposite of HubTransferSessionRecord::IsTerminal in SQL. Failed counts as unfinished here as
// well, so a failed row can still be found and continued.
#define HUB_UNFINISHED "State NOT IN ('Completed', 'CancelledByUser', 'CancelledByOwner')"

// On conflict the stored CreatedAtUtc stays, as the update list leaves it out. The two lease
// columns are replaced only by non-null values: saving a record that carries no lease keeps the
// lease in the table, so a progress save cannot drop it. Clearing a lease therefore takes
// kReleaseLease. The conflict clause relies on a unique key over TransferId and Side.
constexpr std::string_view kUpsert =
    "INSERT INTO HubTransferSessions (" HUB_TRANSFER_COLUMNS ")\n"
    "VALUES (@TransferId, @Side, @ProjectRef, @MemberRef, @Direction, @State, @BatchId, @TotalBytes, "
    "@BytesTransferred, @FileCount, @PayloadJson, @ErrorCode, @ErrorDetail, @RunnerInstanceId, "
    "@RunnerLeaseUntilUtc, @CreatedAtUtc, @UpdatedAtUtc, @CompletedAtUtc)\n"
    "ON CONFLICT (TransferId, Side) DO UPDATE SET ProjectRef = excluded.ProjectRef, "
    "MemberRef = excluded.MemberRef, Direction = excluded.Direction, State = excluded.State, "
    "BatchId = excluded.BatchId, TotalBytes = excluded.TotalBytes, BytesTransferred = excluded.BytesTransferred, "
    "FileCount = excluded.FileCount, PayloadJson = excluded.PayloadJson, ErrorCode = excluded.ErrorCode, "
    "ErrorDetail = excluded.ErrorDetail, "
    "RunnerInstanceId = COALESCE(excluded.RunnerInstanceId, HubTransferSessions.RunnerInstanceId), "
    "RunnerLeaseUntilUtc = COALESCE(excluded.RunnerLeaseUntilUtc, HubTransferSessions.RunnerLeaseUntilUtc), "
    "UpdatedAtUtc = excluded.UpdatedAtUtc, CompletedAtUtc = excluded.CompletedAtUtc;";

// The setting holds for this statement's own connection only.
constexpr std::string_view kNoCheckpointOnCommit = "PRAGMA wal_autocheckpoint = 0;\n";

// Leaves the payload, counters, lease and CompletedAtUtc as they are, and changes nothing when the
// row does not exist.
constexpr std::string_view kSetState =
    "UPDATE HubTransferSessions SET State = @State, UpdatedAtUtc = @UpdatedAtUtc "
    "WHERE TransferId = @TransferId AND Side = @Side;";

constexpr std::string_view kGet = "SELECT " HUB_TRANSFER_COLUMNS
                                  " FROM HubTransferSessions WHERE TransferId = @TransferId AND Side = @Side;";

// The same row with an empty payload, for checks that read only the columns: the payload of a large batch
// holds its whole file list.
constexpr std::string_view kGetColumns =
    "SELECT TransferId, Side, ProjectRef, MemberRef, Direction, State, BatchId, TotalBytes, BytesTransferred, "
    "FileCount, 'null' AS PayloadJson, ErrorCode, ErrorDetail, RunnerInstanceId, RunnerLeaseUntilUtc, CreatedAtUtc, "
    "UpdatedAtUtc, CompletedAtUtc FROM HubTransferSessions WHERE TransferId = @TransferId AND Side = @Side;";

// Newest first; the order is that of the time text, see TimeText.
constexpr std::string_view kLoadProject = "SELECT " HUB_TRANSFER_COLUMNS
                                          " FROM HubTransferSessions WHERE Side = @Side AND ProjectRef = @ProjectRef "
                                          "ORDER BY UpdatedAtUtc DESC;";

constexpr std::string_view kDelete = "DELETE FROM HubTransferSessions WHERE TransferId = @TransferId AND Side = @Side;";

constexpr std::string_view kDeleteProject =
    "DELETE FROM HubTransferSessions WHERE Side = @Side AND ProjectRef = @ProjectRef;";

// Stricter than HUB_LEASE_FREE: a running lease blocks the row whoever holds it, with no exception
// for the caller's own instance. A row in another state, for example a completed one, is not found
// either.
constexpr std::string_view kSelectPending =
    "SELECT " HUB_TRANSFER_COLUMNS
    " FROM HubTransferSessions WHERE Side = 'Client' AND TransferId = @Id AND ProjectRef = @Project "
    "AND State IN ('ReadyToResume', 'Queued', 'Failed') "
    "AND (RunnerLeaseUntilUtc IS NULL OR RunnerLeaseUntilUtc < @Now);";

// Tests neither state nor lease, so it may run only after kSelectPending has found the row in the
// same transaction.
constexpr std::string_view kDeleteClient = "DELETE FROM HubTransferSessions WHERE Side = 'Client' AND TransferId = @Id;";

// Moves the row to a new key and keeps everything else. It fails on the unique key if another
// owner row already has the new id.
constexpr std::string_view kRebindOwner =
    "UPDATE HubTransferSessions SET TransferId = @NewId WHERE Side = 'Owner' AND TransferId = @OldId;";

// Two statements on one connection, not one transaction: the answer is the holder the SELECT sees.
constexpr std::string_view kAcquireLease =
    "UPDATE HubTransferSessions SET RunnerInstanceId = @Instance, RunnerLeaseUntilUtc = @Until "
    "WHERE TransferId = @TransferId AND Side = @Side AND " HUB_LEASE_FREE("@Instance") ";\n"
    "SELECT RunnerInstanceId FROM HubTransferSessions WHERE TransferId = @TransferId AND Side = @Side;";

// Only the holder can release: if another instance has taken the lease over since, the condition
// on RunnerInstanceId matches nothing and the new holder keeps it.
constexpr std::string_view kReleaseLease =
    "UPDATE HubTransferSessions SET RunnerInstanceId = NULL, RunnerLeaseUntilUtc = NULL "
    "WHERE TransferId = @TransferId AND Side = @Side AND RunnerInstanceId = @Instance;";

// Finds the row in any state; BindClientBatchAsync checks state, batch, direction, project and
// member itself.
constexpr std::string_view kSelectClient =
    "SELECT " HUB_TRANSFER_COLUMNS " FROM HubTransferSessions WHERE Side = 'Client' AND TransferId = @Id;";

// Writes the batch and the lease in one statement under the lease rule, so the number of changed
// rows tells whether the binding succeeded.
constexpr std::string_view kBindLease =
    "UPDATE HubTransferSessions SET BatchId = @BatchId, RunnerInstanceId = @Instance, RunnerLeaseUntilUtc = @Until "
    "WHERE Side = 'Client' AND TransferId = @Id AND " HUB_LEASE_FREE("@Instance") ";";

// Removes the other unfinished download rows of the same project, member and batch once @Id has
// been chosen to carry the batch on. Rows leased to another instance survive. MemberRef is
// compared with IS because member rows hold NULL there, and NULL = NULL is not true in SQL.
constexpr std::string_view kDeleteSuperseded =
    "DELETE FROM HubTransferSessions WHERE Side = 'Client' AND ProjectRef = @ProjectRef "
    "AND MemberRef IS @MemberRef AND Direction = 'Download' AND BatchId = @BatchId AND TransferId <> @Id "
    "AND " HUB_UNFINISHED " AND " HUB_LEASE_FREE("@Instance") ";";

// The batch is not part of the condition, since the record's own row may not have been given one
// yet. Requiring this instance as the runner keeps a row that somebody else has taken.
constexpr std::string_view kDeleteOwnRow =
    "DELETE FROM HubTransferSessions WHERE Side = 'Client' AND TransferId = @OwnId AND RunnerInstanceId = @Instance;";

// Every stored and compared time must pass through here. The SQL compares and sorts times as text,
// which works only while all of them have the same format and are in UTC.
std::string TimeText(const DateTimeOffset& value) { return FormatRoundTrip(value.UtcTicks()); }

// None becomes SQL NULL, which the lease rule reads as free.
SqlValue TimeValue(const std::optional<DateTimeOffset>& value) {
    return value ? SqlValue(TimeText(*value)) : SqlValue();
}

// The end of a lease in UTC. The length is converted to ticks, the unit of UtcTicks, and any
// fraction of a tick is cut off.
DateTimeOffset After(const DateTimeOffset& start, Clock::Duration length) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
    return DateTimeOffset{start.UtcTicks() + std::chrono::duration_cast<Ticks>(length).count(), 0};
}

// ColumnIndex reports a missing column as a negative number; throwing here names the column
// instead of reading at a bad index.
int Column(const SqlRow& row, std::string_view name) {
    const int index = row.ColumnIndex(name);
    if (index < 0) throw InvalidDataException(fmt::format("The result has no column {}.", name));
    return index;
}

// Gives the time with offset 0, because TimeText stored the UTC instant. Text in another format
// throws, and Read wraps that with the key of the row.
DateTimeOffset ReadTime(const SqlRow& row, std::string_view name) {
    const std::string text = row.GetString(Column(row, name));
    const auto ticks = ParseRoundTrip(text);
    if (!ticks) throw FormatException(fmt::format("{} is not a round-trip time.", name));
    return DateTimeOffset{*ticks, 0};
}

// None only for SQL NULL; text that is present but malformed still throws.
std::optional<DateTimeOffset> ReadTimeOrNull(const SqlRow& row, std::string_view name) {
    if (row.IsNull(Column(row, name))) return std::nullopt;
    return ReadTime(row, name);
}

// Reads an enum column with the parser passed in. An unknown name is an error and not a default,
// since a guessed side or state could let the wrong row be run or deleted.
template <class T>
T ReadName(const SqlRow& row, std::string_view name, std::optional<T> (*parse)(std::string_view)) {
    const std::string text = row.GetString(Column(row, name));
    const auto value = parse(text);
    if (!value) throw FormatException(fmt::format("{} holds no member name.", name));
    return *value;
}

// The row's key as stored, for error texts (never the payload).
std::string StoredText(const SqlRow& row, std::string_view name) {
    const int index = row.ColumnIndex(name);
    if (index < 0 || row.IsNull(index)) return "(none)";
    return row.GetString(index);
}

// The synchronous look-up for code that already holds a connection and a transaction. It takes the
// first row only and gives none when there is no row.
std::optional<HubTransferSessionRecord> QueryRecord(SqliteConnection& connection, std::string_view sql,
                                                    const SqlParameters& parameters) {
    SqliteStatement statement(connection, sql);
    statement.Bind(&parameters);
    if (!statement.Step()) return std::nullopt;
    return HubTransferStore::Read(statement.Row());
}

// Tells failures of the file system, which DeleteSafeStaging tolerates, from other exceptions,
// which it passes on.
bool IsStorageFailure(const std::exception& e) {
    return dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr ||
           dynamic_cast<const IOException*>(&e) != nullptr ||
           dynamic_cast<const UnauthorizedAccessException*>(&e) != nullptr;
}

}  // namespace

// Finds the best unfinished row that already carries a batch. A row with a running lease comes
// first, then the one with the most bytes, then the latest update: 100 bytes under a running lease
// beat 900 bytes without one, while between two unleased rows the 900 win. A NULL @RunnerInstance
// switches the lease filter off; otherwise rows leased to other instances are left out.
const std::string HubTransferStore::BatchLookupSql =
    "SELECT " HUB_TRANSFER_COLUMNS
    " FROM HubTransferSessions WHERE Side = @Side AND ProjectRef = @ProjectRef AND Direction = @Direction "
    "AND BatchId = @BatchId AND MemberRef IS @MemberRef AND " HUB_UNFINISHED " AND TransferId <> @ExcludeId "
    "AND (@RunnerInstance IS NULL OR " HUB_LEASE_FREE("@RunnerInstance") ") "
    "ORDER BY CASE WHEN RunnerLeaseUntilUtc > @Now THEN 1 ELSE 0 END DESC, BytesTransferred DESC, "
    "UpdatedAtUtc DESC LIMIT 1;";

#undef HUB_UNFINISHED
#undef HUB_LEASE_FREE
#undef HUB_TRANSFER_COLUMNS

// Without a connection string the application's database is used, and without a clock the system
// clock. The checkpoint store is built from m_connectionString, so that member must be declared
// before m_checkpoints.
HubTransferStore::HubTransferStore(std::optional<std::string> connectionString, std::shared_ptr<Clock> clock)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()),
      m_clock(clock ? std::move(clock) : Clock::System()),
      m_checkpoints(std::make_unique<TransferStorageCheckpointStore>(m_connectionString)) {}

HubTransferStore::~HubTransferStore() = default;

// Gives the form of the project reference under which rows are stored and searched, so different
// spellings reach the same row. An owner reference is trimmed and, if it is a GUID, rewritten in
// the standard text form; other text stays as trimmed. DeleteProjectAsync and BindClientBatchAsync
// pass a normalized value through here a second time, so the result must normalize to itself.
std::string HubTransferStore::NormalizeProjectRef(HubTransferSide side, std::optional<std::string_view> value) {
    if (side == HubTransferSide::Client) return HubCode::NormalizeClientCode(value);
    if (!value) throw ArgumentException("Value cannot be null. (Parameter 'projectRef')", "projectRef");
    const std::string_view trimmed = TrimWhiteSpace(*value);
    if (const auto id = Guid::TryParse(trimmed)) return id->ToString();
    return std::string(trimmed);
}

// Binds the full row for the two upserts. Optional members without a value are bound as NULL, and
// the project reference is normalized here, so callers may pass it as the user typed it.
SqlParameters HubTransferStore::Parameters(const HubTransferSessionRecord& record) const {
    return SqlParameters{
        {"@TransferId", record.TransferId.ToString()},
        {"@Side", EnumName(record.Side)},
        {"@ProjectRef", NormalizeProjectRef(record.Side, record.ProjectRef)},
        {"@MemberRef", record.MemberRef},
        {"@Direction", EnumName(record.Direction)},
        {"@State", EnumName(record.State)},
        {"@BatchId", record.BatchId},
        {"@TotalBytes", record.TotalBytes},
        {"@BytesTransferred", record.BytesTransferred},
        {"@FileCount", record.FileCount},
        {"@PayloadJson", CoreJsonContext::Default().Serialize(record.Payload)},
        {"@ErrorCode", record.ErrorCode},
        {"@ErrorDetail", record.ErrorDetail},
        {"@RunnerInstanceId", record.RunnerInstanceId},
        {"@RunnerLeaseUntilUtc", TimeValue(record.RunnerLeaseUntilUtc)},
        {"@CreatedAtUtc", TimeText(record.CreatedAtUtc)},
        {"@UpdatedAtUtc", TimeText(record.UpdatedAtUtc)},
        {"@CompletedAtUtc", TimeValue(record.CompletedAtUtc)},
    };
}

// Maps a row that has all the columns of HUB_TRANSFER_COLUMNS, in any order. Any failure, such as
// a bad id, an unknown name or broken JSON, is nested in one InvalidDataException that names the
// row's id and side but not its payload.
HubTransferSessionRecord HubTransferStore::Read(const SqlRow& row) {
    try {
        HubTransferSessionRecord record;
        const std::string payload = row.GetString(Column(row, "PayloadJson"));
        auto read = CoreJsonContext::Default().Deserialize<HubTransferPayload>(payload);
        // The JSON text null gives no payload and becomes a new empty one. kGetColumns relies on
        // this by selecting 'null' in place of the stored document.
        record.Payload = read ? std::move(*read) : HubTransferPayload::Create();
        record.TransferId = Guid::Parse(row.GetString(Column(row, "TransferId")));
        record.Side = ReadName(row, "Side", &ParseHubTransferSide);
        record.ProjectRef = row.GetString(Column(row, "ProjectRef"));
        record.MemberRef = row.GetStringOrNull(Column(row, "MemberRef"));
        record.Direction = ReadName(row, "Direction", &ParseHubTransferDirection);
        record.State = ReadName(row, "State", &ParseHubTransferLifecycle);
        record.BatchId = row.GetStringOrNull(Column(row, "BatchId"));
        record.TotalBytes = row.GetInt64(Column(row, "TotalBytes"));
        record.BytesTransferred = row.GetInt64(Column(row, "BytesTransferred"));
        record.FileCount = row.GetInt32(Column(row, "FileCount"));
        record.ErrorCode = row.GetStringOrNull(Column(row, "ErrorCode"));
        record.ErrorDetail = row.GetStringOrNull(Column(row, "ErrorDetail"));
        record.RunnerInstanceId = row.GetStringOrNull(Column(row, "RunnerInstanceId"));
        record.RunnerLeaseUntilUtc = ReadTimeOrNull(row, "RunnerLeaseUntilUtc");
        record.CreatedAtUtc = ReadTime(row, "CreatedAtUtc");
        record.UpdatedAtUtc = ReadTime(row, "UpdatedAtUtc");
        record.CompletedAtUtc = ReadTimeOrNull(row, "CompletedAtUtc");
        return record;
    } catch (const std::exception&) {
        std::throw_with_nested(InvalidDataException(fmt::format("The hub transfer session {} ({}) could not be read.",
                                                                StoredText(row, "TransferId"),
                                                                StoredText(row, "Side"))));
    }
}

// Binds the values for BatchLookupSql, with the lease filter off; a caller that wants it sets
// @RunnerInstance afterwards. Without an id to exclude the empty GUID is bound, because TransferId
// <> NULL is never true and would hide every row.
SqlParameters HubTransferStore::BatchParameters(HubTransferSide side, std::string_view projectRef,
                                                HubTransferDirection direction, std::string_view batchId,
                                                const std::optional<std::string>& memberRef,
                                                std::optional<Guid> excludedId) const {
    return SqlParameters{
        {"@Side", EnumName(side)},
        {"@ProjectRef", NormalizeProjectRef(side, projectRef)},
        {"@Direction", EnumName(direction)},
        {"@BatchId", batchId},
        {"@MemberRef", memberRef},
        {"@ExcludeId", excludedId.value_or(Guid::Empty()).ToString()},
        {"@Now", TimeText(m_clock->UtcNow())},
        {"@RunnerInstance", nullptr},
    };
}

// Runs the SQL against this store's own database, which may differ from the default one.
boost::asio::awaitable<void> HubTransferStore::ExecuteAsync(std::string sql, std::optional<SqlParameters> parameters,
                                                            CancellationToken cancel) const {
    co_await DatabaseHelper::ExecuteAsync(std::move(sql), std::move(parameters), std::move(cancel),
                                          m_connectionString);
}

// Inserts or replaces the row, except for its creation time and for lease columns the record
// leaves empty; see kUpsert.
boost::asio::awaitable<void> HubTransferStore::UpsertAsync(HubTransferSessionRecord record,
                                                           CancellationToken cancel) const {
    SqlParameters parameters = Parameters(record);
    co_await ExecuteAsync(std::string(kUpsert), std::move(parameters), std::move(cancel));
}

boost::asio::awaitable<void> HubTransferStore::UpsertDeferringCheckpointAsync(HubTransferSessionRecord record,
                                                                              CancellationToken cancel) const {
    SqlParameters parameters = Parameters(record);
    co_await ExecuteAsync(std::string(kNoCheckpointOnCommit) + std::string(kUpsert), std::move(parameters),
                          std::move(cancel));
}

// Does not check whether the change of state makes sense and does not read the clock: the caller
// supplies both the state and the update time.
boost::asio::awaitable<void> HubTransferStore::SetStateAsync(Guid transferId, HubTransferSide side,
                                                             HubTransferLifecycle state, DateTimeOffset updatedAtUtc,
                                                             CancellationToken cancel) const {
    SqlParameters parameters{{"@TransferId", transferId.ToString()},
                             {"@Side", EnumName(side)},
                             {"@State", EnumName(state)},
                             {"@UpdatedAtUtc", TimeText(updatedAtUtc)}};
    co_await ExecuteAsync(std::string(kSetState), std::move(parameters), std::move(cancel));
}

boost::asio::awaitable<std::optional<HubTransferSessionRecord>> HubTransferStore::GetAsync(
    Guid transferId, HubTransferSide side, CancellationToken cancel) const {
    SqlParameters parameters{{"@TransferId", transferId.ToString()}, {"@Side", EnumName(side)}};
    co_return co_await QueryFirstOrDefaultAsync<HubTransferSessionRecord>(std::string(kGet), &Read,
                                                                          std::move(parameters), std::move(cancel));
}

// The record comes back with an empty payload in place of the stored one. Never pass it to
// UpsertAsync, which would overwrite the stored file list with that empty payload.
boost::asio::awaitable<std::optional<HubTransferSessionRecord>> HubTransferStore::GetColumnsAsync(
    Guid transferId, HubTransferSide side, CancellationToken cancel) const {
    SqlParameters parameters{{"@TransferId", transferId.ToString()}, {"@Side", EnumName(side)}};
    co_return co_await QueryFirstOrDefaultAsync<HubTransferSessionRecord>(std::string(kGetColumns), &Read,
                                                                          std::move(parameters), std::move(cancel));
}

// Reads the full payload of each row, so the staging paths are available to DeleteProjectAsync.
boost::asio::awaitable<std::vector<HubTransferSessionRecord>> HubTransferStore::LoadProjectAsync(
    HubTransferSide side, std::string projectRef, CancellationToken cancel) const {
    SqlParameters parameters{{"@Side", EnumName(side)}, {"@ProjectRef", NormalizeProjectRef(side, projectRef)}};
    co_return co_await QueryListAsync<HubTransferSessionRecord>(std::string(kLoadProject), &Read,
                                                                std::move(parameters), std::move(cancel));
}

// A checkpoint is found by batch id and staging path together, so a row that lacks either has none
// to remove. The row is taken by reference and used on the blocking pool; it must stay alive until
// this has been awaited.
boost::asio::awaitable<void> HubTransferStore::RemoveCheckpointAsync(const HubTransferSessionRecord& row,
                                                                     const CancellationToken& cancel) const {
    if (!row.BatchId || !row.Payload.StagingPath) co_return;
    cancel.ThrowIfCancellationRequested();
    const std::string& batchId = *row.BatchId;
    const std::string& stagingPath = *row.Payload.StagingPath;
    co_await RunBlocking([&] {
        if (m_checkpoints->Load(batchId, stagingPath)) m_checkpoints->Delete(batchId, stagingPath);
    });
}

// Removes the row and then its checkpoint, but leaves the staging folder on disk, unlike
// DeleteProjectAsync. A missing row is not an error.
boost::asio::awaitable<void> HubTransferStore::DeleteAsync(Guid transferId, HubTransferSide side,
                                                           CancellationToken cancel) const {
    const auto row = co_await GetAsync(transferId, side, cancel);
    SqlParameters parameters{{"@TransferId", transferId.ToString()}, {"@Side", EnumName(side)}};
    co_await ExecuteAsync(std::string(kDelete), std::move(parameters), cancel);
    if (row) co_await RemoveCheckpointAsync(*row, cancel);
}

boost::asio::awaitable<void> HubTransferStore::DeleteProjectAsync(HubTransferSide side, std::string projectRef,
                                                                  CancellationToken cancel) const {
    const std::string normalized = NormalizeProjectRef(side, projectRef);
    // Loaded before the delete, because only the rows know which staging folders and checkpoints
    // belong to them.
    const auto rows = co_await LoadProjectAsync(side, normalized, cancel);
    SqlParameters parameters{{"@Side", EnumName(side)}, {"@ProjectRef", normalized}};
    co_await ExecuteAsync(std::string(kDeleteProject), std::move(parameters), cancel);
    // The rows are gone: their folders go now even if the caller cancels, so nothing is left half-removed. A
    // folder that the check refuses stays where it is.
    for (const auto& row : rows) {
        if (IsBlank(row.Payload.StagingPath)) continue;
        auto deleting =
            RunBlocking([&] { return DeleteSafeStaging(row.Payload.StagingPath, row.Payload.DestinationPath); });
        // False means that the path check refused the folder. A folder that passed but could not
        // be removed gives true and is logged in DeleteSafeStaging.
        if (!co_await std::move(deleting)) {
            spdlog::warn("[HubTransferStore] Left the staging folder {} of deleted transfer {} in place.",
                         *row.Payload.StagingPath, row.TransferId.ToString());
        }
    }
    // A second pass, so every folder has been dealt with before the first checkpoint removal,
    // which does observe cancellation.
    for (const auto& row : rows) co_await RemoveCheckpointAsync(row, cancel);
}

// Deletes a member's row that is waiting, queued or failed and that nobody is running, and returns
// it as it was. None means that no such row matched, and then nothing changes. The look-up and the
// delete share one transaction; otherwise an instance could take the lease between them and lose
// its row while running.
boost::asio::awaitable<std::optional<HubTransferSessionRecord>> HubTransferStore::DeletePendingFromOwnerAsync(
    Guid transferId, std::string hubCode, CancellationToken cancel) const {
    SqlParameters parameters{{"@Id", transferId.ToString()},
                             {"@Project", NormalizeProjectRef(HubTransferSide::Client, hubCode)}};
    cancel.ThrowIfCancellationRequested();
    auto deleted = co_await RunBlocking([&]() -> std::optional<HubTransferSessionRecord> {
        cancel.ThrowIfCancellationRequested();
        SqliteConnection connection(m_connectionString);
        ImmediateTransaction transaction(connection);
        // "Now" once the write lock is held: a lease that ran out while this waited counts as free.
        parameters["@Now"] = TimeText(m_clock->UtcNow());
        cancel.ThrowIfCancellationRequested();
        auto row = QueryRecord(connection, kSelectPending, parameters);
        if (!row) return std::nullopt;
        cancel.ThrowIfCancellationRequested();
        ExecuteStatement(connection, kDeleteClient, &parameters);
        // The last point at which a cancellation keeps the row: the delete has run but is not
        // committed yet.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
        return row;
    });
    // Done after the commit, so a checkpoint disappears only when its row really has.
    if (deleted) co_await RemoveCheckpointAsync(*deleted, cancel);
    co_return deleted;
}

// Uses only the id of the record; its other members are not written, and the stored ones stay.
boost::asio::awaitable<void> HubTransferStore::RebindOwnerAsync(HubTransferSessionRecord record, Guid newTransferId,
                                                                CancellationToken cancel) const {
    SqlParameters parameters{{"@OldId", record.TransferId.ToString()}, {"@NewId", newTransferId.ToString()}};
    co_await ExecuteAsync(std::string(kRebindOwner), std::move(parameters), std::move(cancel));
}

// Takes a free lease or renews the caller's own. With a 30-second lease, A asks at 12:00:00 and
// holds it until 12:00:30. B asking at 12:00:10 changes nothing, reads A as the holder and gets
// false; A asking then extends it to 12:00:40. Without that renewal B succeeds from just after
// 12:00:30, because the end must lie before now. A missing row gives false.
boost::asio::awaitable<bool> HubTransferStore::TryAcquireLeaseAsync(Guid transferId, HubTransferSide side,
                                                                    std::string instanceId,
                                                                    Clock::Duration leaseLength,
                                                                    CancellationToken cancel) const {
    const DateTimeOffset now = m_clock->UtcNow();
    SqlParameters parameters{{"@TransferId", transferId.ToString()},
                             {"@Side", EnumName(side)},
                             {"@Instance", instanceId},
                             {"@Now", TimeText(now)},
                             {"@Until", TimeText(After(now, leaseLength))}};
    DatabaseHelper::RowMapper<std::optional<std::string>> holderOf = [](const SqlRow& row) {
        return row.GetStringOrNull(0);
    };
    const auto holder = co_await QueryFirstOrDefaultAsync<std::optional<std::string>>(
        std::string(kAcquireLease), std::move(holderOf), std::move(parameters), std::move(cancel));
    // The outer optional is empty when there is no row, the inner one when the row has no runner;
    // both mean that the lease was not obtained.
    co_return holder && *holder && **holder == instanceId;
}

boost::asio::awaitable<void> HubTransferStore::ReleaseLeaseAsync(Guid transferId, HubTransferSide side,
                                                                 std::string instanceId,
                                                                 CancellationToken cancel) const {
    SqlParameters parameters{
        {"@TransferId", transferId.ToString()}, {"@Side", EnumName(side)}, {"@Instance", std::move(instanceId)}};
    co_await ExecuteAsync(std::string(kReleaseLease), std::move(parameters), std::move(cancel));
}

// Ties a member's batch to one row and leases that row to this instance. The row is the requested
// one, or the best earlier row of the batch, or else the record's own. For example, a new record
// R1 meets R0 with 600 bytes of the same batch: R0 gets the lease and is returned, and R1 is
// deleted if this instance holds it. None means that the request did not match or that another
// instance is running the row; nothing is committed then.
boost::asio::awaitable<std::optional<HubTransferSessionRecord>> HubTransferStore::BindClientBatchAsync(
    HubTransferSessionRecord record, std::string batchId, std::string instanceId, Clock::Duration leaseLength,
    CancellationToken cancel, std::optional<Guid> requestedTransferId) const {
    cancel.ThrowIfCancellationRequested();
    const std::string projectRef = NormalizeProjectRef(HubTransferSide::Client, record.ProjectRef);
    co_return co_await RunBlocking([&]() -> std::optional<HubTransferSessionRecord> {
        cancel.ThrowIfCancellationRequested();
        SqliteConnection connection(m_connectionString);
        ImmediateTransaction transaction(connection);

        // Stays empty when the record's own row is to be used: when the caller requested that very
        // id, or when the search finds no earlier row.
        std::optional<HubTransferSessionRecord> candidate;
        if (requestedTransferId && *requestedTransferId != record.TransferId) {
            const SqlParameters key{{"@Id", requestedTransferId->ToString()}};
            cancel.ThrowIfCancellationRequested();
            candidate = QueryRecord(connection, kSelectClient, key);
            // A requested row is accepted only if it is unfinished and belongs to the same batch,
            // direction, project and member; otherwise a caller could continue a different
            // transfer under this batch. There is no fallback to another row.
            if (!candidate || candidate->IsTerminal() || candidate->BatchId != batchId ||
                candidate->Direction != record.Direction || candidate->ProjectRef != projectRef ||
                candidate->MemberRef != record.MemberRef) {
                return std::nullopt;
            }
        } else if (!requestedTransferId) {
            // The record's own id is excluded, as the search is for an earlier row to continue.
            SqlParameters lookup = BatchParameters(HubTransferSide::Client, projectRef, record.Direction, batchId,
                                                   record.MemberRef, record.TransferId);
            // A download never picks a row that another instance runs; an upload may, and is refused below.
            if (record.Direction == HubTransferDirection::Download) lookup["@RunnerInstance"] = instanceId;
            cancel.ThrowIfCancellationRequested();
            candidate = QueryRecord(connection, BatchLookupSql, lookup);
        }

        // Read with the write lock held. The same instant serves the check below, the lease
        // condition and the new lease end, so these three agree.
        const DateTimeOffset now = m_clock->UtcNow();
        // Turns away a candidate that another instance is still running. An expired lease or this
        // instance's own does not stop it.
        if (candidate && candidate->RunnerInstanceId && candidate->RunnerLeaseUntilUtc &&
            candidate->RunnerLeaseUntilUtc->UtcTicks() > now.UtcTicks() && *candidate->RunnerInstanceId != instanceId) {
            return std::nullopt;
        }

        // Continuing an earlier row keeps its stored counters and payload; only the batch and the
        // lease are replaced. The same three values go into kBindLease, so the returned record
        // needs no second read.
        HubTransferSessionRecord chosen = candidate ? std::move(*candidate) : record;
        const bool ownRow = chosen.TransferId == record.TransferId;
        chosen.BatchId = batchId;
        chosen.RunnerInstanceId = instanceId;
        chosen.RunnerLeaseUntilUtc = After(now, leaseLength);

        // One set for the three statements below; @Id is the row that was chosen and @OwnId the
        // row of the record passed in.
        const SqlParameters parameters{{"@Id", chosen.TransferId.ToString()},
                                       {"@OwnId", record.TransferId.ToString()},
                                       {"@BatchId", batchId},
                                       {"@Instance", instanceId},
                                       {"@Now", TimeText(now)},
                                       {"@Until", TimeText(*chosen.RunnerLeaseUntilUtc)},
                                       {"@ProjectRef", projectRef},
                                       {"@MemberRef", record.MemberRef}};
        cancel.ThrowIfCancellationRequested();
        // The lease may have been taken since the look-up, or the record's row was never stored.
        if (ExecuteStatement(connection, kBindLease, &parameters) != 1) return std::nullopt;
        // Another row now carries the batch, so the record's own row is surplus. For a download
        // the other free rows of the batch go too, while for an upload they stay.
        if (!ownRow) {
            cancel.ThrowIfCancellationRequested();
            if (record.Direction == HubTransferDirection::Download) {
                ExecuteStatement(connection, kDeleteSuperseded, &parameters);
            }
            ExecuteStatement(connection, kDeleteOwnRow, &parameters);
        }
        // The last cancellation check comes before the commit, so cancelling here discards the
        // binding and the deletions together.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
        return chosen;
    });
}

// Decides whether a staging path may be deleted and resolves it. There are three outcomes: nothing
// to delete for a blank path or a folder with another name, the resolved folder, or a refusal when
// resolving throws.
HubTransferStore::StagingCheck HubTransferStore::CheckSafeStaging(const std::optional<std::string>& stagingPath,
                                                                   const std::optional<std::string>& saveFolder) {
    if (IsBlank(stagingPath)) return {};
    // Trailing slashes are cut first, because the name after the last slash would otherwise be
    // empty: "/save/abc//" becomes "/save/abc" with the name "abc".
    std::string_view path = *stagingPath;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Whatever path a payload holds, only a folder named as a staging folder is ever deleted.
    if (!name.starts_with(kStagingFolderPrefix)) return {};
    try {
        return {false, ResolveStagingFolderForDeletion(std::string(path), saveFolder.value_or(""))};
    } catch (const std::exception& e) {
        // The exception ends here as a refusal, so one bad path does not stop DeleteProjectAsync
        // from handling the remaining rows.
        spdlog::error("[HubTransferStore] {}", DescribeException(e));
        return {true, std::nullopt};
    }
}

// False only when the check refused the path. True therefore does not prove that the folder is
// gone: there may have been nothing to delete, or the removal may have failed in the file system.
bool HubTransferStore::DeleteSafeStaging(const std::optional<std::string>& stagingPath,
                                         const std::optional<std::string>& saveFolder) {
    const StagingCheck checked = CheckSafeStaging(stagingPath, saveFolder);
    if (!checked.Folder) return !checked.Refused;
    try {
        // The resolved folder: no link above it is looked up again. Links inside are removed, never followed.
        std::filesystem::remove_all(*checked.Folder);
    } catch (const std::exception& e) {
        // A locked or unreadable file is tolerated and part of the folder may remain; an exception
        // of another kind goes to the caller.
        if (!IsStorageFailure(e)) throw;
        spdlog::debug("[HubTransferStore] Could not remove project staging folder {}. {}", *stagingPath,
                      DescribeException(e));
    }
    return true;
}

}  // namespace brevantix
