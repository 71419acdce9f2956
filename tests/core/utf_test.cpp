#include "engine/core/text/utf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix::utf_test {
namespace {

TEST(Utf, StrictDecodingRejectsIllFormedSequences) {
    const std::vector<std::string> bad = {
        "\x80",              // lone continuation
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong three-byte
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // invalid lead
        "ab\xE2\x82",        // truncated at end
        "\xFF",
    };
    for (const auto& s : bad) {
        EXPECT_FALSE(IsValidUtf8(s)) << testing::PrintToString(s);
        EXPECT_THROW(Utf8ToUtf16(s), FormatException) << testing::PrintToString(s);
    }
    EXPECT_TRUE(IsValidUtf8(""));
    EXPECT_TRUE(IsValidUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(Utf, RoundTripsThroughUtf16IncludingSurrogatePairs) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF";
    const std::u16string u = Utf8ToUtf16(s);
    EXPECT_EQ(u, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xFFFF}));
    EXPECT_EQ(Utf16ToUtf8(u), s);
    EXPECT_EQ(Utf16Length(s), 6u);
    // A lone surrogate cannot be encoded and becomes U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

TEST(Utf, LenientDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"a\x80z", "a" + r + "z"},
        {"\xE2\x82z", r + "z"},       // truncated three-byte sequence is one subpart
        {"\xF0\x9F\x98", r},          // truncated four-byte at end
        {"\xC0\xAF", r + r},          // C0 is never valid: each byte separately
        {"\xED\xA0\x80", r + r + r},  // surrogate: ED then two stray continuations
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeUtf8Lenient(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(IsValidUtf8(DecodeUtf8Lenient(c.in)));
    }
}

TEST(Utf, OrdinalOrderIsUtf16CodeUnitOrder) {
    // U+FF21 (BMP, above the surrogates) sorts after U+1F600 in UTF-16, though before it by code point.
    const std::string bmpHigh = "\xEF\xBC\xA1";
    const std::string astral = "\xF0\x9F\x98\x80";
    EXPECT_GT(CompareOrdinal(bmpHigh, astral), 0);
    EXPECT_LT(CompareOrdinal(astral, bmpHigh), 0);
    EXPECT_LT(CompareOrdinal("\xED\x9F\xBF", astral), 0);  // U+D7FF is below the surrogate range
    EXPECT_LT(CompareOrdinal("B", "a"), 0);
    EXPECT_LT(CompareOrdinal("a", "ab"), 0);
    EXPECT_EQ(CompareOrdinal("same", "same"), 0);
    EXPECT_NE(CompareOrdinal("\x80", "\x81"), 0);  // distinct ill-formed input still orders totally

    std::vector<std::string> v = {bmpHigh, "z", astral, "A", "\xC3\xA9"};
    std::sort(v.begin(), v.end(), OrdinalLess);
    EXPECT_EQ(v, (std::vector<std::string>{"A", "z", "\xC3\xA9", astral, bmpHigh}));
}

TEST(Utf, IgnoreCaseUsesSimpleCaseMapping) {
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("Batch_Id", "BATCH_ID"));
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("batchid", "batch_id"));
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));  // été / ÉTÉ
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"));    // Deseret, outside the BMP
    // Non-ASCII characters whose upper case is an ASCII letter, after an ASCII prefix and at different lengths.
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("Clas\xC5\xBF", "CLASS"));  // long s
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("xs", "X\xC5\xBF"));
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("batch", "batch_"));
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("batch", "batch\xC3\xA9"));
    EXPECT_TRUE(EqualsOrdinalIgnoreCase("", ""));
    EXPECT_FALSE(
        EqualsOrdinalIgnoreCase("stra\xC3\x9F"
                                "e",
                                "STRASSE"));  // no full case folding
    EXPECT_EQ(CompareOrdinalIgnoreCase("abc", "ABD"), -1);
    EXPECT_EQ(CompareOrdinalIgnoreCase("ABC", "abc"), 0);
    EXPECT_GT(CompareOrdinalIgnoreCase("b", "A"), 0);

    EXPECT_EQ(ToUpperInvariant("Stra\xC3\x9F"
                               "e \xC3\xA9"),
              "STRA\xC3\x9F"
              "E \xC3\x89");
    EXPECT_EQ(ToLowerInvariant("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
    EXPECT_EQ(ToUpperInvariant("i"), "I");  // invariant, not Turkish

    EXPECT_TRUE(StartsWithOrdinalIgnoreCase("\xC3\x89t\xC3\xA9 report", "\xC3\xA9T\xC3\x89"));
    EXPECT_FALSE(StartsWithOrdinalIgnoreCase("Up", "upload"));
    EXPECT_FALSE(StartsWithOrdinalIgnoreCase("stra\xC3\x9F" "e", "STRASS"));
    EXPECT_TRUE(ContainsOrdinalIgnoreCase("Webhook FAILED twice", "failed"));
    EXPECT_TRUE(ContainsOrdinalIgnoreCase("x \xF0\x90\x90\x80 y", "\xF0\x90\x90\xA8"));
    EXPECT_FALSE(ContainsOrdinalIgnoreCase("fail", "failed"));
    // A dotless i folds to I, so a shorter UTF-8 form may match a longer one.
    EXPECT_TRUE(ContainsOrdinalIgnoreCase("R\xC4\xB1SK", "risk"));
}

TEST(Utf, TruncateNeverCutsACodePoint) {
    const std::string s = "ab\xC3\xA9\xF0\x9F\x98\x80z";  // units: a b é (D83D DE00) z = 6
    EXPECT_EQ(TruncateUtf16(s, 0), "");
    EXPECT_EQ(TruncateUtf16(s, 3), "ab\xC3\xA9");
    EXPECT_EQ(TruncateUtf16(s, 4), "ab\xC3\xA9");  // the pair needs two units
    EXPECT_EQ(TruncateUtf16(s, 5), "ab\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(TruncateUtf16(s, 6), s);
    EXPECT_EQ(TruncateUtf16(s, 100), s);
}

TEST(Utf, NormalizeNfcComposes) {
    EXPECT_EQ(NormalizeNfc("caf\x65\xCC\x81"), "caf\xC3\xA9");  // e + combining acute -> U+00E9
    EXPECT_EQ(NormalizeNfc("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(NormalizeNfc("\xE2\x84\xAB"), "\xC3\x85");  // ANGSTROM SIGN -> A with ring (canonical singleton)
    EXPECT_EQ(NormalizeNfc("plain/ascii"), "plain/ascii");
    EXPECT_EQ(NormalizeNfc("\xFF"), "\xEF\xBF\xBD");  // ill-formed input is decoded leniently
}

}  // namespace
}  // namespace brevantix::utf_test
