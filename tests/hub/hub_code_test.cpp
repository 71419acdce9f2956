/*
 * Checks the two hub codes: the secret server code of 64 hex digits and the 20-digit client code
 * derived from it. Derivation is compared with fixed results, and a table covers how text input is
 * normalised and validated for each kind. Normalising and validating are separate steps, so a code
 * can have a normalised form and still be invalid. The last test covers the grouped form shown as
 * five blocks of four.
 */
#include "engine/hub/hub_code.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix::hub_code_test {
namespace {

// These 64 digits decode to 32 zero bytes.
const std::string kZeros(64, '0');
// The bytes 00 to 1F in rising order. Unlike the zeros, they give another result if bytes or
// digits are decoded in the wrong order.
const std::string kCounting = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

TEST(HubCode, DerivesFromTheDecodedBytes) {
    // The client code is the first 10 bytes of the SHA-256 hash, written as 20 upper-case hex
    // digits.
    EXPECT_EQ(HubCode::DeriveClientCode(kZeros), "66687AADF862BD776C8F");
    EXPECT_EQ(HubCode::DeriveClientCode(kCounting), "630DCD2966C433669112");
    // Hashing the 64-character text would give 60E05BD1B195AF2F9411.
    EXPECT_NE(HubCode::DeriveClientCode(kZeros), "60E05BD1B195AF2F9411");

    std::string lower = kCounting;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Outer white space and letter case must not matter, so this gives the same code as kCounting.
    EXPECT_EQ(HubCode::DeriveClientCode("  " + lower + "\t"), "630DCD2966C433669112");
}

TEST(HubCode, InvalidServerCodeIsAnArgumentErrorNamingIt) {
    // The two inputs are no code at all and 63 digits. The shortened view points into kZeros,
    // which lives as long as the program.
    for (const std::optional<std::string_view> code :
         {std::optional<std::string_view>(), std::optional<std::string_view>(std::string_view(kZeros).substr(1))}) {
        try {
            HubCode::DeriveClientCode(code);
            // Reached only if nothing was thrown. FAIL returns from the test and does not throw,
            // so the handler below cannot swallow it.
            FAIL() << "an invalid server code was accepted";
        } catch (const ArgumentException& e) {
            // The whole message is compared, so the parameter name must not be appended to it.
            EXPECT_STREQ(e.what(), "A valid 256-bit Hub server code is required.");
            EXPECT_EQ(e.ParamName(), "serverCode");
        }
    }
}

TEST(HubCode, NewServerCodesAreValidAndDistinct) {
    const std::string first = HubCode::NewServerCode();
    EXPECT_EQ(first.size(), 64u);
    // Normalising a new code changes nothing.
    EXPECT_EQ(first, HubCode::NormalizeServerCode(first)) << "upper case, nothing to trim";
    EXPECT_TRUE(HubCode::IsValidServerCode(first));
    EXPECT_NE(first, HubCode::NewServerCode());
}

// One row of the table. Normalized is filled in for invalid codes too, because normalising never
// rejects its input.
struct NormalisationCase {
    const char* Name;
    std::optional<std::string> Code;
    bool Server;  // else a public code
    std::string Normalized;
    bool Valid;
};

TEST(HubCode, NormalisationTable) {
    // The groups have 8, 4, 4 and 4 digits, 20 in all once the three different separators are
    // gone.
    const std::string groupedLower = "66687aad-f862_bd77 6c8f";
    // A server code is only trimmed and put in upper case, while a public code also loses hyphens,
    // underscores and spaces inside. The server code with an inner hyphen is 32 + 1 + 31 = 64
    // characters long, so it fails on the hyphen and not on its length.
    const std::vector<NormalisationCase> cases = {
        {"server: none", std::nullopt, true, "", false},
        {"server: lower case with outer spaces", " " + std::string(64, 'a') + " ", true, std::string(64, 'A'), true},
        {"server: 63 digits", std::string(63, '1'), true, std::string(63, '1'), false},
        {"server: 65 digits", std::string(65, '1'), true, std::string(65, '1'), false},
        {"server: inner space stays", std::string(32, '1') + " " + std::string(32, '1'), true,
         std::string(32, '1') + " " + std::string(32, '1'), false},
        {"server: inner hyphen stays", std::string(32, '1') + "-" + std::string(31, '1'), true,
         std::string(32, '1') + "-" + std::string(31, '1'), false},
        {"server: a non-hex letter", std::string(63, '1') + "G", true, std::string(63, '1') + "G", false},
        {"public: none", std::nullopt, false, "", false},
        {"public: blank", " \t ", false, "", false},
        {"public: case, hyphen, underscore and space", groupedLower, false, "66687AADF862BD776C8F", true},
        {"public: a tab between groups stays", "66687AAD\tF862BD776C8F", false, "66687AAD\tF862BD776C8F", false},
        {"public: 19 digits", "66687AADF862BD776C8", false, "66687AADF862BD776C8", false},
        {"public: 21 digits", "66687AADF862BD776C8F0", false, "66687AADF862BD776C8F0", false},
    };
    for (const NormalisationCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Server) {
            EXPECT_EQ(HubCode::NormalizeServerCode(c.Code), c.Normalized);
            EXPECT_EQ(HubCode::IsValidServerCode(c.Code), c.Valid);
        } else {
            EXPECT_EQ(HubCode::NormalizeClientCode(c.Code), c.Normalized);
            EXPECT_EQ(HubCode::IsValidClientCode(c.Code), c.Valid);
        }
    }
}

TEST(HubCode, Format) {
    EXPECT_EQ(HubCode::FormatNormalizedClientCode(""), "");
    EXPECT_EQ(HubCode::FormatNormalizedClientCode(std::nullopt), "");
    // With 19 digits the text is put in upper case but not grouped.
    EXPECT_EQ(HubCode::FormatNormalizedClientCode("66687aadf862bd776c8"), "66687AADF862BD776C8");
    EXPECT_EQ(HubCode::FormatNormalizedClientCode("66687aad-f862-bd77-6c8f"), "6668-7AAD-F862-BD77-6C8F");
    // Only the length is tested: 20 characters that are not hex are grouped too.
    EXPECT_EQ(HubCode::FormatNormalizedClientCode("ZZZZYYYYXXXXWWWWVVVV"), "ZZZZ-YYYY-XXXX-WWWW-VVVV");
    EXPECT_EQ(HubCode::FormatNormalizedClientCode("66687AADF862BD776C8F0"), "66687AADF862BD776C8F0");

    // Grouping takes the first 20 characters and ignores the rest, here 0123. With fewer than 20
    // it throws, whereas FormatNormalizedClientCode returns such a text ungrouped.
    EXPECT_EQ(HubCode::GroupClientCode("66687AADF862BD776C8F0123"), "6668-7AAD-F862-BD77-6C8F");
    EXPECT_THROW(HubCode::GroupClientCode("66687AADF862BD776C8"), ArgumentOutOfRangeException);
}

}  // namespace
}  // namespace brevantix::hub_code_test
