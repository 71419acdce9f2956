#pragma once
// Invariant integer parsing: ASCII digits only, no group separators, independent of the locale.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brevantix {

// Accepts optional leading and trailing white space (space, tab, LF, VT, FF, CR), one optional leading "+" or
// "-" directly before the digits, and one or more ASCII digits. Overflow, an empty number and any other
// character give std::nullopt.
std::optional<std::int32_t> ParseInt32(std::string_view text);
std::optional<std::int64_t> ParseInt64(std::string_view text);
// As above; "-" is accepted only when the value is zero ("-0").
std::optional<std::uint64_t> ParseUInt64(std::string_view text);

}  // namespace brevantix
