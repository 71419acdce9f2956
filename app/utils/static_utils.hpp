#pragma once
// Small desktop routines of the view models: opening a location in the file manager, starting a program, checking
// a signaling address, and short texts for durations and ages. Stateless; safe from any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/app_runtime.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

enum class ExternalFileOpenResult : std::int32_t { Opened = 0, Unsupported = 1, Failed = 2 };

class StaticUtils {
public:
    static constexpr const char* ContainerOpenMessage =
        "Opening files or folders externally is not supported in Docker.";

    // Container presentation: calls `message` (on the caller's executor, the UI thread for view models) and gives
    // Unsupported. Otherwise runs OpenInExplorer on the blocking pool: Opened or Failed.
    static boost::asio::awaitable<ExternalFileOpenResult> OpenInExplorerAsync(
        std::string path, std::function<void(const std::string&)> message, AppRuntime runtime = AppRuntime::Current());
    // A file opens its parent folder; a missing path or a blank one gives false. Starts "xdg-open <folder>".
    static bool OpenInExplorer(const std::string& path);
    // Starts `program` (found on PATH) directly, each argument passed as one argument; the child is reaped when
    // it exits. True when a process was started.
    static bool StartProcess(const std::string& program, const std::vector<std::string>& arguments);

    // An absolute "ws" or "wss" URI (scheme letter case ignored) with a host, an optional decimal port of at most
    // 65535 and no white space or control characters.
    static bool IsValidWebSocketUri(std::optional<std::string_view> text);

    // "1h 2m 5s", "1m 1s" or "59s": hours are the total hours truncated.
    static std::string FormatTimeShort(std::chrono::nanoseconds duration);
    // "just now", "n minute(s) ago", "n hour(s) ago" or "n day(s) ago"; a time after `reference` is "just now".
    static std::string FormatRelativeTime(const DateTimeOffset& time, const DateTimeOffset& reference);
    static std::string FormatRelativeTime(const DateTimeOffset& time,
                                          const std::shared_ptr<Clock>& clock = Clock::System());
};

}  // namespace brevantix
