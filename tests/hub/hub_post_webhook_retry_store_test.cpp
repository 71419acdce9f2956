#include "engine/hub/hub_post_webhook_retry_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/hub/hub_activity_fixture.hpp"

namespace brevantix::hub_post_webhook_retry_store_test {
namespace {

using hub_test::kDay;
using hub_test::kSecond;
using Category = HubActivityCategory;
using Severity = HubActivitySeverity;
using Kind = HubActivityKind;

constexpr const char* kEndpoint = "https://hooks.example.test/post?sig=abc";
constexpr const char* kBody = R"({"event":"transfer.completed"})";

class HubPostWebhookRetryStoreTest : public hub_test::HubActivityFixture {
protected:
    HubPostWebhookRetryStoreTest() : m_project(CreateProject()) {}

    // A failed post-transfer webhook of `ago` ticks before now, saved with its request.
    HubActivityEntry Save(std::string key, std::int64_t ago = 3600 * kSecond) {
        const HubActivityEntry entry = FailedPostWebhook(std::move(key), m_project, Ago(ago));
        Run(m_retries.SaveAsync(entry, kEndpoint, kBody));
        return entry;
    }
    std::optional<HubPostWebhookRetry> Claim(const std::string& key, DateTimeOffset now) {
        return Run(m_retries.TryClaimAsync(m_project, key, now));
    }
    HubActivityEntry Outcome(const std::string& key, std::string summary, Severity severity, Kind kind,
                             DateTimeOffset at) const {
        HubActivityEntry outcome = Entry(key + "/retry/" + Guid::NewGuid().ToStringN(), m_project, std::move(summary),
                                         Category::Webhook, severity, at);
        outcome.Kind = kind;
        return outcome;
    }
    std::string Lease(const std::string& key) const {
        return m_db.Scalar(
            "SELECT IFNULL(LeaseId, '-') || ' ' || IFNULL(LeaseUntilUtc, '-') FROM "
            "HubPostWebhookRetries WHERE EventKey = '" +
            key + "';");
    }
    static std::string LeaseOf(const HubPostWebhookRetry& retry, DateTimeOffset until) {
        return retry.LeaseId.ToString() + " " + FormatRoundTrip(until.UtcTicks());
    }

