/*
 * Converts between tick counts, calendar dates and ISO 8601 text. Ticks are 100-nanosecond steps
 * counted from 0001-01-01, and the calendar work goes through a day number computed by
 * DaysFromCivil and undone by CivilFromDays. Formatting starts in FormatClock, to which each
 * public formatter adds its own fraction and zone suffix. Parsing starts in ParseIso, which
 * returns the clock reading and zone as written; the public parsers then apply the offset and
 * check the range. Local offsets come from the system's time zone through LocalOffsetMinutesAt.
 */
#include "engine/core/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace brevantix {
namespace {

constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1
    // divided by 60 gives -1, not 0. Values before an epoch depend on this.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Days since 0001-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithm, shifted).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it cannot shift the other months.
    y -= m <= 2;
    const std::int64_t era = FloorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t unixDays = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
    // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080. That
    // makes unixDays 0 and the result 719162.
    return unixDays + 719162;  // days from 0001-01-01 to 1970-01-01
}

void CivilFromDays(std::int64_t days, int& y, unsigned& m, unsigned& d) {
    const std::int64_t z = days - 719162 + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The correction terms take out the leap days, so that the last day of a 4-, 100- or 400-year
    // cycle is not counted into the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March here, so 10 and 11 are January and February, and the year line below adds
    // back the one that DaysFromCivil takes off.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// "yyyy-MM-ddTHH:mm:ss" and the fraction ticks of a clock reading.
std::string FormatClock(std::int64_t ticks, std::int64_t& fraction) {
    // Clamping keeps the remainders below from being negative; out-of-range input is formatted as
    // the nearest limit instead of failing.
    ticks = std::clamp<std::int64_t>(ticks, 0, kMaxTicks);
    const std::int64_t days = ticks / kTicksPerDay;
    std::int64_t rest = ticks % kTicksPerDay;
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, y, m, d);
    const std::int64_t secs = rest / kTicksPerSecond;
    fraction = rest % kTicksPerSecond;
    // 45,296 seconds print as 12:34:56.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string TrimmedFraction(std::int64_t fraction) {
    if (fraction == 0) {
        return {};
    }
    std::string f = fmt::format(".{:07}", fraction);
    // A fraction of 1,200,000 becomes ".1200000" and then ".12". The loop stops at a digit because
    // zero was handled above.
    while (f.back() == '0') {
        f.pop_back();
    }
    return f;
}

std::string FormatOffset(std::int32_t minutes) {
    // The sign is taken separately because the hour part of -30 minutes is 0 and would lose it;
    // the result is "-00:30".
    const char sign = minutes < 0 ? '-' : '+';
    const std::int32_t a = minutes < 0 ? -minutes : minutes;
    return fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60);
}

struct ParsedIso {
    // The reading as written, with the offset not yet applied. Utc and None both leave
    // offsetMinutes at 0, so only zone tells them apart.
    std::int64_t clockTicks = 0;
    enum { None, Utc, Offset } zone = None;
    std::int32_t offsetMinutes = 0;
};

class Cursor {
public:
    explicit Cursor(std::string_view s) : m_s(s) {}
    bool AtEnd() const { return m_pos == m_s.size(); }
    bool Peek(char c) const { return m_pos < m_s.size() && m_s[m_pos] == c; }
    bool Eat(char c) {
        if (!Peek(c)) {
            return false;
        }
        ++m_pos;
        return true;
    }
    // Digits read before a failure stay consumed, so a caller has to give up on false and cannot
    // try another form.
    bool Digits(std::size_t n, int& value) {
        value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (m_pos >= m_s.size() || m_s[m_pos] < '0' || m_s[m_pos] > '9') {
                return false;
            }
            value = value * 10 + (m_s[m_pos++] - '0');
        }
        return true;
    }
    bool IsDigit() const { return m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9'; }
    // Has no bounds check; call it only after IsDigit or Peek has succeeded.
    char Next() { return m_s[m_pos++]; }

private:
    std::string_view m_s;
    std::size_t m_pos = 0;
};

