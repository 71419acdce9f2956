#pragma once
// Bridge from CancellationToken to Asio per-operation cancellation, and Delay.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace detail {

// CancelBridge turns token cancellation (any thread) and the caller's Asio cancellation into a
// terminal emission on the slot of one spawned operation. The operation runs on m_strand and every
// emission is posted there, so the signal is never used concurrently with the operation, and no
// emission happens once the operation finished.
// Thread-safety: Request may be called from any thread; the rest runs on m_strand.
class CancelBridge : public std::enable_shared_from_this<CancelBridge> {
public:
    explicit CancelBridge(const boost::asio::any_io_executor& executor);

    const boost::asio::any_io_executor& Strand() const { return m_strand; }
    boost::asio::cancellation_slot Slot() { return m_signal.slot(); }

    // On the strand, when the operation starts: from now on `token` cancels it.
    void Start(const CancellationToken& token);
    // On the strand, when the operation has finished.
    void Finish();
    // From any thread: emit `type` on the operation's slot unless it has finished.
    void Request(boost::asio::cancellation_type type);

private:
    boost::asio::any_io_executor m_strand;
    boost::asio::cancellation_signal m_signal;
    bool m_finished = false;
    CancellationRegistration m_registration;
};

template <class T>
boost::asio::awaitable<T> RunOnBridgeAsync(std::shared_ptr<CancelBridge> bridge, boost::asio::awaitable<T> operation,
                                           CancellationToken token) {
    struct Finish {
        CancelBridge& bridge;
        ~Finish() { bridge.Finish(); }
    } finish{*bridge};
    bridge->Start(token);
    co_return co_await std::move(operation);
}

std::exception_ptr TranslateAborted(const CancellationToken& token);

}  // namespace detail

// Runs `operation` (typically an Asio operation awaited with use_awaitable, or a coroutine of them)
// so that cancelling `token` emits cancellation_type::terminal on its cancellation slot. The
// caller's own Asio cancellation (e.g. from a parallel group) is forwarded too. The operation
// runs on a strand over the caller's executor. Any cancellation surfaces as
// OperationCanceledException (with the token's reason when the token caused it): Asio's
// operation_aborted is translated.
template <class T>
boost::asio::awaitable<T> RunCancellableAsync(boost::asio::awaitable<T> operation, CancellationToken token) {
    namespace asio = boost::asio;
    token.ThrowIfCancellationRequested();
    try {
        if (!token.CanBeCanceled()) {
            co_return co_await std::move(operation);
        }
        auto bridge = std::make_shared<detail::CancelBridge>(co_await asio::this_coro::executor);
        // The caller's slot is cleared by Asio when the spawned operation's completion resumes us.
        asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
        if (asio::cancellation_slot outerSlot = outer.slot(); outerSlot.is_connected()) {
            outerSlot.assign([weak = std::weak_ptr<detail::CancelBridge>(bridge)](asio::cancellation_type type) {
                if (auto locked = weak.lock()) {
                    locked->Request(type);
                }
            });
        }
        co_return co_await asio::co_spawn(bridge->Strand(),
                                          detail::RunOnBridgeAsync(bridge, std::move(operation), token),
                                          asio::bind_cancellation_slot(bridge->Slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
    }
    // Only an aborted operation gets here.
    std::rethrow_exception(detail::TranslateAborted(token));
}

// Completes after `duration` on the caller's executor; throws OperationCanceledException when
// `token` (or the caller's Asio cancellation) cancels it first.
boost::asio::awaitable<void> Delay(std::chrono::steady_clock::duration duration, CancellationToken token = {});

}  // namespace brevantix
