#pragma once
// Hot, set-once results: TaskCompletionSource<T> produces, Task<T> (a copyable shared handle)
// observes and may be awaited any number of times, from any executor.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

template <class T = void>
class Task;
template <class T = void>
class TaskCompletionSource;

namespace detail {

enum class TaskStatus : uint8_t { Pending, Succeeded, Faulted, Canceled };

// TaskCore is the untyped part of a task: status, failure and the parked waiters.
// A faulted task whose failure nobody observed (awaited or read through Exception()) is logged
// when the core is destroyed, so a failure is never lost silently.
// Thread-safety: guarded by m_mutex; the status is readable without it (release/acquire), and the
// value and failure are immutable once the status is not Pending.
class TaskCore : public ParkSite {
public:
    explicit TaskCore(std::string description = {}) : m_description(std::move(description)) {}
    ~TaskCore() override;

    TaskStatus Status() const noexcept { return m_status.load(std::memory_order_acquire); }
    bool IsCompleted() const noexcept { return Status() != TaskStatus::Pending; }

    // Completes the task; `store` runs under the lock before the status is published (it stores
    // the value). A cancellation exception makes the task Canceled rather than Faulted.
    // Returns false, without calling `store`, if the task was already complete.
    template <class Store>
    bool TryComplete(std::exception_ptr error, Store&& store);
    bool TryComplete(std::exception_ptr error) {
        return TryComplete(std::move(error), [] {});
    }

    // The failure of a faulted or canceled task (null otherwise); marks it observed.
    std::exception_ptr Failure() noexcept;
    // Rethrows the failure of a faulted or canceled task; marks it observed.
    void ThrowIfFailed();
    // ThrowIfFailed for the task's only consumer: the failure is taken out, so that the exception is released on the
    // consumer's side however late the producer drops its reference to the task.
    void TakeAndThrowIfFailed();

    // Waits until the task is complete; throws only if the wait itself is cancelled.
    static boost::asio::awaitable<void> WhenCompletedAsync(std::shared_ptr<TaskCore> core, CancellationToken token);

protected:
    bool TryFinishLocked(Waiter& waiter, std::exception_ptr& error) override;

private:
    std::atomic<TaskStatus> m_status{TaskStatus::Pending};
    std::atomic<bool> m_observed{false};
    std::exception_ptr m_error;
    std::string m_description;
};

template <class Store>
bool TaskCore::TryComplete(std::exception_ptr error, Store&& store) {
    std::vector<WaiterPtr> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_status.load(std::memory_order_relaxed) != TaskStatus::Pending) {
            return false;
        }
        TaskStatus status = TaskStatus::Succeeded;
        if (error) {
            status = IsCancellation(error) ? TaskStatus::Canceled : TaskStatus::Faulted;
            m_error = std::move(error);
        } else {
            store();
        }
        m_status.store(status, std::memory_order_release);
        waiters = TakeAllLocked();
    }
    CompleteAll(waiters, nullptr);
    return true;
}

template <class T>
class TaskState final : public TaskCore {
public:
    using TaskCore::TaskCore;
    // m_value is set once, under the lock, before the status becomes Succeeded.
    std::optional<T> m_value;
};

template <>
class TaskState<void> final : public TaskCore {
public:
    using TaskCore::TaskCore;
};

// The failure used when the last TaskCompletionSource copy is destroyed before completing.
std::exception_ptr AbandonedTaskException();

}  // namespace detail

// Task<T> is a shared handle to a result that is produced once. Copies refer to the same result.
// A default-constructed Task is invalid: awaiting it throws InvalidOperationException.
// Thread-safety: all members may be called concurrently from any thread.
template <class T>
class Task {
public:
    Task() = default;

    bool IsValid() const noexcept { return m_state != nullptr; }
    bool IsCompleted() const noexcept { return m_state && m_state->IsCompleted(); }
    bool IsCompletedSuccessfully() const noexcept { return StatusIs(detail::TaskStatus::Succeeded); }
    bool IsFaulted() const noexcept { return StatusIs(detail::TaskStatus::Faulted); }
    bool IsCanceled() const noexcept { return StatusIs(detail::TaskStatus::Canceled); }

    // The failure of a faulted or canceled task, null otherwise. Reading it counts as observing it.
    std::exception_ptr Exception() const noexcept { return m_state ? m_state->Failure() : nullptr; }

