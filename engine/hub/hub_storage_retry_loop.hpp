#pragma once
// HubStorageRetryLoop: a periodic background retry of storage that was unavailable, calling back an owner that
// it holds weakly.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"

namespace brevantix {

// The loop's first tick comes one interval after Start, then one every interval. At each tick it ends when
// the owner is gone (the loop never keeps it alive); otherwise it awaits the callback, which holds the owner
// for that call. A callback failure is logged as the warning "[HubStorage] Background retry failed." and the
// loop goes on; a cancellation caused by Dispose ends it. The callback runs on `executor` and must be safe
// against the owner's other work.
// Thread-safety: Dispose may be called from any thread, any number of times.
class HubStorageRetryLoop {
public:
    template <class TOwner>
    using Callback = std::function<boost::asio::awaitable<void>(TOwner& owner, CancellationToken token)>;

    HubStorageRetryLoop(const HubStorageRetryLoop&) = delete;
    HubStorageRetryLoop& operator=(const HubStorageRetryLoop&) = delete;
    ~HubStorageRetryLoop() { Dispose(); }

    template <class TOwner>
    static std::unique_ptr<HubStorageRetryLoop> Start(const boost::asio::any_io_executor& executor,
                                                      const std::shared_ptr<TOwner>& owner, Clock::Duration interval,
                                                      Callback<TOwner> callback,
                                                      std::shared_ptr<Clock> clock = Clock::System()) {
        Tick tick = [weak = std::weak_ptr<TOwner>(owner), callback = std::move(callback)](CancellationToken token) {
            return TickAsync<TOwner>(weak.lock(), callback, std::move(token));
        };
        return StartCore(executor, interval, std::move(tick), std::move(clock));
    }

    // Stops the loop; never throws.
    void Dispose() noexcept;

private:
    // One tick: false when the owner is gone.
    using Tick = std::function<boost::asio::awaitable<bool>(CancellationToken token)>;

    HubStorageRetryLoop() = default;

    template <class TOwner>
    static boost::asio::awaitable<bool> TickAsync(std::shared_ptr<TOwner> owner, Callback<TOwner> callback,
                                                  CancellationToken token) {
        if (!owner) co_return false;
        co_await callback(*owner, std::move(token));
        co_return true;
    }

    static std::unique_ptr<HubStorageRetryLoop> StartCore(const boost::asio::any_io_executor& executor,
                                                          Clock::Duration interval, Tick tick,
                                                          std::shared_ptr<Clock> clock);

    CancellationSource m_stop;
};

}  // namespace brevantix
