/*
 * Runs the retry of a failed post-transfer webhook against the fixture's database, a scripted
 * endpoint and a clock that moves only when a test advances it. Each test saves a failed call,
 * starts the retry as a task on the worker pool and waits for its result from the test thread. The
 * row's LeaseId marks the claim, and a finished attempt leaves a child entry in HubActivity. Where
 * timing matters, the order is fixed: the request must have arrived and the clock's timers must be
 * waiting before the clock is advanced.
 */
#include "app/services/hub/owner/hub_post_webhook_retry_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/services/webhooks/webhook_json_context.hpp"
#include "app/services/webhooks/webhook_notifier.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/services/webhooks/webhook_fixture.hpp"
#include "tests/hub/hub_activity_fixture.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix::hub_post_webhook_retry_service_test {
namespace {

using namespace std::chrono_literals;
using hub_test::kDay;
using hub_test::kSecond;

// The scripted answers in the tests repeat this path as text, so both have to change together.
constexpr const char* kPath = "/webhooks/post";

class HubPostWebhookRetryServiceTest : public hub_test::HubActivityFixture {
protected:
    HubPostWebhookRetryServiceTest() : m_project(CreateProject()) {
        m_clock->SetTimerAdded([this] {
            // WaitForTimers holds this mutex from its check of the count until it sleeps, so
            // taking it here keeps the notification from falling between the two and being lost.
            std::lock_guard lock(m_timerMutex);
            m_timerAdded.notify_all();
        });
    }
    ~HubPostWebhookRetryServiceTest() override {
        // The callback uses the mutex and the condition variable, which are destroyed before
        // m_pool because they are declared after it. Clearing the callback and stopping the pool
        // here ends their use while they still exist.
        m_clock->SetTimerAdded({});
        m_pool.Stop();
    }

    std::string Url() { return m_webhooks.Url(kPath); }

    // A failed post-transfer call of `ago` ticks before now, kept with its request.
    std::string Save(const std::string& key, std::string webhookType = "post", std::int64_t ago = 3600 * kSecond) {
        WebhookTransferPayload payload;
        // The type goes into the saved JSON and leaves the event key alone, so a test can store a
        // payload of the wrong type under an ordinary key.
        payload.WebhookType = std::move(webhookType);
        payload.TransferType = "hub";
        payload.SenderEmail = "member@example.com";
        Run(m_retries.SaveAsync(FailedPostWebhook(key, m_project, Ago(ago)), Url(),
                                WebhookJsonContext::Default().Serialize(payload)));
        return key;
    }

    // Without an argument the policy reports the same URL that Save stored. Passing another one
    // plays an endpoint that was changed after the call had failed.
    HubPostWebhookRetryService Service(std::optional<std::string> currentUrl = std::nullopt) {
        HubPostWebhookRetryService::Dependencies deps;
        deps.ConnectionString = m_db.ConnectionString();
        deps.Notifier = std::make_shared<WebhookNotifier>(m_webhooks.Notifier());
        deps.Clock = m_clock;
        const std::string url = currentUrl.value_or(Url());
        // The URL is captured by value because the policy is asked after this function has
        // returned.
        deps.Policy = [url](Guid, CancellationToken) -> boost::asio::awaitable<HubTransferPolicy> {
            co_return HubTransferPolicy{true, url, "owner@example.test"};
        };
        return HubPostWebhookRetryService(std::move(deps));
    }

    // Returns while the retry is still running, so a test can act in the middle of it. The service
    // is passed by reference and has to outlive the task.
    Task<HubServerCommandResult> Start(HubPostWebhookRetryService& service, const std::string& key,
                                       CancellationToken token = {},
                                       HubPostWebhookRetryService::KeepGoing keepGoing = {}) {
        return SpawnTask(m_pool.GetExecutor(), service.RetryAsync(m_project, key, token, std::move(keepGoing)),
                         "test retry");
    }
    // An exception that ended the task comes out of this call, which is what the tests for
    // cancellation and for the invalid payload rely on.
    template <class T>
    T Wait(Task<T> task) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), task.WaitAsync(), 60s);
    }
    // Until `count` timers of the clock are waited for (the lease keeper's and the delivery's).
    bool WaitForTimers(std::size_t count) {
        std::unique_lock lock(m_timerMutex);
        // The 30 seconds are real time, not the test clock's. The count is checked before
        // sleeping, so timers added before this call are seen too.
        return m_timerAdded.wait_for(lock, 30s, [&] { return m_clock->WaitingTimers() >= count; });
    }
    std::string Lease(const std::string& key) const {
        // A free claim is NULL in the table and reads as "-", so a test can compare it as plain
        // text.
        return m_db.Scalar("SELECT IFNULL(LeaseId, '-') FROM HubPostWebhookRetries WHERE EventKey = '" + key + "';");
    }
    std::vector<std::string> RetryKeys(const std::string& key) const {
        // The "/retry/" part of the pattern leaves out the parent's own entry.
        return m_db.Column("SELECT EventKey FROM HubActivity WHERE EventKey LIKE '" + key + "/retry/%';");
    }

    Guid m_project;
    testing::WebhookStandIn m_webhooks;
    WorkerPool m_pool{2};
    std::mutex m_timerMutex;
    std::condition_variable m_timerAdded;
};

