#pragma once
// Process-wide logging set-up: installs spdlog's default logger, so that engine code logs through
// spdlog::info("[Area] ...") and friends. Call InitLogging once at start-up, before other threads log, and
// ShutdownLogging once they have stopped: replacing spdlog's default logger is not safe against concurrent use.
#include <spdlog/common.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevantix {

inline constexpr std::size_t kLogFileSizeLimit = 10 * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 5;
inline constexpr std::size_t kLogQueueCapacity = 10000;

struct LoggingOptions {
    // Home folder; the log is written to <Home>/Brevantix/logs/app.log.
    std::filesystem::path Home{};
    // Container presentation: also write every line to standard output.
    bool Console = false;
    // Identifies this process in every line; empty picks 8 random hexadecimal digits.
    std::string InstanceId{};
    std::string AppVersion = BREVANTIX_VERSION;
    // Bytes per file before writing moves on to the next file of the series (app_001.log, …), and how many
    // files (the current one included) are kept. Several processes may share the series.
    std::size_t FileSizeLimit = kLogFileSizeLimit;
    std::size_t FilesKept = kLogFilesKept;
    // Lines each sink queues for its writer thread; a full queue drops new lines rather than block the caller.
    std::size_t QueueCapacity = kLogQueueCapacity;
};

// <home>/Brevantix/logs/app.log
std::filesystem::path LogFilePath(const std::filesystem::path& home);

// Creates the log folder (0700) and installs the default logger (minimum level info; each sink takes every
// level that reaches it and writes on its own thread). A second call replaces the first set-up. Throws
// IOException when the log file cannot be created.
void InitLogging(const LoggingOptions& options);

// Writes out every queued line, closes the log file and puts back the default logger that was there before
// InitLogging. Does nothing when logging is not set up.
void ShutdownLogging();

// The instance id of the current set-up (empty when logging is not set up).
std::string LoggingInstanceId();

// Three-letter level names of the line format: VRB DBG INF WRN ERR FTL.
std::string_view LevelAbbreviation(spdlog::level::level_enum level);

// Logs a message with a failure on the following lines: the message, a line break and the failure with its
// causes, as the line format places an exception after the message.
void LogException(spdlog::level::level_enum level, std::string_view message, const std::exception& failure);
// The same for a captured failure; one that is no std::exception logs the message alone.
void LogException(spdlog::level::level_enum level, std::string_view message, const std::exception_ptr& failure);

}  // namespace brevantix
