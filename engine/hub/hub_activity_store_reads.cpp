// The reading side of HubActivityStore: pages with webhook retry state, the failed-webhook listing and the
// per-project overview.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::OpenConnection;
using hub_store::RoundTripText;

// The retry attempts of entry K are the same project's webhook entries whose keys lie in [K + "/retry/",
// K + "/retry0"): "0" follows "/", so the range holds exactly the keys that begin with K + "/retry/". The unary
// "+" keeps the planner on the EventKey index for that range instead of scanning the project's whole log.
#define HUB_RETRIES_OF(alias)                                                                               \
    "+" alias ".ProjectId = a.ProjectId AND " alias ".Category = 'Webhook' AND " alias ".EventKey >= (a.EventKey " \
    "|| '/retry/') AND " alias ".EventKey < (a.EventKey || '/retry0')"

// Columns: 0 Sequence, 1 EventKey, 2 PayloadJson, 3 the live retry's expiry, 4-6 Sequence, EventKey and
// PayloadJson of the latest retry attempt, 7 the time of the latest retry that reached the endpoint.
constexpr std::string_view kQuerySelect =
    "SELECT a.Sequence, a.EventKey, a.PayloadJson, "
    "(SELECT r.ExpiresAtUtc FROM HubPostWebhookRetries r WHERE r.EventKey = a.EventKey AND r.ExpiresAtUtc > @Now), "
    "t.Sequence, t.EventKey, t.PayloadJson, "
    "CASE WHEN a.Category = 'Webhook' THEN (SELECT max(s.OccurredAtUtc) FROM HubActivity s WHERE " HUB_RETRIES_OF("s")
    " AND (s.Severity = 'Success' OR json_extract(s.PayloadJson, '$.Kind') = 5 OR "
    "(IFNULL(json_extract(s.PayloadJson, '$.Kind'), 0) = 0 AND "
    "instr(lower(json_extract(s.PayloadJson, '$.Summary')), 'rejected') > 0))) END "
    "FROM HubActivity a LEFT JOIN HubActivity t ON a.Category = 'Webhook' AND t.Sequence = "
    "(SELECT l.Sequence FROM HubActivity l WHERE " HUB_RETRIES_OF("l") " ORDER BY l.Sequence DESC LIMIT 1) "
    "WHERE a.OccurredAtUtc >= @Since";

#undef HUB_RETRIES_OF

// A retry that can run now, of a project that still exists.
constexpr std::string_view kRunnableRetry =
    " AND EXISTS (SELECT 1 FROM HubPostWebhookRetries r JOIN HubProjects p ON p.ProjectId = r.ProjectId "
    "WHERE r.EventKey = a.EventKey AND r.ProjectId = a.ProjectId AND r.ExpiresAtUtc > @Now "
    "AND (r.LeaseUntilUtc IS NULL OR r.LeaseUntilUtc <= @Now))";

// Columns: 0 Sequence, 1 EventKey, 2 PayloadJson, 3 ProjectId (the scope of the row's watermark).
constexpr std::string_view kOverview =
    "SELECT a.Sequence, a.EventKey, a.PayloadJson, a.ProjectId "
    "FROM HubActivity a WHERE a.OccurredAtUtc >= @Since ORDER BY a.Sequence DESC LIMIT @MaxRows;";

// Every watermark, read once in the overview's transaction rather than looked up for each row.
constexpr std::string_view kWatermarks = "SELECT Scope, LastViewedSequence FROM HubActivityViews;";
// Scope value under which the watermark for the view of all projects is kept. The other scopes are
// compared with the text of a row's ProjectId.
constexpr std::string_view kAllProjectsScope = "*";

// Strictly before, compared in UTC ticks, so offsets do not matter: 12:00+02:00 and 10:00Z are the
// same instant and neither is earlier. Callers write !Earlier(a, b) for "a is at or after b".
bool Earlier(const DateTimeOffset& a, const DateTimeOffset& b) {
    return a.UtcTicks() < b.UtcTicks();
}

