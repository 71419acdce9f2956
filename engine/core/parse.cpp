#include "engine/core/parse.hpp"

#include <limits>

namespace brevantix {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Parsed {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Reads sign and digits into a magnitude, refusing magnitudes above `limit`.
std::optional<Parsed> ParseMagnitude(std::string_view text, std::uint64_t limit) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    Parsed parsed;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        parsed.negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (parsed.magnitude > (limit - digit) / 10) return std::nullopt;
        parsed.magnitude = parsed.magnitude * 10 + digit;
    }
    return parsed;
}

template <typename T>
std::optional<T> ParseSigned(std::string_view text) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // The negative range is one larger than the positive one.
    const auto parsed = ParseMagnitude(text, max + 1);
    if (!parsed) return std::nullopt;
    if (!parsed->negative) {
        if (parsed->magnitude > max) return std::nullopt;
        return static_cast<T>(parsed->magnitude);
    }
    if (parsed->magnitude == max + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(parsed->magnitude));
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view text) { return ParseSigned<std::int32_t>(text); }
std::optional<std::int64_t> ParseInt64(std::string_view text) { return ParseSigned<std::int64_t>(text); }

std::optional<std::uint64_t> ParseUInt64(std::string_view text) {
    const auto parsed = ParseMagnitude(text, std::numeric_limits<std::uint64_t>::max());
    if (!parsed) return std::nullopt;
    if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
    return parsed->magnitude;
}

}  // namespace brevantix
