/*
 * Checks the Base64 encoders and decoders against fixed vectors, malformed text and random bytes.
 * The strict and URL-safe decoders refuse malformed text, while the forgiving one skips white
 * space and leftover bits. Decoders signal refusal with an empty optional, so valid empty input
 * stays distinct from an error.
 */
#include "engine/core/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brevantix {
namespace {

std::string Str(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        EXPECT_EQ(Str(Base64DecodeStrict(encoded)), plain) << encoded;
        // Cuts at the first "=", so "Zg==" becomes "Zg". Without padding, find returns npos and
        // substr keeps the whole text.
        std::string url(encoded.substr(0, encoded.find('=')));
        EXPECT_EQ(Base64UrlEncode(plain), url);
        EXPECT_EQ(Str(Base64UrlDecode(url)), plain) << url;
        EXPECT_EQ(Str(Base64UrlDecode(encoded)), plain) << "padded url form " << encoded;
    }
}

TEST(Base64, AlphabetsDifferForHighDigits) {
    // These 24 bits split into the six-bit digits 62, 63, 62, 63, the two digits on which the
    // alphabets differ.
    const std::vector<std::uint8_t> bytes{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Base64Encode(bytes), "+/+/");
    EXPECT_EQ(Base64UrlEncode(bytes), "-_-_");
    EXPECT_EQ(Base64DecodeStrict("+/+/"), bytes);
    EXPECT_EQ(Base64UrlDecode("-_-_"), bytes);
    EXPECT_FALSE(Base64DecodeStrict("-_-_"));
    EXPECT_FALSE(Base64UrlDecode("+/+/"));
}

TEST(Base64, StrictRefusesMalformedText) {
    const std::string_view bad[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zm9",        // length not a multiple of 4
        "Z===",       // too much padding
        "====",       // padding only
        "Zg==Zg==",   // padding in the middle
        "Zm=v",       // "=" inside a group
        "Zm9v\n",     // white space
        " Zm9v",      // white space
        "Zm 9v",      // white space inside
        "Zm9v!A==",   // stray character
        "Zh==",       // non-zero unused bits (canonical is Zg==)
        "Zm9=",       // non-zero unused bits (canonical is Zm8=)
        std::string_view("Zm\0v", 4),
        "Zm9vYmFy=",  // extra "="
    };
    for (const auto text : bad) EXPECT_FALSE(Base64DecodeStrict(text)) << text;
}

TEST(Base64, UrlDecodeRefusesMalformedText) {
    // Padding is all or nothing here: "Zg" and "Zg==" decode, but "Zg=" is refused. "Zh" fails on
    // its unused bits.
    const std::string_view bad[] = {"Z", "Zm9vY", "Zh", "Zm9", "Zg=", "Zg=x", "Zm 9v", "Zm9v\t", "Z===", "Zg==="};
    for (const auto text : bad) EXPECT_FALSE(Base64UrlDecode(text)) << text;
    EXPECT_EQ(Str(Base64UrlDecode("")), "");
}

TEST(Base64, ForgivingSkipsWhiteSpaceAndIgnoresUnusedBits) {
    EXPECT_EQ(Str(Base64DecodeForgiving(" Zm9v\r\nYmFy\t")), "foobar");
    // h is digit 33, or 100001: its top two bits complete the byte for "f", and the low four,
    // 0001, are dropped.
    EXPECT_EQ(Str(Base64DecodeForgiving("Zh==")), "f");
    EXPECT_EQ(Str(Base64DecodeForgiving("Zg= =")), "f");
    // Forgiving does not extend to padding, which must still be present.
    EXPECT_FALSE(Base64DecodeForgiving("Zg"));
    EXPECT_FALSE(Base64DecodeForgiving("Zg=="
                                       "Zg=="));
    EXPECT_FALSE(Base64DecodeForgiving("Zm-v"));
    EXPECT_FALSE(Base64DecodeForgiving("Z==="));
}

TEST(Base64, RoundTripsRandomBytes) {
    // The fixed seed repeats the same bytes each run. Lengths 0 to 69 cover each remainder modulo
    // 3, and so each padding case.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 70; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(Base64DecodeStrict(Base64Encode(bytes)), bytes);
        EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes);
        EXPECT_EQ(Base64DecodeForgiving(Base64Encode(bytes)), bytes);
    }
    EXPECT_EQ(Base64DecodeStrictToString(Base64Encode(std::string_view("h\xC3\xA9 | x"))), "h\xC3\xA9 | x");
}

}  // namespace
}  // namespace brevantix
