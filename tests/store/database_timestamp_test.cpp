/*
 * Checks the text form of instants in the database: writing puts an instant at offset zero,
 * reading keeps the offset found in the text, and malformed or out-of-range texts throw. Accepted
 * texts are compared in UTC ticks with one shared instant, kUtc. The shape without an offset is
 * read as local time, so the test that uses it holds a ScopedTimeZone until its end.
 */
#include "engine/store/database_timestamp.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

constexpr std::int64_t kMinute = 60 * kTicksPerSecond;

// 2025-03-09T12:05:07.1230000Z
const std::int64_t kUtc = *ParseRoundTrip("2025-03-09T12:05:07.1230000Z");

// Sets the process time zone for one test and restores the previous one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied before setenv, because changing the environment may invalidate
        // the pointer from getenv.
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // An empty optional means TZ was not set at all, which is restored by unsetting it. tzset
        // then makes the C library read the change.
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(DatabaseTimestampTest, WritesTheInstantAtOffsetZero) {
    // The first member is the local clock, 14:05:07 at +02:00, so the instant is kUtc.
    const DateTimeOffset plusTwo{kUtc + 120 * kMinute, 120};
    EXPECT_EQ(ToDatabaseTimestamp(plusTwo), "2025-03-09T12:05:07.1230000+00:00");
    const DateTimeOffset back = ParseDatabaseTimestamp(ToDatabaseTimestamp(plusTwo), DatabaseTimestampShapes::Any);
    // Equality compares instants: these two are equal although their offsets are 0 and 120.
    EXPECT_EQ(back, plusTwo);
    EXPECT_EQ(back.OffsetMinutes, 0);
    // Tick 0 at +01:00 is an instant one hour before tick 0, which is out of range.
    EXPECT_THROW(ToDatabaseTimestamp(DateTimeOffset{0, 60}), ArgumentOutOfRangeException);
}

TEST(DatabaseTimestampTest, ReadsFourShapesAndKeepsTheOffset) {
    const ScopedTimeZone zone("XST-05:30");  // POSIX: five and a half hours east of UTC, no daylight time
    struct Case {
        const char* Text;
        std::int32_t Offset;
    };
    const Case cases[] = {
        {"2025-03-09T12:05:07.1230000Z", 0},                  // 28
        {"2025-03-09T14:05:07.1230000+02:00", 120},           // 33
        {"2025-03-09T06:35:07.1230000-05:30", -330},          // 33
        {"2025-03-09T06:35:07.1230000-5:30", -330},           // 32
        {"2025-03-09T17:35:07.1230000", 330},                 // 27: local time
        {"2025-03-10T02:05:07.1230000+14:00", 14 * 60},       // the widest offset
    };
    for (const auto& c : cases) {
        const DateTimeOffset value = ParseDatabaseTimestamp(c.Text, DatabaseTimestampShapes::Any);
        // For example, 06:35:07 at -05:30 plus five and a half hours is 12:05:07 UTC.
        EXPECT_EQ(value.UtcTicks(), kUtc) << c.Text;
        EXPECT_EQ(value.OffsetMinutes, c.Offset) << c.Text;
    }
}

TEST(DatabaseTimestampTest, RefusesOtherTexts) {
    // The last text is well formed, but its UTC instant falls before year 1.
    for (const char* bad : {"", "2025-03-09T12:05:07.123+00:00", "2025-03-09T12:05:07+00:00",
                            "2025-03-09T12:05:07", "2025-03-09 12:05:07.1230000+00:00",
                            "2025-03-09T12:05:07.1230000+00:00 ", "2025-03-09T12:05:07.1230000+0000",
                            "2025-03-09T12:05:07.1230000z", "2025-02-30T12:05:07.1230000+00:00",
                            "2025-03-09T12:05:07.1230000+01:60",
                            "2025-03-09T12:05:07.1230000+9:99", "0001-01-01T00:00:00.0000000+01:00"}) {
        EXPECT_THROW(ParseDatabaseTimestamp(bad, DatabaseTimestampShapes::Any), FormatException) << bad;
    }
    // These are well formed but lie beyond 14 hours, which the Any reader reports with a different
    // exception than bad syntax.
    for (const char* beyond : {"2025-03-09T12:05:07.1230000+14:01", "2025-03-09T12:05:07.1230000-15:00"}) {
        EXPECT_THROW(ParseDatabaseTimestamp(beyond, DatabaseTimestampShapes::Any), ArgumentOutOfRangeException)
            << beyond;
    }
    // The zoned reader takes neither the local nor the one-digit-hour shape, and calls a wide offset malformed.
    for (const char* zonedBad : {"2025-03-09T12:05:07.1230000", "2025-03-09T06:35:07.1230000-5:30",
                                 "2025-03-09T12:05:07.1230000+15:00"}) {
        EXPECT_THROW(ParseDatabaseTimestamp(zonedBad, DatabaseTimestampShapes::Zoned), FormatException) << zonedBad;
    }
}

}  // namespace
}  // namespace brevantix
