#pragma once
// Captures what the engine logs through spdlog's default logger, for assertions on log lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <iostream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace brevantix::testkit {

struct LogEntry {
    spdlog::level::level_enum Level;
    std::string Text;
};

// While alive, the default logger is one that records every line at every level; the previous
// default logger is restored on destruction. Thread-safe: lines may arrive from any thread.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()), m_previous(spdlog::default_logger()) {
        m_logger = std::make_shared<spdlog::logger>("capture", m_sink);
        m_logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(m_logger);
    }
    // The logger stays alive for the process: background work that outlives the capture may still be logging
    // through the raw default-logger pointer it read before the swap.
    // A failed test prints what it captured; so does one that is leaving through an exception, which the test
    // framework records only after this capture is gone.
    ~LogCapture() {
        if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
            for (const auto& entry : Entries()) {
                std::cerr << "[captured " << spdlog::level::to_string_view(entry.Level).data() << "] " << entry.Text
                          << '\n';
            }
        }
        static std::mutex retiredMutex;
        static std::vector<std::shared_ptr<spdlog::logger>> retired;
        spdlog::set_default_logger(m_previous);
        std::lock_guard lock(retiredMutex);
        retired.push_back(std::move(m_logger));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> Entries() const {
        std::lock_guard lock(m_sink->Mutex);
        return m_sink->Entries;
    }

    // The texts of the lines that start with the prefix.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const auto& entry : Entries()) {
            if (entry.Text.starts_with(prefix)) {
                lines.push_back(entry.Text);
            }
        }
        return lines;
    }

    // Waits until a line starting with the prefix has been logged (or was already); false after `timeout`.
    template <class Rep, class Period>
    bool WaitForLine(const std::string& prefix, std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(m_sink->Mutex);
        return m_sink->Logged.wait_for(lock, timeout, [&] {
            for (const auto& entry : m_sink->Entries) {
                if (entry.Text.starts_with(prefix)) {
                    return true;
                }
            }
            return false;
        });
    }

    // Waits until `count` lines starting with the prefix have been logged; false after `timeout`.
    template <class Rep, class Period>
    bool WaitForLineCount(const std::string& prefix, std::size_t count,
                          std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(m_sink->Mutex);
        return m_sink->Logged.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(
                       m_sink->Entries, [&](const auto& entry) { return entry.Text.starts_with(prefix); })) >= count;
        });
    }

    // Whether a line at exactly `level` containing `text` has been logged.
    bool Contains(spdlog::level::level_enum level, const std::string& text) const {
        std::lock_guard lock(m_sink->Mutex);
        return ContainsLocked(level, text);
    }

    // Waits until a line at exactly `level` containing `text` has been logged (or was already); false after
    // `timeout`.
    bool WaitFor(spdlog::level::level_enum level, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(m_sink->Mutex);
        return m_sink->Logged.wait_for(lock, timeout, [&] { return ContainsLocked(level, text); });
    }

    // How many lines were logged at `level` or above.
    size_t CountAtLeast(spdlog::level::level_enum level) const {
        std::lock_guard lock(m_sink->Mutex);
        size_t count = 0;
        for (const auto& entry : m_sink->Entries) {
            count += entry.Level >= level ? 1 : 0;
        }
        return count;
    }

    // Every line as "<level> <text>" ("warning [Peer] ..."), each ending in a line feed.
    std::string Text() const {
        std::string text;
        for (const auto& entry : Entries()) {
            const auto level = spdlog::level::to_string_view(entry.Level);
            text.append(level.data(), level.size());
            text += ' ';
            text += entry.Text;
            text += '\n';
        }
        return text;
    }

    void Clear() {
        std::lock_guard lock(m_sink->Mutex);
        m_sink->Entries.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex Mutex;
        std::condition_variable Logged;
        std::vector<LogEntry> Entries;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            {
                std::lock_guard lock(Mutex);
                Entries.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
            }
            Logged.notify_all();
        }
        void flush_() override {}
    };

    bool ContainsLocked(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& entry : m_sink->Entries) {
            if (entry.Level == level && entry.Text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace brevantix::testkit
