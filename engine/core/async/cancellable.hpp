#pragma once
// Bridge from CancellationToken to Asio per-operation cancellation, and Delay.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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
#include <mutex>
#include <type_traits>
#include <utility>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/errors.hpp"

// Qt defines `emit` as a macro; the Asio cancellation signal has a member of that name.
#pragma push_macro("emit")
#undef emit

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

// SlotBridge is the cancellation slot of one Asio async operation, fed by a token and by the
// caller's own slot. m_mutex serialises the operation's start (which attaches its handler to the
// slot), every emission and the completion, so the signal is never used by two threads at once and
// never once the operation has finished; a request that arrives before the start is emitted right
// after it. The operations this serves (Asio's timers and sockets, the QUIC layer's and the async
// kit's own) accept a cancellation from any thread while they are pending.
// Thread-safety: Request may be called from any thread.
class SlotBridge {
public:
    SlotBridge() = default;
    SlotBridge(const SlotBridge&) = delete;
    SlotBridge& operator=(const SlotBridge&) = delete;

    // Runs `start(slot)` under the lock; `start` must not complete the operation inline.
    template <class Starter>
    void Start(Starter&& start) {
        std::lock_guard lock(m_mutex);
        std::forward<Starter>(start)(m_signal.slot());
        m_started = true;
        if (m_pending != boost::asio::cancellation_type::none) {
            m_signal.emit(std::exchange(m_pending, boost::asio::cancellation_type::none));
        }
    }
    void Request(boost::asio::cancellation_type type) noexcept;
    void Finish() noexcept;

private:
    std::mutex m_mutex;
    boost::asio::cancellation_signal m_signal;
    bool m_started = false;
    bool m_finished = false;
    boost::asio::cancellation_type m_pending = boost::asio::cancellation_type::none;
};

// FinishThen is the completion handler an operation run through a SlotBridge gets: the bridge's
// slot as its cancellation slot, the caller's handler's executor and allocator; completing ends the
// bridge's emissions, then calls the caller's handler.
template <class Handler>
struct FinishThen {
    SlotBridge* Bridge;
    boost::asio::cancellation_slot Slot;
    Handler Inner;

    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return Slot; }
    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(Inner); }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(Inner); }

    template <class... Args>
    void operator()(Args&&... args) {
        Bridge->Finish();
        std::move(Inner)(std::forward<Args>(args)...);
    }
};

// StartOnBridge: the initiation handed to async_initiate. It holds plain pointers into the caller's
// frame (alive until the operation completes): GCC 12 copies initiation objects bitwise into
// use_awaitable's coroutine.
template <class Op>
struct StartOnBridge {
    SlotBridge* Bridge;
    Op* Operation;

    template <class Handler>
    void operator()(Handler handler) const {
        // The caller's slot: Asio clears it when the completion resumes the caller.
        if (auto outer = boost::asio::get_associated_cancellation_slot(handler); outer.is_connected()) {
            outer.assign([bridge = Bridge](boost::asio::cancellation_type type) { bridge->Request(type); });
        }
        Bridge->Start([&](boost::asio::cancellation_slot slot) {
            std::move(*Operation)(FinishThen<Handler>{Bridge, slot, std::move(handler)});
        });
    }
};

template <class Op>
using CancellableResult = typename boost::asio::async_result<
    boost::asio::use_awaitable_t<>, typename boost::asio::completion_signature_of<Op>::type>::return_type;

}  // namespace detail

// Runs the Asio async operation `operation` (a deferred one, e.g. `timer.async_wait(asio::deferred)`)
// in the caller's coroutine, with a cancellation slot of its own: cancelling `token` emits
// cancellation_type::terminal there, and so does the caller's own Asio cancellation (e.g. from a
// parallel group). No coroutine or strand is created. Any cancellation surfaces as
// OperationCanceledException (with the token's reason when the token caused it): Asio's
// operation_aborted is translated.
// (The condition is a template parameter rather than a requires-clause: clang 14 substitutes into the return type
// before it checks constraints, and the result type of an awaitable is a hard error.)
template <class Op, std::enable_if_t<boost::asio::is_async_operation<Op>::value, int> = 0>
detail::CancellableResult<Op> RunCancellableAsync(Op operation, CancellationToken token) {
    namespace asio = boost::asio;
    using Signature = typename asio::completion_signature_of<Op>::type;
    token.ThrowIfCancellationRequested();
    try {
        if (!token.CanBeCanceled()) {
            co_return co_await std::move(operation);
        }
        detail::SlotBridge bridge;
        // Declared after the bridge, so disposed (waiting for a running callback) before it goes.
        CancellationRegistration registration =
            token.Register([&bridge] { bridge.Request(asio::cancellation_type::terminal); });
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
            detail::StartOnBridge<Op>{&bridge, &operation}, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
    }
    // Only an aborted operation gets here.
    std::rethrow_exception(detail::TranslateAborted(token));
}

// Runs `operation`, a coroutine, so that cancelling `token` emits cancellation_type::terminal on
// its cancellation slot; the caller's own Asio cancellation is forwarded too. A coroutine's
// operations can only be reached through the slot of a coroutine of its own, so this one is spawned
// on a strand over the caller's executor (the emissions are posted there). Prefer the overload for
// async operations where there is one. Cancellation surfaces as above.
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

#pragma pop_macro("emit")
