/*
 * Writes the hub activity log to SQLite, together with the transfer-session and removal rows that
 * must change in step with it. Each operation opens its own connection inside RunBlocking, so the
 * SQL runs off the calling coroutine and the store object holds just a connection string and a
 * clock. Every entry goes through Insert, which stores a normalised, shortened copy as JSON beside
 * a few columns to filter on. Where a session row and its log entry belong together, one immediate
 * transaction covers both, and the session's UpdatedAtUtc serves as a version check against stale
 * callers.
 */
#include "engine/hub/hub_activity_store.hpp"

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/hub_diagnostic_text.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::OpenConnection;
using hub_store::RoundTripText;

// Shared by both insert statements so that their columns and parameters cannot drift apart. It
// starts at INTO because the two differ in the words before it.
#define HUB_ACTIVITY_INSERT                                                                                        \
    "INTO HubActivity (EventKey, ProjectId, OccurredAtUtc, Category, Severity, ClientName, SearchText, "           \
    "PayloadJson) VALUES (@EventKey, @ProjectId, @OccurredAtUtc, @Category, @Severity, @ClientName, @SearchText, " \
    "@PayloadJson)"

// An entry whose EventKey is already stored is dropped without an error, so the same event can be
// appended again after an uncertain outcome.
constexpr std::string_view kInsert = "INSERT OR IGNORE " HUB_ACTIVITY_INSERT ";";

// json() keeps the report an object; without it json_set would store the extracted text as a string.
constexpr std::string_view kRelayUpsert =
    "INSERT " HUB_ACTIVITY_INSERT
    " ON CONFLICT (EventKey) DO UPDATE SET PayloadJson = json_set(HubActivity.PayloadJson, '$.relay_diagnostics', "
    "json(json_extract(excluded.PayloadJson, '$.relay_diagnostics'))) "
    "WHERE HubActivity.ProjectId = excluded.ProjectId AND json_extract(HubActivity.PayloadJson, '$.Kind') = 11;";

#undef HUB_ACTIVITY_INSERT

// 11 is HubActivityKind::RelayConnection: the payload holds enum numbers, so renumbering the enum
// would break this match and the one in the upsert. A report in state 1 becomes 5; one in state 3
// is left alone.
constexpr std::string_view kEndInterruptedRelays =
    "UPDATE HubActivity SET PayloadJson = json_set(PayloadJson, '$.relay_diagnostics.state', 5) "
    "WHERE json_extract(PayloadJson, '$.Kind') = 11 "
    "AND json_extract(PayloadJson, '$.relay_diagnostics.state') IN (0, 1);";

// UpdatedAtUtc must equal the value the caller read. If the row was updated since, nothing is
// deleted and the row count of 0 tells the caller so.
constexpr std::string_view kDeleteFinishedOwner =
    "DELETE FROM HubTransferSessions WHERE Side = 'Owner' AND TransferId = @TransferId AND ProjectRef = @ProjectRef "
    "AND UpdatedAtUtc = @UpdatedAtUtc;";

// A runner lease whose end equals now still binds.
constexpr std::string_view kDeletePendingOwner =
    "DELETE FROM HubTransferSessions WHERE Side = 'Owner' AND TransferId = @TransferId AND ProjectRef = @ProjectRef "
    "AND MemberRef IS @MemberRef AND UpdatedAtUtc = @UpdatedAtUtc AND State IN ('ReadyToResume', 'Failed') "
    "AND (RunnerLeaseUntilUtc IS NULL OR RunnerLeaseUntilUtc < @Now);";

// A NULL member reference violates NOT NULL, which OR IGNORE turns into no row.
constexpr std::string_view kInsertRemoval =
    "INSERT OR IGNORE INTO HubTransferRemovals (ProjectId, MemberRef, TransferId, Direction, RemovedAtUtc) "
    "VALUES (@ProjectRef, @MemberRef, @TransferId, @Direction, @Now);";

constexpr std::string_view kWasRemoved =
    "SELECT 1 FROM HubTransferRemovals WHERE ProjectId = @ProjectId AND MemberRef = @MemberRef "
    "AND TransferId = @TransferId;";

constexpr std::string_view kRemovedTransfers =
    "SELECT TransferId, Direction FROM HubTransferRemovals WHERE ProjectId = @ProjectId AND MemberRef = @MemberRef;";

// The mark never moves back: with 40 stored, a late call with 25 leaves 40. The bare column name
// is the stored value, excluded the one being inserted.
constexpr std::string_view kMarkViewed =
    "INSERT INTO HubActivityViews (Scope, LastViewedSequence) VALUES (@Scope, @Sequence) "
    "ON CONFLICT (Scope) DO UPDATE SET LastViewedSequence = max(LastViewedSequence, excluded.LastViewedSequence);";

