#pragma once
// Shared set-up of the signaling tests: a worker pool to run the clients on, a captured log, and
// blocking helpers that wait on events with generous time limits.
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace brevantix::testing {

constexpr auto kWait = std::chrono::seconds(10);

// Values raised by an event, in order; Pop waits for the next one.
template <typename T>
class Received {
public:
    void Push(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_values.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    std::optional<T> Pop(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return !m_values.empty(); })) return std::nullopt;
        T value = std::move(m_values.front());
        m_values.pop_front();
        return value;
    }
    size_t Size() {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<T> m_values;
};

class SignalingTest : public ::testing::Test {
protected:
    SignalingTest() : m_work(boost::asio::make_work_guard(m_io)) {
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }

    ~SignalingTest() override {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
    }

    boost::asio::any_io_executor Executor() { return m_io.get_executor(); }

    template <typename T>
    T Run(boost::asio::awaitable<T> operation, std::chrono::milliseconds timeout = kWait) {
        auto future = boost::asio::co_spawn(m_io, std::move(operation), boost::asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("operation timed out");
        return future.get();
    }

    void Run(boost::asio::awaitable<void> operation, std::chrono::milliseconds timeout = kWait) {
        auto future = boost::asio::co_spawn(m_io, std::move(operation), boost::asio::use_future);
        if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("operation timed out");
        future.get();
    }

    // The result of `source`'s task, or nullopt when it does not complete within `timeout`.
    template <typename T>
    std::optional<T> Await(const TaskCompletionSource<T>& source, std::chrono::milliseconds timeout = kWait) {
        try {
            return Run(WaitAsync(source.GetTask(), timeout), timeout + kWait);
        } catch (const TimeoutException&) {
            return std::nullopt;
        }
    }

    std::string LogText() { return m_log.Text(); }

    // m_log comes first: it is in place before the threads start and restored after they stopped.
    testkit::LogCapture m_log;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

}  // namespace brevantix::testing
