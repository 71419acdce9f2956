#pragma once
// HubProjectRepository: the owner's hub projects in the application database. It lists projects, loads a whole
// project (tree, overrides, members, groups, memberships and access rules) as one snapshot, saves a snapshot
// under revision control, creates, changes, touches and deletes projects.
//
// It holds only the connection string. Every operation opens its own connection, runs its whole body on the
// blocking pool, checks its cancellation before every statement and every row, and closes what it opened on
// every way out; a multi-statement operation runs in one transaction that rolls back unless committed. Any
// number of operations may run at once from any thread: two writers of one project are separated by the
// revision (a writer whose expected revision is no longer stored gets HubRevisionConflictException), not by
// a lock. Values are always bound as parameters; the server code is never logged nor put in an exception text.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/receive_storage_policy.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class SqlRow;

class HubProjectRepository {
public:
    // The application database (DatabaseManager::ConnectionString()).
    HubProjectRepository();
    explicit HubProjectRepository(std::string connectionString);

    const std::string& ConnectionString() const { return m_connectionString; }

    // The time text of every hub table (33 characters, UTC) and its reader, which takes the 27-, 28-, 32- and
    // 33-character shapes and keeps the offset; FormatException for other text, ArgumentOutOfRangeException
    // for an offset beyond 14 hours.
    static std::string ToDatabaseTimestamp(const DateTimeOffset& value);
    static DateTimeOffset ParseDatabaseTimestamp(std::string_view text);

    // A row of the eleven project columns ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc,
    // UpdatedAtUtc, LastAccessedAtUtc, WebhookEnabled, AccessMode, ReceiveStoragePolicy. Status and AccessMode
    // are taken as stored; a receive policy outside 0-4 reads as Rename, NULL as none.
    static HubProject MapProject(const SqlRow& row);

    // --- Reads. Each first gives a new server code to every project row that has none.

    // None when no row has the id.
    boost::asio::awaitable<std::optional<HubProject>> GetProjectAsync(Guid projectId,
                                                                     CancellationToken cancel = {}) const;
    // Most recently accessed (or, never accessed, updated) first; equal times by name ignoring ASCII case.
    boost::asio::awaitable<std::vector<HubProject>> ListProjectsAsync(CancellationToken cancel = {}) const;
    // The project with all its rows, read in one read transaction so that every list shows one committed
    // state, then validated without the disk check. None when no row has the id. Unreadable or invalid stored
    // data fails the load (FormatException, InvalidDataException, HubValidationException); nothing is repaired.
    boost::asio::awaitable<std::optional<HubProjectSnapshot>> LoadSnapshotAsync(Guid projectId,
                                                                               CancellationToken cancel = {}) const;

    // --- Writes. A missing time means the current UTC time; every time column one write sets gets the same
    // value.

    // Checks the status, the name (required, at most 200 characters after trimming) and the server code
    // (HubValidationException), then inserts the project at revision 0 with the trimmed name, the normalised
    // server code, all three times the save time, AccessMode Permissive and no receive policy.
    boost::asio::awaitable<HubProject> CreateAsync(std::string name, HubProjectStatus status, std::string serverCode,
                                                   std::optional<DateTimeOffset> time = std::nullopt,
                                                   bool webhookEnabled = true, CancellationToken cancel = {}) const;

    // Validates the snapshot with the disk check, refuses a snapshot whose own revision is not the expected one
    // (HubRevisionConflictException, before the database is opened), then in one transaction: raises the
    // project row from the expected revision (a row that holds another revision or is gone is a conflict),
    // replaces the tree (parents first), the overrides and the access-rule document. A group membership or user
    // subject whose member row has gone meanwhile is reported as a conflict too, so that the editor reloads.
    // Returns the saved snapshot: new lists, copied rules, the project at the new revision with the trimmed
    // name, the stored policy and UpdatedAtUtc the save time; its LastAccessedAtUtc stays the one passed in.
    // OverflowException when the expected revision is the largest one.
    boost::asio::awaitable<HubProjectSnapshot> SaveSnapshotAsync(HubProjectSnapshot snapshot,
                                                                 std::int32_t expectedRevision,
                                                                 std::optional<DateTimeOffset> time = std::nullopt,
                                                                 CancellationToken cancel = {}) const;

    // A copy of the rule with lists of its own.
    static HubAclRule CloneRule(const HubAclRule& rule);

    // Raises the revision from the expected one and stamps UpdatedAtUtc and LastAccessedAtUtc; an absent status
    // or webhook switch keeps the stored one; the receive policy is written only when `updateReceivePolicy`
    // (none clears it; a value outside 0-4 is stored as Rename). HubRevisionConflictException when the row holds
    // another revision or is gone.
    boost::asio::awaitable<HubProject> SetSettingsAsync(Guid projectId, std::optional<HubProjectStatus> status,
                                                        std::optional<bool> webhookEnabled,
                                                        std::int32_t expectedRevision,
                                                        std::optional<DateTimeOffset> time = std::nullopt,
                                                        CancellationToken cancel = {},
                                                        bool updateReceivePolicy = false,
                                                        std::optional<ReceiveStoragePolicy> receivePolicy =
                                                            std::nullopt) const;
    // Active or Inactive only ("Project status is invalid." before any database work).
    boost::asio::awaitable<HubProject> SetStatusAsync(Guid projectId, HubProjectStatus status,
                                                      std::int32_t expectedRevision,
                                                      std::optional<DateTimeOffset> time = std::nullopt,
                                                      CancellationToken cancel = {}) const;
    boost::asio::awaitable<HubProject> SetWebhookEnabledAsync(Guid projectId, bool enabled,
                                                              std::int32_t expectedRevision,
                                                              std::optional<DateTimeOffset> time = std::nullopt,
                                                              CancellationToken cancel = {}) const;
    boost::asio::awaitable<HubProject> SetReceiveStoragePolicyAsync(Guid projectId,
                                                                    std::optional<ReceiveStoragePolicy> policy,
                                                                    std::int32_t expectedRevision,
                                                                    CancellationToken cancel = {}) const;

    // In one transaction: the project's "Owner" transfer session rows, then every row of the project, table by
    // table, children first. A project that does not exist is no error.
    boost::asio::awaitable<void> DeleteAsync(Guid projectId, CancellationToken cancel = {}) const;
    // Stamps LastAccessedAtUtc only; the revision stays. A project that does not exist is no error.
    boost::asio::awaitable<void> TouchAsync(Guid projectId, std::optional<DateTimeOffset> time = std::nullopt,
                                            CancellationToken cancel = {}) const;

    // For tests: called on the loading thread after each table read of LoadSnapshotAsync, with the table's name.
    void SetLoadStepHook(std::function<void(std::string_view table)> hook) { m_loadStepHook = std::move(hook); }

private:
    std::string m_connectionString;
    std::function<void(std::string_view)> m_loadStepHook;
};

}  // namespace brevantix