// Three statements, each committing by itself, in this order: the rank of the second is counted after the first.
constexpr std::string_view kPrune[] = {
    "DELETE FROM HubActivity WHERE OccurredAtUtc < @Cutoff;",
    "DELETE FROM HubActivity WHERE Sequence NOT IN (SELECT Sequence FROM HubActivity ORDER BY Sequence DESC "
    "LIMIT @MaxRows) AND NOT EXISTS (SELECT 1 FROM HubPostWebhookRetries r WHERE r.EventKey = HubActivity.EventKey "
    "AND r.ExpiresAtUtc > @Now);",
    "DELETE FROM HubPostWebhookRetries WHERE ExpiresAtUtc <= @Now;",
};

// A member name (exact case) or the number of a member.
std::optional<HubTransferDirection> ReadDirection(std::string_view text) {
    // Text that is neither a known name nor "0" or "1", such as "2", gives no direction, and
    // RemovedTransfersAsync leaves that row out.
    if (const auto named = ParseHubTransferDirection(text)) return named;
    if (text == "0") return HubTransferDirection::Download;
    if (text == "1") return HubTransferDirection::Upload;
    return std::nullopt;
}

// Null stays null instead of becoming "", so the stored document keeps the difference. The limit
// counts UTF-16 units, not bytes: a character beyond U+FFFF uses two.
std::optional<std::string> Cut(const std::optional<std::string>& text, std::size_t maxUnits) {
    if (!text) return std::nullopt;
    return TruncateUtf16(*text, maxUnits);
}

// Sanitising comes first so that it sees the whole text; a cut made earlier could split something
// it would have recognised. The limit then holds for the sanitised result.
std::optional<std::string> SanitizeAndCut(const std::optional<std::string>& text) {
    return Cut(HubDiagnosticText::Sanitize(text), HubActivityStore::kDetailLength);
}

// The copy that is stored: normalised, texts cut, free texts sanitised.
HubActivityEntry StoredCopy(const HubActivityEntry& entry) {
    // Must come first: it makes ItemNames non-null for the loop below and removes blank names,
    // which would otherwise use up places under the count limit.
    HubActivityEntry stored = HubActivityPolicy::Normalize(entry);
    stored.Summary = Cut(stored.Summary, HubActivityStore::kSummaryLength);
    stored.ItemSummary = Cut(stored.ItemSummary, HubActivityStore::kSummaryLength);
    stored.Detail = SanitizeAndCut(stored.Detail);
    stored.Markdown = SanitizeAndCut(stored.Markdown);
    auto names = std::make_shared<HubActivityTextList>();
    for (const auto& name : *stored.ItemNames) {
        if (names->size() == HubActivityStore::kItemNameCount) break;
        names->push_back(Cut(name, HubActivityStore::kSummaryLength));
    }
    stored.ItemNames = std::move(names);
    return stored;
}

// Null parts still leave their line, so there are always five line breaks. The separator stops a
// term from matching across two fields: "ab" followed by "cd" does not contain "bc". Pass the
// stored copy, so that the searchable text holds the sanitised Detail and not the original.
std::string SearchText(const HubActivityEntry& stored) {
    std::string text;
    bool first = true;
    for (const auto* part : {&stored.ProjectName, &stored.ClientName, &stored.Summary, &stored.Detail,
                             &stored.VirtualPath, &stored.ItemSummary}) {
        if (!first) text += '\n';
        first = false;
        if (*part) text += **part;
    }
    return text;
}

// Lets a test act between two statements of a transaction, for instance by throwing before Commit
// is reached. With no hook set it does nothing.
void AtStep(std::string_view step) {
    if (HubActivityStore::AtStepForTest) HubActivityStore::AtStepForTest(step);
}

// The parameters common to both session deletes; RemovePendingAsync adds its own to the returned
// set.
SqlParameters SessionKey(const HubTransferSessionRecord& record) {
    return SqlParameters{{"@TransferId", record.TransferId.ToString()},
                         {"@ProjectRef", record.ProjectRef},
                         {"@UpdatedAtUtc", RoundTripText(record.UpdatedAtUtc)}};
}

}  // namespace

HubActivityStore::HubActivityStore(std::optional<std::string> connectionString, std::shared_ptr<Clock> clock)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()),
      m_clock(clock ? std::move(clock) : Clock::System()) {}

HubActivityStore::~HubActivityStore() = default;