    Guid m_project;
};

TEST_F(HubPostWebhookRetryStoreTest, SaveKeepsTheEntryAndItsRequestTogetherAndTheFirstSaveWins) {
    const HubActivityEntry entry = Save("t1/post-1", 2 * 3600 * kSecond);
    EXPECT_EQ(m_db.Column("SELECT EventKey || '|' || ProjectId || '|' || Endpoint || '|' || PayloadJson || '|' || "
                          "CreatedAtUtc || '|' || ExpiresAtUtc || '|' || IFNULL(LeaseId, '-') || IFNULL(LeaseUntilUtc, "
                          "'-') FROM HubPostWebhookRetries;"),
              std::vector<std::string>{"t1/post-1|" + m_project.ToString() + "|" + kEndpoint + "|" + kBody + "|" +
                                       FormatRoundTrip(entry.OccurredAtUtc.UtcTicks()) + "|" +
                                       FormatRoundTrip(entry.OccurredAtUtc.UtcTicks() + 7 * kDay) + "|--"});
    EXPECT_EQ(Json("t1/post-1", "$.Summary"), "Post-transfer webhook failed");

    const auto before = Tables();
    HubActivityEntry again = FailedPostWebhook("t1/post-1", m_project, Ago(0));
    again.Summary = "changed";
    Run(m_retries.SaveAsync(again, "https://other.example.test/", "{}"));
    EXPECT_EQ(Tables(), before);
}

TEST_F(HubPostWebhookRetryStoreTest, SaveRefusesAnythingButAPostTransferWebhookBeforeWriting) {
    HubActivityEntry pre = FailedPostWebhook("t1/post-1", m_project, Ago(0));
    pre.WebhookPhase = HubActivityWebhookPhase::PreTransfer;
    HubActivityEntry derivedPre = FailedPostWebhook("t1/pre", m_project, Ago(0));  // no phase, no "/post-" in its key
    derivedPre.WebhookPhase = HubActivityWebhookPhase::None;
    derivedPre.Summary = "Webhook failed";
    HubActivityEntry transfer = FailedPostWebhook("t1/post-1", m_project, Ago(0));
    transfer.Category = Category::Transfer;
    // A phase that only the key suggests is no recorded phase.
    HubActivityEntry derivedPost = FailedPostWebhook("t2/post-1", m_project, Ago(0));
    derivedPost.WebhookPhase = HubActivityWebhookPhase::None;
    // The guard comes first: a store that cannot open its database still answers with it.
    HubPostWebhookRetryStore unreachable(FormatConnectionString((m_db.Dir() / "missing" / "x.db").string()));
    for (const auto& entry : {pre, derivedPre, transfer, derivedPost}) {
        for (const auto* store : {&m_retries, &unreachable}) {
            try {
                Run(store->SaveAsync(entry, kEndpoint, kBody));
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.what(), "Only failed post-transfer webhooks can be retained.");
                EXPECT_EQ(e.ParamName(), "activity");
            }
        }
    }
    EXPECT_EQ(m_db.Scalar("SELECT (SELECT COUNT(*) FROM HubActivity) + (SELECT COUNT(*) FROM HubPostWebhookRetries);"),
              "0");
    EXPECT_FALSE(Run(m_retries.IsAvailableAsync(m_project, "t2/post-1", Now())));
}

TEST_F(HubPostWebhookRetryStoreTest, ARequestLastsSevenDaysFromItsEntry) {
    Save("old/post-1", 7 * kDay + kSecond);
    Save("young/post-1", 6 * kDay + 23 * 3600 * kSecond);
    Save("edge/post-1", 7 * kDay);  // expires exactly now: gone
    for (const auto* key : {"old/post-1", "edge/post-1"}) {
        EXPECT_FALSE(Run(m_retries.IsAvailableAsync(m_project, key, Now()))) << key;
        EXPECT_FALSE(Claim(key, Now())) << key;
    }
    EXPECT_TRUE(Run(m_retries.IsAvailableAsync(m_project, "young/post-1", Now())));
    EXPECT_FALSE(Run(m_retries.IsAvailableAsync(CreateProject("Other"), "young/post-1", Now())));
    const auto claim = Claim("young/post-1", Now());
    ASSERT_TRUE(claim);
    // A running claim does not make the request unavailable.
    EXPECT_TRUE(Run(m_retries.IsAvailableAsync(m_project, "young/post-1", Now())));
    EXPECT_EQ(claim->Endpoint, kEndpoint);
    EXPECT_EQ(claim->PayloadJson, kBody);
    EXPECT_EQ(claim->ExpiresAtUtc, Ago(-3600 * kSecond));
    EXPECT_EQ(*claim->Activity.EventKey, "young/post-1");
    EXPECT_EQ(claim->Activity.Kind, Kind::WebhookDeliveryFailed);
    EXPECT_EQ(Lease("young/post-1"), LeaseOf(*claim, Ago(-60 * kSecond)));
}

TEST_F(HubPostWebhookRetryStoreTest, ARequestWhoseEntryIsGoneOrOfAnotherProjectCannotBeClaimed) {
    Save("pruned/post-1");
    m_db.Exec("DELETE FROM HubActivity WHERE EventKey = 'pruned/post-1';");
    EXPECT_FALSE(Claim("pruned/post-1", Now()));
    EXPECT_EQ(Lease("pruned/post-1"), "- -");

    Save("t/post-1");
    EXPECT_FALSE(Run(m_retries.TryClaimAsync(CreateProject("Other"), "t/post-1", Now())));
    EXPECT_FALSE(Claim("missing/post-1", Now()));
}

TEST_F(HubPostWebhookRetryStoreTest, AClaimEndingNowHasRunOutForClaimingAndRenewing) {
    Save("t/post-1");
    const DateTimeOffset start = Now();
    const auto first = Claim("t/post-1", start);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Claim("t/post-1", Ago(-59 * kSecond)));
    EXPECT_TRUE(Run(m_retries.RenewAsync(*first, Ago(-30 * kSecond))));
    EXPECT_EQ(Lease("t/post-1"), LeaseOf(*first, Ago(-90 * kSecond)));

