#pragma once
// Pending operations of the QUIC layer. Every API call becomes an initiation posted to the owner's strand; a
// call that cannot finish at once is kept as a Waiter and completed later, always by posting to the caller's
// executor (never inline on the strand). Per-operation cancellation: a connected cancellation slot of the
// caller gets a handler that posts CancelOp(id) to the owner; a late cancellation finds no op and does nothing.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <tuple>

#include "engine/quic/quic_error.hpp"

namespace brevantix::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

inline uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline uint64_t NextOpId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

inline QuicFailure Canceled(QuicStep step) {
    return QuicFailure{asio::error::operation_aborted, step, std::nullopt, {}};
}

inline QuicFailure Fail(QuicErrc e, QuicStep step, std::optional<uint64_t> code = std::nullopt, std::string detail = {}) {
    return QuicFailure{make_error_code(e), step, code, std::move(detail)};
}

// Waiter: one suspended API call, completed exactly once with (failure, value).
template <class T>
class Waiter {
public:
    using Signature = void(QuicFailure, T);

    Waiter() = default;
    Waiter(uint64_t id, asio::any_io_executor executor, asio::any_completion_handler<Signature> handler)
        : m_id(id), m_executor(std::move(executor)), m_handler(std::move(handler)) {}

    uint64_t Id() const noexcept { return m_id; }
    bool Pending() const noexcept { return static_cast<bool>(m_handler); }

    void Complete(QuicFailure failure, T value = T{}) {
        if (!m_handler) return;
        auto handler = std::move(m_handler);
        asio::post(m_executor, [handler = std::move(handler), failure = std::move(failure), value = std::move(value)]() mutable {
            std::move(handler)(std::move(failure), std::move(value));
        });
    }

private:
    uint64_t m_id = 0;
    asio::any_io_executor m_executor;  // the caller's: completions never run inline on the strand
    asio::any_completion_handler<Signature> m_handler;
};

// Runs start(owner, waiter) on the owner's strand and awaits the waiter. Owner provides GetStrand() and
// CancelOp(id) (callable from any thread).
// InitiateOp: the initiation handed to async_initiate. A named type holding the start function on the heap:
// GCC 12 copies closure objects that become coroutine parameters bitwise (use_awaitable's initiate is a
// coroutine), which corrupts their captures.
template <class T, class Owner, class Start>
struct InitiateOp {
    std::shared_ptr<Owner> owner;
    std::shared_ptr<Start> start;

    template <class Handler>
    void operator()(Handler handler) const {
        const uint64_t id = NextOpId();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto strand = owner->GetStrand();
        asio::any_io_executor executor = asio::get_associated_executor(handler, strand.get_inner_executor());
        auto waiter = std::make_shared<Waiter<T>>(id, std::move(executor), std::move(handler));
        // After wrapping: any_completion_handler takes over the slot when it is constructed.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Owner>(owner), id](asio::cancellation_type) {
                if (auto o = weak.lock()) o->CancelOp(id);
            });
        }
        asio::post(strand, [owner = owner, start = start, waiter]() { (*start)(*owner, std::move(*waiter)); });
    }
};

template <class T, class Owner, class Start>
asio::awaitable<std::tuple<QuicFailure, T>> Initiate(std::shared_ptr<Owner> owner, Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(QuicFailure, T)>(
        InitiateOp<T, Owner, Start>{std::move(owner), std::make_shared<Start>(std::move(start))}, asio::use_awaitable);
}

// Throws the API's exception for a failed operation: cancellation as OperationCanceledException, everything
// else through ThrowQuicFailure.
inline void ThrowIfFailed(const QuicFailure& failure) {
    if (!failure) return;
    if (failure.Error == asio::error::operation_aborted) throw OperationCanceledException();
    ThrowQuicFailure(failure);
}

// The value of a finished operation, or its exception. (Callers bind the awaited tuple to a variable first:
// GCC 12 destroys the temporaries of `auto [a, b] = co_await ...` twice.)
template <class T>
T Unwrap(std::tuple<QuicFailure, T>&& result) {
    ThrowIfFailed(std::get<0>(result));
    return std::move(std::get<1>(result));
}

}  // namespace brevantix::quic::detail
