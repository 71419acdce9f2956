#pragma once
// Virtual time for tests: a manual Clock and a single-threaded simulation that runs
// every ready handler, then jumps the clock to the next pending deadline, so time-outs of seconds run at once and
// in a fixed order.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/clock.hpp"

namespace brevantix::testkit {

class ManualClock final : public Clock {
public:
    TimePoint Now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    DateTimeOffset UtcNow() const override {
        std::lock_guard lock(m_mutex);
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_now - TimePoint{}).count();
        return DateTimeOffset{kStartTicks + elapsed * 10, 0};
    }
    boost::asio::awaitable<void> DelayAsync(Duration delay, CancellationToken token) override {
        if (delay <= Duration::zero()) {
            co_return;
        }
        TaskCompletionSource<void> due("manual clock timer");
        std::function<void()> added;
        {
            std::lock_guard lock(m_mutex);
            m_timers.push_back({m_now + delay, token, due});
            added = m_timerAdded;
        }
        if (added) added();
        co_await due.GetTask().WaitAsync(token);
    }

    // Jumps to the earliest deadline of a timer still waited for and completes every timer due then. False when
    // no timer is pending.
    bool AdvanceToNext() {
        std::unique_lock lock(m_mutex);
        std::erase_if(m_timers, [](const Timer& t) { return t.Token.IsCancellationRequested(); });
        if (m_timers.empty()) {
            return false;
        }
        const auto next = std::min_element(m_timers.begin(), m_timers.end(), [](const Timer& a, const Timer& b) {
                              return a.Due < b.Due;
                          })->Due;
        m_now = std::max(m_now, next);
        CompleteDue(lock);
        return true;
    }

    // Moves the clock forward by `span` and completes every timer due by then.
    void Advance(Duration span) {
        std::unique_lock lock(m_mutex);
        m_now += span;
        CompleteDue(lock);
    }

    Duration Elapsed() const { return Now() - TimePoint{}; }

    // Timers still waited for (not cancelled, not yet due).
    std::size_t WaitingTimers() const {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_timers.begin(), m_timers.end(),
                                                      [](const Timer& t) { return !t.Token.IsCancellationRequested(); }));
    }
    // True when a timer still waited for falls due exactly `span` from now: that timer is armed and no time has
    // passed since.
    bool HasTimerDueIn(Duration span) const {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_timers.begin(), m_timers.end(), [&](const Timer& t) {
            return !t.Token.IsCancellationRequested() && t.Due - m_now == span;
        });
    }
    // True when a timer still waited for falls due within `span` from now.
    bool HasTimerDueWithin(Duration span) const {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_timers.begin(), m_timers.end(), [&](const Timer& t) {
            return !t.Token.IsCancellationRequested() && t.Due - m_now <= span;
        });
    }
    // Called after every new timer, on the thread that made it (tests wake their waits with it).
    void SetTimerAdded(std::function<void()> callback) {
        std::lock_guard lock(m_mutex);
        m_timerAdded = std::move(callback);
    }

    static constexpr std::int64_t kStartTicks = 639'000'000'000'000'000;  // a day in 2025

private:
    // Takes the timers due at the current time out of the list and completes them once `lock` is released.
    void CompleteDue(std::unique_lock<std::mutex>& lock) {
        std::vector<TaskCompletionSource<void>> fire;
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (it->Due <= m_now) {
                fire.push_back(it->Source);
                it = m_timers.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto& source : fire) {
            source.TrySetResult();
        }
    }

    struct Timer {
        TimePoint Due;
        CancellationToken Token;
        TaskCompletionSource<void> Source;
    };
    mutable std::mutex m_mutex;
    TimePoint m_now{};
    std::vector<Timer> m_timers;
    std::function<void()> m_timerAdded;
};

// Runs ready handlers on a private io_context and advances the manual clock between them.
class VirtualTime {
public:
    VirtualTime() : Clock(std::make_shared<ManualClock>()) {}

    boost::asio::any_io_executor Executor() { return Io.get_executor(); }

    // Runs until `done` holds (true) or nothing is left to run or `limit` of virtual time passed (false).
    bool RunUntil(const std::function<bool()>& done, ManualClock::Duration limit = std::chrono::seconds(120)) {
        const auto start = Clock->Now();
        for (;;) {
            Io.restart();
            Io.poll();
            if (done()) {
                return true;
            }
            if (Clock->Now() - start > limit || !Clock->AdvanceToNext()) {
                Io.restart();
                Io.poll();
                return done();
            }
        }
    }

    // Runs for `span` of virtual time (handlers due at its end included).
    void RunFor(ManualClock::Duration span) {
        bool done = false;
        auto wait = [](std::shared_ptr<ManualClock> clock, ManualClock::Duration d,
                       bool& flag) -> boost::asio::awaitable<void> {
            co_await clock->DelayAsync(d, {});
            flag = true;
        };
        boost::asio::co_spawn(Io, wait(Clock, span, done), boost::asio::detached);
        RunUntil([&] { return done; }, span + std::chrono::seconds(1));
    }

    // Runs everything that is ready without moving the clock.
    void Settle() {
        Io.restart();
        Io.poll();
    }

    boost::asio::io_context Io;
    std::shared_ptr<ManualClock> Clock;
};

}  // namespace brevantix::testkit