    const DateTimeOffset end = Ago(-90 * kSecond);
    EXPECT_FALSE(Run(m_retries.RenewAsync(*first, end)));
    EXPECT_EQ(Lease("t/post-1"), LeaseOf(*first, end));
    const auto second = Claim("t/post-1", end);
    ASSERT_TRUE(second);
    EXPECT_NE(second->LeaseId, first->LeaseId);
}

TEST_F(HubPostWebhookRetryStoreTest, AStaleHolderTouchesNothingOnceItsClaimWasTakenOver) {
    const HubActivityEntry failed = Save("t/post-1");
    const auto stale = Claim("t/post-1", Now());
    ASSERT_TRUE(stale);
    const DateTimeOffset later = Ago(-60 * kSecond);
    const auto current = Claim("t/post-1", later);
    ASSERT_TRUE(current);
    const auto before = Tables();

    EXPECT_FALSE(Run(m_retries.RenewAsync(*stale, later)));
    EXPECT_FALSE(Run(m_retries.FinishAsync(
        *stale, Outcome("t/post-1", "Delivered", Severity::Success, Kind::WebhookDelivered, later), true)));
    Run(m_retries.ReleaseAsync(*stale));
    EXPECT_EQ(Tables(), before);
    EXPECT_TRUE(Run(m_retries.RenewAsync(*current, later)));
}

TEST_F(HubPostWebhookRetryStoreTest, FinishRecordsTheOutcomeAndKeepsTheRequest) {
    Save("t/post-1");
    const auto claim = Claim("t/post-1", Now());
    ASSERT_TRUE(claim);
    const HubActivityEntry delivered =
        Outcome("t/post-1", "Webhook delivered", Severity::Success, Kind::WebhookDelivered, Ago(-kSecond));
    ASSERT_TRUE(Run(m_retries.FinishAsync(*claim, delivered, true)));
    EXPECT_EQ(Lease("t/post-1"), "- -");
    EXPECT_EQ(Json(*delivered.EventKey, "$.Summary"), "Webhook delivered");
    EXPECT_EQ(Json("t/post-1", "$.webhook_last_retry_kind"), "13");
    const std::string deliveredAt = Json("t/post-1", "$.webhook_last_successful_retry_at_utc");
    EXPECT_EQ(Json("t/post-1", "$.webhook_last_retried_at_utc"), deliveredAt);
    // After a successful finish there is nothing left to release.
    const auto before = Tables();
    Run(m_retries.ReleaseAsync(*claim));
    EXPECT_EQ(Tables(), before);

    // The request stays: a second retry fails to deliver and keeps the earlier success time.
    m_clock->Advance(std::chrono::minutes(10));
    const auto again = Claim("t/post-1", Now());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Activity.WebhookLastRetryKind, Kind::WebhookDelivered);
    // The kind is derived from the outcome when it records none.
    const HubActivityEntry failed = Outcome("t/post-1", "Delivery failed", Severity::Error, Kind::Unspecified, Now());
    ASSERT_TRUE(Run(m_retries.FinishAsync(*again, failed, false)));
    EXPECT_EQ(Json("t/post-1", "$.webhook_last_retry_kind"), "7");
    EXPECT_EQ(Json("t/post-1", "$.webhook_last_successful_retry_at_utc"), deliveredAt);
    EXPECT_NE(Json("t/post-1", "$.webhook_last_retried_at_utc"), deliveredAt);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity;"), "3");

    // The listing now shows the entry again: its latest attempt failed to deliver.
    const auto listed = Run(m_store.QueryFailedPostWebhookRetriesAsync(m_project, Now()));
    ASSERT_EQ(Keys(listed), std::vector<std::string>{"t/post-1"});
    EXPECT_EQ(listed[0].WebhookLastRetryKind, Kind::WebhookDeliveryFailed);
    EXPECT_TRUE(listed[0].WebhookLastSuccessfulRetryAtUtc);
}

