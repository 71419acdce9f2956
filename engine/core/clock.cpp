#include "engine/core/clock.hpp"

#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"

namespace brevantix {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    DateTimeOffset UtcNow() const override { return DateTimeOffset{UtcNowTicks(), 0}; }
    boost::asio::awaitable<void> DelayAsync(Duration delay, CancellationToken token) override {
        co_await Delay(delay, std::move(token));
    }
};

boost::asio::awaitable<void> CancelLaterAsync(std::shared_ptr<Clock> clock, CancellationSource target,
                                              Clock::Duration delay, CancellationToken stop) {
    try {
        co_await clock->DelayAsync(delay, stop);
    } catch (const OperationCanceledException&) {
        co_return;
    }
    if (!stop.IsCancellationRequested()) {
        target.Cancel();
    }
}

}  // namespace

std::shared_ptr<Clock> Clock::System() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

ClockTimeout::ClockTimeout(std::shared_ptr<Clock> clock, const boost::asio::any_io_executor& executor,
                           CancellationSource target, Clock::Duration delay)
    : m_stop(CancellationSource()) {
    Spawn(executor, CancelLaterAsync(std::move(clock), std::move(target), delay, m_stop->Token()),
          "clock time-out");
}

ClockTimeout& ClockTimeout::operator=(ClockTimeout&& other) noexcept {
    if (this != &other) {
        Stop();
        m_stop = std::move(other.m_stop);
        other.m_stop.reset();
    }
    return *this;
}

void ClockTimeout::Stop() {
    if (m_stop) {
        m_stop->Cancel();
        m_stop.reset();
    }
}

}  // namespace brevantix
