#include "engine/core/logging.hpp"

#include "engine/core/errors.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <random>
#include <system_error>

namespace brevantix {
namespace {

constexpr std::size_t kQueueSize = 8192;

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
    for (int i = 0; i < 32; ++i) id += kHex[device() & 15];
    return id;
}

// State of the current set-up. The thread pool is ours rather than spdlog's registry's, so that shutting down
// can join its thread after the queue is drained.
struct LoggingState {
    std::mutex mutex;
    std::shared_ptr<spdlog::details::thread_pool> pool;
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
    // The pool's destructor lets its thread finish the queue and joins it. The logger is released only after
    // that, on this thread, so that it is never destroyed on the pool's thread.
    const auto logger = std::move(state.logger);
    state.pool.reset();
    for (const auto& sink : logger->sinks()) sink->flush();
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
    if (ec) throw IOException("Cannot create the log folder " + path.parent_path().string() + ": " + ec.message(), ec.value());

    const std::string instanceId = options.InstanceId.empty() ? RandomInstanceId() : options.InstanceId;
    std::vector<spdlog::sink_ptr> sinks;
    try {
        // The rotating sink counts rolled-over files only; the current file makes up the last one kept.
        const std::size_t rolled = options.FilesKept > 0 ? options.FilesKept - 1 : 0;
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), options.FileSizeLimit, rolled);
        file->set_level(spdlog::level::trace);
        sinks.push_back(std::move(file));
    } catch (const spdlog::spdlog_ex& e) {
        throw IOException("Cannot open the log file " + path.string() + ": " + e.what());
    }
    if (options.Console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    for (const auto& sink : sinks) sink->set_formatter(MakeFormatter(instanceId, options.AppVersion));

    auto pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
    // Blocking on a full queue keeps every line; the queue only fills when the disk cannot keep up.
    auto logger = std::make_shared<spdlog::async_logger>("app", sinks.begin(), sinks.end(), pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::info);
    // Every line reaches the file promptly, so a crash loses at most what is still queued.
    logger->flush_on(spdlog::level::trace);

    state.previous = spdlog::default_logger();
    state.pool = std::move(pool);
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
