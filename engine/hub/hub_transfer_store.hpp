#pragma once
// The store of the hub transfer-session table (HubTransferSessions): rows of both sides, the runner lease that
// tells which application instance drives a member transfer, the binding of a member transfer to the owner's
// batch, and deletion with receive checkpoints and staging folders.
//
// Every stored time is the 28-character round-trip UTC text (…fffffffZ): SQL compares lease ends as text, which
// orders them in time only because every writer uses this one form. Enumerations are stored by member name,
// GUIDs as lower-case hyphenated text, absent values as NULL. PayloadJson holds the authorization lease: it is
// never logged and never quoted in an error.
//
// Thread-safety: the store keeps only its connection string, clock and checkpoint store; every operation opens
// its own connection on the blocking pool, so any thread may call any operation. Instances that share the
// database coordinate through SQL alone: single statements, leases kept in rows, and immediate transactions
// for the two operations that decide across rows.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/store/database_helper.hpp"

namespace brevantix {

class TransferStorageCheckpointStore;

class HubTransferStore {
public:
    // None: the application database. The clock gives "now" for every lease decision.
    explicit HubTransferStore(std::optional<std::string> connectionString = std::nullopt,
                              std::shared_ptr<Clock> clock = Clock::System());
    ~HubTransferStore();
    HubTransferStore(const HubTransferStore&) = delete;
    HubTransferStore& operator=(const HubTransferStore&) = delete;

    // Inserts the row or updates the row of the same (TransferId, Side). An update never changes CreatedAtUtc
    // and keeps the stored runner holder and lease end where the record has none; every other column, NULLs
    // included, takes the record's value.
    boost::asio::awaitable<void> UpsertAsync(HubTransferSessionRecord record, CancellationToken cancel = {}) const;
    // UpsertAsync for a large row that a caller waits on: the row is committed as durably, but the copy of the
    // write-ahead log into the database file, which the commit of a large row would otherwise make on the spot,
    // is left to the next write on the database.
    boost::asio::awaitable<void> UpsertDeferringCheckpointAsync(HubTransferSessionRecord record,
                                                                CancellationToken cancel = {}) const;
    // Sets State and UpdatedAtUtc of the stored row of (transferId, side) and leaves every other column, the
    // payload included, as it is. Nothing happens when there is no such row.
    boost::asio::awaitable<void> SetStateAsync(Guid transferId, HubTransferSide side, HubTransferLifecycle state,
                                               DateTimeOffset updatedAtUtc, CancellationToken cancel = {}) const;
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> GetAsync(Guid transferId, HubTransferSide side,
                                                                             CancellationToken cancel = {}) const;
    // The row with a new empty payload in place of the stored one.
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> GetColumnsAsync(Guid transferId,
                                                                                    HubTransferSide side,
                                                                                    CancellationToken cancel = {}) const;
    // The rows of one side and project, most recently updated first.
    boost::asio::awaitable<std::vector<HubTransferSessionRecord>> LoadProjectAsync(HubTransferSide side,
                                                                                   std::string projectRef,
                                                                                   CancellationToken cancel = {}) const;
    // Deletes the row and its receive checkpoint; the staging folder stays.
    boost::asio::awaitable<void> DeleteAsync(Guid transferId, HubTransferSide side,
                                             CancellationToken cancel = {}) const;
    // Deletes every row of the side and project, then their staging folders (DeleteSafeStaging, one at a time
    // off the caller's thread), then their receive checkpoints: a failure part-way never leaves a row that
    // names deleted data. A staging folder that the check refuses is left in place, with a warning line.
    boost::asio::awaitable<void> DeleteProjectAsync(HubTransferSide side, std::string projectRef,
                                                                 CancellationToken cancel = {}) const;
    // Member side: deletes a saved transfer that the owner removed, only while it is ReadyToResume, Queued or
    // Failed and no lease runs (not even the caller's own). The deleted row, or none.
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> DeletePendingFromOwnerAsync(
        Guid transferId, std::string hubCode, CancellationToken cancel = {}) const;
    // Owner side: gives the owner row of record.TransferId the new id. Fails on the key when the new id is taken.
    boost::asio::awaitable<void> RebindOwnerAsync(HubTransferSessionRecord record, Guid newTransferId,
                                                  CancellationToken cancel = {}) const;

    // Takes or renews the runner lease until now + leaseLength where it is free for the instance (no holder, no
    // end, an end strictly before now, or the instance's own). Whether the instance holds it afterwards.
    boost::asio::awaitable<bool> TryAcquireLeaseAsync(Guid transferId, HubTransferSide side, std::string instanceId,
                                                      Clock::Duration leaseLength,
                                                      CancellationToken cancel = {}) const;
    // Clears the lease if the instance holds it; another holder's lease stays.
    boost::asio::awaitable<void> ReleaseLeaseAsync(Guid transferId, HubTransferSide side, std::string instanceId,
                                                   CancellationToken cancel = {}) const;