TEST_F(HubPostWebhookRetryStoreTest, FinishWritesNothingWhenTheEntryIsGone) {
    Save("t/post-1");
    const auto claim = Claim("t/post-1", Now());
    ASSERT_TRUE(claim);
    m_db.Exec("DELETE FROM HubActivity WHERE EventKey = 't/post-1';");
    const auto before = Tables();
    EXPECT_FALSE(Run(m_retries.FinishAsync(
        *claim, Outcome("t/post-1", "Delivered", Severity::Success, Kind::WebhookDelivered, Now()), true)));
    EXPECT_EQ(Tables(), before);  // the claim stays as it was
}

TEST_F(HubPostWebhookRetryStoreTest, AnUnreadableSavedEntryFailsTheClaimAndCommitsNothing) {
    Save("null/post-1");
    m_db.Exec("UPDATE HubActivity SET PayloadJson = 'null' WHERE EventKey = 'null/post-1';");
    try {
        Claim("null/post-1", Now());
        ADD_FAILURE() << "claimed";
    } catch (const InvalidDataException& e) {
        EXPECT_STREQ(e.what(), "The saved webhook activity is invalid.");
    }
    EXPECT_EQ(Lease("null/post-1"), "- -");

    Save("bad/post-1");
    m_db.Exec("UPDATE HubActivity SET PayloadJson = '[\"sig=abc' WHERE EventKey = 'bad/post-1';");
    try {
        Claim("bad/post-1", Now());
        ADD_FAILURE() << "claimed";
    } catch (const JsonException& e) {
        EXPECT_EQ(DescribeException(e).find("sig=abc"), std::string::npos) << DescribeException(e);
    }
    EXPECT_EQ(Lease("bad/post-1"), "- -");
}

TEST_F(HubPostWebhookRetryStoreTest, TwoStoresClaimingAtOnceGetOneClaim) {
    constexpr int kRows = 20;
    for (int i = 0; i < kRows; ++i) Save(fmt::format("t{}/post-1", i));
    HubPostWebhookRetryStore other(m_db.ConnectionString());
    WorkerPool pool(2);
    const DateTimeOffset now = Now();
    for (int i = 0; i < kRows; ++i) {
        const std::string key = fmt::format("t{}/post-1", i);
        auto a = boost::asio::co_spawn(pool.GetExecutor(), m_retries.TryClaimAsync(m_project, key, now),
                                       boost::asio::use_future);
        auto b = boost::asio::co_spawn(pool.GetExecutor(), other.TryClaimAsync(m_project, key, now),
                                       boost::asio::use_future);
        ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto first = a.get();
        const auto second = b.get();
        ASSERT_NE(first.has_value(), second.has_value()) << key;
        EXPECT_EQ(Lease(key), LeaseOf(first ? *first : *second, Ago(-60 * kSecond)));
    }
}

TEST_F(HubPostWebhookRetryStoreTest, OpenGivesAnOpenConnectionOnTheStoresDatabase) {
    Save("t/post-1");
    auto connection = Run(m_retries.OpenAsync());
    ASSERT_TRUE(connection);
    EXPECT_EQ(QueryText(*connection, "SELECT EventKey FROM HubPostWebhookRetries;"), "t/post-1");
    HubPostWebhookRetryStore unreachable(FormatConnectionString((m_db.Dir() / "missing" / "x.db").string()));
    EXPECT_THROW(Run(unreachable.OpenAsync()), SqliteException);
}

}  // namespace
}  // namespace brevantix::hub_post_webhook_retry_store_test
