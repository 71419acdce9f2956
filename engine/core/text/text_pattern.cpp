#include "engine/core/text/text_pattern.hpp"

#include "engine/core/errors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace brevantix {
namespace {

constexpr std::string_view kWordClass = R"([\p{L}\p{Mn}\p{Nd}\p{Pc}\x{200C}\x{200D}])";
constexpr std::string_view kSpaceSet = R"(\t-\r\x{85}\p{Z})";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char OtherCase(char c) { return static_cast<char>(c ^ 0x20); }

std::string WordBoundary(bool negated) {
    const std::string w(kWordClass);
    if (negated) return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// Rewrites the escapes and case folding whose meaning differs between the patterns' notation and PCRE2 into
// explicit PCRE2 constructs (see the header). Everything else is copied unchanged.
std::string Translate(std::string_view pattern, bool ignoreCase) {
    std::string out;
    bool inClass = false;
    std::size_t classStart = 0;  // index in `pattern` just after "[" or "[^"
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) throw ArgumentException("Pattern ends with a lone backslash.");
            const char e = pattern[++i];
            if (e == 'u') {
                const std::string_view hex = pattern.substr(i + 1, 4);
                if (hex.size() != 4 || !IsHex(hex[0]) || !IsHex(hex[1]) || !IsHex(hex[2]) || !IsHex(hex[3])) {
                    throw ArgumentException("Incomplete \\u escape in pattern.");
                }
                out += "\\x{";
                out += hex;
                out += '}';
                i += 4;
            } else if (e == 's' && inClass) {
                out += kSpaceSet;
            } else if (e == 's') {
                out += '[';
                out += kSpaceSet;
                out += ']';
            } else if (e == 'S' && !inClass) {
                out += "[^";
                out += kSpaceSet;
                out += ']';
            } else if ((e == 'b' || e == 'B') && !inClass) {
                out += WordBoundary(e == 'B');
            } else {
                out += '\\';
                out += e;
                // Escapes with a braced or bracketed argument are copied whole so that no letter inside them is
                // case-folded: \x{..}, \p{..}, \P{..}, \k<..>, \k{..}, \g{..}.
                if (i + 1 < pattern.size() && (e == 'x' || e == 'p' || e == 'P' || e == 'k' || e == 'g')) {
                    const char open = pattern[i + 1];
                    const char close = open == '{' ? '}' : open == '<' ? '>' : '\0';
                    if (close != '\0') {
                        const std::size_t end = pattern.find(close, i + 1);
                        if (end == std::string_view::npos) throw ArgumentException("Unterminated escape in pattern.");
                        out += pattern.substr(i + 1, end - i);
                        i = end;
                    } else if (e == 'x') {
                        for (int n = 0; n < 2 && i + 1 < pattern.size() && IsHex(pattern[i + 1]); ++n) out += pattern[++i];
                    }
                }
            }
            continue;
        }
        if (inClass) {
            if (c == ']' && i != classStart) {
                inClass = false;
            } else if (ignoreCase && IsAsciiLetter(c)) {
                const bool inRange = (i > classStart + 1 && pattern[i - 1] == '-') ||
                                     (i + 1 < pattern.size() && pattern[i + 1] == '-' && i + 2 < pattern.size() &&
                                      pattern[i + 2] != ']');
                if (inRange) throw ArgumentException("Case-insensitive letter ranges are not supported in patterns.");
                out += c;
                out += OtherCase(c);
                if (c == 'k' || c == 'K') out += "\\x{212A}";
                continue;
            }
            out += c;
            continue;
        }
        if (c == '[') {
            inClass = true;
            out += c;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            classStart = i + 1;
            continue;
        }
        if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
            // Group syntax: names (?<name>...) and inline option letters are not literal text.
            out += "(?";
            ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == '<' && i + 2 < pattern.size() && IsAsciiLetter(pattern[i + 2])) {
                const std::size_t end = pattern.find('>', i + 1);
                if (end == std::string_view::npos) throw ArgumentException("Unterminated group name in pattern.");
                out += pattern.substr(i + 1, end - i);
                i = end;
            } else {
                while (i + 1 < pattern.size() && (IsAsciiLetter(pattern[i + 1]) || pattern[i + 1] == '-')) out += pattern[++i];
            }
            continue;
        }
        if (ignoreCase && IsAsciiLetter(c)) {
            out += '[';
            out += c;
            out += OtherCase(c);
            if (c == 'k' || c == 'K') out += "\\x{212A}";
            out += ']';
            continue;
        }
        out += c;
    }
    if (inClass) throw ArgumentException("Unterminated character class in pattern.");
    return out;
}

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("PCRE2 error {}", code);
    return reinterpret_cast<const char*>(buffer);
}

