#pragma once
// Instants as ticks: int64 count of 100-ns units since 0001-01-01T00:00:00 UTC (the range ends at
// 9999-12-31T23:59:59.9999999). Linux nanosecond times are floored to 100 ns.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerMillisecond = 10'000;
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;  // 1970-01-01T00:00:00Z
inline constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999;      // 9999-12-31T23:59:59.9999999

std::int64_t UtcNowTicks();
std::int64_t TicksFromTimespec(const timespec& ts);
std::int64_t TicksFromUnixMilliseconds(std::int64_t unixMs);
std::int64_t UnixMillisecondsFromTicks(std::int64_t ticks);  // floored

// "2026-12-16T21:15:48.1234567Z": always seven fraction digits and "Z".
std::string FormatRoundTrip(std::int64_t ticks);

// Reads yyyy-MM-ddTHH:mm:ss[.f{1,7}] followed by "Z" or ±hh:mm and returns the UTC instant;
// nullopt for anything else (missing zone, invalid date, out of range).
std::optional<std::int64_t> ParseRoundTrip(std::string_view text);

// Date-time values for JSON documents: a clock reading plus whether it is UTC, local or unspecified.
enum class DateTimeKind { Unspecified = 0, Utc = 1, Local = 2 };

struct DateTime {
    std::int64_t Ticks = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;

    static DateTime FromUtcTicks(std::int64_t ticks) { return {ticks, DateTimeKind::Utc}; }
    bool operator==(const DateTime&) const = default;
};

// A clock reading with its offset from UTC; equal when they name the same instant.
struct DateTimeOffset {
    std::int64_t Ticks = 0;  // clock reading at the offset
    std::int32_t OffsetMinutes = 0;

    std::int64_t UtcTicks() const { return Ticks - OffsetMinutes * 60 * kTicksPerSecond; }
    bool operator==(const DateTimeOffset& o) const { return UtcTicks() == o.UtcTicks(); }
};

// The local-time offset (minutes east of UTC) in force at a UTC instant.
std::int32_t LocalOffsetMinutesAt(std::int64_t utcTicks);

// ISO 8601 text of JSON documents: yyyy-MM-ddTHH:mm:ss, a fraction of up to seven digits with trailing zeros
// removed (none when zero), then "Z" (UTC), the local offset ±hh:mm (local) or nothing (unspecified).
std::string FormatIsoDateTime(const DateTime& value);
// Same, always ending in ±hh:mm ("+00:00" for zero).
std::string FormatIsoDateTimeOffset(const DateTimeOffset& value);

// yyyy-MM-dd, optionally T and HH:mm, HH:mm:ss or HH:mm:ss.fraction, optionally Z or ±hh:mm.
// "Z" reads as UTC; an offset is converted to local time; neither gives an unspecified kind.
std::optional<DateTime> ParseIsoDateTime(std::string_view text);
// Without an offset the text takes the local offset of that time.
std::optional<DateTimeOffset> ParseIsoDateTimeOffset(std::string_view text);

}  // namespace brevantix
