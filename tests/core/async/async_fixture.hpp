#pragma once
// Shared helpers of the async kit tests.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing {

inline constexpr auto kWait = std::chrono::seconds(30);

// Waits on a future with the generous test timeout.
template <class T>
T Get(std::future<T>& future) {
    if (future.wait_for(kWait) != std::future_status::ready) {
        throw std::runtime_error("timed out waiting for a future");
    }
    return future.get();
}

// Waits until everything posted to `pool` so far has run (on a one-thread pool: every coroutine
// spawned before has reached its first suspension).
inline void Drain(WorkerPool& pool) {
    std::promise<void> marker;
    boost::asio::post(pool.GetExecutor(), [&] { marker.set_value(); });
    auto future = marker.get_future();
    Get(future);
}

using testkit::LogCapture;

}  // namespace brevantix::testing
