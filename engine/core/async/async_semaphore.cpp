/*
 * Implements a counting semaphore whose waits suspend coroutines instead of blocking threads. The
 * count, the queue and the disposed flag live in a shared state under one mutex, which the
 * semaphore, its releasers and pending waits reach through shared pointers. A wait takes a free
 * slot at once or parks a waiter, and a release hands its slot straight to the oldest waiter or
 * else raises the count. Ownership moves from the waiter to the returned Releaser, which gives the
 * slot back.
 */
#include "engine/core/async/async_semaphore.hpp"

#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace detail {

class SemaphoreWaiter;

// SemaphoreState: the count and the FIFO of waits, guarded by the ParkSite mutex.
class SemaphoreState final : public ParkSite {
public:
    explicit SemaphoreState(size_t count) : m_count(count) {}

    bool TryTake() {
        std::lock_guard lock(m_mutex);
        return TryTakeLocked();
    }

    void Release();
    void Dispose() noexcept;

    size_t Count() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

protected:
    bool TryFinishLocked(Waiter& waiter, std::exception_ptr& error) override;

private:
    bool TryTakeLocked() {
        // A newcomer is refused while others queue, even if the count is above zero, so it cannot
        // overtake them.
        if (m_count == 0 || HasWaitersLocked()) {
            return false;
        }
        --m_count;
        return true;
    }

    size_t m_count;
    bool m_disposed = false;
};

// SemaphoreWaiter owns the slot it was granted until its coroutine claims it; if the coroutine is
// destroyed instead, the destructor gives the slot back.
class SemaphoreWaiter final : public HandlerWaiter {
public:
    explicit SemaphoreWaiter(std::weak_ptr<SemaphoreState> state) : m_state(std::move(state)) {}
    ~SemaphoreWaiter() override {
        if (m_granted) {
            if (auto state = m_state.lock()) {
                state->Release();
            }
        }
    }

    // Written under the state's mutex by the granting party; read by the resumed coroutine or the
    // destructor, both ordered after it.
    bool m_granted = false;

private:
    // Weak, so a waiter does not keep the state alive. If the state is gone, there is no slot to
    // return.
    std::weak_ptr<SemaphoreState> m_state;
};

// With a count of 0 and two waiters, the first gets the slot and the count stays 0. Once nobody
// waits, the next release makes it 1.
void SemaphoreState::Release() {
    WaiterPtr next;
    {
        std::lock_guard lock(m_mutex);
        next = PopFrontLocked();
        if (next) {
            static_cast<SemaphoreWaiter&>(*next).m_granted = true;
        } else {
            ++m_count;
        }
    }
    if (next) {
        // Completed after the lock is dropped, because the woken side may need the same mutex.
        next->Complete(nullptr);
    }
}

void SemaphoreState::Dispose() noexcept {
    std::vector<WaiterPtr> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_disposed = true;
        waiters = TakeAllLocked();
    }
    CompleteAll(waiters,
                std::make_exception_ptr(OperationCanceledException("The semaphore was disposed while waiting.")));
}

// Decides under the lock whether a wait can end without queuing. Disposal is tested first, so a
// disposed semaphore fails the wait even with free slots.
bool SemaphoreState::TryFinishLocked(Waiter& waiter, std::exception_ptr& error) {
    if (m_disposed) {
        error = std::make_exception_ptr(OperationCanceledException("The semaphore was disposed while waiting."));
        return true;
    }
    if (TryTakeLocked()) {
        static_cast<SemaphoreWaiter&>(waiter).m_granted = true;
        return true;
    }
    return false;
}

namespace {

boost::asio::awaitable<void> WaitSlotAsync(std::shared_ptr<SemaphoreState> state, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    if (state->TryTake()) {
        co_return;
    }
    auto waiter = std::make_shared<SemaphoreWaiter>(state);
    co_await ParkAsync(state, waiter, std::move(token));
    // Without this the waiter's destructor would release the slot too, and one slot would be given
    // back twice.
    waiter->m_granted = false;  // the caller's releaser owns the slot now
}

}  // namespace

}  // namespace detail

AsyncSemaphore::Releaser& AsyncSemaphore::Releaser::operator=(Releaser&& other) noexcept {
    // Self-assignment must be skipped, or the releaser would give up the slot it is meant to keep.
    if (this != &other) {
        Release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void AsyncSemaphore::Releaser::Release() noexcept {
    // Moving the pointer out leaves m_state null, so a second call or the destructor does nothing.
    if (auto state = std::move(m_state)) {
        state->Release();
    }
}

AsyncSemaphore::AsyncSemaphore(size_t initialCount) : m_state(std::make_shared<detail::SemaphoreState>(initialCount)) {}

AsyncSemaphore::~AsyncSemaphore() { m_state->Dispose(); }

boost::asio::awaitable<AsyncSemaphore::Releaser> AsyncSemaphore::WaitAsync(CancellationToken token) {
    // A plain function, not a coroutine, so m_state is copied at the call and not when the result
    // is first awaited.
    return WaitStateAsync(m_state, std::move(token));
}

boost::asio::awaitable<AsyncSemaphore::Releaser> AsyncSemaphore::WaitStateAsync(
    std::shared_ptr<detail::SemaphoreState> state, CancellationToken token) {
    co_await detail::WaitSlotAsync(state, std::move(token));
    co_return Releaser(std::move(state));
}

std::optional<AsyncSemaphore::Releaser> AsyncSemaphore::TryWait() {
    if (!m_state->TryTake()) {
        return std::nullopt;
    }
    return Releaser(m_state);
}

size_t AsyncSemaphore::CurrentCount() const { return m_state->Count(); }

}  // namespace brevantix