// The column numbers are parameters because one row can hold two documents: the entry itself in 0,
// 1, 2 and its latest retry attempt in 4, 5, 6. The JsonException of an unreadable document is not
// caught here or in the callers, so one such row fails the whole query.
std::optional<HubActivityEntry> ReadColumns(const SqlRow& row, int sequence, int key, int json) {
    return HubActivityStore::ReadStored(row.GetText(json), row.GetInt64(sequence), row.GetText(key));
}

// The retry state of a webhook entry, from its latest attempt and its latest successful attempt.
void ApplyRetries(HubActivityEntry& entry, const SqlRow& row) {
    // Column 4 is null when the LEFT JOIN found no attempt: the entry is not a webhook or has no
    // retry rows.
    if (!row.IsNull(4)) {
        if (const auto attempt = ReadColumns(row, 4, 5, 6)) {
            // The entry's own document may already carry a retry time. The attempt row replaces it
            // when it is as late or later, so on a tie the row wins; time and kind are set
            // together so that they describe the same attempt.
            if (!entry.WebhookLastRetriedAtUtc || !Earlier(attempt->OccurredAtUtc, *entry.WebhookLastRetriedAtUtc)) {
                entry.WebhookLastRetriedAtUtc = attempt->OccurredAtUtc;
                entry.WebhookLastRetryKind = HubActivityPolicy::GetKind(*attempt);
            }
        }
    }
    // Null when no retry qualified. The SQL max() over text picks the latest time because all
    // stored times have the same fixed-width form.
    if (!row.IsNull(7)) {
        const DateTimeOffset success = hub_store::ReadRoundTrip(row, 7);
        if (!entry.WebhookLastSuccessfulRetryAtUtc || Earlier(*entry.WebhookLastSuccessfulRetryAtUtc, success)) {
            entry.WebhookLastSuccessfulRetryAtUtc = success;
        }
    }
    // Success here means that the endpoint was reached, so a rejection counts as well. With a
    // latest success of 10:00 and a last attempt of 10:05 that was rejected, the latest success
    // becomes 10:05. A last attempt that failed to deliver leaves it at 10:00.
    if (entry.WebhookLastRetriedAtUtc && (entry.WebhookLastRetryKind == HubActivityKind::WebhookRejected ||
                                          entry.WebhookLastRetryKind == HubActivityKind::WebhookAccepted ||
                                          entry.WebhookLastRetryKind == HubActivityKind::WebhookDelivered)) {
        if (!entry.WebhookLastSuccessfulRetryAtUtc ||
            Earlier(*entry.WebhookLastSuccessfulRetryAtUtc, *entry.WebhookLastRetriedAtUtc)) {
            entry.WebhookLastSuccessfulRetryAtUtc = entry.WebhookLastRetriedAtUtc;
        }
    }
}

// A failed post-transfer webhook that still waits for a retry: its last attempt did not reach the endpoint, or
// the endpoint rejected the original call and nobody retried it.
bool WaitsForRetry(const HubActivityEntry& entry) {
    if (HubActivityPolicy::GetWebhookPhase(entry) != HubActivityWebhookPhase::PostTransfer) return false;
    // The newest knowledge decides: the kind of the last retry if known, otherwise a recorded
    // success counts as delivered, otherwise the original call's own kind. ApplyRetries must
    // therefore have run on the entry first.
    const HubActivityKind kind = entry.WebhookLastRetryKind              ? *entry.WebhookLastRetryKind
                                 : entry.WebhookLastSuccessfulRetryAtUtc ? HubActivityKind::WebhookDelivered
                                                                         : HubActivityPolicy::GetKind(entry);
    // An entry whose original call failed and whose retry was then rejected is no longer listed,
    // because that retry reached the endpoint.
    return kind == HubActivityKind::WebhookDeliveryFailed ||
           (kind == HubActivityKind::WebhookRejected && !entry.WebhookLastRetriedAtUtc);
}

}  // namespace

