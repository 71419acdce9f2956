#pragma once
// Quick Transfer invitations as text: the clipboard form "brevantix::::<code>", the join link
// brevantix://join/<code> and a bare code; and starting a new instance of the program for an invitation that the
// running instance cannot take. Stateless; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

struct ProcessStartInfo {
    std::string FileName;
    // Each passed as one argument, never through a shell.
    std::vector<std::string> Arguments;
    std::string WorkingDirectory;

    bool operator==(const ProcessStartInfo&) const = default;
};

class QuickTransferInviteLauncher {
public:
    static constexpr std::string_view ClipboardPrefix = "brevantix::::";
    static constexpr std::string_view LinkPrefix = "brevantix://";
    static constexpr std::string_view JoinLinkPrefix = "brevantix://join/";
    static constexpr const char* NewInstanceArgument = "--new-instance";

    // The service's codes are at most this long, and only ASCII letters and digits.
    static constexpr std::size_t MaxCodeLength = 12;

    // The code of an invitation text, or none when the text holds none (or a code the service never gives: too
    // long, or with other characters).
    static std::optional<std::string> TryParseCode(std::string_view text);
    // The first argument longer than 11 characters that starts with "brevantix://" (any letter case) and is a valid
    // invitation; none otherwise.
    static std::optional<std::string> StartupInvite(const std::vector<std::string>& arguments);
    // The executable started directly in its own folder with "--new-instance" and the join link of the code.
    // Throws ArgumentException("Invalid Quick Transfer invite.", "input") for a text without a code.
    static ProcessStartInfo BuildStartInfo(const std::string& executable, std::string_view link);
    // Starts this program anew for the invitation; false (logged) when that failed.
    static bool StartNewInstance(std::string_view link);
};

}  // namespace brevantix