// Works on the caller's connection so that it can be part of the caller's transaction. Sequence is
// not among the columns, as the database assigns it; the one inside the payload is whatever the
// entry held before. The row count is not returned, so callers do not learn that a duplicate key
// was ignored.
void HubActivityStore::Insert(SqliteConnection& connection, const HubActivityEntry& entry,
                              const CancellationToken& cancel, bool relayUpsert) {
    const HubActivityEntry stored = StoredCopy(entry);
    const SqlParameters parameters{
        {"@EventKey", *stored.EventKey},
        {"@ProjectId", stored.ProjectId.ToString()},
        {"@OccurredAtUtc", RoundTripText(stored.OccurredAtUtc)},
        {"@Category", EnumName(stored.Category)},
        {"@Severity", EnumName(stored.Severity)},
        {"@ClientName", *stored.ClientName},
        {"@SearchText", SearchText(stored)},
        {"@PayloadJson", CoreJsonContext::Default().Serialize(stored)},
    };
    Command(connection, relayUpsert ? kRelayUpsert : kInsert, cancel).Bind(parameters).Execute();
}

// The entry and the token are taken by value because they then live in the coroutine frame, which
// the lambda refers to from another thread until co_await returns. The store itself is not copied
// and must outlive the operation; the same goes for the other async methods.
boost::asio::awaitable<void> HubActivityStore::AppendAsync(HubActivityEntry entry, CancellationToken cancel) const {
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        Insert(connection, entry, cancel);
    });
}

// The first save inserts the whole entry. A later one with the same EventKey replaces just the
// report inside the payload, so Sequence, time, summary and search text remain those of the first.
// If the key belongs to another project or to an entry of another kind, nothing changes and no
// error is raised.
boost::asio::awaitable<void> HubActivityStore::SaveRelayDiagnosticsAsync(HubActivityEntry entry,
                                                                         CancellationToken cancel) const {
    if (HubActivityPolicy::GetKind(HubActivityPolicy::Normalize(entry)) != HubActivityKind::RelayConnection ||
        !entry.RelayDiagnostics) {
        throw ArgumentException("A relay activity with a diagnostic report is required.", "entry");
    }
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        Insert(connection, entry, cancel, /*relayUpsert=*/true);
    });
}

// Covers all projects and judges by the stored state alone, so it would also mark a relay that is
// still connected. Call it while none is running.
boost::asio::awaitable<void> HubActivityStore::EndInterruptedRelayDiagnosticsAsync(CancellationToken cancel) const {
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        Command(connection, kEndInterruptedRelays, cancel).Bind({}).Execute();
    });
}

boost::asio::awaitable<bool> HubActivityStore::FinishOwnerAsync(HubTransferSessionRecord record, HubActivityEntry entry,
                                                                CancellationToken cancel) const {
    // The transaction would otherwise delete one transfer's session and log another. The project
    // is compared as text, so ProjectRef must be spelled exactly as Guid::ToString writes it.
    if (record.Side != HubTransferSide::Owner || entry.TransferId != record.TransferId ||
        entry.ProjectId.ToString() != record.ProjectRef) {
        throw ArgumentException("The activity must belong to this owner transfer.", "entry");
    }
    const bool finished = co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        // Takes the write lock at the start, so no other writer can get between the delete and the
        // insert.
        ImmediateTransaction transaction(connection);
        // Any count but 1 means the session is gone or has changed since the caller read it.
        // Returning without Commit leaves the log untouched.
        if (Command(connection, kDeleteFinishedOwner, cancel).Bind(SessionKey(record)).Execute() != 1) {
            return false;
        }
        AtStep("session-deleted");
        Insert(connection, entry, cancel);
        AtStep("entry-written");
        transaction.Commit();
        return true;
    });
    // Runs only after a successful commit: removed earlier, the checkpoint would be lost while a
    // failed transaction kept the session row. Both the batch id and the staging path are needed
    // to name the checkpoint.
    if (finished && record.BatchId && record.Payload.StagingPath) {
        const std::string& batchId = *record.BatchId;
        const std::string& stagingPath = *record.Payload.StagingPath;
        // The rows are committed: the checkpoint goes even if the caller cancels now; it logs its own failure.
        co_await RunBlocking(
            [&] { TransferStorageCheckpointStore(m_connectionString).RemoveFinished(batchId, stagingPath); });
    }
    co_return finished;
}