    // Member side: binds the record's transfer (already stored) to the owner's batch under a runner lease for
    // the instance, choosing the one row that goes on with the batch; for a download the other unfinished rows
    // of the batch that no other instance runs are deleted. The chosen row with the batch id and the lease just
    // written, or none when the binding is refused (nothing is written then).
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> BindClientBatchAsync(
        HubTransferSessionRecord record, std::string batchId, std::string instanceId, Clock::Duration leaseLength,
        CancellationToken cancel = {}, std::optional<Guid> requestedTransferId = std::nullopt) const;

    // The live row of a batch: unfinished, not @ExcludeId, lease free for @RunnerInstance unless that is NULL;
    // running leases first, then most bytes moved, then most recently updated. At most one row.
    static const std::string BatchLookupSql;
    // The parameters of BatchLookupSql, @Now the current time and @RunnerInstance NULL (a caller that wants
    // the lease filter sets it). Without an excluded id, the all-zero id.
    SqlParameters BatchParameters(HubTransferSide side, std::string_view projectRef, HubTransferDirection direction,
                                  std::string_view batchId, const std::optional<std::string>& memberRef,
                                  std::optional<Guid> excludedId = std::nullopt) const;

    // Queries and statements on this store's database through DatabaseHelper. The SQL is a constant of the
    // caller; every value goes in as a parameter.
    template <class T>
    boost::asio::awaitable<std::optional<T>> QueryFirstOrDefaultAsync(std::string sql,
                                                                      DatabaseHelper::RowMapper<T> mapper,
                                                                      std::optional<SqlParameters> parameters = {},
                                                                      CancellationToken cancel = {}) const {
        return DatabaseHelper::QueryFirstOrDefaultAsync<T>(std::move(sql), std::move(mapper), std::move(parameters),
                                                           std::move(cancel), m_connectionString);
    }
    template <class T>
    boost::asio::awaitable<std::vector<T>> QueryListAsync(std::string sql, DatabaseHelper::RowMapper<T> mapper,
                                                          std::optional<SqlParameters> parameters = {},
                                                          CancellationToken cancel = {}) const {
        return DatabaseHelper::QueryListAsync<T>(std::move(sql), std::move(mapper), std::move(parameters),
                                                 std::move(cancel), m_connectionString);
    }
    boost::asio::awaitable<void> ExecuteAsync(std::string sql, std::optional<SqlParameters> parameters = {},
                                              CancellationToken cancel = {}) const;

    // Maps a whole row, columns found by name. A row that cannot be read (unknown member name, bad id or time,
    // invalid payload) is an InvalidDataException naming the row's TransferId and Side. A payload of JSON null
    // reads as a new empty payload.
    static HubTransferSessionRecord Read(const SqlRow& row);

    // Deletes a staging folder with its contents. Nothing happens for a blank path, a folder that is gone, or a
    // last component (trailing "/" removed) that does not start with ".bx_part_" (case-sensitive). Any other folder
    // must pass the staging-folder check against `saveFolder` (the payload's DestinationPath; see
    // ResolveStagingFolderForDeletion): a refusal is logged, deletes nothing and answers false. Links inside are
    // removed, never followed. I/O and permission failures of the deletion are logged at debug level and ignored.
    static bool DeleteSafeStaging(const std::optional<std::string>& stagingPath,
                                  const std::optional<std::string>& saveFolder);

    // Client: the hub code normalised (trimmed, upper case, "-", "_" and spaces removed; none gives "").
    // Owner: a GUID in lower-case hyphenated form, any other value trimmed; none is an ArgumentException.
    static std::string NormalizeProjectRef(HubTransferSide side, std::optional<std::string_view> value);

private:
    // What DeleteSafeStaging would delete: the resolved folder, or none; `Refused` when the check refused it.
    struct StagingCheck {
        bool Refused = false;
        std::optional<std::filesystem::path> Folder{};
    };
    static StagingCheck CheckSafeStaging(const std::optional<std::string>& stagingPath,
                                         const std::optional<std::string>& saveFolder);

    SqlParameters Parameters(const HubTransferSessionRecord& record) const;
    boost::asio::awaitable<void> RemoveCheckpointAsync(const HubTransferSessionRecord& row,
                                                       const CancellationToken& cancel) const;

    std::string m_connectionString;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<TransferStorageCheckpointStore> m_checkpoints;
};

}  // namespace brevantix
