#pragma once
// Runs a coroutine to completion from a test thread, waiting with a generous timeout.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace brevantix::testkit {

// Spawns `operation` on `executor` and blocks until it ends; returns its result or rethrows.
// Throws std::runtime_error if it has not ended after `timeout`.
template <class Executor, class T>
T RunAwaitable(const Executor& executor, boost::asio::awaitable<T> operation,
               std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("the coroutine did not finish in time");
    }
    return future.get();
}

// Stops and disposes every session that is set, in the order given, and clears it. A stop that fails or has not
// ended after `timeout` is passed over, so one broken session cannot keep a fixture from cleaning up the rest.
template <class Executor, class... Sessions>
void StopAndDispose(const Executor& executor, std::chrono::seconds timeout, std::shared_ptr<Sessions>&... sessions) {
    auto stop = [&](auto& session) {
        if (!session) {
            return;
        }
        try {
            RunAwaitable(executor, session->StopAsync(), timeout);
        } catch (...) {
            // Passed over on purpose (see above); the test's own assertions report what went wrong.
        }
        session->Dispose();
        session.reset();
    };
    (stop(sessions), ...);
}

}  // namespace brevantix::testkit
