#pragma once
// Helpers shared by the benchmark programs: running a store's awaitable to its end and timing rounds.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/core/async/worker_pool.hpp"

namespace brevantix::bench {

template <class T>
T Run(WorkerPool& pool, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(pool.GetExecutor(), std::move(operation), boost::asio::use_future).get();
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace brevantix::bench
