#pragma once
// Runs engine work on the worker executor and resumes the caller on its own executor (the UI thread for the view
// models, whose executor has no timers or sockets). Include from sources only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// Cancelling `token` ends only the wait; the work goes on to its own end.
template <class T>
boost::asio::awaitable<T> OnWorker(boost::asio::any_io_executor worker, boost::asio::awaitable<T> operation,
                                   std::string description, CancellationToken token = {}) {
    Task<T> task = SpawnTask(std::move(worker), std::move(operation), std::move(description));
    if constexpr (std::is_void_v<T>) {
        co_await task.WaitAsync(std::move(token));
    } else {
        co_return co_await task.WaitAsync(std::move(token));
    }
}

// The value, or the failure of work that did not end by cancellation (a cancellation is rethrown).
template <class T>
struct WorkerOutcome {
    std::optional<T> Value;
    std::exception_ptr Failure;
};

template <class T>
boost::asio::awaitable<WorkerOutcome<T>> OnWorkerOrFailure(boost::asio::any_io_executor worker,
                                                           boost::asio::awaitable<T> operation,
                                                           std::string description) {
    WorkerOutcome<T> outcome;
    try {
        auto running = OnWorker(std::move(worker), std::move(operation), std::move(description));
        outcome.Value = co_await std::move(running);
    } catch (const OperationCanceledException&) {
        throw;
    } catch (...) {
        outcome.Failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace brevantix
