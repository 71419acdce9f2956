#include "engine/core/text/white_space.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\n x \xc2\x85", "x"},                        // tab, CR, LF, U+0085
        {"\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8", "name"},  // U+00A0, U+3000, U+2028
        {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is no white space
        {" \xff ", "\xff"},                                 // ill-formed bytes are kept
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(TrimWhiteSpace(text), trimmed) << text;
        EXPECT_EQ(IsWhiteSpaceOnly(text), trimmed.empty()) << text;
    }
}

}  // namespace
}  // namespace brevantix
