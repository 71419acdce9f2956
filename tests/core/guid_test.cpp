/*
 * Checks Guid as text, as bytes and as a container key. Parsing accepts the hyphenated and the
 * bare 32-digit form in either letter case, and writing gives lower case. The byte array follows a
 * different order from the text, while sorting follows the text.
 */
#include "engine/core/guid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

TEST(Guid, ParsesBothFormsAndWritesLowerCase) {
    const Guid g = Guid::Parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(g.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(g.ToStringN(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(Guid::Parse("00112233445566778899aabbccddeeff"), g);
    // The format letter picks one form: 'D' wants the hyphens and 'N' wants bare digits, so text
    // that Parse would accept is still refused under the wrong letter.
    EXPECT_EQ(Guid::TryParseExact("00112233-4455-6677-8899-aabbccddeeff", 'D'), g);
    EXPECT_EQ(Guid::TryParseExact("00112233445566778899aabbccddeeff", 'D'), std::nullopt);
    EXPECT_EQ(Guid::TryParseExact("00112233-4455-6677-8899-aabbccddeeff", 'N'), std::nullopt);
}

TEST(Guid, RejectsEveryOtherForm) {
    // Some entries have a valid length, so a length check alone would let them through: the
    // misplaced hyphen still gives 36 characters, and the 0x entry has 32.
    const std::vector<std::string> bad = {
        "",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        "(00112233-4455-6677-8899-aabbccddeeff)",
        " 00112233-4455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899-aabbccddeef",
        "00112233-4455-6677-8899_aabbccddeeff",
        "001122334-455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899-aabbccddeefg",
        "00112233445566778899aabbccddeef",
        "0x112233445566778899aabbccddeeff",
    };
    for (const auto& s : bad) {
        EXPECT_EQ(Guid::TryParse(s), std::nullopt) << s;
        EXPECT_THROW(Guid::Parse(s), FormatException) << s;
    }
}

TEST(Guid, ByteArrayUsesMixedEndianLayout) {
    const Guid g = Guid::Parse("00112233-4455-6677-8899-aabbccddeeff");
    // The first three groups are stored with their bytes reversed (00112233 becomes 33 22 11 00),
    // while the last eight bytes keep text order.
    const std::array<std::uint8_t, 16> expected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(g.ToByteArray(), expected);
    EXPECT_EQ(Guid::FromByteArray(expected), g);
    const std::uint8_t shortBytes[3] = {1, 2, 3};
    EXPECT_THROW(Guid::FromByteArray(shortBytes, 3), ArgumentException);
}

TEST(Guid, NewGuidIsRandomVersion4) {
    std::unordered_set<Guid> seen;
    for (int i = 0; i < 200; ++i) {
        const Guid g = Guid::NewGuid();
        const std::string s = g.ToString();
        // Index 14 is the first digit of the third group, the version; index 19 starts the fourth
        // group, where the variant bits 10 leave 8, 9, a or b.
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_TRUE(seen.insert(g).second);
    }
    EXPECT_TRUE(Guid::Empty().IsEmpty());
    EXPECT_EQ(Guid().ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, OrdersLikeItsText) {
    const std::vector<std::string> texts = {"ffffffff-0000-0000-0000-000000000000",
                                            "00000000-0000-0000-0000-000000000001",
                                            "0a000000-0000-0000-0000-000000000000"};
    std::set<Guid> sorted;
    for (const auto& t : texts) {
        sorted.insert(Guid::Parse(t));
    }
    std::vector<std::string> out;
    for (const auto& g : sorted) {
        out.push_back(g.ToString());
    }
    // A signed comparison of the first group would wrongly put ffffffff first.
    EXPECT_EQ(out, (std::vector<std::string>{texts[1], texts[2], texts[0]}));
}

}  // namespace
}  // namespace brevantix
