#include "app/utils/static_utils.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "engine/core/text/white_space.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/child_process.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

bool IsHostChar(unsigned char c) {
    return std::isalnum(c) != 0 || c >= 0x80 ||
           std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Plural(std::int64_t count, const char* unit) {
    return fmt::format("{} {}{} ago", count, unit, count == 1 ? "" : "s");
}

}  // namespace

boost::asio::awaitable<ExternalFileOpenResult> StaticUtils::OpenInExplorerAsync(
    std::string path, std::function<void(const std::string&)> message, AppRuntime runtime) {
    if (runtime.Profile() == WindowPresentationProfile::Container) {
        if (message) {
            message(ContainerOpenMessage);
        }
        co_return ExternalFileOpenResult::Unsupported;
    }
    // Named before it is awaited: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto open = [path = std::move(path)] { return OpenInExplorer(path); };
    const bool opened = co_await RunBlocking(std::move(open));
    co_return opened ? ExternalFileOpenResult::Opened : ExternalFileOpenResult::Failed;
}

bool StaticUtils::OpenInExplorer(const std::string& path) {
    try {
        if (IsBlank(path)) {
            return false;
        }
        const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
        std::filesystem::path folder = full;
        std::error_code error;
        const auto status = std::filesystem::status(full, error);
        if (std::filesystem::is_regular_file(status) ||
            (std::filesystem::exists(status) && !std::filesystem::is_directory(status))) {
            folder = full.has_parent_path() ? full.parent_path() : full;
        } else if (!std::filesystem::is_directory(status)) {
            return false;
        }
        return StartProcess("xdg-open", {folder.string()});
    } catch (const std::exception& e) {
        spdlog::warn("[UI] Could not open {}: {}", path, e.what());
        return false;
    }
}

bool StaticUtils::StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
    try {
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        SpawnDetachedProcess(command);
        return true;
    } catch (const std::exception& e) {
        spdlog::warn("[UI] Could not start {}: {}", program, DescribeException(e));
        return false;
    }
}

bool StaticUtils::IsValidWebSocketUri(std::optional<std::string_view> text) {
    if (!text) {
        return false;
    }
    const std::string_view uri = *text;
    if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; })) {
        return false;
    }
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string scheme(uri.substr(0, colon));
    if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0 ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; })) {
        return false;
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "ws" && scheme != "wss") {
        return false;
    }
    std::string_view rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) {
        return false;
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        const std::string_view inner = authority.substr(1, close - 1);
        if (!std::all_of(inner.begin(), inner.end(),
                         [](unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; })) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return false;
            }
            port = after.substr(1);
        }
    } else if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    if (host.empty() || (!host.starts_with('[') &&
                         !std::all_of(host.begin(), host.end(), [](unsigned char c) { return IsHostChar(c); }))) {
        return false;
    }
    if (port) {
        if (port->empty() || port->size() > 5 ||
            !std::all_of(port->begin(), port->end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(std::string(*port)) > 65535) {
            return false;
        }
    }
    return true;
}

std::string StaticUtils::FormatTimeShort(std::chrono::nanoseconds duration) {
    const auto totalSeconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    const std::int64_t hours = totalSeconds / 3600;
    const std::int64_t minutes = (totalSeconds / 60) % 60;
    const std::int64_t seconds = totalSeconds % 60;
    if (hours != 0) {
        return fmt::format("{}h {}m {}s", hours, minutes, seconds);
    }
    if (minutes != 0) {
        return fmt::format("{}m {}s", minutes, seconds);
    }
    return fmt::format("{}s", seconds);
}

std::string StaticUtils::FormatRelativeTime(const DateTimeOffset& time, const DateTimeOffset& reference) {
    const std::int64_t elapsedTicks = std::max<std::int64_t>(0, reference.UtcTicks() - time.UtcTicks());
    const std::int64_t seconds = elapsedTicks / kTicksPerSecond;
    if (seconds < 60) {
        return "just now";
    }
    if (seconds < 3600) {
        return Plural(seconds / 60, "minute");
    }
    if (seconds < 86400) {
        return Plural(seconds / 3600, "hour");
    }
    return Plural(seconds / 86400, "day");
}

std::string StaticUtils::FormatRelativeTime(const DateTimeOffset& time, const std::shared_ptr<Clock>& clock) {
    return FormatRelativeTime(time, clock->UtcNow());
}

}  // namespace brevantix
