#include "engine/core/text/hub_diagnostic_text.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

std::string Repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(HubDiagnosticText, BlankTextsGiveNone) {
    EXPECT_EQ(HubDiagnosticText::Sanitize(std::nullopt), std::nullopt);
    EXPECT_EQ(HubDiagnosticText::Sanitize(""), std::nullopt);
    EXPECT_EQ(HubDiagnosticText::Sanitize("   "), std::nullopt);
    EXPECT_EQ(HubDiagnosticText::Sanitize("\t\r\n\u00a0\u3000"), std::nullopt);
    EXPECT_EQ(HubDiagnosticText::Sanitize(" . "), " . ");
    EXPECT_EQ(HubDiagnosticText::Sanitize("\u200b"), "\u200b");  // zero-width space is not white space
}

TEST(HubDiagnosticText, MasksEndpointsThenCredentials) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"connect to wss://relay.example/ws?token=abc failed", "connect to [endpoint] failed"},
        {"HTTPS://API.EXAMPLE/v1 refused", "[endpoint] refused"},
        {"see <https://a.b/c> \"http://d.e\" 'ws://f'", "see <[endpoint]> \"[endpoint]\" '[endpoint]'"},
        {"token=abc; next", "token [redacted]; next"},
        {"Authorization: Bearer eyJ.x.y", "Authorization [redacted]"},
        {"authorization: basic dXNlcg==, retry", "authorization [redacted], retry"},
        {"password hunter2 is wrong", "password [redacted] is wrong"},
        {"mytoken=abc stays", "mytoken=abc stays"},
        {"ACCESS_TOKEN=abc", "ACCESS_TOKEN [redacted]"},
        {"plain failure text", "plain failure text"},
    };
    for (const auto& [text, sanitized] : cases) EXPECT_EQ(HubDiagnosticText::Sanitize(text), sanitized) << text;
}

TEST(HubDiagnosticText, CapsAtUtf16UnitsBeforeReplacing) {
    const std::string a16385(16385, 'a');
    EXPECT_EQ(HubDiagnosticText::Sanitize(a16385), std::string(16384, 'a'));
    // Two bytes but one UTF-16 unit each.
    EXPECT_EQ(HubDiagnosticText::Sanitize(Repeat("\u00e9", 16385)), Repeat("\u00e9", 16384));
    // A character of two UTF-16 units is not cut in half.
    EXPECT_EQ(HubDiagnosticText::Sanitize(std::string(16383, 'a') + "\U0001F600"), std::string(16383, 'a'));
    // The cut comes first: the address is cut short and then still replaced, and the result may be shorter...
    EXPECT_EQ(HubDiagnosticText::Sanitize(std::string(16370, 'a') + " https://x.example/zzzzzzzz"),
              std::string(16370, 'a') + " [endpoint]");
    // ...or longer than the cap.
    const auto longer = HubDiagnosticText::Sanitize(std::string(16376, 'a') + " token=x");
    EXPECT_EQ(longer, std::string(16376, 'a') + " token [redacted]");
    // A credential beyond the cap is dropped with the rest, never half-masked.
    EXPECT_EQ(HubDiagnosticText::Sanitize(std::string(16382, 'a') + " token=secret"), std::string(16382, 'a') + " t");
}

TEST(HubDiagnosticText, IllFormedUtf8IsReadLeniently) {
    EXPECT_EQ(HubDiagnosticText::Sanitize("\xff token=x"), "\uFFFD token [redacted]");
    EXPECT_EQ(HubDiagnosticText::Sanitize("\xc3"), "\uFFFD");
}

}  // namespace
}  // namespace brevantix
