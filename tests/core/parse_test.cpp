/*
 * Checks the parsing of decimal integers from text for three widths. Text is accepted only as a
 * whole: optional ASCII white space, an optional sign and digits. Junk or a value out of range
 * gives a result that tests as false.
 */
#include "engine/core/parse.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brevantix {
namespace {

TEST(Parse, Int32AcceptsSignAndSurroundingWhiteSpace) {
    // Overflow is judged by value and not by the number of digits, so a long run of leading zeros
    // is harmless.
    const std::pair<std::string_view, std::int32_t> good[] = {
        {"0", 0},           {"42", 42},
        {"+42", 42},        {"-42", -42},
        {"  7\t", 7},       {"\r\n-0 \v\f", 0},
        {"007", 7},         {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"000000000000000000002147483647", 2147483647},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(ParseInt32(text), value) << text;
}

TEST(Parse, Int32RefusesJunkAndOverflow) {
    // The no-break space literal is split because the 1 would otherwise be read as part of the hex
    // escape. The NUL case passes its length of 2, or the text would be a plain 1.
    const std::string_view bad[] = {
        "",   " ",    "+",    "-",   "--1",  "+-1", "- 1", "1 2", "1x", "0x10", "1.0", "1,000", "1e3",
        "\xD9\xA1",  // Arabic-Indic digit one
        "\xC2\xA0" "1",  // no-break space is not white space here
        std::string_view("1\0", 2), "2147483648", "-2147483649", "99999999999999999999",
    };
    for (const auto text : bad) EXPECT_FALSE(ParseInt32(text)) << text;
}

TEST(Parse, Int64Limits) {
    EXPECT_EQ(ParseInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ParseInt64(" -9223372036854775808 "), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(ParseInt64("9223372036854775808"));
    EXPECT_FALSE(ParseInt64("-9223372036854775809"));
    // This is 2 to the power of 64, which would wrap round to 0 if overflow went unnoticed.
    EXPECT_FALSE(ParseInt64("18446744073709551616"));
    EXPECT_EQ(ParseInt64("+2147483648"), 2147483648LL);
}

TEST(Parse, UInt64Limits) {
    EXPECT_EQ(ParseUInt64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(ParseUInt64("18446744073709551616"));
    EXPECT_FALSE(ParseUInt64("-1"));
    // A minus sign is refused for its value, not for itself: negative zero is still in range.
    EXPECT_EQ(ParseUInt64("-0"), 0u);
    EXPECT_EQ(ParseUInt64(" +12 "), 12u);
    EXPECT_FALSE(ParseUInt64("12a"));
}

}  // namespace
}  // namespace brevantix
