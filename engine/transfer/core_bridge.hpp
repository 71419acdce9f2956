#pragma once
// Stand-ins for shared core helpers (UTF-16 ordinal order, ticks, GUID text) that the batch code needs.
// Each has the name and meaning of the shared helper it stands for; once the shared helper exists,
// the body here becomes a forwarding call and then the bridge goes away.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix::bridge {

// Ordinal comparison in UTF-16 code-unit order over UTF-8 texts: <0, 0, >0.
int CompareOrdinal(std::string_view a, std::string_view b);
inline bool OrdinalLess(std::string_view a, std::string_view b) { return CompareOrdinal(a, b) < 0; }
// Ordinal equality after simple upper-case mapping of every code point.
bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b);
// Simple upper-case mapping of every code point (invalid bytes kept as they are).
std::string ToUpperInvariant(std::string_view s);

// 100 ns ticks since 0001-01-01 UTC, floored.
int64_t TicksFromTimespec(const timespec& ts);
timespec TimespecFromTicks(int64_t ticks);
// "yyyy-MM-ddTHH:mm:ss.fffffffZ".
std::string FormatRoundTrip(int64_t ticks);
// Date and time with seconds, optional fraction of 1-7 digits, "Z" or ±hh:mm.
std::optional<int64_t> ParseRoundTrip(std::string_view text);

// 32 lower-case hex digits of a new random GUID.
std::string NewGuidN();

}  // namespace brevantix::bridge