[[noreturn]] void ThrowMatchError(int rc) {
    if ((rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_BADUTFOFFSET ||
        rc == PCRE2_ERROR_BADOFFSET) {
        throw ArgumentException("The text cannot be matched: " + ErrorText(rc));
    }
    throw InvalidOperationException("Pattern matching failed: " + ErrorText(rc));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

PCRE2_SPTR Subject(std::string_view subject) {
    // PCRE2 10.42 refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : "");
}

}  // namespace

struct TextPattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

const PatternGroup& PatternMatch::operator[](std::size_t number) const {
    if (number >= m_groups.size()) throw ArgumentOutOfRangeException(fmt::format("No group {} in the pattern.", number));
    return m_groups[number];
}

const PatternGroup& PatternMatch::Group(std::string_view name) const {
    for (const auto& [groupName, number] : *m_names) {
        if (groupName == name) return m_groups[number];
    }
    throw ArgumentException(fmt::format("No group named '{}' in the pattern.", name));
}

TextPattern::TextPattern(std::string_view pattern, PatternOptions options)
    : m_compiled(Translate(pattern, HasOption(options, PatternOptions::IgnoreCase))), m_code(std::make_unique<Code>()) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (HasOption(options, PatternOptions::Multiline)) flags |= PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX;
    if (HasOption(options, PatternOptions::Singleline)) flags |= PCRE2_DOTALL;

    // Lines end at "\n" only, whatever PCRE2's build default is.
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_compiled.data()), m_compiled.size(), flags, &error,
                                 &offset, context.get());
    if (m_code->code == nullptr) {
        throw ArgumentException(fmt::format("Invalid pattern at offset {}: {}", offset, ErrorText(error)));
    }
    // JIT is an optimisation; where it is unavailable the interpreter gives the same matches.
    (void)pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE);

    auto names = std::make_shared<PatternMatch::NameTable>();
    std::uint32_t count = 0;
    std::uint32_t entrySize = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
    pcre2_pattern_info(m_code->code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t n = 0; n < count; ++n) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(n) * entrySize;
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names->emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
    m_names = std::move(names);
}

TextPattern::~TextPattern() = default;

namespace {

// One match attempt; falls back to the interpreter when the JIT stack is too small for the subject.
int RunMatch(const pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t options,
             pcre2_match_data* data) {
    int rc = pcre2_match(code, Subject(subject), subject.size(), start, options, data, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, Subject(subject), subject.size(), start, options | PCRE2_NO_JIT, data, nullptr);
    }
    return rc;
}

std::vector<PatternGroup> Groups(std::string_view subject, pcre2_match_data* data) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    std::vector<PatternGroup> groups(pairs);
    for (std::uint32_t n = 0; n < pairs; ++n) {
        const PCRE2_SIZE begin = ovector[2 * n];
        const PCRE2_SIZE end = ovector[2 * n + 1];
        if (begin == PCRE2_UNSET || end < begin) continue;
        groups[n] = PatternGroup{true, begin, end - begin, subject.substr(begin, end - begin)};
    }
    return groups;
}

MatchData NewMatchData(const pcre2_code* code) {
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) throw std::bad_alloc();
    return data;
}

}  // namespace

bool TextPattern::IsMatch(std::string_view subject) const { return Match(subject).has_value(); }

std::optional<PatternMatch> TextPattern::Match(std::string_view subject, std::size_t start) const {
    const MatchData data = NewMatchData(m_code->code);
    const int rc = RunMatch(m_code->code, subject, start, 0, data.get());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) ThrowMatchError(rc);
    return PatternMatch(Groups(subject, data.get()), m_names);
}

std::vector<PatternMatch> TextPattern::Matches(std::string_view subject) const {
    const MatchData data = NewMatchData(m_code->code);
    std::vector<PatternMatch> matches;
    std::size_t start = 0;
    std::uint32_t options = 0;  // the first attempt checks the whole subject's UTF-8 once
    while (start <= subject.size()) {
        const int rc = RunMatch(m_code->code, subject, start, options, data.get());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) ThrowMatchError(rc);
        options = PCRE2_NO_UTF_CHECK;
        auto groups = Groups(subject, data.get());
        const std::size_t end = groups[0].Index + groups[0].Length;
        start = end;
        if (groups[0].Length == 0) {
            // After an empty match the next attempt starts one character further on.
            if (end == subject.size()) {
                matches.emplace_back(std::move(groups), m_names);
                break;
            }
            ++start;
            while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
        }
        matches.emplace_back(std::move(groups), m_names);
    }
    return matches;
}

std::string TextPattern::Replace(std::string_view subject, std::string_view replacement) const {
    const MatchData data = NewMatchData(m_code->code);
    std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
    std::string out(subject.size() + subject.size() / 4 + 64, '\0');
    for (;;) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(m_code->code, Subject(subject), subject.size(), 0, options, data.get(), nullptr,
                                        Subject(replacement), replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(length);  // the length needed, as PCRE2_SUBSTITUTE_OVERFLOW_LENGTH reports it
        } else if (rc == PCRE2_ERROR_JIT_STACKLIMIT && (options & PCRE2_NO_JIT) == 0) {
            options |= PCRE2_NO_JIT;
        } else {
            ThrowMatchError(rc);
        }
    }
}

}  // namespace brevantix
