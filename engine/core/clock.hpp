#pragma once
// The one time source of code that waits or stamps times: monotonic readings, the current UTC time, delays and
// time-outs. Tests replace it with a manual clock (tests/testkit/manual_clock.hpp) so that limits of seconds run
// without waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

// Thread-safety: implementations are safe to call from any thread.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;
    // UTC, offset zero.
    virtual DateTimeOffset UtcNow() const = 0;
    // Completes after `delay` on the caller's executor; OperationCanceledException when `token` is cancelled first.
    virtual boost::asio::awaitable<void> DelayAsync(Duration delay, CancellationToken token) = 0;

    // The machine's clocks.
    static std::shared_ptr<Clock> System();
};

// A time-out that cancels `target` after `delay` on `clock` unless it is stopped first. Stopping (or destroying)
// it ends its timer; it never cancels `target` afterwards.
class ClockTimeout {
public:
    ClockTimeout() = default;
    ClockTimeout(std::shared_ptr<Clock> clock, const boost::asio::any_io_executor& executor,
                 CancellationSource target, Clock::Duration delay);
    ClockTimeout(ClockTimeout&& other) noexcept : m_stop(std::move(other.m_stop)) { other.m_stop.reset(); }
    ClockTimeout& operator=(ClockTimeout&& other) noexcept;
    ClockTimeout(const ClockTimeout&) = delete;
    ClockTimeout& operator=(const ClockTimeout&) = delete;
    ~ClockTimeout() { Stop(); }

    void Stop();

private:
    std::optional<CancellationSource> m_stop;
};

// Waits for `task` at most `timeout` on `clock`: its result or failure, TimeoutException when the time runs out
// first, OperationCanceledException when `token` is cancelled first.
template <class T>
boost::asio::awaitable<T> WaitWithTimeoutAsync(std::shared_ptr<Clock> clock,
                                               boost::asio::any_io_executor executor, Task<T> task,
                                               Clock::Duration timeout, CancellationToken token) {
    if (!task.IsCompleted()) {
        CancellationSource deadline = CancellationSource::CreateLinked(token);
        ClockTimeout timer(clock, executor, deadline, timeout);
        bool interrupted = false;
        try {
            co_await task.WaitAsync(deadline.Token());
        } catch (const OperationCanceledException&) {
            interrupted = true;
        }
        timer.Stop();
        // A task that completed while the wait was being interrupted still gives its result.
        if (interrupted && !task.IsCompleted()) {
            token.ThrowIfCancellationRequested();
            if (deadline.IsCancellationRequested()) {
                throw TimeoutException("The operation has timed out.");
            }
            throw OperationCanceledException();
        }
    }
    co_return co_await task.WaitAsync();
}

}  // namespace brevantix
