#include "engine/core/logging.hpp"

#include "engine/core/errors.hpp"
#include "engine/core/log_sinks.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <system_error>

namespace brevantix {
namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text = LevelAbbreviation(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::string EscapePattern(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// "2026-12-16 21:15:48.123 +00:00 [INF] [pid:42 inst:… ver:…] message", local time with its offset.
std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& instanceId, const std::string& version) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %z [%*] [pid:%P inst:" + EscapePattern(instanceId) +
                           " ver:" + EscapePattern(version) + "] %v");
    return formatter;
}

std::string RandomInstanceId() {
    std::random_device device;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) id += kHex[device() & 15];
    return id;
}

// A sink that formats on the caller's thread and leaves the writing to its own queue and thread.
class QueuedSink final : public spdlog::sinks::sink {
public:
    QueuedSink(std::function<void(std::string_view)> write, std::size_t capacity)
        : m_writer(std::move(write), capacity) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buffer;
        {
            std::lock_guard lock(m_mutex);
            m_formatter->format(msg, buffer);
        }
        m_writer.TryPush(std::string(buffer.data(), buffer.size()));
    }
    void flush() override { m_writer.Drain(); }
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(m_mutex);
        m_formatter = std::move(formatter);
    }
    std::uint64_t Dropped() const { return m_writer.Dropped(); }

private:
    std::mutex m_mutex;
    std::unique_ptr<spdlog::formatter> m_formatter = std::make_unique<spdlog::pattern_formatter>();
    QueuedLineWriter m_writer;
};

void WriteToStandardOutput(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

// State of the current set-up.
struct LoggingState {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> previous;
    std::string instanceId;
};

LoggingState& State() {
    static LoggingState state;
    return state;
}

void ShutdownLocked(LoggingState& state) {
    if (!state.logger) return;
    spdlog::set_default_logger(state.previous);
    // Releasing the logger destroys its sinks, which write what is queued and join their threads.
    auto logger = std::move(state.logger);
    for (const auto& sink : logger->sinks()) sink->flush();
    logger.reset();
    state.previous.reset();
    state.instanceId.clear();
}

}  // namespace

std::filesystem::path LogFilePath(const std::filesystem::path& home) {
    return home / "Brevantix" / "logs" / "app.log";
}

std::string_view LevelAbbreviation(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "VRB";
    case spdlog::level::debug:
        return "DBG";
    case spdlog::level::info:
        return "INF";
    case spdlog::level::warn:
        return "WRN";
    case spdlog::level::err:
        return "ERR";
    case spdlog::level::critical:
        return "FTL";
    default:
        return "???";
    }
}

void InitLogging(const LoggingOptions& options) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    ShutdownLocked(state);

    const auto path = LogFilePath(options.Home);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!ec) {
        // Lines may name files and peers: the folder is the user's alone.
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    if (ec) throw IOException("Cannot create the log folder " + path.parent_path().string() + ": " + ec.message(), ec.value());

    const std::string instanceId = options.InstanceId.empty() ? RandomInstanceId() : options.InstanceId;
    auto file = std::make_shared<SharedLogFile>(path, options.FileSizeLimit, options.FilesKept);
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<QueuedSink>([file](std::string_view line) { file->Write(line); },
                                                 options.QueueCapacity));
    if (options.Console) sinks.push_back(std::make_shared<QueuedSink>(WriteToStandardOutput, options.QueueCapacity));
    for (const auto& sink : sinks) {
        sink->set_level(spdlog::level::trace);
        sink->set_formatter(MakeFormatter(instanceId, options.AppVersion));
    }

    auto logger = std::make_shared<spdlog::logger>("app", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);

    state.previous = spdlog::default_logger();
    state.logger = logger;
    state.instanceId = instanceId;
    spdlog::set_default_logger(std::move(logger));
}

void ShutdownLogging() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    ShutdownLocked(state);
}

std::string LoggingInstanceId() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.instanceId;
}

void LogException(spdlog::level::level_enum level, std::string_view message, const std::exception& failure) {
    spdlog::log(level, "{}\n{}", message, DescribeException(failure));
}

void LogException(spdlog::level::level_enum level, std::string_view message, const std::exception_ptr& failure) {
    if (!failure) {
        spdlog::log(level, "{}", message);
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        LogException(level, message, e);
    } catch (...) {
        spdlog::log(level, "{}", message);
    }
}

}  // namespace brevantix
