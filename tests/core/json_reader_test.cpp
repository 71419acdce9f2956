/*
 * Checks reading of strict JSON in two stages: ParseJsonDocument turns text into a JsonValue, then
 * the typed ReadJson functions take a value and a JsonReadContext and refuse the wrong kind. The
 * document tests cover the first stage, while the value tests parse good text and look at what the
 * second stage returns or throws. Both stages report failure as JsonException. The context carries
 * the path that ends up in messages and the rule for comparing property names.
 */
#include "engine/core/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/json_writer.hpp"
#include "engine/core/time.hpp"

namespace brevantix {
namespace {

// Gives depth opening brackets followed by as many closing ones, so Nested(2) is [[]]. The
// innermost array is empty, which makes depth the exact number of open levels.
std::string Nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, AcceptsOnlyStrictJson) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The nesting limit is 64 levels, with objects and arrays counted together. An object around
    // Nested(63) is 1 + 63 = 64 and passes, while the same object around Nested(64) is 65 and is
    // refused. In the last two cases the string holds an escaped backslash, so the next quote
    // closes it and the brackets after it count again: the outer array plus 63 is 64, plus 64 is
    // 65.
    const std::vector<Case> cases = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\" : [1, 2]} \n", true},
        {"null", true},
        {"", false},
        {"   ", false},
        {R"({"a":1} // note)", false},
        {R"({/* c */"a":1})", false},
        {R"({"a":1,})", false},
        {"[1,2,]", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {"NaN", false},
        {"[Infinity]", false},
        {"{'a':1}", false},
        {"{\"a\":\"\x80\"}", false},   // ill-formed UTF-8 inside a string
        {"{\"a\":\"\t\"}", false},     // raw control character
        {R"({"a":"\uD800"})", false},  // lone surrogate escape
        {R"({"a":"\uD83D\uDE00"})", true},
        {"[01]", false},
        {Nested(64), true},
        {Nested(65), false},
        {"{\"a\":" + Nested(63) + "}", true},
        {"{\"a\":" + Nested(64) + "}", false},
        // Brackets inside strings do not nest; escaped quotes and backslashes do not end or extend a string.
        {"[\"" + std::string(70, '[') + "\"]", true},
        {"[\"\\\"" + std::string(70, '{') + "\"]", true},
        {"[\"\\\\\"," + Nested(63) + "]", true},
        {"[\"\\\\\"," + Nested(64) + "]", false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(ParseJsonDocument(c.text)) << c.text;
        } else {
            EXPECT_THROW(ParseJsonDocument(c.text), JsonException) << c.text;
        }
    }
}

// The two widths are listed side by side because a number may fit one and not the other:
// 2147483648 is one above the 32-bit maximum, yet is a valid 64-bit value.
TEST(JsonReader, IntegersMustBeWholeAndInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> asInt32;  // nullopt: refused
        std::optional<std::int64_t> asInt64;
    };
    // The form of the number matters as well as its value. 5.0 and 5e0 equal five but are refused,
    // because a fraction or an exponent disqualifies the token. The minimum 64-bit value is
    // written as -9223372036854775807LL - 1, since its digits without the sign do not fit a signed
    // 64-bit literal.
    const std::vector<Case> cases = {
        {"5", 5, 5},
        {"-5", -5, -5},
        {"0", 0, 0},
        {"-0", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483648LL, -2147483648LL},
        {"2147483648", std::nullopt, 2147483648LL},
        {"-2147483649", std::nullopt, -2147483649LL},
        {"9223372036854775807", std::nullopt, 9223372036854775807LL},
        {"-9223372036854775808", std::nullopt, -9223372036854775807LL - 1},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"5.0", std::nullopt, std::nullopt},
        {"5e0", std::nullopt, std::nullopt},
        {"5E+2", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"[5]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsing stands outside the expectations, so each text here must be a valid document,
        // even 18446744073709551616. The refusal has to come from the typed read and not from the
        // parser.
        const JsonValue v = ParseJsonDocument(c.text);
        JsonReadContext ctx;
        if (c.asInt32) {
            EXPECT_EQ(ReadJsonInt32(v, ctx), *c.asInt32) << c.text;
        } else {
            EXPECT_THROW(ReadJsonInt32(v, ctx), JsonException) << c.text;
        }
        if (c.asInt64) {
            EXPECT_EQ(ReadJsonInt64(v, ctx), *c.asInt64) << c.text;
        } else {
            EXPECT_THROW(ReadJsonInt64(v, ctx), JsonException) << c.text;
        }
    }
}

