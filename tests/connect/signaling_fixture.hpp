#pragma once
// Shared set-up of the signaling tests: a worker pool to run the clients on, a captured log, and
// blocking helpers that wait on events with generous time limits.
#include "tests/standin/standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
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

// Keeps every formatted log line in memory.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() {
        std::lock_guard lock(this->mutex_);
        return m_text;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        m_text.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string m_text;
};

class SignalingTest : public ::testing::Test {
protected:
    SignalingTest() : m_work(boost::asio::make_work_guard(m_io)) {
        m_sink = std::make_shared<CaptureSink>();
        m_previousLogger = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("test", m_sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }

    ~SignalingTest() override {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
        spdlog::set_default_logger(m_previousLogger);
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

    std::string LogText() { return m_sink->Text(); }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    std::shared_ptr<CaptureSink> m_sink;
    std::shared_ptr<spdlog::logger> m_previousLogger;
};

}  // namespace brevantix::testing
