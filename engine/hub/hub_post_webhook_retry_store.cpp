/*
 * Keeps failed post-transfer webhooks for another try and lets one holder at a time work on each.
 * SaveAsync stores the activity entry and the retry row together; TryClaimAsync marks the row with
 * a fresh claim id and an end time; the holder may extend that with RenewAsync and ends with
 * FinishAsync or ReleaseAsync. These three find the row by event key and claim id, so they change
 * nothing once another claim has replaced theirs. Writes that must stand or fall together share
 * one ImmediateTransaction.
 */
#include "engine/hub/hub_post_webhook_retry_store.hpp"

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::OpenConnection;
using hub_store::RoundTripText;

// A conflicting row that already exists is left alone, so it keeps its endpoint, payload, expiry
// and any running claim.
constexpr std::string_view kSave =
    "INSERT OR IGNORE INTO HubPostWebhookRetries (EventKey, ProjectId, Endpoint, PayloadJson, CreatedAtUtc, "
    "ExpiresAtUtc, LeaseId, LeaseUntilUtc) VALUES (@EventKey, @ProjectId, @Endpoint, @PayloadJson, @CreatedAtUtc, "
    "@ExpiresAtUtc, NULL, NULL);";

// A claim whose end equals now has run out.
constexpr std::string_view kClaim =
    "UPDATE HubPostWebhookRetries SET LeaseId = @LeaseId, LeaseUntilUtc = @Until "
    "WHERE EventKey = @EventKey AND ProjectId = @ProjectId AND ExpiresAtUtc > @Now "
    "AND (LeaseUntilUtc IS NULL OR LeaseUntilUtc <= @Now) "
    "AND EXISTS (SELECT 1 FROM HubActivity a WHERE a.EventKey = @EventKey AND a.ProjectId = @ProjectId);";

// TryClaimAsync reads these columns by position: 1 is the activity's PayloadJson, 3 the webhook's
// own.
constexpr std::string_view kClaimed =
    "SELECT a.Sequence, a.PayloadJson, r.Endpoint, r.PayloadJson, r.ExpiresAtUtc FROM HubPostWebhookRetries r "
    "JOIN HubActivity a ON a.EventKey = r.EventKey WHERE r.EventKey = @EventKey AND r.LeaseId = @LeaseId;";

// Ignores claims: a row held by someone else still counts, so TryClaimAsync may fail right after
// this says yes.
constexpr std::string_view kAvailable =
    "SELECT 1 FROM HubPostWebhookRetries WHERE EventKey = @EventKey AND ProjectId = @ProjectId "
    "AND ExpiresAtUtc > @Now;";

// The strict comparison mirrors kClaim: when the end equals now, renewing fails and a new claim
// can succeed.
constexpr std::string_view kRenew =
    "UPDATE HubPostWebhookRetries SET LeaseUntilUtc = @Until WHERE EventKey = @EventKey AND LeaseId = @LeaseId "
    "AND LeaseUntilUtc > @Now AND ExpiresAtUtc > @Now;";

// Does not look at LeaseUntilUtc, so a holder whose time ran out can still finish or release while
// nobody else has claimed the row.
constexpr std::string_view kClearClaim =
    "UPDATE HubPostWebhookRetries SET LeaseId = NULL, LeaseUntilUtc = NULL "
    "WHERE EventKey = @EventKey AND LeaseId = @LeaseId;";

constexpr std::string_view kRewriteEntry =
    "UPDATE HubActivity SET PayloadJson = @PayloadJson WHERE EventKey = @EventKey;";

// Called between the statements of an open transaction; an exception from the hook leaves the
// block before Commit.
void AtStep(std::string_view step) {
    if (HubPostWebhookRetryStore::AtStepForTest) HubPostWebhookRetryStore::AtStepForTest(step);
}

SqlParameters ClaimKey(const HubPostWebhookRetry& retry) {
    return SqlParameters{{"@EventKey", retry.Activity.EventKey.value_or("")}, {"@LeaseId", retry.LeaseId.ToString()}};
}

}  // namespace

// Only an absent string falls back to the application database; an empty one is kept.
HubPostWebhookRetryStore::HubPostWebhookRetryStore(std::optional<std::string> connectionString)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()) {}

boost::asio::awaitable<void> HubPostWebhookRetryStore::SaveAsync(HubActivityEntry activity, std::string endpoint,
                                                                 std::string payloadJson,
                                                                 CancellationToken cancel) const {
    // The recorded phase decides, not one guessed from the key or the summary.
    if (activity.Category != HubActivityCategory::Webhook ||
        activity.WebhookPhase != HubActivityWebhookPhase::PostTransfer) {
        throw ArgumentException("Only failed post-transfer webhooks can be retained.", "activity");
    }
    // Normalize must come first: the event key is dereferenced below without a check. Expiry
    // counts from the entry's OccurredAtUtc, not from the time of saving.
    const HubActivityEntry entry = HubActivityPolicy::Normalize(activity);
    const SqlParameters parameters{
        {"@EventKey", *entry.EventKey},
        {"@ProjectId", entry.ProjectId.ToString()},
        {"@Endpoint", std::move(endpoint)},
        {"@PayloadJson", std::move(payloadJson)},
        {"@CreatedAtUtc", RoundTripText(entry.OccurredAtUtc)},
        {"@ExpiresAtUtc", RoundTripText(hub_store::TicksAfter(entry.OccurredAtUtc, kRetentionTicks))},
    };
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        // Both rows or neither: kClaim demands a matching HubActivity entry, so a retry row alone
        // could not be claimed.
        ImmediateTransaction transaction(connection);
        HubActivityStore::Insert(connection, entry, cancel);
        AtStep("entry-written");
        Command(connection, kSave, cancel).Bind(parameters).Execute();
        transaction.Commit();
    });
}