TEST(JsonReader, OtherValueKindsAreChecked) {
    JsonReadContext ctx;
    // The parsed value is a temporary that lives to the end of the full expression, which is long
    // enough for the read it is passed to.
    const auto parse = [](const char* t) { return ParseJsonDocument(t); };
    EXPECT_TRUE(ReadJsonBool(parse("true"), ctx));
    EXPECT_THROW(ReadJsonBool(parse("1"), ctx), JsonException);
    EXPECT_THROW(ReadJsonBool(parse("\"true\""), ctx), JsonException);
    // An integer token is accepted as a double, although the integer reads refuse a token such as
    // 5.0.
    EXPECT_DOUBLE_EQ(ReadJsonDouble(parse("5"), ctx), 5.0);
    EXPECT_DOUBLE_EQ(ReadJsonDouble(parse("-2.5e-3"), ctx), -0.0025);
    // 1e400 is valid JSON grammar but lies above the largest double, about 1.8e308, so it must be
    // an error and not become infinity.
    EXPECT_THROW(ReadJsonDouble(parse("1e400"), ctx), JsonException);
    EXPECT_THROW(ReadJsonDouble(parse("\"1\""), ctx), JsonException);
    EXPECT_EQ(ReadJsonString(parse(R"("a\u0022\u003C\u0026\u00E9")"), ctx), "a\"<&\xC3\xA9");
    EXPECT_EQ(ReadJsonString(parse("\"a\\\"<&\xC3\xA9\""), ctx), "a\"<&\xC3\xA9");
    EXPECT_THROW(ReadJsonString(parse("5"), ctx), JsonException);
    EXPECT_THROW(ReadJsonString(parse("null"), ctx), JsonException);

    // Upper-case hex digits are accepted and come back in lower case, but the hyphens are required
    // and braces are refused.
    EXPECT_EQ(ReadJsonGuid(parse(R"("0011AABB-4455-6677-8899-aabbccddeeff")"), ctx).ToString(),
              "0011aabb-4455-6677-8899-aabbccddeeff");
    for (const char* bad : {R"("0011aabb445566778899aabbccddeeff")", R"("{0011aabb-4455-6677-8899-aabbccddeeff}")",
                            R"("")", "null", "5"}) {
        EXPECT_THROW(ReadJsonGuid(parse(bad), ctx), JsonException) << bad;
    }
    // A fraction may have fewer than seven digits: .25 is the same moment as .2500000.
    EXPECT_EQ(ReadJsonDateTime(parse(R"("2024-05-01T10:20:30.25Z")"), ctx),
              DateTime::FromUtcTicks(*ParseRoundTrip("2024-05-01T10:20:30.2500000Z")));
    EXPECT_THROW(ReadJsonDateTime(parse(R"("2024-05-01T10:20:30.25 Z")"), ctx), JsonException);
}

// The writer writes a negative zero double as "-0"; reading it back keeps the sign, while an integer read of the
// same token is 0. Strings and other numbers around it are untouched.
TEST(JsonReader, NegativeZeroKeepsItsSignAsADouble) {
    JsonReadContext ctx;
    // The negative zero stands next to look-alikes. -0.5 starts with the same two characters, and
    // the string "-0" must stay a string.
    const JsonValue doc = ParseJsonDocument(R"({"s":"-0","a":[-0, 0, -0.5, -10],"b":-0})");
    const JsonValue& a = doc.at("a");
    // The sign bit is tested directly because 0.0 and -0.0 compare equal, so an equality check
    // would pass for either.
    EXPECT_TRUE(std::signbit(ReadJsonDouble(a.at(0), ctx)));
    EXPECT_FALSE(std::signbit(ReadJsonDouble(a.at(1), ctx)));
    EXPECT_DOUBLE_EQ(ReadJsonDouble(a.at(2), ctx), -0.5);
    EXPECT_EQ(ReadJsonInt64(a.at(3), ctx), -10);
    EXPECT_TRUE(std::signbit(ReadJsonDouble(doc.at("b"), ctx)));
    EXPECT_EQ(ReadJsonInt32(doc.at("b"), ctx), 0);
    EXPECT_EQ(ReadJsonString(doc.at("s"), ctx), "-0");
    EXPECT_EQ(FormatJsonDouble(ReadJsonDouble(doc.at("b"), ctx)), "-0");
}

TEST(JsonReader, MessagesNameThePath) {
    JsonReadContext ctx;
    // The scopes must be alive during the read, since the message shows the path as it stands
    // then. They nest from the outside in, giving $.files, then [2], then .length.
    JsonReadContext::Scope outer(ctx, "files");
    JsonReadContext::Scope index(ctx, std::size_t{2});
    JsonReadContext::Scope inner(ctx, "length");
    try {
        ReadJsonInt64(ParseJsonDocument("\"x\""), ctx);
        // Reached only if the read did not throw; without it, a read that wrongly succeeds would
        // let the test pass.
        FAIL();
    } catch (const JsonException& e) {
        EXPECT_EQ(std::string(e.what()), "Expected an integer, found a string. Path: $.files[2].length.");
    }
}

TEST(JsonReader, NameMatchingFollowsTheContextRule) {
    // Ignoring case does not mean ignoring separators: BATCH_ID matches batch_id, but BatchId
    // lacks the underscore and does not.
    const JsonReadContext insensitive(true);
    const JsonReadContext sensitive(false);
    EXPECT_TRUE(insensitive.NameMatches("BATCH_ID", "batch_id"));
    EXPECT_FALSE(insensitive.NameMatches("BatchId", "batch_id"));
    EXPECT_FALSE(sensitive.NameMatches("BATCH_ID", "batch_id"));
    EXPECT_TRUE(sensitive.NameMatches("batch_id", "batch_id"));
}

}  // namespace
}  // namespace brevantix