// Stricter than FinishOwnerAsync: the session must also match the member, be in state
// ReadyToResume or Failed and have no runner lease in force. It returns false, with nothing
// written, if any of this fails, and also for a record that is not the owner's, since the SQL
// demands Side 'Owner'.
boost::asio::awaitable<bool> HubActivityStore::RemovePendingAsync(HubTransferSessionRecord record,
                                                                  CancellationToken cancel,
                                                                  std::optional<HubActivityEntry> entry) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);
        // Now once the write lock is held: a lease that ran out while this waited counts as free.
        SqlParameters parameters = SessionKey(record);
        // One parameter set serves both statements, though neither uses every name, so this relies
        // on Bind accepting unused ones. A null MemberRef still finds its session because the
        // delete compares with IS.
        parameters["@MemberRef"] = record.MemberRef;
        parameters["@Direction"] = EnumName(record.Direction);
        parameters["@Now"] = RoundTripText(m_clock->UtcNow());
        if (Command(connection, kDeletePendingOwner, cancel).Bind(parameters).Execute() != 1) return false;
        AtStep("session-deleted");
        // The row count is deliberately not tested: a removal that is already recorded adds no
        // row, and the session's deletion must still be committed.
        Command(connection, kInsertRemoval, cancel).Bind(parameters).Execute();
        AtStep("removal-written");
        // The entry is not compared with the record here; the caller must pass one that belongs to
        // this transfer.
        if (entry) Insert(connection, *entry, cancel);
        transaction.Commit();
        return true;
    });
}

boost::asio::awaitable<bool> HubActivityStore::WasRemovedAsync(Guid projectId, std::string memberRef, Guid transferId,
                                                               CancellationToken cancel) const {
    const SqlParameters parameters{{"@ProjectId", projectId.ToString()},
                                   {"@MemberRef", std::move(memberRef)},
                                   {"@TransferId", transferId.ToString()}};
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        // The query selects a constant, so whether a first row exists is the whole answer.
        return Command(connection, kWasRemoved, cancel).Bind(parameters).Read();
    });
}

boost::asio::awaitable<std::vector<std::pair<Guid, HubTransferDirection>>> HubActivityStore::RemovedTransfersAsync(
    Guid projectId, std::string memberRef, CancellationToken cancel) const {
    const SqlParameters parameters{{"@ProjectId", projectId.ToString()}, {"@MemberRef", std::move(memberRef)}};
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        std::vector<std::pair<Guid, HubTransferDirection>> removed;
        Command command(connection, kRemovedTransfers, cancel);
        command.Bind(parameters);
        while (command.Read()) {
            const SqlRow row = command.Row();
            const auto id = Guid::TryParse(row.GetString(0));
            const auto direction = ReadDirection(row.GetString(1));
            // A row whose id or direction cannot be parsed is skipped, so it does not cost the
            // caller the rest of the list. The query sets no order, so callers must not depend on
            // one.
            if (id && direction) removed.emplace_back(*id, *direction);
        }
        return removed;
    });
}

boost::asio::awaitable<void> HubActivityStore::MarkViewedAsync(std::optional<Guid> projectId, std::int64_t sequence,
                                                               CancellationToken cancel) const {
    // "*" is the scope for all projects and cannot collide with a project id. It has a row of its
    // own, so marking it leaves each project's mark as it was.
    const SqlParameters parameters{{"@Scope", projectId ? projectId->ToString() : std::string("*")},
                                   {"@Sequence", sequence}};
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        Command(connection, kMarkViewed, cancel).Bind(parameters).Execute();
    });
}

// The age limit comes first and spares nothing, not even an entry with an open webhook retry. The
// row limit does spare those: with a limit of 3 and sequences 1 to 5, rows 1 and 2 go, but 2 stays
// if its retry is unexpired, so the table can exceed the limit. If a statement fails or is
// cancelled, earlier deletions stand and the next call does the rest.
boost::asio::awaitable<void> HubActivityStore::PruneAsync(DateTimeOffset now, CancellationToken cancel) const {
    // Times are compared as text in the SQL, so these values must have the same RoundTripText form
    // that Insert writes.
    const SqlParameters parameters{{"@Cutoff", RoundTripText(hub_store::TicksAfter(now, -kWindowTicks))},
                                   {"@Now", RoundTripText(now)},
                                   {"@MaxRows", kMaxRows}};
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        for (const std::string_view statement : kPrune) {
            Command(connection, statement, cancel).Bind(parameters).Execute();
        }
    });
}

// The sequence and key serve only to identify the row in the error message. The Sequence in the
// returned entry comes from the document, written before the database assigned a number, so the
// caller must replace it with the column's value.
std::optional<HubActivityEntry> HubActivityStore::ReadStored(std::string_view json, std::int64_t sequence,
                                                             std::string_view eventKey) {
    try {
        return CoreJsonContext::Default().Deserialize<HubActivityEntry>(json);
    } catch (const EngineException&) {
        // The cause is not kept: a parser's message may quote the document.
        throw JsonException(fmt::format("The activity entry {} ({}) could not be read.", sequence, eventKey));
    }
}

}  // namespace brevantix