TEST_F(HubPostWebhookRetryServiceTest, AFailedDeliveryIsRecordedAndALaterRetryDelivers) {
    const auto key = Save("transfer/1/post-delivery");
    auto service = Service();
    int changes = 0;
    service.ActivityChanged().Add([&] { ++changes; });

    // The endpoint's error text carries a URL with a token in its query. The result must still
    // have an error, but without that value.
    m_webhooks.Script(R"({"path": "/webhooks/post", "answer": "error-json", "error": "down at https://hooks.example.test/x?token=s3cret"})");
    const auto failed = Wait(Start(service, key));
    EXPECT_FALSE(failed.Succeeded);
    ASSERT_TRUE(failed.Error);
    EXPECT_EQ(failed.Error->find("s3cret"), std::string::npos) << *failed.Error;
    EXPECT_EQ(failed.RetryAvailable, true);
    EXPECT_EQ(failed.WebhookSeverity, HubActivitySeverity::Error);
    EXPECT_EQ(failed.WebhookLastRetryKind, HubActivityKind::WebhookDeliveryFailed);
    EXPECT_FALSE(failed.WebhookLastSuccessfulRetryAtUtc);
    // The failed attempt has given its claim back; otherwise the second retry below would be
    // refused as already running.
    EXPECT_EQ(Lease(key), "-");

    // The answer's text is 20000 characters long and comes back as Markdown cut to 16384.
    m_webhooks.Script(R"({"path": "/webhooks/post", "answer": "accept", "error": ")" + std::string(20000, 'm') + R"("})");
    const auto delivered = Wait(Start(service, key));
    EXPECT_TRUE(delivered.Succeeded) << delivered.Error.value_or("");
    EXPECT_FALSE(delivered.Error);
    ASSERT_TRUE(delivered.Markdown);
    EXPECT_EQ(delivered.Markdown->size(), 16384u);
    EXPECT_EQ(delivered.WebhookSeverity, HubActivitySeverity::Success);
    EXPECT_EQ(delivered.WebhookLastRetryKind, HubActivityKind::WebhookDelivered);
    EXPECT_TRUE(delivered.WebhookLastSuccessfulRetryAtUtc);
    // One notification for each finished attempt, the failed one included.
    EXPECT_EQ(changes, 2);

    // Each retry is its own child entry: the parent's key, "/retry/" and 32 hexadecimal digits.
    const auto keys = RetryKeys(key);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& child : keys) {
        // 7 is the length of "/retry/". The key here has 24 characters, so the suffix starts at
        // position 31.
        const std::string suffix = child.substr(key.size() + 7);
        EXPECT_EQ(suffix.size(), 32u) << child;
        EXPECT_EQ(suffix.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << child;
    }
    EXPECT_EQ(m_webhooks.Endpoint().Requests(kPath).size(), 2u);
}

TEST_F(HubPostWebhookRetryServiceTest, RequestsThatMayNotBeSentAreRefusedAndLeaveTheClaimFree) {
    struct Case {
        const char* Name;
        std::string WebhookType;
        std::int64_t Ago;
        std::optional<std::string> CurrentUrl;
        const char* Error;
        bool RetryAvailable;
    };
    // Each case differs from an ordinary retry in one thing: the first in its age, 8 days instead
    // of an hour, the second in the URL that the policy reports.
    const std::vector<Case> cases{
        {"retention over", "post", 8 * kDay, std::nullopt,
         "This webhook is already being retried or its saved request is no longer available.", false},
        {"endpoint changed", "post", 3600 * kSecond, "http://127.0.0.1:1/webhooks/elsewhere",
         HubPostWebhookRetryService::kEndpointChangedText, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto key = Save("transfer/" + std::to_string(++index) + "/post-delivery", c.WebhookType, c.Ago);
        auto service = Service(c.CurrentUrl);
        const auto result = Wait(Start(service, key));
        EXPECT_FALSE(result.Succeeded) << c.Name;
        EXPECT_EQ(result.Error, c.Error) << c.Name;
        EXPECT_EQ(result.RetryAvailable, c.RetryAvailable) << c.Name;
        EXPECT_EQ(Lease(key), "-") << c.Name;
    }
    // A saved "pre" payload is not a post-transfer request: a failure, after the claim was released.
    const auto key = Save("transfer/pre/post-delivery", "pre");
    auto service = Service();
    try {
        Wait(Start(service, key));
        ADD_FAILURE() << "a pre payload was sent";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "The saved post-transfer webhook payload is invalid.");
    }
    EXPECT_EQ(Lease(key), "-");
    // Covers all three retries of this test, as they share one endpoint. For the changed URL it
    // also shows that the old address was not called.
    EXPECT_TRUE(m_webhooks.Endpoint().Requests(kPath).empty());
}

TEST_F(HubPostWebhookRetryServiceTest, ASecondRetryWhileOneRunsIsToldAndTheHeldOneEndsWithItsLease) {
    const auto key = Save("transfer/1/post-delivery");
    auto service = Service();
    // The stalled answer keeps the first delivery open, so its claim is still held when the second
    // retry starts.
    m_webhooks.Script(R"({"path": "/webhooks/post", "answer": "accept", "stall_body": true})");
    bool keepGoing = true;
    std::mutex keepMutex;
    auto held = Start(service, key, {}, [&] {
        // The flag is changed by the test thread while the retry may ask for it on a pool thread.
        std::lock_guard lock(keepMutex);
        return keepGoing;
    });
    ASSERT_TRUE(m_webhooks.Endpoint().WaitForRequests(kPath, 1, 30s));

    const auto second = Wait(Start(service, key));
    EXPECT_FALSE(second.Succeeded);
    EXPECT_EQ(second.Error, "This webhook is already being retried or its saved request is no longer available.");
    // The text is the same as for an expired request, but this one can be retried once the running
    // attempt has ended.
    EXPECT_EQ(second.RetryAvailable, true);

    // The keeper renews every 20 s while the caller keeps going; a "stop" ends the delivery.
    ASSERT_TRUE(WaitForTimers(2));
    m_clock->Advance(20s);
    // Two waiting timers again mean that the keeper has renewed and set its next timer. Advancing
    // earlier could move the clock before that timer exists.
    ASSERT_TRUE(WaitForTimers(2));
    {
        std::lock_guard lock(keepMutex);
        keepGoing = false;
    }
    m_clock->Advance(20s);
    EXPECT_THROW(Wait(std::move(held)), OperationCanceledException);
    EXPECT_EQ(Lease(key), "-");
    // A cancelled retry is not an outcome of the delivery, so no child entry is written.
    EXPECT_TRUE(RetryKeys(key).empty());
}

TEST_F(HubPostWebhookRetryServiceTest, ALostLeaseCancelsTheDeliveryAndAHangingEndpointRunsOutAt100Seconds) {
    auto service = Service();
    m_webhooks.Script(R"({"path": "/webhooks/post", "answer": "accept", "stall_body": true})");

    const auto stolen = Save("transfer/1/post-delivery");
    auto lost = Start(service, stolen);
    ASSERT_TRUE(m_webhooks.Endpoint().WaitForRequests(kPath, 1, 30s));
    ASSERT_TRUE(WaitForTimers(2));
    // Puts a foreign lease on the row, as if another holder had taken it. The keeper notices at
    // its next turn, 20 seconds on, and cancels the delivery.
    m_db.Exec("UPDATE HubPostWebhookRetries SET LeaseId = '" + Guid::NewGuid().ToString() + "' WHERE EventKey = '" +
              stolen + "';");
    m_clock->Advance(20s);
    EXPECT_THROW(Wait(std::move(lost)), OperationCanceledException);
    EXPECT_TRUE(RetryKeys(stolen).empty());

    const auto hanging = Save("transfer/2/post-delivery");
    auto timed = Start(service, hanging);
    // The count includes the request of the first retry, so the second one is number 2.
    ASSERT_TRUE(m_webhooks.Endpoint().WaitForRequests(kPath, 2, 30s));
    // Five steps of 20 seconds reach the 100 second limit. Waiting for both timers before each
    // step lets the keeper renew in between, so the lease holds and the delivery's own limit is
    // what ends it.
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(WaitForTimers(2));
        m_clock->Advance(20s);
    }
    const auto result = Wait(std::move(timed));
    EXPECT_FALSE(result.Succeeded);
    EXPECT_EQ(result.Error, "The workspace webhook connection timed out.");
    EXPECT_EQ(result.WebhookLastRetryKind, HubActivityKind::WebhookDeliveryFailed);
    // Unlike a lost lease, a timeout counts as a failed delivery and is recorded.
    EXPECT_EQ(RetryKeys(hanging).size(), 1u);
    EXPECT_EQ(Lease(hanging), "-");
}

}  // namespace
}  // namespace brevantix::hub_post_webhook_retry_service_test