    // Waits for the result (a copy of it) or rethrows the failure. The continuation is resumed on
    // the awaiting coroutine's executor, never inline in the completing thread. Cancelling `token`
    // (or the coroutine's Asio cancellation slot) ends only this wait, with
    // OperationCanceledException; the task itself is unaffected.
    // The returned awaitable holds the task's state, not this handle.
    boost::asio::awaitable<T> WaitAsync(CancellationToken token = {}) const {
        RequireValid();
        return WaitStateAsync(m_state, std::move(token));
    }

    // A copy of the value of a task that succeeded; none while it is pending or when it failed.
    template <class U = T>
        requires(!std::is_void_v<U>)
    std::optional<U> TryGetResult() const {
        if (!StatusIs(detail::TaskStatus::Succeeded)) return std::nullopt;
        return *m_state->m_value;
    }

    bool operator==(const Task& other) const noexcept { return m_state == other.m_state; }

private:
    friend class TaskCompletionSource<T>;
    template <class U>
    friend std::shared_ptr<detail::TaskCore> TaskCoreOf(const Task<U>& task);

    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}

    static boost::asio::awaitable<T> WaitStateAsync(std::shared_ptr<detail::TaskState<T>> state,
                                                    CancellationToken token) {
        if (!state->IsCompleted()) {
            co_await detail::TaskCore::WhenCompletedAsync(state, std::move(token));
        }
        state->ThrowIfFailed();
        if constexpr (!std::is_void_v<T>) {
            co_return *state->m_value;
        }
    }

    bool StatusIs(detail::TaskStatus status) const noexcept { return m_state && m_state->Status() == status; }
    void RequireValid() const;

    std::shared_ptr<detail::TaskState<T>> m_state;
};

template <class T>
void Task<T>::RequireValid() const {
    if (!m_state) {
        throw InvalidOperationException("The task has no result source.");
    }
}

// The untyped core of `task`, for the combinators.
template <class U>
std::shared_ptr<detail::TaskCore> TaskCoreOf(const Task<U>& task) {
    task.RequireValid();
    return task.m_state;
}

// TaskCompletionSource<T> completes its Task once; every later Try* call returns false. Copies
// share the task. When the last copy is destroyed before the task completed, the task is
// canceled ("abandoned"), so no waiter hangs forever. Setting never runs waiters inline: each
// waiter's continuation is posted to its own executor.
// TrySetException with a cancellation exception (OperationCanceledException, or Asio's
// operation_aborted) completes the task as canceled rather than faulted.
// `description` names the task in the log line written if it faults and nobody observes it.
// Thread-safety: all members may be called concurrently from any thread.
template <class T>
class TaskCompletionSource {
public:
    explicit TaskCompletionSource(std::string description = {})
        : m_producer(std::make_shared<Producer>(std::make_shared<detail::TaskState<T>>(std::move(description)))) {}

    Task<T> GetTask() const { return Task<T>(m_producer->m_state); }

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool TrySetResult(std::type_identity_t<U> value) {
        auto& state = *m_producer->m_state;
        return state.TryComplete(nullptr, [&] { state.m_value.emplace(std::move(value)); });
    }

    template <class U = T>
        requires std::is_void_v<U>
    bool TrySetResult() {
        return m_producer->m_state->TryComplete(nullptr);
    }

    // `error` must not be null.
    bool TrySetException(std::exception_ptr error) {
        if (!error) {
            throw ArgumentException("TrySetException needs an exception.");
        }
        return m_producer->m_state->TryComplete(std::move(error));
    }

    // Cancels the task with `token`'s cancellation (its reason), or a plain one for None.
    bool TrySetCanceled(const CancellationToken& token = {}) {
        return m_producer->m_state->TryComplete(token.IsCancellationRequested()
                                                    ? token.CanceledException()
                                                    : std::make_exception_ptr(OperationCanceledException()));
    }

private:
    struct Producer {
        explicit Producer(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}
        Producer(const Producer&) = delete;
        Producer& operator=(const Producer&) = delete;
        ~Producer() { m_state->TryComplete(detail::AbandonedTaskException()); }
        std::shared_ptr<detail::TaskState<T>> m_state;
    };

    std::shared_ptr<Producer> m_producer;
};

}  // namespace brevantix
