/*
 * Runs a periodic callback as a spawned coroutine tied to its handle only by a cancellation token.
 * StartCore creates the handle first, then spawns the loop with that handle's token; the loop
 * alternates a wait and a tick until the token is cancelled or a tick returns false.
 */
#include "engine/hub/hub_storage_retry_loop.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {
namespace {

boost::asio::awaitable<void> RunLoopAsync(std::function<boost::asio::awaitable<bool>(CancellationToken)> tick,
                                          Clock::Duration interval, std::shared_ptr<Clock> clock,
                                          CancellationToken token) {
    // An absolute deadline keeps a tick's running time out of the period: with a 10 s interval, a
    // 3 s tick leaves a 7 s wait.
    Clock::TimePoint due = clock->Now() + interval;
    for (;;) {
        try {
            co_await clock->DelayAsync(due - clock->Now(), token);
        } catch (const OperationCanceledException&) {
            co_return;
        }
        // Ticks keep their period; a callback that overran it gets one tick at once, not one per missed period.
        due += interval;
        if (due < clock->Now()) due = clock->Now();
        try {
            if (!co_await tick(token)) co_return;
        } catch (const OperationCanceledException& e) {
            // A cancellation that did not come from this token counts as one failed tick, so the
            // loop survives it.
            if (token.IsCancellationRequested()) co_return;
            LogException(spdlog::level::warn, "[HubStorage] Background retry failed.", e);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[HubStorage] Background retry failed.", e);
        }
    }
}

}  // namespace

std::unique_ptr<HubStorageRetryLoop> HubStorageRetryLoop::StartCore(const boost::asio::any_io_executor& executor,
                                                                    Clock::Duration interval, Tick tick,
                                                                    std::shared_ptr<Clock> clock) {
    std::unique_ptr<HubStorageRetryLoop> loop(new HubStorageRetryLoop());
    // The coroutine frame owns its arguments by value and never touches the handle, which may be
    // destroyed while a tick runs.
    Spawn(executor, RunLoopAsync(std::move(tick), interval, std::move(clock), loop->m_stop.Token()),
          "hub storage retry loop");
    return loop;
}

void HubStorageRetryLoop::Dispose() noexcept {
    try {
        m_stop.Cancel();
    } catch (...) {  // NOLINT(bugprone-empty-catch): stopping must never fail its caller
    }
}

}  // namespace brevantix
