/*
 * Checks how the expiry time is taken from a token made of segments joined by dots, and the
 * lenient Base64Url decoding of a segment. Each case passes a token to JwtExpiry::TryGetExpiry,
 * which reports success by its return value and hands the time back as ticks through an output
 * argument. Bad tokens must give false and not an exception, whereas Base64UrlDecode called
 * directly throws FormatException.
 */
#include "engine/core/jwt_expiry.hpp"

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

// Ticks count 100-nanosecond steps from the start of year 0001, and this is the count at
// 1970-01-01. It equals 62,135,596,800 seconds times 10,000,000, which is why an exp of
// -62135596800 gives tick 0 in the table.
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Only the middle segment varies; the first and last are fixed text. The payload is a string_view
// so that a test can include a NUL byte in it.
std::string Token(std::string_view payloadJson) {
    return "eyJhbGciOiJIUzI1NiJ9." + Base64UrlEncode(payloadJson) + ".c2ln";
}

struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::int64_t> expected;  // ticks, or none for false
};

TEST(JwtExpiry, ReadsExpiryOrRefuses) {
    // The object is one level and the arrays add 63, so this sits exactly at 64 levels; the next
    // string has one more. The exp value is valid in both, so depth alone decides the result.
    const std::string deepOk = R"({"exp":60,"a":)" + std::string(63, '[') + std::string(63, ']') + "}";
    const std::string deepBad = R"({"exp":60,"a":)" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::string payload60 = Base64UrlEncode(std::string_view(R"({"exp":60})"));
    // The accepted range is years 0001 to 9999. The last good second is (62,135,596,800 +
    // 253,402,300,799) × 10,000,000 = 3,155,378,975,990,000,000 ticks, and one second more is
    // refused. The payload is what follows the first dot, up to the next dot or the end, so two or
    // four segments work too. In the length case, 12 bytes encode to 16 characters and the added A
    // makes 17, which leaves a single character over.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"three spaces", "   ", std::nullopt},
        {"no dot", payload60, std::nullopt},
        {"exp 60", Token(R"({"exp":60})"), kUnixEpochTicks + 60 * kTicksPerSecond},
        {"exp -1", Token(R"({"sub":"x","exp":-1})"), kUnixEpochTicks - kTicksPerSecond},
        {"last second of 9999", Token(R"({"exp":253402300799})"), 3'155'378'975'990'000'000},
        {"after 9999", Token(R"({"exp":253402300800})"), std::nullopt},
        {"first second of 0001", Token(R"({"exp":-62135596800})"), 0},
        {"before 0001", Token(R"({"exp":-62135596801})"), std::nullopt},
        {"int64 max", Token(R"({"exp":9223372036854775807})"), std::nullopt},
        {"above int64", Token(R"({"exp":9223372036854775808})"), std::nullopt},
        {"above uint64", Token(R"({"exp":18446744073709551616})"), std::nullopt},
        {"int64 min", Token(R"({"exp":-9223372036854775808})"), std::nullopt},
        {"below int64", Token(R"({"exp":-9223372036854775809})"), std::nullopt},
        {"huge exponent", Token(R"({"exp":1e400})"), std::nullopt},
        {"string digits", Token(R"({"exp":"60"})"), std::nullopt},
        {"fraction", Token(R"({"exp":60.0})"), std::nullopt},
        {"exponent", Token(R"({"exp":6e1})"), std::nullopt},
        {"null", Token(R"({"exp":null})"), std::nullopt},
        {"bool", Token(R"({"exp":true})"), std::nullopt},
        {"missing exp", Token(R"({"iat":60})"), std::nullopt},
        {"name case", Token(R"({"Exp":60})"), std::nullopt},
        {"nested only", Token(R"({"a":{"exp":60}})"), std::nullopt},
        {"duplicate takes last", Token(R"({"exp":1,"exp":60})"), kUnixEpochTicks + 60 * kTicksPerSecond},
        {"array root", Token("[60]"), std::nullopt},
        {"number root", Token("60"), std::nullopt},
        {"empty payload", "a..c", std::nullopt},
        {"comment", Token(R"({/*c*/"exp":60})"), std::nullopt},
        {"trailing comma", Token(R"({"exp":60,})"), std::nullopt},
        {"trailing text", Token(R"({"exp":60} x)"), std::nullopt},
        {"unquoted name", Token(R"({exp:60})"), std::nullopt},
        {"invalid utf-8", Token("{\"exp\":60,\"n\":\"\xC3\x28\"}"), std::nullopt},
        {"depth 64", Token(deepOk), kUnixEpochTicks + 60 * kTicksPerSecond},
        {"depth 65", Token(deepBad), std::nullopt},
        {"length 1 mod 4", "h." + Base64UrlEncode(std::string_view(R"({"exp": 600})")) + "A.s", std::nullopt},
        {"NUL after document", Token(std::string_view("{\"exp\":60}\0", 11)), std::nullopt},
        {"NUL inside document", Token(std::string_view("{\"exp\":60\0}", 11)), std::nullopt},
        {"stray character", "h.eyJleHAiOjYwf!.s", std::nullopt},
        {"two segments", "h." + payload60, kUnixEpochTicks + 60 * kTicksPerSecond},
        {"four segments", "h." + payload60 + ".s.t", kUnixEpochTicks + 60 * kTicksPerSecond},
        {"empty header", "." + payload60 + ".", kUnixEpochTicks + 60 * kTicksPerSecond},
        {"padded payload", "h." + Base64Encode(std::string_view(R"({"exp":60} )")) + ".s",
         kUnixEpochTicks + 60 * kTicksPerSecond},
    };
    for (const auto& c : cases) {
        // Starts at a value that no case expects, so the check below proves that a failed call
        // resets the output to 0.
        std::int64_t ticks = 123;
        const bool ok = JwtExpiry::TryGetExpiry(c.token, ticks);
        // The result is checked apart from the ticks, because the first second of year 0001 is a
        // success whose tick count is also 0.
        EXPECT_EQ(ok, c.expected.has_value()) << c.name;
        EXPECT_EQ(ticks, c.expected.value_or(0)) << c.name;
    }
}

TEST(JwtExpiry, Base64UrlDecodeIsForgiving) {
    // These bytes split into the six-bit values 62, 63, 62, 63, the two digits that differ between
    // the alphabets. Both spellings must decode alike.
    const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(JwtExpiry::Base64UrlDecode("-_-_"), high);
    EXPECT_EQ(JwtExpiry::Base64UrlDecode("+/+/"), high);
    // Padding may be left out. In Zh the second digit is 33, binary 100001: its top two bits
    // complete the letter f and the other four are dropped.
    const std::pair<std::string_view, std::string_view> good[] = {
        {"", ""}, {"Zg", "f"}, {"Zg==", "f"}, {"Zm8", "fo"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9v    YmFy", "foobar"}, {"Zm 9v", "foo"},
        {"Zh", "f"},  // unused bits are ignored
    };
    for (const auto& [text, plain] : good) {
        const auto bytes = JwtExpiry::Base64UrlDecode(text);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain) << text;
    }
    // White space is not simply stripped first: with two spaces between the groups the text is
    // refused, while four spaces pass above. A single left-over character, as in Z or Zm9vY, holds
    // six bits and cannot make a byte.
    for (const std::string_view bad : {"Z", "Zm9vY", "Zg=x", "Z!==", "Zm9v  YmFy", "Zg==Zg"}) {
        EXPECT_THROW(JwtExpiry::Base64UrlDecode(bad), FormatException) << bad;
    }
}

}  // namespace
}  // namespace brevantix