boost::asio::awaitable<std::vector<HubActivityEntry>> HubActivityStore::QueryAsync(HubActivityQuery query,
                                                                                   DateTimeOffset now,
                                                                                   bool failedRetriesOnly,
                                                                                   CancellationToken cancel) const {
    // A limit of 0 or less gives a page of one entry, and 500 gives 200.
    const std::int64_t limit = std::clamp<std::int64_t>(query.Limit, 1, kMaxPageSize);
    // Only fixed fragments enter the text; every value is bound.
    std::string sql(kQuerySelect);
    // These two are bound on every call because the fixed SELECT names them; @Now also serves
    // kRunnableRetry. The optional filters below add their SQL text and their parameter together.
    SqlParameters parameters{{"@Now", RoundTripText(now)}, {"@Since", RoundTripText(query.SinceUtc)}};
    if (query.ProjectId) {
        sql += " AND a.ProjectId = @ProjectId";
        parameters["@ProjectId"] = query.ProjectId->ToString();
    }
    if (query.Category) {
        sql += " AND a.Category = @Category";
        parameters["@Category"] = EnumName(*query.Category);
    }
    if (query.Severity) {
        sql += " AND a.Severity = @Severity";
        parameters["@Severity"] = EnumName(*query.Severity);
    }
    if (query.ClientName) {
        sql += " AND a.ClientName = @ClientName";
        parameters["@ClientName"] = *query.ClientName;
    }
    // Strictly below the cursor, so passing the last sequence of one page starts the next page
    // without repeating that entry.
    if (query.BeforeSequence) {
        sql += " AND a.Sequence < @BeforeSequence";
        parameters["@BeforeSequence"] = *query.BeforeSequence;
    }
    // A blank search is no filter. instr matches the trimmed text literally, so % and _ typed by a
    // user are ordinary characters, unlike with LIKE.
    if (!IsBlank(query.Search)) {
        sql += " AND instr(lower(a.SearchText), lower(@Search)) > 0";
        parameters["@Search"] = std::string(TrimWhiteSpace(*query.Search));
    }
    // The bounds at exactly @Now differ: a retry that expires then is already gone, while a lease
    // that ends then is already free.
    if (failedRetriesOnly) sql += kRunnableRetry;
    sql += " ORDER BY a.Sequence DESC";
    // Filters applied after reading need every matching row; they stop at the page size themselves.
    const bool filterAfterReading = query.ImportantOnly || failedRetriesOnly;
    // With LIMIT 200 in the SQL, 200 newest rows that are all unimportant would give an empty page
    // although older rows match.
    if (!filterAfterReading) {
        sql += " LIMIT @Limit";
        parameters["@Limit"] = limit;
    }
    sql += ';';

    // The lambda may capture by reference because the coroutine stays suspended until it has
    // finished, which keeps the parameters and locals alive in its frame.
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        Command select(connection, sql, cancel);
        select.Bind(parameters);
        std::vector<HubActivityEntry> page;
        // The size is tested first, so a full page ends the loop without stepping to another row.
        while (static_cast<std::int64_t>(page.size()) < limit && select.Read()) {
            const SqlRow row = select.Row();
            auto stored = ReadColumns(row, 0, 1, 2);
            if (!stored) continue;
            // Importance is judged on the document as stored, before any retry state is added.
            if (query.ImportantOnly && !HubActivityPolicy::IsImportant(*stored)) continue;
            ApplyRetries(*stored, row);
            HubActivityEntry entry = HubActivityPolicy::Normalize(*stored);
            if (failedRetriesOnly && !WaitsForRetry(entry)) continue;
            // The sequence comes from the column, not the document; callers use it as the cursor
            // for the next page.
            entry.Sequence = row.GetInt64(0);
            // Column 3 holds only an expiry later than @Now, so an expired retry clears the field.
            entry.WebhookRetryExpiresAtUtc =
                row.IsNull(3) ? std::nullopt : std::optional(hub_store::ReadRoundTrip(row, 3));
            page.push_back(std::move(entry));
        }
        return page;
    });
}

