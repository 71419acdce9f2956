/*
 * Hands out a cached token and asks the account API for a new one when the cached one cannot be
 * reused. GetTokenAsync looks in the cache, queues at the fetch gate, looks again and then sends
 * the request, so callers that queued behind a successful fetch share its answer. Invalidate
 * raises a generation number, which is noted before the request and compared after it. An answer
 * from an older generation is dropped and the loop asks again.
 */
#include "app/services/hub/visitor/hub_token_cache.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/jwt_expiry.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {
constexpr const char* kUnavailableMessage = "The Hub token service is temporarily unavailable.";
constexpr const char* kRequestFailedMessage = "Could not obtain a Hub token.";
}  // namespace

TokenCache::TokenCache(FetchFunction fetch, std::shared_ptr<Clock> clock)
    : m_fetch(std::move(fetch)), m_clock(clock ? std::move(clock) : Clock::System()) {}

std::optional<std::string> TokenCache::TryGetCached() const {
    const std::int64_t now = m_clock->UtcNow().UtcTicks();
    std::lock_guard lock(m_mutex);
    // With an expiry of 12:05:00 the token is returned until just before 12:04:30. At exactly
    // 12:04:30 the strict comparison already refuses it.
    if (m_token && now + kReuseMarginSeconds * kTicksPerSecond < m_expiryTicks) return m_token;
    return std::nullopt;
}

void TokenCache::Cache(const std::string& token) { Store(token, std::nullopt); }

bool TokenCache::CacheIfCurrent(const std::string& token, std::uint64_t generation) { return Store(token, generation); }

bool TokenCache::Store(const std::string& token, std::optional<std::uint64_t> generation) {
    const std::int64_t now = m_clock->UtcNow().UtcTicks();
    std::int64_t expiry = 0;
    // Without a readable expiry the token counts as valid for 240 s, so the 30 s margin leaves it
    // reusable for just under 210 s.
    if (!JwtExpiry::TryGetExpiry(token, expiry)) expiry = now + kLifetimeWithoutExpirySeconds * kTicksPerSecond;
    // The floor keeps the stored expiry in the future: an "exp" 20 s in the past gives a lifetime
    // of 5 s, not -20 s.
    const std::int64_t lifetime = std::max(expiry - now, kMinimumLifetimeSeconds * kTicksPerSecond);
    std::lock_guard lock(m_mutex);
    // Cache passes no generation and so skips this test.
    if (generation && *generation != m_generation) return false;
    m_token = token;
    m_expiryTicks = now + lifetime;
    return true;
}

void TokenCache::Invalidate() {
    std::lock_guard lock(m_mutex);
    m_token.reset();
    m_expiryTicks = 0;
    // Raised even when no token is cached, because a request may be running whose answer must be
    // dropped.
    ++m_generation;
}

boost::asio::awaitable<std::optional<std::string>> TokenCache::GetTokenAsync(CancellationToken token,
                                                                             Condition condition) {
    // Asked before the cache, so a false condition also withholds a token that is still valid.
    if (condition && !condition()) co_return std::nullopt;
    if (auto cached = TryGetCached()) co_return cached;
    auto gate = co_await m_fetchGate.WaitAsync(token);
    const auto executor = co_await boost::asio::this_coro::executor;
    while (true) {
        // Both tests are repeated because the wait at the gate may have been long and the previous
        // holder may have stored a token.
        if (condition && !condition()) co_return std::nullopt;
        if (auto cached = TryGetCached()) co_return cached;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_mutex);
            generation = m_generation;
        }
        TokenResponse response;
        try {
            // The request runs on as its own task, so that the caller's cancellation ends only the wait.
            auto request = SpawnTask(executor, m_fetch(token), "hub token request");
            response = co_await request.WaitAsync(token);
        } catch (const OperationCanceledException&) {
            // The caller's own cancellation gives none, while a request that was cancelled by
            // itself is reported as a failure.
            if (token.IsCancellationRequested()) co_return std::nullopt;
            std::throw_with_nested(HttpRequestException(kRequestFailedMessage));
        } catch (const HttpRequestException&) {
            // Passed on as it is, so its own message survives and is not wrapped in the general
            // one below.
            throw;
        } catch (const std::exception&) {
            std::throw_with_nested(HttpRequestException(kRequestFailedMessage));
        }
        if (token.IsCancellationRequested()) co_return std::nullopt;
        {
            std::lock_guard lock(m_mutex);
            // Tested before the failures below, so a refusal that belongs to the old generation is
            // asked again and not reported.
            if (generation != m_generation) continue;  // invalidated during the request: the answer is stale
        }
        if (response.Failure == TokenRequestFailure::AuthenticationRequired) co_return std::nullopt;
        if (response.Failure == TokenRequestFailure::Unavailable || !response.Token || IsBlank(*response.Token)) {
            const bool hasText = response.Error && !IsBlank(*response.Error);
            throw HttpRequestException(hasText ? *response.Error : std::string(kUnavailableMessage));
        }
        // An invalidation since the check above drops this answer too.
        if (!CacheIfCurrent(*response.Token, generation)) continue;
        co_return response.Token;
    }
}

}  // namespace brevantix
