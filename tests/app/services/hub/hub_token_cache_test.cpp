#include "app/services/hub/visitor/hub_token_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_token_cache_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A token whose "exp" lies `ahead` after the manual clock's current UTC time.
std::string TokenExpiringIn(const testkit::ManualClock& clock, std::chrono::seconds ahead, const std::string& id) {
    const std::int64_t nowSeconds = (clock.UtcNow().UtcTicks() - kUnixEpochTicks) / kTicksPerSecond;
    const std::string payload = "{\"exp\":" + std::to_string(nowSeconds + ahead.count()) + ",\"id\":\"" + id + "\"}";
    return "eyJhbGciOiJIUzI1NiJ9." + Base64UrlEncode(payload) + ".sig";
}

// Counts the requests and answers each one when the test says so.
class CountingFetch {
public:
    TokenCache::FetchFunction Function() {
        return [this](CancellationToken) -> asio::awaitable<TokenResponse> {
            TaskCompletionSource<TokenResponse> answer("token answer");
            {
                std::lock_guard lock(m_mutex);
                ++m_count;
                m_pending.push_back(answer);
            }
            co_return co_await answer.GetTask().WaitAsync();
        };
    }
    int Count() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // Answers the oldest open request.
    void Answer(TokenResponse response) {
        TaskCompletionSource<TokenResponse> next("token answer");
        {
            std::lock_guard lock(m_mutex);
            ASSERT_FALSE(m_pending.empty());
            next = m_pending.front();
            m_pending.pop_front();
        }
        next.TrySetResult(std::move(response));
    }
    void Fail(std::exception_ptr error) {
        TaskCompletionSource<TokenResponse> next("token answer");
        {
            std::lock_guard lock(m_mutex);
            next = m_pending.front();
            m_pending.pop_front();
        }
        next.TrySetException(error);
    }

private:
    mutable std::mutex m_mutex;
    int m_count = 0;
    std::deque<TaskCompletionSource<TokenResponse>> m_pending;
};

// The manual clock, with a hook that runs once at the next reading of the UTC time.
class HookedClock final : public Clock {
public:
    explicit HookedClock(std::shared_ptr<testkit::ManualClock> inner) : m_inner(std::move(inner)) {}
    TimePoint Now() const override { return m_inner->Now(); }
    DateTimeOffset UtcNow() const override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = std::exchange(m_next, {});
        }
        if (hook) hook();
        return m_inner->UtcNow();
    }
    boost::asio::awaitable<void> DelayAsync(Duration delay, CancellationToken token) override {
        return m_inner->DelayAsync(delay, std::move(token));
    }
    void AtNextUtcNow(std::function<void()> hook) {
        std::lock_guard lock(m_mutex);
        m_next = std::move(hook);
    }

private:
    std::shared_ptr<testkit::ManualClock> m_inner;
    mutable std::mutex m_mutex;
    mutable std::function<void()> m_next;
};

TokenResponse Issued(std::string token) { return TokenResponse{std::move(token), std::nullopt, TokenRequestFailure::None}; }

class TokenCacheTest : public ::testing::Test {
protected:
    using Result = std::future<std::optional<std::string>>;

    Result Get(CancellationToken token = {}) {
        return asio::co_spawn(m_time.Io, m_cache.GetTokenAsync(token), asio::use_future);
    }
    // Asks for a token that the fetch answers with `response` at once (when a request is made at all).
    std::optional<std::string> GetAnswered(TokenResponse response) {
        const int before = m_fetch.Count();
        auto result = Get();
        m_time.Settle();
        if (m_fetch.Count() > before) {
            m_fetch.Answer(std::move(response));
            m_time.Settle();
        }
        EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
        return result.get();
    }

    testkit::VirtualTime m_time;
    CountingFetch m_fetch;
    TokenCache m_cache{m_fetch.Function(), m_time.Clock};
};

