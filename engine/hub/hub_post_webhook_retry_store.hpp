#pragma once
// Failed post-transfer webhook calls kept for a manual retry (HubPostWebhookRetries), one per activity entry, for
// 7 days after the entry's time. A retry runs under a claim: a new id and an end 60 s after the caller's "now";
// a claim whose end equals now has run out. Renewing, finishing and releasing match the claim id, so a holder
// whose claim was taken over touches nothing.
//
// The row keeps the endpoint and the request body in clear because a retry must send them again. Neither, nor
// any activity document, is ever logged or quoted in an error.
//
// The table lives in the activity log's database: its statements join HubActivity, and the activity store prunes
// it. Thread-safety: the store keeps only its connection string; every operation opens its own connection on the
// blocking pool, so any thread may call any operation. Instances sharing the database coordinate through
// immediate transactions and the claim kept in the row.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_activity_store.hpp"

namespace brevantix {

class SqliteConnection;

// A claimed request. Equality compares every member (the entry's lists by identity).
struct HubPostWebhookRetry {
    HubActivityEntry Activity{};  // the entry that recorded the failure, as stored, normalised
    std::string Endpoint{};
    std::string PayloadJson{};
    DateTimeOffset ExpiresAtUtc{};
    Guid LeaseId{};  // the claim, presented by every later call on it

    bool operator==(const HubPostWebhookRetry&) const = default;
};

class HubPostWebhookRetryStore {
public:
    // A saved request lives as long as the log keeps entries: both are the 7-day window.
    static constexpr std::int64_t kRetentionTicks = HubActivityStore::kWindowTicks;
    static constexpr std::int64_t kClaimTicks = 60LL * 10'000'000;

    // None: the application database.
    explicit HubPostWebhookRetryStore(std::optional<std::string> connectionString = std::nullopt);

    // Stores the failure entry and its request together; a second save of the same event key keeps both first
    // rows. ArgumentException ("activity") before any database work unless the entry is a post-transfer webhook.
    boost::asio::awaitable<void> SaveAsync(HubActivityEntry activity, std::string endpoint, std::string payloadJson,
                                           CancellationToken cancel = {}) const;
    // Claims the request of the entry until now + 60 s: none when it does not exist, has expired, is claimed, or its
    // entry is gone. InvalidDataException when the stored entry is JSON null, JsonException when it is not JSON.
    boost::asio::awaitable<std::optional<HubPostWebhookRetry>> TryClaimAsync(Guid projectId, std::string eventKey,
                                                                             DateTimeOffset now,
                                                                             CancellationToken cancel = {}) const;
    // Whether an unexpired request exists; a running claim does not matter.
    boost::asio::awaitable<bool> IsAvailableAsync(Guid projectId, std::string eventKey, DateTimeOffset now,
                                                  CancellationToken cancel = {}) const;
    // Extends a claim that still holds to now + 60 s; false when it ran out, was taken over or the request expired.
    boost::asio::awaitable<bool> RenewAsync(HubPostWebhookRetry retry, DateTimeOffset now,
                                            CancellationToken cancel = {}) const;
    // Ends the claim, records the outcome's time and kind (and, when delivered, the success time) in the entry, and
    // stores the outcome entry, in one transaction. False, with nothing written, when the claim was lost.
    boost::asio::awaitable<bool> FinishAsync(HubPostWebhookRetry retry, HubActivityEntry outcome, bool delivered,
                                             CancellationToken cancel = {}) const;
    // Ends the claim if it still holds; nothing is reported.
    boost::asio::awaitable<void> ReleaseAsync(HubPostWebhookRetry retry, CancellationToken cancel = {}) const;
    // A new open connection on the store's database, opened on the blocking pool.
    boost::asio::awaitable<std::unique_ptr<SqliteConnection>> OpenAsync(CancellationToken cancel = {}) const;

    // Called with a step's name between the statements of a transaction ("entry-written", "claim-cleared"), so
    // that tests can stop the process there. Unset in production.
    static inline std::function<void(std::string_view)> AtStepForTest;

private:
    std::string m_connectionString;
};

}  // namespace brevantix
