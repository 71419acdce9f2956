#include "app/services/shell/quick_transfer_invite_launcher.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/child_process.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute URI ("scheme:..."), "file" for a rooted path, none for anything else.
std::optional<std::string_view> AbsoluteScheme(std::string_view text) {
    if (text.starts_with('/')) {
        return "file";
    }
    if (text.empty() || !IsAsciiAlpha(text[0])) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return text.substr(0, i);
        }
        if (!IsAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The code of a brevantix://join/<code> link: the path (as written, percent escapes kept) without '/' at either
// end; empty for any other link.
std::string_view JoinLinkCode(std::string_view uri, std::string_view scheme) {
    if (!EqualsOrdinalIgnoreCase(scheme, "brevantix")) {
        return {};
    }
    std::string_view rest = uri.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) {
        return {};
    }
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    authority = authority.substr(0, authority.find(':'));
    if (!EqualsOrdinalIgnoreCase(authority, "join")) {
        return {};
    }
    const auto first = path.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return {};
    }
    return path.substr(first, path.find_last_not_of('/') - first + 1);
}

}  // namespace

std::optional<std::string> QuickTransferInviteLauncher::TryParseCode(std::string_view text) {
    const std::string_view trimmed = TrimWhiteSpace(text);
    std::string_view code = trimmed;
    if (trimmed.size() >= ClipboardPrefix.size() && StartsWithOrdinalIgnoreCase(trimmed, ClipboardPrefix)) {
        code = TrimWhiteSpace(trimmed.substr(ClipboardPrefix.size()));
    } else if (const auto scheme = AbsoluteScheme(trimmed)) {
        code = JoinLinkCode(trimmed, *scheme);
    }
    if (TrimWhiteSpace(code).empty() || code.size() > MaxCodeLength ||
        !std::all_of(code.begin(), code.end(), [](char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); })) {
        return std::nullopt;
    }
    return std::string(code);
}

std::optional<std::string> QuickTransferInviteLauncher::StartupInvite(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (Utf16Length(argument) > 11 && StartsWithOrdinalIgnoreCase(argument, LinkPrefix) &&
            TryParseCode(argument)) {
            return argument;
        }
    }
    return std::nullopt;
}

ProcessStartInfo QuickTransferInviteLauncher::BuildStartInfo(const std::string& executable, std::string_view link) {
    const auto code = TryParseCode(link);
    if (!code) {
        throw ArgumentException("Invalid Quick Transfer invite.", "input");
    }
    ProcessStartInfo info;
    info.FileName = executable;
    info.WorkingDirectory = std::filesystem::path(executable).parent_path().string();
    info.Arguments = {NewInstanceArgument, std::string(JoinLinkPrefix) + *code};
    return info;
}

bool QuickTransferInviteLauncher::StartNewInstance(std::string_view link) {
    try {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || executable.empty()) {
            throw InvalidOperationException("Cannot locate the application executable.");
        }
        const ProcessStartInfo info = BuildStartInfo(executable.string(), link);
        std::vector<std::string> command{info.FileName};
        command.insert(command.end(), info.Arguments.begin(), info.Arguments.end());
        SpawnDetachedProcess(command, info.WorkingDirectory);
        return true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Invite] Could not start a new application instance.", e);
        return false;
    }
}

}  // namespace brevantix
