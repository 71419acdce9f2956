/*
 * Describes the regular expression behaviour that TextPattern promises: what counts as a letter
 * match, white space or a word character, how groups and replacements work, and what is refused.
 * Patterns and subjects are UTF-8, and positions are byte offsets. Bad patterns fail when the
 * object is built, while bad subject text or a bad start position fails at the call. Most tests
 * run a small table of subjects through one compiled pattern.
 */
#include "engine/core/text/text_pattern.hpp"

#include "engine/core/errors.hpp"

#include <gtest/gtest.h>

namespace brevantix::text_pattern_test {
namespace {

// Copies each matched text into a string of its own, so the result can be compared with a plain
// list.
std::vector<std::string> Values(const TextPattern& pattern, std::string_view subject) {
    std::vector<std::string> values;
    for (const auto& m : pattern.Matches(subject)) values.emplace_back(m.Value());
    return values;
}

struct Case {
    std::string_view subject;
    bool matches;
};

TEST(TextPattern, IgnoreCaseFoldsAsciiAndTheKelvinSignOnly) {
    // The accented word mixes both rules: its t may change case, but the accented letters around
    // it must match exactly.
    const TextPattern token("token|password|\u00e9t\u00e9", PatternOptions::IgnoreCase);
    const Case cases[] = {
        {"token", true},
        {"ToKeN", true},
        {"to\u212Aen", true},          // Kelvin sign folds to k
        {"PASSWORD", true},
        {"pa\u017F\u017Fword", false},  // long s does not fold to s
        {"\u00e9t\u00e9", true},
        {"\u00c9T\u00c9", false},       // no folding beyond ASCII
        {"\u00e9T\u00e9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(token.IsMatch(c.subject), c.matches) << c.subject;
    EXPECT_FALSE(TextPattern("token").IsMatch("TOKEN"));
}

TEST(TextPattern, WhiteSpaceIsUnicodeWhiteSpace) {
    // The anchors leave room for exactly one character between a and b, so each subject tests a
    // single code point.
    const TextPattern space(R"(^a\sb$)");
    const Case cases[] = {
        {"a b", true},          {"a\tb", true},         {"a\nb", true},         {"a\vb", true},
        {"a\u0085b", true},     {"a\u00a0b", true},     {"a\u2028b", true},     {"a\u3000b", true},
        {"a\u180eb", false},    {"a\u200bb", false},    {"ab", false},          {"a_b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(space.IsMatch(c.subject), c.matches) << c.subject;
    // A negated class must use the same set of white space: U+180E is outside it and is allowed,
    // while U+2029 is inside and stops the match.
    const TextPattern notSpace(R"(^[^\s,]+$)");
    EXPECT_TRUE(notSpace.IsMatch("abc\u180e"));
    EXPECT_FALSE(notSpace.IsMatch("ab\u2029c"));
}

TEST(TextPattern, WordBoundaryUsesLettersDigitsMarksConnectorsAndJoiners) {
    // A boundary needs a word character on one side only. A character before token that counts as
    // part of a word, such as a combining mark, therefore prevents the match, while superscript
    // two does not.
    const TextPattern word(R"(\btoken\b)");
    const Case cases[] = {
        {"token", true},
        {"a token.", true},
        {"\"token\"", true},
        {"xtoken", false},
        {"7token", false},
        {"_token", false},
        {"\u203ftoken", false},       // connector punctuation
        {"\u0301token", false},       // non-spacing mark
        {"\u200dtoken", false},       // zero-width joiner
        {"\u00b2token", true},        // superscript two is a number, not a decimal digit
        {"\u216btoken", true},        // letter-like number
        {"tokens", false},
        {"token\u0903", true},        // spacing mark is not a word character
        {"\u0436token", false},       // Cyrillic letter
    };
    for (const auto& c : cases) EXPECT_EQ(word.IsMatch(c.subject), c.matches) << c.subject;
    // The first x stands at the start of the text, which is a boundary. The one after a has word
    // characters on both sides of the position, so just one match is left.
    EXPECT_EQ(Values(TextPattern(R"(\Bx)"), "x ax"), (std::vector<std::string>{"x"}));
}

TEST(TextPattern, Utf16EscapesBecomeCodePoints) {
    // In this raw string the escapes reach TextPattern as typed and are rewritten, as the compiled
    // pattern below shows. In the subjects the C++ compiler has already turned them into UTF-8.
    const TextPattern nbsp(R"(^1[\u00a0\u202f]2\u00B7$)");
    EXPECT_TRUE(nbsp.IsMatch("1\u00a02\u00b7"));
    EXPECT_TRUE(nbsp.IsMatch("1\u202f2\u00b7"));
    EXPECT_FALSE(nbsp.IsMatch("1 2\u00b7"));
    EXPECT_NE(nbsp.CompiledPattern().find(R"(\x{00a0})"), std::string::npos);
    // The escape needs four hex digits, and this one has three.
    EXPECT_THROW(TextPattern(R"(\u00a)"), ArgumentException);
}

TEST(TextPattern, GroupsByNumberAndName) {
    const TextPattern p(R"((?<key>[A-Za-z]+)=(?<value>\d+)?(;)?)");
    const auto m = p.Match("x: Key=;");
    ASSERT_TRUE(m);
    // The match starts at K, since the x at the front is not followed by an equals sign.
    EXPECT_EQ(m->Index(), 3u);
    EXPECT_EQ(m->Value(), "Key=;");
    // The whole match counts as group 0, followed by key, value and the unnamed semicolon group.
    // Index 4 is therefore the first one out of range.
    EXPECT_EQ(m->GroupCount(), 4u);
    EXPECT_EQ(m->Group("key").Value, "Key");
    // A group that took no part in the match is reported as not successful. In a replacement it
    // stands for empty text, which is why b= becomes <b:> below.
    EXPECT_FALSE(m->Group("value").Success);
    EXPECT_TRUE((*m)[3].Success);
    EXPECT_THROW(m->Group("other"), ArgumentException);
    EXPECT_THROW((*m)[4], ArgumentOutOfRangeException);
    EXPECT_EQ(p.Replace("a=1 b=", "<${key}:$2>"), "<a:1> <b:>");
    EXPECT_EQ(p.Replace("a=1", "$$"), "$");
}

TEST(TextPattern, MatchesMoveOnPastEmptyMatches) {
    // The matches are empty before a, x itself, empty before b, and empty at the end. After an
    // empty match the search has to step forward or it would find the same place for ever.
    EXPECT_EQ(Values(TextPattern("x*"), "axb"), (std::vector<std::string>{"", "x", "", ""}));
    const auto matches = TextPattern("x*").Matches("\u00e9");
    // The step after an empty match is a whole character. The accented letter takes two bytes, so
    // the second match is at offset 2 and not 1.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].Index(), 2u);
    EXPECT_TRUE(TextPattern("x*").Matches("").size() == 1);
}

TEST(TextPattern, ReplaceGrowsTheOutputAsNeeded) {
    const std::string subject(5000, 'a');
    const std::string replaced = TextPattern("a").Replace(subject, "[long replacement]");
    // Each single letter becomes 18 characters, so the result is 90,000 bytes from a 5,000-byte
    // subject.
    EXPECT_EQ(replaced.size(), 5000u * 18);
    EXPECT_EQ(TextPattern("z").Replace("", "y"), "");
    EXPECT_EQ(TextPattern("z").Replace("abc", "y"), "abc");
}

TEST(TextPattern, RefusesBadPatternsAndBadText) {
    EXPECT_THROW(TextPattern("(unclosed"), ArgumentException);
    // A letter range is refused when case is ignored, although the same class is used without that
    // option elsewhere.
    EXPECT_THROW(TextPattern("[a-z]", PatternOptions::IgnoreCase), ArgumentException);
    EXPECT_THROW(TextPattern("\\"), ArgumentException);
    const TextPattern p("a");
    // The literal is split because a is a hex digit and would become part of the escape.
    EXPECT_THROW(p.IsMatch("\xff" "a"), ArgumentException);
    EXPECT_THROW(p.Matches("a\xc3"), ArgumentException);
    EXPECT_THROW(p.Replace("a\xed\xa0\x80", "b"), ArgumentException);  // encoded surrogate
    EXPECT_THROW(p.Match("\u00e9a", 1), ArgumentException);            // inside a character
    // The text is one byte long, so a start of 2 lies beyond its end.
    EXPECT_THROW(p.Match("a", 2), ArgumentException);
}

}  // namespace
}  // namespace brevantix::text_pattern_test
