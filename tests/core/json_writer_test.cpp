/*
 * Pins the exact text that the JSON writing functions produce, byte for byte. EncodeJsonString and
 * FormatJsonDouble are tested alone with tables of input and output, and JsonWriter is then driven
 * through a whole document whose Text() is compared. Bad input values raise ArgumentException,
 * while nesting too deeply raises InvalidOperationException.
 */
#include "engine/core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix::json_writer_test {
namespace {

TEST(JsonWriter, EscapesExactlyTheFixedSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Some ASCII characters that JSON allows as they are, such as &, ' and +, are still escaped,
    // while / is not. Hex digits are upper case. The control character case passes its length of
    // 4, because the text starts with a NUL that would otherwise end it at once.
    const std::vector<Case> cases = {
        {"plain ASCII 0-9 ~!@#$%^*()_=[]{}|;:,./?", "\"plain ASCII 0-9 ~!@#$%^*()_=[]{}|;:,./?\""},
        {"\"&'+<>`", "\"\\u0022\\u0026\\u0027\\u002B\\u003C\\u003E\\u0060\""},
        {"\\", "\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
        {"/", "\"/\""},
        {"\xC3\xA9", "\"\\u00E9\""},      // é
        {"\xE2\x82\xAC", "\"\\u20AC\""},  // €
        {"\xEF\xBF\xBF", "\"\\uFFFF\""},
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},              // one astral character, two escapes
        {"a\"<&\xC3\xA9", "\"a\\u0022\\u003C\\u0026\\u00E9\""},  // the context's own example
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeJsonString(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(JsonWriter, RefusesIllFormedUtf8) {
    // In turn: a continuation byte with no lead, a lead byte cut off by the end, an encoded
    // surrogate, and an overlong form of the slash.
    for (const std::string bad : {"\x80", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        EXPECT_THROW(EncodeJsonString(bad), ArgumentException) << testing::PrintToString(bad);
    }
}

TEST(JsonWriter, DoublesUseTheShortestRoundTripForm) {
    struct Case {
        double in;
        const char* out;
    };
    // Size alone does not decide between plain and exponent form: 1e15 becomes 1E+15, yet the
    // larger 12345678901234568 stays plain because all its 17 digits are significant. On the small
    // side 0.0001 is plain and 0.00001 is not. Exponents carry a sign and at least two digits, as
    // in 1E-05.
    const std::vector<Case> cases = {
        {100, "100"},
        {0.1, "0.1"},
        {1e20, "1E+20"},
        {-1.5, "-1.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e14, "100000000000000"},
        {1e15, "1E+15"},
        {123456789012345680.0, "1.2345678901234568E+17"},
        {12345678901234568.0, "12345678901234568"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {1.2345e-7, "1.2345E-07"},
        {5e-324, "5E-324"},
        {1.7976931348623157e308, "1.7976931348623157E+308"},
        {3.14159, "3.14159"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatJsonDouble(c.in), c.out) << c.out;
    }
    // JSON has no number form for infinity or NaN, so they are refused and not written as some
    // other token.
    EXPECT_THROW(FormatJsonDouble(std::numeric_limits<double>::infinity()), ArgumentException);
    EXPECT_THROW(FormatJsonDouble(std::numeric_limits<double>::quiet_NaN()), ArgumentException);
}

TEST(JsonWriter, WritesCompactStructure) {
    JsonWriter w;
    w.StartObject();
    w.WritePropertyName("a+b");
    w.WriteInt64(-9223372036854775807 - 1);
    w.WritePropertyName("list");
    w.StartArray();
    w.WriteBool(true);
    w.WriteNull();
    // Empty containers inside the array show that commas are placed correctly around a value that
    // wrote nothing between its brackets.
    w.StartObject();
    w.EndObject();
    w.StartArray();
    w.EndArray();
    w.WriteString("x");
    w.EndArray();
    w.WritePropertyName("u");
    w.WriteUInt64(18446744073709551615u);
    w.WritePropertyName("d");
    w.WriteDouble(2.5);
    w.EndObject();
    EXPECT_EQ(w.Text(),
              R"({"a\u002Bb":-9223372036854775808,"list":[true,null,{},[],"x"],"u":18446744073709551615,"d":2.5})");
}

TEST(JsonWriter, LimitsNestingTo64Levels) {
    JsonWriter ok;
    for (int i = 0; i < 64; ++i) {
        ok.StartArray();
    }
    for (int i = 0; i < 64; ++i) {
        ok.EndArray();
    }
    // 64 opening and 64 closing brackets, with nothing else between them.
    EXPECT_EQ(ok.Text().size(), 128u);

    JsonWriter deep;
    for (int i = 0; i < 64; ++i) {
        deep.StartArray();
    }
    // The 65th level is an object inside arrays, so both kinds share one depth count. The error
    // comes at the opening call, before anything has to be closed.
    EXPECT_THROW(deep.StartObject(), InvalidOperationException);
}

}  // namespace
}  // namespace brevantix::json_writer_test
