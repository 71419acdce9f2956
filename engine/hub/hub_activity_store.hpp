#pragma once
// The owner's activity log (HubActivity), its last-viewed watermarks (HubActivityViews) and the pending owner
// transfers the owner removed (HubTransferRemovals).
//
// At most one entry per event key: the first wins, except that a relay-connection entry's diagnostic report is
// replaced by later saves. Texts are cut on insert so that documents stay small. Every stored time is the
// 28-character round-trip UTC text (…fffffffZ) that all hub stores write, so SQL compares times as text.
// Stored documents are never logged nor quoted in an error: a document that cannot be read is reported by its
// Sequence and EventKey.
//
// Thread-safety: the store keeps only its connection string and clock; every operation but Insert opens its own
// connection on the blocking pool, so any thread may call any operation. Instances sharing the database
// coordinate through SQL alone; the two operations that swap a session row for log rows do it in one immediate
// transaction.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

class SqliteConnection;

class HubActivityStore {
public:
    static constexpr std::size_t kSummaryLength = 512;  // Summary, ItemSummary and each item name (UTF-16 units)
    static constexpr std::size_t kItemNameCount = 100;
    static constexpr std::size_t kDetailLength = 16384;  // Detail and Markdown, after sanitising
    static constexpr std::int32_t kMaxPageSize = 200;
    static constexpr std::int64_t kWindowTicks = 7LL * 24 * 3600 * 10'000'000;  // overviews, pruning, failed webhooks
    static constexpr std::int64_t kMaxRows = 50'000;                            // read by overviews, kept by pruning

    // None: the application database. The clock gives "now" to the overview and to RemovePendingAsync.
    explicit HubActivityStore(std::optional<std::string> connectionString = std::nullopt,
                              std::shared_ptr<Clock> clock = Clock::System());
    ~HubActivityStore();
    HubActivityStore(const HubActivityStore&) = delete;
    HubActivityStore& operator=(const HubActivityStore&) = delete;

    // Stores the entry unless its event key is taken.
    boost::asio::awaitable<void> AppendAsync(HubActivityEntry entry, CancellationToken cancel = {}) const;
    // Stores a relay-connection entry, or replaces only the stored report of the key's entry when that entry is of
    // the same project and was stored with kind RelayConnection. ArgumentException ("entry") when the entry does
    // not classify as RelayConnection or has no report.
    boost::asio::awaitable<void> SaveRelayDiagnosticsAsync(HubActivityEntry entry, CancellationToken cancel = {}) const;
    // Marks the reports that a stopped process left waiting or running (kind RelayConnection stored) as ended.
    boost::asio::awaitable<void> EndInterruptedRelayDiagnosticsAsync(CancellationToken cancel = {}) const;

    // Writes the entry on the caller's connection, inside whatever transaction the caller holds; the only way
    // entries enter the table. Synchronous: call it where the connection lives (on the blocking pool). Nothing
    // is reported about whether the row was written.
    static void Insert(SqliteConnection& connection, const HubActivityEntry& entry, const CancellationToken& cancel,
                       bool relayUpsert = false);

    // Replaces the owner session row of `record`, unchanged since it was read, by `entry` in one transaction,
    // then removes the batch's receive checkpoint. False, with nothing written, when the row is gone or changed.
    // ArgumentException ("entry") before any database work when the entry is not of this owner transfer.
    boost::asio::awaitable<bool> FinishOwnerAsync(HubTransferSessionRecord record, HubActivityEntry entry,
                                                  CancellationToken cancel = {}) const;
    // Deletes the owner row of `record` while it is unchanged, ReadyToResume or Failed and not leased, remembers
    // the removal and stores `entry` when given, all in one transaction. False, with nothing written, otherwise.
    boost::asio::awaitable<bool> RemovePendingAsync(HubTransferSessionRecord record, CancellationToken cancel = {},
                                                    std::optional<HubActivityEntry> entry = std::nullopt) const;
    boost::asio::awaitable<bool> WasRemovedAsync(Guid projectId, std::string memberRef, Guid transferId,
                                                 CancellationToken cancel = {}) const;
    // The removed transfers of one member, in the database's order; rows that cannot be read are passed over.
    boost::asio::awaitable<std::vector<std::pair<Guid, HubTransferDirection>>> RemovedTransfersAsync(
        Guid projectId, std::string memberRef, CancellationToken cancel = {}) const;

    // One page, newest first, with each webhook entry's retry state. With failedRetriesOnly only post-transfer
    // webhook entries that failed, can be retried at `now` and whose project still exists.
    boost::asio::awaitable<std::vector<HubActivityEntry>> QueryAsync(HubActivityQuery query, DateTimeOffset now,
                                                                     bool failedRetriesOnly = false,
                                                                     CancellationToken cancel = {}) const;
    // Every retryable failed post-transfer webhook of the last 7 days (of one project, or of all), newest first.
    boost::asio::awaitable<std::vector<HubActivityEntry>> QueryFailedPostWebhookRetriesAsync(
        std::optional<Guid> projectId, DateTimeOffset now, CancellationToken cancel = {}) const;
    // Per project: the newest important entry of the last 7 days and the important errors and warnings above the
    // project's watermark. Projects without an important entry in the window are absent.
    boost::asio::awaitable<std::map<Guid, HubActivityOverview>> GetOverviewAsync(CancellationToken cancel = {}) const;
    // Raises the watermark of the project (none: of the view of all projects) to `sequence`; never lowers it.
    boost::asio::awaitable<void> MarkViewedAsync(std::optional<Guid> projectId, std::int64_t sequence,
                                                 CancellationToken cancel = {}) const;
    // Deletes entries older than 7 days, then all but the newest 50,000 that keep no live retry, then the retry
    // rows that have expired.
    boost::asio::awaitable<void> PruneAsync(DateTimeOffset now, CancellationToken cancel = {}) const;

    // Reads a stored document: none for JSON null. A document that cannot be read is a JsonException naming the
    // row's sequence and event key, never the document.
    static std::optional<HubActivityEntry> ReadStored(std::string_view json, std::int64_t sequence,
                                                      std::string_view eventKey);

    // Called with a step's name between the statements of a transaction ("session-deleted", "removal-written"),
    // so that tests can stop the process there. Unset in production.
    static inline std::function<void(std::string_view)> AtStepForTest;

private:
    std::string m_connectionString;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace brevantix
