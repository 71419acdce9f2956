#pragma once
// Cooperative cancellation: a CancellationSource requests it, CancellationTokens observe it.
// The bridge to Asio per-operation cancellation is RunCancellableAsync (cancellable.hpp).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class any_io_executor;
}

namespace brevantix {

namespace detail {
class CancellationState;
}

// CancellationRegistration is the RAII handle of one callback registered on a token. Destroying it
// (or Dispose) unregisters the callback; if the callback is running on another thread at that
// moment, Dispose waits for it to return, so objects the callback uses may be freed afterwards.
// Disposing from inside the callback itself does not wait.
// Thread-safety: one registration object must not be used from two threads at once.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void Dispose() noexcept;

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> state, uint64_t id)
        : m_state(std::move(state)), m_id(id) {}

    std::weak_ptr<detail::CancellationState> m_state;
    uint64_t m_id = 0;
};

// CancellationToken observes one source. A default-constructed token (None()) is never cancelled.
// Thread-safety: all members may be called concurrently from any thread.
class CancellationToken {
public:
    CancellationToken() = default;
    static CancellationToken None() { return {}; }

    // False for None(): waits on such a token need no cancellation bookkeeping.
    bool CanBeCanceled() const noexcept { return m_state != nullptr; }
    bool IsCancellationRequested() const noexcept;

    // Throws OperationCanceledException (carrying the reason) once cancellation was requested.
    void ThrowIfCancellationRequested() const;

    // The OperationCanceledException that describes this token's cancellation: the reason text as
    // its message, or the reason exception nested inside it. Meaningful once cancelled.
    std::exception_ptr CanceledException() const;

    // The reason given to Cancel: text (empty when none) and exception (null when none).
    std::string ReasonText() const;
    std::exception_ptr ReasonException() const;

    // Runs `callback` once when cancellation is requested, on the thread that calls Cancel (for
    // CancelAfter, a thread of the executor given to it). If cancellation was already requested, it
    // runs at once on this thread and the returned registration is empty. Callbacks must be short and
    // must not throw; a throwing callback is logged and the others still run.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

    bool operator==(const CancellationToken& other) const noexcept { return m_state == other.m_state; }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::CancellationState> m_state;
};

// CancellationSource requests cancellation. Copies share one state (a copy is another handle, not
// a new source). Cancellation happens once; later Cancel calls do nothing. Callbacks run in
// registration order, synchronously inside Cancel.
// CancelAfter waits on a timer of the executor it is given; callbacks triggered by it run there. The
// pending wait counts as work of that executor until it fires, the source is cancelled, a later
// CancelAfter replaces it, or the last copy of the source and its tokens is gone.
// A linked source keeps its links to the parents as long as its state lives (any source or token
// copy); when the last copy is gone it unregisters from the parents, so short-lived linked sources
// do not pile up on long-lived parents.
// Thread-safety: all members may be called concurrently from any thread.
class CancellationSource {
public:
    CancellationSource();

    CancellationToken Token() const { return CancellationToken(m_state); }
    bool IsCancellationRequested() const noexcept;

    void Cancel();
    void Cancel(std::string reason);
    void Cancel(std::exception_ptr reason);

    // Cancels after `delay` unless cancelled earlier; a second call replaces the pending deadline. A
    // delay of zero or less cancels at once, on this thread.
    void CancelAfter(std::chrono::steady_clock::duration delay, const boost::asio::any_io_executor& executor);

    // A source that is cancelled when any of `tokens` is (with that token's reason), or by itself.
    static CancellationSource CreateLinked(const std::vector<CancellationToken>& tokens);
    template <class... Tokens>
    static CancellationSource CreateLinked(const CancellationToken& first, const Tokens&... rest) {
        return CreateLinked(std::vector<CancellationToken>{first, rest...});
    }

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

}  // namespace brevantix