boost::asio::awaitable<std::optional<HubPostWebhookRetry>> HubPostWebhookRetryStore::TryClaimAsync(
    Guid projectId, std::string eventKey, DateTimeOffset now, CancellationToken cancel) const {
    const Guid claim = Guid::NewGuid();
    const SqlParameters parameters{{"@EventKey", eventKey},
                                   {"@ProjectId", projectId.ToString()},
                                   {"@LeaseId", claim.ToString()},
                                   {"@Now", RoundTripText(now)},
                                   {"@Until", RoundTripText(hub_store::TicksAfter(now, kClaimTicks))}};
    co_return co_await RunBlocking([&]() -> std::optional<HubPostWebhookRetry> {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);
        // Zero rows covers a missing or expired row, a running claim, another project and a
        // missing activity entry. When two callers race, the first to get the write lock sets the
        // end; the second then finds it in the future and gets nothing.
        if (Command(connection, kClaim, cancel).Bind(parameters).Execute() != 1) return std::nullopt;
        Command read(connection, kClaimed, cancel);
        if (!read.Bind(parameters).Read()) return std::nullopt;
        const SqlRow row = read.Row();
        const auto stored = HubActivityStore::ReadStored(row.GetString(1), row.GetInt64(0), eventKey);
        // Thrown before Commit, so the claim just written is not committed.
        if (!stored) throw InvalidDataException("The saved webhook activity is invalid.");
        HubPostWebhookRetry retry{HubActivityPolicy::Normalize(*stored), row.GetString(2), row.GetString(3),
                                  hub_store::ReadRoundTrip(row, 4), claim};
        // An unfinished SELECT in SQLite keeps its read transaction open past the commit, so it is
        // ended first, after the last column was read.
        read.Finish();
        transaction.Commit();
        return retry;
    });
}

boost::asio::awaitable<bool> HubPostWebhookRetryStore::IsAvailableAsync(Guid projectId, std::string eventKey,
                                                                        DateTimeOffset now,
                                                                        CancellationToken cancel) const {
    const SqlParameters parameters{
        {"@EventKey", std::move(eventKey)}, {"@ProjectId", projectId.ToString()}, {"@Now", RoundTripText(now)}};
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        return Command(connection, kAvailable, cancel).Bind(parameters).Read();
    });
}

boost::asio::awaitable<bool> HubPostWebhookRetryStore::RenewAsync(HubPostWebhookRetry retry, DateTimeOffset now,
                                                                  CancellationToken cancel) const {
    SqlParameters parameters = ClaimKey(retry);
    parameters["@Now"] = RoundTripText(now);
    // The new end counts from now, not from the old end, so frequent renewals do not add up.
    parameters["@Until"] = RoundTripText(hub_store::TicksAfter(now, kClaimTicks));
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        return Command(connection, kRenew, cancel).Bind(parameters).Execute() == 1;
    });
}

boost::asio::awaitable<bool> HubPostWebhookRetryStore::FinishAsync(HubPostWebhookRetry retry, HubActivityEntry outcome,
                                                                   bool delivered, CancellationToken cancel) const {
    // Starts from the activity as claimed, so just the retry fields change;
    // WebhookLastSuccessfulRetryAtUtc keeps its earlier value when this try failed.
    HubActivityEntry entry = retry.Activity;
    entry.WebhookLastRetriedAtUtc = outcome.OccurredAtUtc;
    entry.WebhookLastRetryKind = HubActivityPolicy::GetKind(HubActivityPolicy::Normalize(outcome));
    if (delivered) entry.WebhookLastSuccessfulRetryAtUtc = outcome.OccurredAtUtc;
    SqlParameters parameters = ClaimKey(retry);
    parameters["@PayloadJson"] = CoreJsonContext::Default().Serialize(entry);
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);
        // Clearing the claim doubles as the ownership test and so goes before the other writes.
        // Both false returns skip Commit. The retry row itself stays, even after delivery, and can
        // be claimed again until it expires.
        if (Command(connection, kClearClaim, cancel).Bind(parameters).Execute() != 1) return false;
        AtStep("claim-cleared");
        if (Command(connection, kRewriteEntry, cancel).Bind(parameters).Execute() != 1) return false;
        AtStep("entry-rewritten");
        // The attempt is also recorded as an activity of its own, beside the rewritten one.
        HubActivityStore::Insert(connection, outcome, cancel);
        transaction.Commit();
        return true;
    });
}

boost::asio::awaitable<void> HubPostWebhookRetryStore::ReleaseAsync(HubPostWebhookRetry retry,
                                                                    CancellationToken cancel) const {
    const SqlParameters parameters = ClaimKey(retry);
    co_await RunBlocking([&] {
        SqliteConnection connection = OpenConnection(m_connectionString, cancel);
        // The row count is ignored: zero means the claim is no longer held, so there is nothing to
        // give back. Otherwise the row can be claimed at once instead of when its time runs out.
        Command(connection, kClearClaim, cancel).Bind(parameters).Execute();
    });
}

boost::asio::awaitable<std::unique_ptr<SqliteConnection>> HubPostWebhookRetryStore::OpenAsync(
    CancellationToken cancel) const {
    // The caller owns the returned connection; cancellation is checked once, on the pool, before
    // it is opened.
    co_return co_await RunBlocking([&] {
        cancel.ThrowIfCancellationRequested();
        return std::make_unique<SqliteConnection>(m_connectionString);
    });
}

}  // namespace brevantix
