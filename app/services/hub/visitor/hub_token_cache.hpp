#pragma once
// The one hub signaling token of an application instance, shared by the owner's signaling connection and every
// member's visitor session. Concurrent callers cause one request to the account API; a token is reused until
// 30 s before it expires; an answer that arrives after an invalidation is never used.
//
// Thread-safety: every member may be called from any thread. One fetch runs at a time (the fetch gate); the
// monitor guards the cached token, its expiry and the invalidation generation and is never held across a wait.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/utils/account_records.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"

namespace brevantix {

class TokenCache {
public:
    // The account API's token request (AuthManager::GenerateTokenAsync).
    using FetchFunction = std::function<boost::asio::awaitable<TokenResponse>(CancellationToken)>;
    // Whether a token may be handed out at all.
    using Condition = std::function<bool()>;

    static constexpr std::int64_t kReuseMarginSeconds = 30;
    static constexpr std::int64_t kMinimumLifetimeSeconds = 5;
    static constexpr std::int64_t kLifetimeWithoutExpirySeconds = 4 * 60;

    explicit TokenCache(FetchFunction fetch, std::shared_ptr<Clock> clock = Clock::System());
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    // The cached token while it is valid, else a fresh one. None when the condition answers false, nobody is
    // signed in, or `token` is cancelled during the request. HttpRequestException when the token service is
    // unavailable or the request failed (its cause nested).
    boost::asio::awaitable<std::optional<std::string>> GetTokenAsync(CancellationToken token,
                                                                     Condition condition = {});
    // Forgets the cached token; a request running now is answered anew.
    void Invalidate();

    // The cached token while now + 30 s is earlier than its expiry.
    std::optional<std::string> TryGetCached() const;
    // Caches `token` until its "exp" (now + 4 min without a readable one), for at least 5 s.
    void Cache(const std::string& token);
    // As Cache, but only while the invalidation generation is still `generation` (checked and stored under one
    // lock); false when an invalidation came between.
    bool CacheIfCurrent(const std::string& token, std::uint64_t generation);

private:
    bool Store(const std::string& token, std::optional<std::uint64_t> generation);

    FetchFunction m_fetch;
    std::shared_ptr<Clock> m_clock;
    AsyncSemaphore m_fetchGate;
    mutable std::mutex m_mutex;  // guards the three below
    std::optional<std::string> m_token;
    std::int64_t m_expiryTicks = 0;  // UTC ticks
    std::uint64_t m_generation = 0;
};

}  // namespace brevantix
