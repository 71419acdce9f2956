#pragma once
// Shared helpers of the async kit tests.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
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

// LogCapture installs a default logger that records messages, and restores the previous one.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()), m_previous(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }

    // Waits until a message at `level` containing `text` is logged.
    bool WaitFor(spdlog::level::level_enum level, const std::string& text) {
        std::unique_lock lock(m_sink->m_lock);
        return m_sink->m_changed.wait_for(lock, kWait, [&] { return ContainsLocked(level, text); });
    }
    bool Contains(spdlog::level::level_enum level, const std::string& text) {
        std::lock_guard lock(m_sink->m_lock);
        return ContainsLocked(level, text);
    }
    size_t CountAtLeast(spdlog::level::level_enum level) {
        std::lock_guard lock(m_sink->m_lock);
        size_t count = 0;
        for (const auto& entry : m_sink->m_entries) {
            count += entry.first >= level ? 1 : 0;
        }
        return count;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(m_lock);
            m_entries.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
            m_changed.notify_all();
        }
        void flush_() override {}
        std::mutex m_lock;
        std::condition_variable m_changed;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> m_entries;
    };

    bool ContainsLocked(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& entry : m_sink->m_entries) {
            if (entry.first == level && entry.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace brevantix::testing
