#pragma once
// An awaitable counting semaphore; with the default count of one it is a lock that may be held
// across awaits.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/core/async/cancellation.hpp"

namespace brevantix {

namespace detail {
class SemaphoreState;
}

// AsyncSemaphore hands out slots in strict FIFO order of the waits. A cancelled wait leaves the
// queue without taking a slot; a slot granted to a wait whose coroutine is destroyed before it
// resumes is passed on, never lost. Destroying the semaphore ends pending waits with
// OperationCanceledException; releasers that outlive it are harmless.
// Thread-safety: all members may be called concurrently from any thread (one internal mutex).
class AsyncSemaphore {
public:
    // Releaser gives one slot back when destroyed (or on Release). Move-only.
    class Releaser {
    public:
        Releaser() = default;
        Releaser(Releaser&& other) noexcept = default;
        Releaser& operator=(Releaser&& other) noexcept;
        Releaser(const Releaser&) = delete;
        Releaser& operator=(const Releaser&) = delete;
        ~Releaser() { Release(); }

        void Release() noexcept;
        bool OwnsSlot() const noexcept { return m_state != nullptr; }

    private:
        friend class AsyncSemaphore;
        explicit Releaser(std::shared_ptr<detail::SemaphoreState> state) : m_state(std::move(state)) {}
        std::shared_ptr<detail::SemaphoreState> m_state;
    };

    explicit AsyncSemaphore(size_t initialCount = 1);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
    ~AsyncSemaphore();

    // Waits for a slot. Throws OperationCanceledException when `token` (or the coroutine's Asio
    // cancellation) ends the wait first, including when `token` is cancelled already. The returned
    // awaitable holds the semaphore's shared state, not this object.
    boost::asio::awaitable<Releaser> WaitAsync(CancellationToken token = {});
    // Takes a slot if one is free and nobody is queued.
    std::optional<Releaser> TryWait();
    size_t CurrentCount() const;

private:
    static boost::asio::awaitable<Releaser> WaitStateAsync(std::shared_ptr<detail::SemaphoreState> state,
                                                           CancellationToken token);

    std::shared_ptr<detail::SemaphoreState> m_state;
};

}  // namespace brevantix