// requireTime/requireZone select the strict round-trip form.
std::optional<ParsedIso> ParseIso(std::string_view text, bool strictRoundTrip) {
    // The strict form demands a time with seconds and a zone, though the fraction stays optional.
    // The lenient form accepts a date alone, hours and minutes alone, and a zone directly after
    // the date.
    Cursor c(text);
    int y = 0;
    int mo = 0;
    int d = 0;
    if (!c.Digits(4, y) || !c.Eat('-') || !c.Digits(2, mo) || !c.Eat('-') || !c.Digits(2, d)) {
        return std::nullopt;
    }
    // The month is tested before DaysInMonth runs, since that function indexes its table with it.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(mo))) {
        return std::nullopt;
    }
    int h = 0;
    int mi = 0;
    int s = 0;
    std::int64_t fraction = 0;
    if (c.Eat('T')) {
        if (!c.Digits(2, h) || !c.Eat(':') || !c.Digits(2, mi)) {
            return std::nullopt;
        }
        bool hasSeconds = false;
        if (c.Eat(':')) {
            if (!c.Digits(2, s)) {
                return std::nullopt;
            }
            hasSeconds = true;
            if (c.Eat('.')) {
                int digits = 0;
                while (c.IsDigit()) {
                    if (++digits > 7) {
                        return std::nullopt;
                    }
                    fraction = fraction * 10 + (c.Next() - '0');
                }
                if (digits == 0) {
                    return std::nullopt;
                }
                // Scales a short fraction to ticks: ".5" reads as 5 and is multiplied six times to
                // 5,000,000.
                for (int k = digits; k < 7; ++k) {
                    fraction *= 10;
                }
            }
        }
        if (strictRoundTrip && !hasSeconds) {
            return std::nullopt;
        }
        if (h > 23 || mi > 59 || s > 59) {
            return std::nullopt;
        }
    } else if (strictRoundTrip) {
        return std::nullopt;
    }
    ParsedIso p;
    if (c.Eat('Z')) {
        p.zone = ParsedIso::Utc;
    } else if (c.Peek('+') || c.Peek('-')) {
        const int sign = c.Next() == '-' ? -1 : 1;
        int oh = 0;
        int om = 0;
        // The last test limits the total, so +14:00 passes while +14:30, at 870 minutes, does not.
        if (!c.Digits(2, oh) || !c.Eat(':') || !c.Digits(2, om) || oh > 14 || om > 59 || oh * 60 + om > 14 * 60) {
            return std::nullopt;
        }
        p.zone = ParsedIso::Offset;
        p.offsetMinutes = sign * (oh * 60 + om);
    } else if (strictRoundTrip) {
        return std::nullopt;
    }
    if (!c.AtEnd()) {
        return std::nullopt;
    }
    p.clockTicks = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kTicksPerDay +
                   (static_cast<std::int64_t>(h) * 3600 + mi * 60 + s) * kTicksPerSecond + fraction;
    return p;
}

bool InRange(std::int64_t ticks) {
    return ticks >= 0 && ticks <= kMaxTicks;
}

}  // namespace

std::int64_t UtcNowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return TicksFromTimespec(ts);
}

