#pragma once
// Stop-gap one-shot result and one-slot gate for the signaling sockets until the core async kit
// (TaskCompletionSource, AsyncSemaphore, CancellationSource) is available; then these go away.
#include "engine/core/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brevantix::interim {

namespace detail {
// A coroutine parked on a timer. The timer lives on its own strand, where both the wait and the
// wake-up run, so that a wake-up that comes before the wait starts is not lost.
struct Parked {
    explicit Parked(const boost::asio::any_io_executor& executor)
        : Strand(boost::asio::make_strand(executor)), Timer(Strand) {}
    boost::asio::strand<boost::asio::any_io_executor> Strand;
    boost::asio::steady_timer Timer;
    bool Woken = false;          // on Strand
    bool Granted = false;        // under the owner's mutex
    bool IgnoresCancel = false;  // under the owner's mutex
};

inline void Wake(const std::shared_ptr<Parked>& parked) {
    boost::asio::post(parked->Strand, [parked] {
        parked->Woken = true;
        parked->Timer.cancel();
    });
}

// Waits until Wake or the timer's expiry.
inline boost::asio::awaitable<void> Park(std::shared_ptr<Parked> parked) {
    auto wait = [parked]() -> boost::asio::awaitable<void> {
        if (!parked->Woken) co_await parked->Timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    co_await boost::asio::co_spawn(parked->Strand, std::move(wait), boost::asio::use_awaitable);
    // Resume outside the strand.
    co_await boost::asio::post(boost::asio::use_awaitable);
}
}  // namespace detail

// Completes at most once; thread-safe. Waiters resume on their own executors.
template <typename T>
class OneShot {
public:
    bool TrySetResult(T value) {
        std::vector<std::shared_ptr<detail::Parked>> waiters;
        {
            std::lock_guard lock(m_mutex);
            if (m_value) return false;
            m_value = std::move(value);
            waiters.swap(m_waiters);
        }
        m_changed.notify_all();
        for (auto& waiter : waiters) detail::Wake(waiter);
        return true;
    }

    bool IsCompleted() const {
        std::lock_guard lock(m_mutex);
        return m_value.has_value();
    }

    std::optional<T> TryGet() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // Blocks the calling thread (tests and non-pool threads only).
    std::optional<T> Wait(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_value.has_value(); });
        return m_value;
    }

    // The result, or nullopt when `timeout` passed first.
    boost::asio::awaitable<std::optional<T>> WaitAsync(std::chrono::milliseconds timeout) {
        auto parked = std::make_shared<detail::Parked>(co_await boost::asio::this_coro::executor);
        parked->Timer.expires_after(timeout);
        {
            std::lock_guard lock(m_mutex);
            if (m_value) co_return m_value;
            m_waiters.push_back(parked);
        }
        co_await detail::Park(parked);
        std::lock_guard lock(m_mutex);
        std::erase(m_waiters, parked);
        co_return m_value;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<T> m_value;
    std::vector<std::shared_ptr<detail::Parked>> m_waiters;
};

// A one-slot FIFO lock held across awaits; Cancel() fails every current and later wait.
class SendGate {
public:
    // True once held; false when `timeout` passed first. Throws OperationCanceledException once cancelled.
    boost::asio::awaitable<bool> AcquireAsync(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        auto parked = std::make_shared<detail::Parked>(co_await boost::asio::this_coro::executor);
        if (timeout) {
            parked->Timer.expires_after(*timeout);
        } else {
            parked->Timer.expires_at(boost::asio::steady_timer::time_point::max());
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled) throw OperationCanceledException();
            if (!m_held) {
                m_held = true;
                co_return true;
            }
            m_waiters.push_back(parked);
        }
        co_await detail::Park(parked);
        std::lock_guard lock(m_mutex);
        if (parked->Granted) co_return true;
        std::erase(m_waiters, parked);
        if (m_cancelled) throw OperationCanceledException();
        co_return false;
    }

    void Release() {
        std::lock_guard lock(m_mutex);
        if (m_waiters.empty()) {
            m_held = false;
            return;
        }
        auto next = m_waiters.front();
        m_waiters.pop_front();
        next->Granted = true;
        detail::Wake(next);
    }

    void Cancel() {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (auto& waiter : m_waiters) {
            if (!waiter->IgnoresCancel) detail::Wake(waiter);
        }
    }

    // Lets a cancelled gate admit the close frame: waits for the slot ignoring cancellation.
    boost::asio::awaitable<bool> AcquireIgnoringCancelAsync(std::chrono::milliseconds timeout) {
        auto parked = std::make_shared<detail::Parked>(co_await boost::asio::this_coro::executor);
        parked->IgnoresCancel = true;
        parked->Timer.expires_after(timeout);
        {
            std::lock_guard lock(m_mutex);
            if (!m_held) {
                m_held = true;
                co_return true;
            }
            m_waiters.push_back(parked);
        }
        co_await detail::Park(parked);
        std::lock_guard lock(m_mutex);
        if (parked->Granted) co_return true;
        std::erase(m_waiters, parked);
        co_return false;
    }

private:
    std::mutex m_mutex;
    bool m_held = false;
    bool m_cancelled = false;
    std::deque<std::shared_ptr<detail::Parked>> m_waiters;
};

}  // namespace brevantix::interim