boost::asio::awaitable<std::vector<HubActivityEntry>> HubActivityStore::QueryFailedPostWebhookRetriesAsync(
    std::optional<Guid> projectId, DateTimeOffset now, CancellationToken cancel) const {
    HubActivityQuery query;
    query.ProjectId = projectId;
    // All pages share this one start and the same `now`, so the window does not slide while
    // paging.
    query.SinceUtc = hub_store::TicksAfter(now, -kWindowTicks);
    query.Category = HubActivityCategory::Webhook;
    query.Limit = kMaxPageSize;
    std::vector<HubActivityEntry> all;
    for (;;) {
        auto page = co_await QueryAsync(query, now, /*failedRetriesOnly=*/true, cancel);
        // A short page proves that the rows ran out, because QueryAsync puts no LIMIT in the SQL
        // for this listing. 450 matches give pages of 200, 200 and 50; 400 matches need a third,
        // empty page to end the loop.
        const bool full = page.size() == static_cast<std::size_t>(kMaxPageSize);
        query.BeforeSequence = page.empty() ? std::nullopt : std::optional(page.back().Sequence);
        all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        if (!full) break;
    }
    co_return all;
}

boost::asio::awaitable<std::map<Guid, HubActivityOverview>> HubActivityStore::GetOverviewAsync(
    CancellationToken cancel) const {
    const SqlParameters parameters{{"@Since", RoundTripText(hub_store::TicksAfter(m_clock->UtcNow(), -kWindowTicks))},
                                   {"@MaxRows", kMaxRows}};
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        // Both SELECTs run in one read transaction, so the counts compare entries and watermarks
        // of the same database state even while another connection marks or prunes.
        ImmediateTransaction view(connection, ImmediateTransaction::Kind::Read);
        std::map<std::string, std::int64_t, std::less<>> watermarks;
        {
            Command select(connection, kWatermarks, cancel);
            select.Bind({});
            while (select.Read()) {
                const SqlRow row = select.Row();
                watermarks.emplace(row.GetString(0), row.GetInt64(1));
            }
        }
        // A scope that was never viewed has watermark 0.
        const auto watermarkOf = [&](std::string_view scope) -> std::int64_t {
            const auto found = watermarks.find(scope);
            return found == watermarks.end() ? 0 : found->second;
        };
        const std::int64_t allProjects = watermarkOf(kAllProjectsScope);

        Command select(connection, kOverview, cancel);
        select.Bind(parameters);
        std::map<Guid, HubActivityOverview> overviews;
        while (select.Read()) {
            const SqlRow row = select.Row();
            const auto entry = ReadColumns(row, 0, 1, 2);
            if (!entry || !HubActivityPolicy::IsImportant(*entry)) continue;
            // The map entry is created only after the importance check, which keeps projects
            // without an important entry out of the result.
            HubActivityOverview& overview = overviews[entry->ProjectId];
            // Rows arrive by sequence, which need not be the order of their times, so the latest
            // time is searched for. Entries already viewed count here too.
            if (!overview.LastEventAtUtc || !Earlier(entry->OccurredAtUtc, *overview.LastEventAtUtc)) {
                overview.LastEventAtUtc = entry->OccurredAtUtc;
            }
            // The higher watermark wins: with 40 for the project and 55 for all projects, row 50
            // counts as seen and row 56 as unseen.
            if (row.GetInt64(0) > std::max(watermarkOf(row.GetText(3)), allProjects)) {
                if (entry->Severity == HubActivitySeverity::Error) ++overview.UnseenErrors;
                if (entry->Severity == HubActivitySeverity::Warning) ++overview.UnseenWarnings;
            }
        }
        view.Commit();
        return overviews;
    });
}

}  // namespace brevantix