TEST_F(TokenCacheTest, ReuseEndsThirtySecondsBeforeTheExpiry) {
    struct Case {
        const char* Name;
        std::optional<std::chrono::seconds> ExpiresIn;  // none: no readable "exp"
        std::chrono::seconds LastReuse;                 // still reused this long after the fetch
        std::chrono::seconds FirstRefetch;              // fetched anew this long after it
    };
    const Case cases[] = {
        {"ten minutes", 600s, 569s, 570s},
        {"without exp", std::nullopt, 209s, 210s},
        {"three seconds", 3s, 0s, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        m_cache.Invalidate();
        const auto start = m_time.Clock->Elapsed();
        const std::string token = c.ExpiresIn ? TokenExpiringIn(*m_time.Clock, *c.ExpiresIn, c.Name) : "opaque-token";
        ASSERT_EQ(GetAnswered(Issued(token)), token);
        const int fetched = m_fetch.Count();
        if (c.LastReuse > 0s) {
            m_time.Clock->Advance(start + c.LastReuse - m_time.Clock->Elapsed());
            EXPECT_EQ(GetAnswered(Issued("unexpected")), token);
            EXPECT_EQ(m_fetch.Count(), fetched);
        }
        m_time.Clock->Advance(start + c.FirstRefetch - m_time.Clock->Elapsed());
        EXPECT_EQ(GetAnswered(Issued("fresh")), "fresh");
        EXPECT_EQ(m_fetch.Count(), fetched + 1);
    }
}

TEST_F(TokenCacheTest, CachedForAtLeastFiveSecondsButNeverReusedWithinTheMargin) {
    m_cache.Cache(TokenExpiringIn(*m_time.Clock, -60s, "expired"));
    EXPECT_EQ(m_cache.TryGetCached(), std::nullopt);
    m_cache.Cache("no-exp");
    EXPECT_EQ(m_cache.TryGetCached(), "no-exp");
    m_time.Clock->Advance(210s);
    EXPECT_EQ(m_cache.TryGetCached(), std::nullopt);
}

TEST_F(TokenCacheTest, ConcurrentCallersShareOneRequest) {
    auto first = Get();
    auto second = Get();
    m_time.Settle();
    ASSERT_EQ(m_fetch.Count(), 1);
    m_fetch.Answer(Issued("shared"));
    m_time.Settle();
    EXPECT_EQ(first.get(), "shared");
    EXPECT_EQ(second.get(), "shared");
    EXPECT_EQ(m_fetch.Count(), 1);
}

TEST_F(TokenCacheTest, AnInvalidationDuringTheRequestDropsItsAnswer) {
    auto result = Get();
    m_time.Settle();
    m_cache.Invalidate();
    m_fetch.Answer(Issued("stale"));
    m_time.Settle();
    ASSERT_EQ(m_fetch.Count(), 2);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    m_fetch.Answer(Issued("current"));
    m_time.Settle();
    EXPECT_EQ(result.get(), "current");
    EXPECT_EQ(m_cache.TryGetCached(), "current");
}

TEST_F(TokenCacheTest, AnInvalidationWhileTheAnswerIsBeingStoredDropsIt) {
    // The store reads the time before it writes: an invalidation then lands after the request's own check.
    auto clock = std::make_shared<HookedClock>(m_time.Clock);
    TokenCache cache(m_fetch.Function(), clock);
    auto result = asio::co_spawn(m_time.Io, cache.GetTokenAsync({}), asio::use_future);
    m_time.Settle();
    ASSERT_EQ(m_fetch.Count(), 1);
    clock->AtNextUtcNow([&cache] { cache.Invalidate(); });
    m_fetch.Answer(Issued("stale"));
    m_time.Settle();
    EXPECT_EQ(cache.TryGetCached(), std::nullopt) << "a token issued before the invalidation is never cached";
    ASSERT_EQ(m_fetch.Count(), 2) << "it is asked for anew";
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    m_fetch.Answer(Issued("current"));
    m_time.Settle();
    EXPECT_EQ(result.get(), "current");
    EXPECT_EQ(cache.TryGetCached(), "current");
}

TEST_F(TokenCacheTest, FailuresOfTheTokenService) {
    EXPECT_EQ(GetAnswered(TokenResponse{std::nullopt, "Sign in first.", TokenRequestFailure::AuthenticationRequired}),
              std::nullopt);

    struct Case {
        TokenResponse Response;
        std::string Message;
    };
    const Case cases[] = {
        {{std::nullopt, "Service down for maintenance.", TokenRequestFailure::Unavailable},
         "Service down for maintenance."},
        {{std::nullopt, std::nullopt, TokenRequestFailure::Unavailable},
         "The Hub token service is temporarily unavailable."},
        {{"  ", std::nullopt, TokenRequestFailure::None}, "The Hub token service is temporarily unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        try {
            GetAnswered(c.Response);
            ADD_FAILURE() << "expected HttpRequestException";
        } catch (const HttpRequestException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }

    // An unexpected failure of the request: the cause is nested.
    auto result = Get();
    m_time.Settle();
    m_fetch.Fail(std::make_exception_ptr(IOException("socket reset")));
    m_time.Settle();
    try {
        result.get();
        ADD_FAILURE() << "expected HttpRequestException";
    } catch (const HttpRequestException& e) {
        EXPECT_EQ(std::string(e.what()), "Could not obtain a Hub token.");
        EXPECT_NE(DescribeException(e).find("socket reset"), std::string::npos);
    }
    EXPECT_EQ(m_cache.TryGetCached(), std::nullopt);
}

TEST_F(TokenCacheTest, ConditionAndCallerCancellation) {
    bool allowed = false;
    auto refused = asio::co_spawn(m_time.Io, m_cache.GetTokenAsync({}, [&] { return allowed; }), asio::use_future);
    m_time.Settle();
    EXPECT_EQ(refused.get(), std::nullopt);
    EXPECT_EQ(m_fetch.Count(), 0);

    CancellationSource cancel;
    auto cancelled = Get(cancel.Token());
    m_time.Settle();
    cancel.Cancel();
    m_time.Settle();
    EXPECT_EQ(cancelled.get(), std::nullopt);
    // The abandoned request's late answer is not cached either way; a later caller still gets a token.
    m_fetch.Answer(Issued("late"));
    m_time.Settle();
    EXPECT_EQ(GetAnswered(Issued("next")), "next");
}

}  // namespace
}  // namespace brevantix::hub_token_cache_test
