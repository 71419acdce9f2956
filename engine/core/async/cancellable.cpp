/*
 * Carries a cancellation request to a running Asio operation over one of two bridges: CancelBridge
 * posts the emission to its strand, SlotBridge emits under a mutex on the requesting thread. Both
 * drop requests once Finish has run. Delay waits on a timer this way, and TranslateAborted picks
 * the exception that replaces Asio's aborted error.
 */
#include "engine/core/async/cancellable.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace brevantix {

namespace detail {

namespace asio = boost::asio;

CancelBridge::CancelBridge(const asio::any_io_executor& executor) : m_strand(asio::make_strand(executor)) {}

void CancelBridge::Start(const CancellationToken& token) {
    // Captured weakly, so that the callback held by the token's state does not keep the bridge
    // alive.
    m_registration = token.Register([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->Request(asio::cancellation_type::terminal);
        }
    });
}

void CancelBridge::Finish() {
    m_finished = true;
    m_registration.Dispose();
}

void CancelBridge::Request(asio::cancellation_type type) {
    asio::post(m_strand, [self = shared_from_this(), type] {
        // Checked when the posted handler runs, since Finish may have run on the strand after
        // Request was called.
        if (!self->m_finished) {
            self->m_signal.emit(type);
        }
    });
}

void SlotBridge::Request(asio::cancellation_type type) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_finished) {
        return;
    }
    if (!m_started) {
        // Early requests are merged as bits; Start emits them together.
        m_pending |= type;
        return;
    }
    m_signal.emit(type);
}

void SlotBridge::Finish() noexcept {
    std::lock_guard lock(m_mutex);
    m_finished = true;
}

std::exception_ptr TranslateAborted(const CancellationToken& token) {
    return token.IsCancellationRequested() ? token.CanceledException()
                                           : std::make_exception_ptr(OperationCanceledException());
}

}  // namespace detail

boost::asio::awaitable<void> Delay(std::chrono::steady_clock::duration duration, CancellationToken token) {
    namespace asio = boost::asio;
    token.ThrowIfCancellationRequested();
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await RunCancellableAsync(timer.async_wait(asio::deferred), std::move(token));
}

}  // namespace brevantix
