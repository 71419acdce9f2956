#pragma once
// TaskFaultObserver: starts or watches work that nobody awaits and marks its failure as observed, writing
// nothing. For failures that must be logged with a resource name, see QuicPeer::ObserveValueTask.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/core/async/task.hpp"

namespace brevantix {

struct TaskFaultObserver {
    // Runs `work` on `executor`; its failure (or cancellation) is dropped silently.
    static void Observe(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

    // Observes an existing task: once it completes, a failure is read (so it counts as observed) and dropped.
    template <class T>
    static void Observe(const boost::asio::any_io_executor& executor, Task<T> task) {
        if (task.IsCompleted()) {
            (void)task.Exception();
            return;
        }
        Observe(executor, WaitQuietlyAsync(std::move(task)));
    }

private:
    template <class T>
    static boost::asio::awaitable<void> WaitQuietlyAsync(Task<T> task) {
        try {
            co_await task.WaitAsync();
        } catch (...) {
            // Deliberately unlogged: callers hand over work whose outcome was decided elsewhere (a race already
            // won or lost, a wait that was given up); its failure is expected and reported by nobody.
        }
    }
};

}  // namespace brevantix
