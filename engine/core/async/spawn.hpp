#pragma once
// Observed fire-and-forget coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

#include "engine/core/async/task.hpp"

namespace brevantix {

namespace detail {
// Logs the end of a spawned coroutine that threw: cancellation at debug level, anything else as an
// error with the description and the exception's cause chain.
void ReportSpawnFailure(const std::string& description, const std::exception_ptr& error) noexcept;
}  // namespace detail

// Starts `operation` on `executor` (an executor or an execution context) without waiting for it.
// A failure is logged with `description` ("[Async] <description> failed: <cause chain>") and never
// lost; cancellation (OperationCanceledException or operation_aborted) is not a fault.
template <class ExecutorOrContext, class T>
void Spawn(ExecutorOrContext&& executor, boost::asio::awaitable<T> operation, std::string description) {
    boost::asio::co_spawn(std::forward<ExecutorOrContext>(executor), std::move(operation),
                          [description = std::move(description)](std::exception_ptr error, auto&&...) {
                              if (error) {
                                  detail::ReportSpawnFailure(description, error);
                              }
                          });
}

// Starts `operation` and returns its task. A failure that nobody observes through the task is
// logged with `description` when the task's last handle is gone. If the executor's context is
// destroyed before the operation ends, the task is canceled.
template <class ExecutorOrContext, class T>
[[nodiscard]] Task<T> SpawnTask(ExecutorOrContext&& executor, boost::asio::awaitable<T> operation,
                                std::string description) {
    TaskCompletionSource<T> source(std::move(description));
    Task<T> task = source.GetTask();
    boost::asio::co_spawn(std::forward<ExecutorOrContext>(executor), std::move(operation),
                          [source](std::exception_ptr error, auto&&... value) mutable {
                              if (error) {
                                  source.TrySetException(std::move(error));
                              } else {
                                  source.TrySetResult(std::forward<decltype(value)>(value)...);
                              }
                          });
    return task;
}

}  // namespace brevantix
