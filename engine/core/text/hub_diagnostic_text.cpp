#include "engine/core/text/hub_diagnostic_text.hpp"

#include "engine/core/text/text_patterns.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {
namespace {

// Unicode white space: tab to carriage return, space, NEL and the space, line and paragraph separators.
bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsBlank(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t codePoint = 0;
        bool valid = false;
        pos += DecodeUtf8At(utf8, pos, codePoint, valid);
        if (!valid || !IsWhiteSpace(codePoint)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HubDiagnosticText::Sanitize(std::optional<std::string_view> text) {
    if (!text || IsBlank(*text)) return std::nullopt;
    const std::string valid = IsValidUtf8(*text) ? std::string(*text) : DecodeUtf8Lenient(*text);
    const std::string cut = TruncateUtf16(valid, kMaxLength);
    const std::string withoutUrls = TextPatterns::Urls().Replace(cut, "[endpoint]");
    return TextPatterns::Secrets().Replace(withoutUrls, "$1 [redacted]");
}

}  // namespace brevantix
