#pragma once
// A compiled regular expression with the matching rules the program's fixed patterns are written for:
// leftmost-first backtracking over UTF-8 text, where
//   \s is Unicode white space ([\t-\r\x85\p{Z}]);
//   \b is a boundary between word and non-word characters, word characters being \p{L}, \p{Mn}, \p{Nd},
//      \p{Pc}, U+200C and U+200D;
//   IgnoreCase folds ASCII letters only, plus the Kelvin sign U+212A as k;
//   \uXXXX is a UTF-16 code-unit escape for a BMP character.
// Other syntax is PCRE2's. Immutable once built; every member is safe to call from any number of threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevantix {

enum class PatternOptions : std::uint32_t {
    None = 0,
    IgnoreCase = 1,
    // ^ and $ match at every line start and end (lines end at "\n").
    Multiline = 2,
    // "." matches "\n" as well.
    Singleline = 4,
    // Case folding independent of the user's language; folding is always invariant here, so this changes nothing.
    CultureInvariant = 8,
};

constexpr PatternOptions operator|(PatternOptions a, PatternOptions b) {
    return static_cast<PatternOptions>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool HasOption(PatternOptions set, PatternOptions option) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(option)) != 0;
}

// One capture group of a match. Index and Length are byte offsets into the subject.
struct PatternGroup {
    bool Success = false;
    std::size_t Index = 0;
    std::size_t Length = 0;
    std::string_view Value{};
};

// A match; group 0 is the whole match. Views point into the subject, which must outlive the match.
class PatternMatch {
public:
    using NameTable = std::vector<std::pair<std::string, std::size_t>>;

    PatternMatch(std::vector<PatternGroup> groups, std::shared_ptr<const NameTable> names)
        : m_groups(std::move(groups)), m_names(std::move(names)) {}

    std::size_t Index() const { return m_groups[0].Index; }
    std::size_t Length() const { return m_groups[0].Length; }
    std::string_view Value() const { return m_groups[0].Value; }
    std::size_t GroupCount() const { return m_groups.size(); }
    // Throws ArgumentOutOfRangeException for a number the pattern does not have.
    const PatternGroup& operator[](std::size_t number) const;
    // Throws ArgumentException for a name the pattern does not have.
    const PatternGroup& Group(std::string_view name) const;

private:
    std::vector<PatternGroup> m_groups;
    std::shared_ptr<const NameTable> m_names;
};

class TextPattern {
public:
    // Throws ArgumentException when the pattern does not compile.
    TextPattern(std::string_view pattern, PatternOptions options = PatternOptions::None);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    // The subject must be valid UTF-8 and `start` a character boundary; otherwise ArgumentException.
    bool IsMatch(std::string_view subject) const;
    std::optional<PatternMatch> Match(std::string_view subject, std::size_t start = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<PatternMatch> Matches(std::string_view subject) const;
    // Replaces every match. In `replacement`, $n and ${name} insert a group (empty when it did not take part),
    // $$ inserts "$".
    std::string Replace(std::string_view subject, std::string_view replacement) const;

    // The expression handed to PCRE2 after the rewriting described above.
    const std::string& CompiledPattern() const { return m_compiled; }

private:
    struct Code;
    std::string m_compiled;
    std::unique_ptr<Code> m_code;
    std::shared_ptr<const PatternMatch::NameTable> m_names;
};

}  // namespace brevantix
