#pragma once
// Task combinators: WhenAny, WhenAll and WaitAsync with a timeout.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace detail {
boost::asio::awaitable<size_t> WhenAnyCoreAsync(std::vector<std::shared_ptr<TaskCore>> cores, CancellationToken token);
}  // namespace detail

// Waits until one of `tasks` is complete (in any way) and returns its index. The other tasks are
// not cancelled. When several are complete already, the first in list order wins. An empty list
// throws ArgumentException; cancelling `token` ends the wait with OperationCanceledException.
template <class T>
boost::asio::awaitable<size_t> WhenAny(const std::vector<Task<T>>& tasks, CancellationToken token = {}) {
    std::vector<std::shared_ptr<detail::TaskCore>> cores;
    cores.reserve(tasks.size());
    for (const auto& task : tasks) {
        cores.push_back(TaskCoreOf(task));
    }
    return detail::WhenAnyCoreAsync(std::move(cores), std::move(token));
}

// WhenAny over tasks of different result types, in argument order.
template <class... Ts>
boost::asio::awaitable<size_t> WhenAny(const Task<Ts>&... tasks) {
    return detail::WhenAnyCoreAsync({TaskCoreOf(tasks)...}, {});
}

// Waits until every task is complete, then returns the results in list order. If any faulted, the
// first failure in list order is rethrown; otherwise, if any was canceled, the first cancellation.
// Cancelling `token` ends the wait at once with OperationCanceledException.
template <class T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> WhenAll(std::vector<Task<T>> tasks,
                                                                                            CancellationToken token = {}) {
    std::vector<std::shared_ptr<detail::TaskCore>> cores;
    for (const auto& task : tasks) {
        cores.push_back(TaskCoreOf(task));
    }
    for (const auto& core : cores) {
        co_await detail::TaskCore::WhenCompletedAsync(core, token);
    }
    for (const auto& task : tasks) {
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
    }
    for (const auto& task : tasks) {
        if (task.IsCanceled()) {
            std::rethrow_exception(task.Exception());
        }
    }
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> results;
        results.reserve(tasks.size());
        for (const auto& task : tasks) {
            results.push_back(co_await task.WaitAsync());
        }
        co_return results;
    }
}

// Waits for `task` at most `timeout`: its result, its failure, TimeoutException when the time runs
// out first (the task goes on), or OperationCanceledException when `token` is cancelled first.
template <class T>
boost::asio::awaitable<T> WaitAsync(Task<T> task, std::chrono::steady_clock::duration timeout,
                                    CancellationToken token = {}) {
    auto core = TaskCoreOf(task);
    if (!core->IsCompleted()) {
        auto deadline = CancellationSource::CreateLinked(token);
        deadline.CancelAfter(timeout, co_await boost::asio::this_coro::executor);
        std::exception_ptr interrupted;
        try {
            co_await detail::TaskCore::WhenCompletedAsync(core, deadline.Token());
        } catch (const OperationCanceledException&) {
            interrupted = std::current_exception();
        }
        // A task that completed while the wait was being interrupted still gives its result.
        if (interrupted && !core->IsCompleted()) {
            token.ThrowIfCancellationRequested();
            if (deadline.IsCancellationRequested()) {
                throw TimeoutException("The operation has timed out.");
            }
            std::rethrow_exception(interrupted);  // the caller's Asio cancellation
        }
    }
    co_return co_await task.WaitAsync();
}

}  // namespace brevantix
