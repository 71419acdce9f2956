#include "engine/core/text/hub_diagnostic_text.hpp"

#include "engine/core/text/text_patterns.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {
namespace {

}  // namespace

std::optional<std::string> HubDiagnosticText::Sanitize(std::optional<std::string_view> text) {
    if (!text || IsBlank(*text)) return std::nullopt;
    const std::string valid = IsValidUtf8(*text) ? std::string(*text) : DecodeUtf8Lenient(*text);
    const std::string cut = TruncateUtf16(valid, kMaxLength);
    const std::string withoutUrls = TextPatterns::Urls().Replace(cut, "[endpoint]");
    return TextPatterns::Secrets().Replace(withoutUrls, "$1 [redacted]");
}

}  // namespace brevantix
