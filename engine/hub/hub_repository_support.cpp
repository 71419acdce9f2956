#include "engine/hub/hub_repository_support.hpp"

#include "engine/core/clock.hpp"
#include "engine/store/database_timestamp.hpp"

namespace brevantix::hub_store {

SqlValue TimeValue(const std::optional<DateTimeOffset>& value) {
    return value ? SqlValue(ToDatabaseTimestamp(*value)) : SqlValue();
}

DateTimeOffset ReadTime(const SqlRow& row, int column) {
    return ParseDatabaseTimestamp(row.GetText(column), DatabaseTimestampShapes::Any);
}

std::optional<DateTimeOffset> ReadOptionalTime(const SqlRow& row, int column) {
    if (row.IsNull(column)) return std::nullopt;
    return ReadTime(row, column);
}

DateTimeOffset ReadRoundTrip(const SqlRow& row, int column) {
    const auto ticks = ParseRoundTrip(row.GetText(column));
    if (!ticks) throw FormatException("The column does not hold a round-trip time.");
    return DateTimeOffset{*ticks, 0};
}

DateTimeOffset WriteTime(const std::optional<DateTimeOffset>& given) {
    if (given) return DateTimeOffset{given->UtcTicks(), 0};
    return Clock::System()->UtcNow();
}

std::optional<ReceiveStoragePolicy> NormalizeReceivePolicy(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    if (*value < 0 || *value > static_cast<std::int64_t>(ReceiveStoragePolicy::RejectItems)) {
        return ReceiveStoragePolicy::Rename;
    }
    return static_cast<ReceiveStoragePolicy>(*value);
}

}  // namespace brevantix::hub_store
