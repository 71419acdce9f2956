#include "engine/core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace brevantix {
namespace {

// Runs a test body with the process time zone set to a fixed offset, restoring it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(Time, TickConversions) {
    EXPECT_EQ(TicksFromTimespec(timespec{0, 0}), kUnixEpochTicks);
    EXPECT_EQ(TicksFromTimespec(timespec{1, 123456789}), kUnixEpochTicks + 11234567);  // floored to 100 ns
    EXPECT_EQ(TicksFromUnixMilliseconds(1500), kUnixEpochTicks + 15'000'000);
    EXPECT_EQ(UnixMillisecondsFromTicks(kUnixEpochTicks + 15'009'999), 1500);
    EXPECT_EQ(UnixMillisecondsFromTicks(kUnixEpochTicks - 1), -1);  // floored, not truncated
    const std::int64_t now = UtcNowTicks();
    EXPECT_GT(now, *ParseRoundTrip("2024-01-01T00:00:00.0000000Z"));
}

TEST(Time, RoundTripFormHasSevenDigitsAndZ) {
    EXPECT_EQ(FormatRoundTrip(0), "0001-01-01T00:00:00.0000000Z");
    EXPECT_EQ(FormatRoundTrip(kMaxTicks), "9999-12-31T23:59:59.9999999Z");
    EXPECT_EQ(FormatRoundTrip(kUnixEpochTicks), "1970-01-01T00:00:00.0000000Z");
    const auto t = ParseRoundTrip("2026-12-16T21:15:48.1234567Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(FormatRoundTrip(*t), "2026-12-16T21:15:48.1234567Z");
    EXPECT_EQ(FormatRoundTrip(*ParseRoundTrip("2024-02-29T23:59:59.9999999Z")), "2024-02-29T23:59:59.9999999Z");
}

TEST(Time, ParseRoundTripConvertsOffsetsAndRejectsMalformed) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: rejected
    };
    const std::vector<Case> cases = {
        {"2024-05-01T12:20:30.5+02:00", "2024-05-01T10:20:30.5000000Z"},
        {"2024-05-01T00:20:30-01:30", "2024-05-01T01:50:30.0000000Z"},
        {"2024-12-31T23:00:00.0000000-01:00", "2025-01-01T00:00:00.0000000Z"},
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.0000000Z"},
        {"2024-05-01T10:20:30", nullptr},            // no zone
        {"2024-05-01", nullptr},                     // no time
        {"2024-05-01T10:20Z", nullptr},              // no seconds
        {"2024-05-01T10:20:30.12345678Z", nullptr},  // eight fraction digits
        {"2024-05-01T10:20:30.Z", nullptr},
        {"2023-02-29T00:00:00Z", nullptr},
        {"2024-13-01T00:00:00Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01T10:20:30+2:00", nullptr},
        {"2024-05-01T10:20:30+02:00x", nullptr},
        {"2024-05-01 10:20:30Z", nullptr},
        {"0001-01-01T00:00:00+01:00", nullptr},  // before the first tick
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = ParseRoundTrip(c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(t) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(FormatRoundTrip(*t), c.utc) << c.text;
        }
    }
}

TEST(Time, IsoDateTimeTrimsFractionAndKeepsKind) {
    const std::int64_t t = *ParseRoundTrip("2024-05-01T10:20:30.0000000Z");
    EXPECT_EQ(FormatIsoDateTime(DateTime::FromUtcTicks(t)), "2024-05-01T10:20:30Z");
    EXPECT_EQ(FormatIsoDateTime(DateTime::FromUtcTicks(t + 2'500'000)), "2024-05-01T10:20:30.25Z");
    EXPECT_EQ(FormatIsoDateTime(DateTime::FromUtcTicks(t + 1)), "2024-05-01T10:20:30.0000001Z");
    EXPECT_EQ(FormatIsoDateTime(DateTime{t, DateTimeKind::Unspecified}), "2024-05-01T10:20:30");
    EXPECT_EQ(FormatIsoDateTimeOffset(DateTimeOffset{t, 0}), "2024-05-01T10:20:30+00:00");
    EXPECT_EQ(FormatIsoDateTimeOffset(DateTimeOffset{t, -330}), "2024-05-01T10:20:30-05:30");

    EXPECT_EQ(ParseIsoDateTime("2024-05-01T10:20:30.25Z"), DateTime::FromUtcTicks(t + 2'500'000));
    EXPECT_EQ(ParseIsoDateTime("2024-05-01"),
              (DateTime{t - (10 * 3600 + 20 * 60 + 30) * kTicksPerSecond, DateTimeKind::Unspecified}));
    EXPECT_EQ(ParseIsoDateTime("2024-05-01T10:20"), (DateTime{t - 30 * kTicksPerSecond, DateTimeKind::Unspecified}));
    EXPECT_FALSE(ParseIsoDateTime("2024-05-01T10"));
    EXPECT_FALSE(ParseIsoDateTime("05/01/2024"));
}

TEST(Time, OffsetsConvertThroughLocalTime) {
    ScopedTimeZone tz("UTC-03");  // POSIX sign: three hours east of UTC
    const std::int64_t t = *ParseRoundTrip("2024-05-01T10:20:30.0000000Z");
    const auto local = ParseIsoDateTime("2024-05-01T12:20:30+02:00");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Kind, DateTimeKind::Local);
    EXPECT_EQ(local->Ticks, t + 3 * 3600 * kTicksPerSecond);
    EXPECT_EQ(FormatIsoDateTime(*local), "2024-05-01T13:20:30+03:00");

    const auto withoutOffset = ParseIsoDateTimeOffset("2024-05-01T13:20:30");
    ASSERT_TRUE(withoutOffset);
    EXPECT_EQ(withoutOffset->OffsetMinutes, 180);
    EXPECT_EQ(withoutOffset->UtcTicks(), t);
    EXPECT_EQ(ParseIsoDateTimeOffset("2024-05-01T12:20:30+02:00"), (DateTimeOffset{t, 0}));  // same instant
}

}  // namespace
}  // namespace brevantix