std::int64_t TicksFromTimespec(const timespec& ts) {
    // This relies on tv_nsec being non-negative even before 1970, where tv_sec alone carries the
    // sign.
    return kUnixEpochTicks + static_cast<std::int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

std::int64_t TicksFromUnixMilliseconds(std::int64_t unixMs) {
    return kUnixEpochTicks + unixMs * kTicksPerMillisecond;
}

std::int64_t UnixMillisecondsFromTicks(std::int64_t ticks) {
    // Rounds down, so one tick before the Unix epoch is millisecond -1 and not 0.
    return FloorDiv(ticks - kUnixEpochTicks, kTicksPerMillisecond);
}

std::string FormatRoundTrip(std::int64_t ticks) {
    std::int64_t fraction = 0;
    const std::string s = FormatClock(ticks, fraction);
    return s + fmt::format(".{:07}Z", fraction);
}

std::optional<std::int64_t> ParseRoundTrip(std::string_view text) {
    const auto p = ParseIso(text, true);
    if (!p) {
        return std::nullopt;
    }
    // "2024-05-01T02:00:00+03:00" becomes 23:00 UTC on the day before. The range is checked after
    // this step because the offset can push a reading near either limit outside it.
    const std::int64_t utc = p->clockTicks - p->offsetMinutes * kTicksPerMinute;
    if (!InRange(utc)) {
        return std::nullopt;
    }
    return utc;
}

std::int32_t LocalOffsetMinutesAt(std::int64_t utcTicks) {
    const time_t t = static_cast<time_t>(FloorDiv(utcTicks - kUnixEpochTicks, kTicksPerSecond));
    tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        // A time the system cannot convert is treated as UTC.
        return 0;
    }
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::string FormatIsoDateTime(const DateTime& value) {
    std::int64_t fraction = 0;
    std::string s = FormatClock(value.Ticks, fraction);
    s += TrimmedFraction(fraction);
    switch (value.Kind) {
        case DateTimeKind::Utc:
            return s + 'Z';
        case DateTimeKind::Local: {
            // The offset in force at that local reading; one lookup near the instant is close enough.
            const std::int32_t guess = LocalOffsetMinutesAt(value.Ticks);
            // The first lookup treats the local reading as if it were UTC. At +02:00, a reading of
            // 12:00 is looked up at 12:00 UTC and then again at 10:00 UTC, the corrected instant.
            return s + FormatOffset(LocalOffsetMinutesAt(value.Ticks - guess * kTicksPerMinute));
        }
        case DateTimeKind::Unspecified:
            break;
    }
    return s;
}

std::string FormatIsoDateTimeOffset(const DateTimeOffset& value) {
    std::int64_t fraction = 0;
    std::string s = FormatClock(value.Ticks, fraction);
    // The ticks are printed unconverted, as a reading already in the given offset.
    return s + TrimmedFraction(fraction) + FormatOffset(value.OffsetMinutes);
}

std::optional<DateTime> ParseIsoDateTime(std::string_view text) {
    const auto p = ParseIso(text, false);
    if (!p || !InRange(p->clockTicks)) {
        return std::nullopt;
    }
    switch (p->zone) {
        case ParsedIso::Utc:
            return DateTime{p->clockTicks, DateTimeKind::Utc};
        case ParsedIso::Offset: {
            const std::int64_t utc = p->clockTicks - p->offsetMinutes * kTicksPerMinute;
            // The written offset serves only to find the instant, which is then expressed in this
            // machine's zone; the offset itself is not kept.
            const std::int64_t local = utc + LocalOffsetMinutesAt(utc) * kTicksPerMinute;
            if (!InRange(local)) {
                return std::nullopt;
            }
            return DateTime{local, DateTimeKind::Local};
        }
        case ParsedIso::None:
            break;
    }
    return DateTime{p->clockTicks, DateTimeKind::Unspecified};
}

std::optional<DateTimeOffset> ParseIsoDateTimeOffset(std::string_view text) {
    const auto p = ParseIso(text, false);
    if (!p || !InRange(p->clockTicks)) {
        return std::nullopt;
    }
    std::int32_t offset = p->offsetMinutes;
    // Text without a zone is taken as local time, using the same two lookups as FormatIsoDateTime.
    // A "Z" keeps offset 0.
    if (p->zone == ParsedIso::None) {
        const std::int32_t guess = LocalOffsetMinutesAt(p->clockTicks);
        offset = LocalOffsetMinutesAt(p->clockTicks - guess * kTicksPerMinute);
    }
    const DateTimeOffset v{p->clockTicks, offset};
    // The UTC value must be in range too, so a clock reading accepted above can still be rejected
    // here.
    if (!InRange(v.UtcTicks())) {
        return std::nullopt;
    }
    return v;
}

}  // namespace brevantix
