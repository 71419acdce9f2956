/*
 * Converts between tick counts and the fixed-width time text of the database. Writing checks the
 * range and swaps the "Z" of the round-trip form for "+00:00". Reading takes the digits from fixed
 * positions, lets ParseOffset interpret whatever follows the 27-character clock part, and combines
 * both into a clock reading plus offset. The resulting instant is range-checked last, because the
 * offset can push a valid reading past either end.
 */
#include "engine/store/database_timestamp.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 1440 * kTicksPerMinute;
constexpr int kMaxOffsetMinutes = 14 * 60;

constexpr std::chrono::sys_days kTicksEpoch =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / std::chrono::day{1}};

FormatException Invalid(std::string_view text) {
    return FormatException(fmt::format("'{}' is not a valid timestamp.", text));
}

// Does no bounds check of its own, so callers must have verified the length first. A sign or space
// counts as a bad character, and the error quotes the whole text.
int ParseDigits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') throw Invalid(text);
        value = value * 10 + (c - '0');
    }
    return value;
}

// Minutes east of UTC named by the zone part that starts at `at` ("Z", ±hh:mm or ±h:mm), or none for a text
// without a zone.
std::optional<int> ParseOffset(std::string_view text, size_t at, DatabaseTimestampShapes shapes) {
    const size_t zoneLength = text.size() - at;
    const bool any = shapes == DatabaseTimestampShapes::Any;
    if (zoneLength == 0 && any) return std::nullopt;
    if (zoneLength == 1 && text[at] == 'Z') return 0;
    // Six characters mean two hour digits; five mean one, under Any only. Other lengths give 0,
    // which is tested first below, so an empty zone is never indexed.
    const size_t hourDigits = zoneLength == 6 ? 2 : (zoneLength == 5 && any ? 1 : 0);
    if (hourDigits == 0 || (text[at] != '+' && text[at] != '-') || text[at + 1 + hourDigits] != ':') {
        throw Invalid(text);
    }
    const int hours = ParseDigits(text, at + 1, hourDigits);
    const int minutes = ParseDigits(text, at + 2 + hourDigits, 2);
    if (minutes > 59) throw Invalid(text);
    const int total = hours * 60 + minutes;
    // "+05:30" totals 330 and "-05:30" returns -330. "14:00" is 840 and still passes, while
    // "14:01" is 841 and fails.
    if (total > kMaxOffsetMinutes) {
        if (any) throw ArgumentOutOfRangeException(fmt::format("'{}' has an offset beyond 14 hours.", text), "offset");
        throw Invalid(text);
    }
    return text[at] == '-' ? -total : total;
}

bool InRange(std::int64_t ticks) { return ticks >= 0 && ticks <= kMaxTicks; }

}  // namespace

std::string ToDatabaseTimestamp(std::int64_t utcTicks) {
    if (!InRange(utcTicks)) throw ArgumentOutOfRangeException("The time is out of range.", "utcTicks");
    std::string text = FormatRoundTrip(utcTicks);  // ...ss.fffffffZ
    text.pop_back();
    return text + "+00:00";
}

std::string ToDatabaseTimestamp(const DateTimeOffset& value) { return ToDatabaseTimestamp(value.UtcTicks()); }

DateTimeOffset ParseDatabaseTimestamp(std::string_view text, DatabaseTimestampShapes shapes) {
    // yyyy-MM-ddTHH:mm:ss.fffffff, then the zone.
    constexpr size_t kClockLength = 27;
    // Every fixed index below relies on this check.
    if (text.size() < kClockLength || text.size() > kClockLength + 6) throw Invalid(text);
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.')
        throw Invalid(text);
    const int year = ParseDigits(text, 0, 4), month = ParseDigits(text, 5, 2), day = ParseDigits(text, 8, 2);
    const int hour = ParseDigits(text, 11, 2), minute = ParseDigits(text, 14, 2), second = ParseDigits(text, 17, 2);
    const int fraction = ParseDigits(text, 20, 7);
    // Read before the date is validated, so under Any an offset beyond 14 hours is reported even
    // when the date is also bad.
    const std::optional<int> offset = ParseOffset(text, kClockLength, shapes);
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // std::chrono accepts year 0, hence the separate test. A leap second written as 60 is refused.
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) throw Invalid(text);
    const std::int64_t days = (std::chrono::sys_days{date} - kTicksEpoch).count();
    const std::int64_t clock =
        days * kTicksPerDay + ((hour * 60LL + minute) * 60 + second) * kTicksPerSecond + fraction;
    DateTimeOffset value{clock, 0};
    if (offset) {
        value.OffsetMinutes = *offset;
    } else {
        // The local offset in force at that reading: look it up near the instant, then at the instant it gives.
        const std::int32_t guess = LocalOffsetMinutesAt(clock);
        // The first lookup treated the local reading as if it were UTC. With a reading of 10:00
        // and a guess of 120, this one asks again at 08:00 UTC, which matters near a clock change.
        value.OffsetMinutes = LocalOffsetMinutesAt(clock - guess * kTicksPerMinute);
    }
    // For example, midnight on 0001-01-01 at +01:00 lies before tick 0.
    if (!InRange(value.UtcTicks())) throw Invalid(text);
    return value;
}

}  // namespace brevantix
