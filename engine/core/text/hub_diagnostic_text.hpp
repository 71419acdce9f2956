#pragma once
// Cleans free diagnostic texts (failure details, exception messages, remote error texts) before the hub side
// stores or shows them: bounded in size, service endpoints and credentials masked.
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

class HubDiagnosticText {
public:
    HubDiagnosticText() = delete;

    static constexpr std::size_t kMaxLength = 16384;  // UTF-16 code units

    // None for an absent, empty or white-space text. Otherwise the text cut to its first kMaxLength UTF-16 code
    // units (never inside a character), with every address replaced by "[endpoint]" and then every credential
    // pair by its keyword and " [redacted]". Replacements can leave the result a little longer than the cap.
    // Ill-formed UTF-8 is read leniently (U+FFFD). Pure; safe from any thread.
    static std::optional<std::string> Sanitize(std::optional<std::string_view> text);
};

}  // namespace brevantix
