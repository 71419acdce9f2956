#pragma once
// An unbounded single-reader channel.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// Thrown by Channel::ReadAsync once the channel is completed and drained. When the writer
// completed it with an error, that error is nested inside (a cancellation error is rethrown as is).
class ChannelClosedException : public InvalidOperationException {
public:
    explicit ChannelClosedException(const std::string& message = "The channel has been closed.")
        : InvalidOperationException(message) {}
};

// Channel<T>: any number of writers, one reader. Items are read in write order. Writes never
// block; after Complete, writes are refused and reads drain the remaining items, then throw
// ChannelClosedException. At most one ReadAsync may be pending at a time (a second throws
// InvalidOperationException). Destroying the channel ends a pending read with
// OperationCanceledException.
// Thread-safety: all members may be called concurrently from any thread (one internal mutex).
template <class T>
class Channel {
public:
    Channel() : m_state(std::make_shared<State>()) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { m_state->Dispose(); }

    // False once the channel is completed.
    bool TryWrite(T item) { return m_state->Write(std::move(item)); }

    // Ends the channel; `error` (optional) is what readers see after draining. False if it was
    // completed already.
    bool Complete(std::exception_ptr error = nullptr) { return m_state->Finish(std::move(error)); }

    std::optional<T> TryRead() {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->PopLocked();
    }

    // The next item; ChannelClosedException when completed and drained; OperationCanceledException
    // when `token` (or the coroutine's Asio cancellation) ends the wait. An item is never lost to a
    // cancelled read. The returned awaitable holds the channel's shared state, not this object.
    boost::asio::awaitable<T> ReadAsync(CancellationToken token = {}) { return ReadStateAsync(m_state, std::move(token)); }

private:
    struct ReadWaiter final : detail::HandlerWaiter {
        std::optional<T> m_item;
    };

    // State: items, completion and the pending reader, guarded by the ParkSite mutex.
    class State final : public detail::ParkSite {
    public:
        using ParkSite::m_mutex;

        std::optional<T> PopLocked() {
            if (m_items.empty()) {
                return std::nullopt;
            }
            std::optional<T> item(std::move(m_items.front()));
            m_items.pop_front();
            return item;
        }

        bool Write(T item) {
            detail::WaiterPtr reader;
            {
                std::lock_guard lock(m_mutex);
                if (m_completed) {
                    return false;
                }
                reader = PopFrontLocked();
                if (!reader) {
                    m_items.push_back(std::move(item));
                    return true;
                }
                // A pending reader means the queue is empty: hand the item over directly.
                static_cast<ReadWaiter&>(*reader).m_item.emplace(std::move(item));
            }
            reader->Complete(nullptr);
            return true;
        }

        bool Finish(std::exception_ptr error) {
            detail::WaiterPtr reader;
            {
                std::lock_guard lock(m_mutex);
                if (m_completed) {
                    return false;
                }
                m_completed = true;
                m_error = std::move(error);
                reader = PopFrontLocked();
            }
            if (reader) {
                reader->Complete(ClosedError());
            }
            return true;
        }

        void Dispose() noexcept {
            std::vector<detail::WaiterPtr> readers;
            {
                std::lock_guard lock(m_mutex);
                m_completed = true;
                readers = TakeAllLocked();
            }
            CompleteAll(readers,
                        std::make_exception_ptr(OperationCanceledException("The channel was disposed while reading.")));
        }

        // Only read once m_completed is set, which makes m_error immutable.
        std::exception_ptr ClosedError() const {
            if (!m_error) {
                return std::make_exception_ptr(ChannelClosedException());
            }
            if (detail::IsCancellation(m_error)) {
                return m_error;
            }
            try {
                std::rethrow_exception(m_error);
            } catch (...) {
                try {
                    std::throw_with_nested(ChannelClosedException());
                } catch (...) {
                    return std::current_exception();
                }
            }
        }

    protected:
        bool TryFinishLocked(detail::Waiter& waiter, std::exception_ptr& error) override {
            if (HasWaitersLocked()) {
                error = std::make_exception_ptr(InvalidOperationException("The channel allows one pending read."));
                return true;
            }
            if (auto item = PopLocked()) {
                static_cast<ReadWaiter&>(waiter).m_item = std::move(item);
                return true;
            }
            if (m_completed) {
                error = ClosedError();
                return true;
            }
            return false;
        }

    private:
        std::deque<T> m_items;
        bool m_completed = false;
        std::exception_ptr m_error;
    };

    static boost::asio::awaitable<T> ReadStateAsync(std::shared_ptr<State> state, CancellationToken token) {
        token.ThrowIfCancellationRequested();
        std::optional<T> item;
        {
            std::lock_guard lock(state->m_mutex);
            item = state->PopLocked();
        }
        if (item) {
            co_return std::move(*item);
        }
        auto waiter = std::make_shared<ReadWaiter>();
        co_await detail::ParkAsync(state, waiter, std::move(token));
        co_return std::move(*waiter->m_item);
    }

    std::shared_ptr<State> m_state;
};

}  // namespace brevantix
