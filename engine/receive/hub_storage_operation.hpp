#pragma once
// One restartable read of storage that may hang (a dead network share, an unplugged drive).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// HubStorageOperation runs its read function on a dedicated thread of its own, never on the
// worker pool or the shared blocking pool, because the function may block for as long as the
// storage hangs. At most one run is in flight: a caller that arrives while a run is going joins
// it; a new run starts only when none ran yet or the last one has finished. Each caller waits at
// most the time-out and then gets TimeoutException while the run goes on (a call stuck in the
// kernel cannot be abandoned; starting another would only pile up stuck threads). A failure that
// nobody waits for any more is dropped silently.
// Thread-safety: every member may be called from any thread; the current run is guarded by m_mutex.
// The function is copied into each run, so it must stay valid (or own what it uses) until the run
// returns, which may be after this object is gone.
template <class T>
class HubStorageOperation {
public:
    using Function = std::function<T()>;

    HubStorageOperation(Function function, std::chrono::steady_clock::duration timeout)
        : m_function(std::move(function)), m_timeout(timeout) {}
    HubStorageOperation(const HubStorageOperation&) = delete;
    HubStorageOperation& operator=(const HubStorageOperation&) = delete;

    // Waits for the current run (starting one if needed), bounded by the time-out; `token` ends
    // only this wait.
    boost::asio::awaitable<T> ReadAsync(CancellationToken token = {}) {
        const std::shared_ptr<Run> run = CurrentRun();
        co_return co_await WaitAsync(run->task, m_timeout, std::move(token));
    }

    // The same for a caller that may block its thread (never a worker-pool thread).
    T Read() {
        const std::shared_ptr<Run> run = CurrentRun();
        if (run->future.wait_for(m_timeout) != std::future_status::ready) {
            throw TimeoutException("The operation has timed out.");
        }
        return run->future.get();
    }

    std::chrono::steady_clock::duration Timeout() const { return m_timeout; }

private:
    struct Run {
        Task<T> task;
        std::shared_future<T> future;
    };

    std::shared_ptr<Run> CurrentRun() {
        std::lock_guard lock(m_mutex);
        if (m_current && !m_current->task.IsCompleted()) {
            return m_current;
        }
        TaskCompletionSource<T> source("storage read");
        std::promise<T> promise;
        auto run = std::make_shared<Run>(Run{source.GetTask(), promise.get_future().share()});
        std::thread([function = m_function, source, promise = std::move(promise), task = run->task]() mutable {
            try {
                T value = function();
                promise.set_value(value);
                source.TrySetResult(std::move(value));
            } catch (...) {
                promise.set_exception(std::current_exception());
                source.TrySetException(std::current_exception());
                (void)task.Exception();  // observed: callers that gave up must not make it a logged fault
            }
        }).detach();
        m_current = std::move(run);
        return m_current;
    }

    const Function m_function;
    const std::chrono::steady_clock::duration m_timeout;
    std::mutex m_mutex;
    std::shared_ptr<Run> m_current;
};

}  // namespace brevantix
