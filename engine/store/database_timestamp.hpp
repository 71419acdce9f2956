#pragma once
// The time text of the database tables: "yyyy-MM-ddTHH:mm:ss.fffffff+00:00", always UTC, always 33 characters,
// so that comparing or sorting the text orders by time. Stateless; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/time.hpp"

namespace brevantix {

// ArgumentOutOfRangeException for an instant outside 0001-01-01 .. 9999-12-31.
std::string ToDatabaseTimestamp(std::int64_t utcTicks);
// The same instant written at offset zero.
std::string ToDatabaseTimestamp(const DateTimeOffset& value);

// Which texts ParseDatabaseTimestamp reads. Every shape has seven fraction digits at fixed places.
enum class DatabaseTimestampShapes {
    // 28 characters ending in "Z", 33 ending in ±hh:mm. Anything else fails with FormatException, an offset
    // beyond 14 hours included.
    Zoned,
    // Zoned, plus 27 characters without a zone (the machine's local time, with its offset at that time) and 32
    // ending in ±h:mm. An offset beyond 14 hours fails with ArgumentOutOfRangeException; any other bad text,
    // a date or time out of range included, with FormatException.
    Any,
};

// Reads the text and keeps the offset it names (nothing is converted to UTC).
DateTimeOffset ParseDatabaseTimestamp(std::string_view text, DatabaseTimestampShapes shapes);

}  // namespace brevantix
