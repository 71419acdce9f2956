/*
 * Pins down which characters count as white space for IsBlank and TrimWhiteSpace: ASCII and wider
 * Unicode spaces do, while zero-width space, NUL and ill-formed UTF-8 are content. One table runs
 * through both the plain and the optional form of IsBlank.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/core/text/white_space.hpp"

namespace brevantix {
namespace {

TEST(WhiteSpace, BlankTextsHoldOnlyUnicodeWhiteSpace) {
    const struct {
        const char* name;
        // Holds its own length, so the one-byte NUL case does not collapse into the empty one.
        std::string text;
        bool blank;
    } cases[] = {
        {"empty", "", true},
        {"ASCII white space", " \t\r\n\v\f", true},
        {"next line and no-break space", "\u0085\u00A0", true},
        {"em space, ideographic space, line separator", "\u2003\u3000\u2028", true},
        {"zero-width space is not white space", "\u200B", false},
        {"a letter between spaces", " a ", false},
        {"an ill-formed byte", " \xFF ", false},
        {"a NUL byte", std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBlank(c.text), c.blank) << c.name;
        EXPECT_EQ(IsBlank(std::optional<std::string>(c.text)), c.blank) << c.name;
    }
    // An optional without a value is blank, like empty text.
    EXPECT_TRUE(IsBlank(std::optional<std::string>()));
    EXPECT_TRUE(IsBlank(std::optional<std::string_view>()));
    EXPECT_TRUE(IsBlank(std::optional<std::string_view>(" \u3000")));
    EXPECT_FALSE(IsBlank(std::optional<std::string_view>("a")));
}

TEST(WhiteSpace, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(TrimWhiteSpace("\u3000 a b\u00A0\t"), "a b");
    EXPECT_EQ(TrimWhiteSpace(" \xFF "), "\xFF");
    EXPECT_EQ(TrimWhiteSpace("\u2003"), "");
    EXPECT_EQ(TrimWhiteSpace("x"), "x");
    // Trailing text mixing ASCII and other code points, and ill-formed sequences, which are content.
    EXPECT_EQ(TrimWhiteSpace(" a\t\u00A0 "), "a");
    EXPECT_EQ(TrimWhiteSpace("\u00E9 "), "\u00E9");
    // E2 80 begins a three-byte sequence such as E2 80 83 (U+2003); cut short, it stays.
    EXPECT_EQ(TrimWhiteSpace(" \xE2\x80"), "\xE2\x80");
    // C2 expects a continuation byte, which a space is not, so only the space goes.
    EXPECT_EQ(TrimWhiteSpace("\xC2 "), "\xC2");
}

}  // namespace
}  // namespace brevantix
