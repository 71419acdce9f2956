/*
 * Builds the log text of storage timings and entries; the stream operators reuse ToString, so both
 * forms stay identical.
 */
#include "engine/hub/hub_storage_entry.hpp"

#include <fmt/format.h>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

std::string FormatTimeSpan(std::chrono::steady_clock::duration span) {
    using namespace std::chrono;
    // Counts in ticks of 100 nanoseconds; the cast cuts toward zero, so 150 ns becomes one tick
    // and 99 ns prints as "00:00:00".
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(span).count();
    // The magnitude as unsigned, so the most negative value does not overflow.
    const std::uint64_t magnitude =
        ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
    constexpr std::uint64_t kPerSecond = 10'000'000;
    const std::uint64_t seconds = magnitude / kPerSecond;
    const std::uint64_t fraction = magnitude % kPerSecond;
    // For 90,061.5 seconds, days is 1 and fraction 5,000,000; hours are 25 % 24 = 1, minutes 1501
    // % 60 = 1 and seconds 1, giving "1.01:01:01.5000000".
    const std::uint64_t days = seconds / 86'400;
    std::string text = ticks < 0 ? "-" : "";
    if (days > 0) text += fmt::format("{}.", days);
    text += fmt::format("{:02}:{:02}:{:02}", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    // Padded to seven digits, because one tick must read ".0000001" and not ".1".
    if (fraction > 0) text += fmt::format(".{:07}", fraction);
    return text;
}

std::string ToString(const HubStorageOptions& value) {
    // The view refers to a temporary string that lives until the end of this whole return
    // expression, so the chain must stay one statement.
    return hub_format::RecordText("HubStorageOptions")
        .Add("ReadTimeout", std::string_view(FormatTimeSpan(value.ReadTimeout)))
        .Add("RetryInterval", std::string_view(FormatTimeSpan(value.RetryInterval)))
        .Finish();
}

std::string ToString(const HubStorageEntry& value) {
    return hub_format::RecordText("HubStorageEntry")
        .Add("Name", std::string_view(value.Name))
        .Add("FullPath", std::string_view(value.FullPath))
        .Add("IsDirectory", value.IsDirectory)
        .Add("Length", value.Length)
        .Add("LastWriteTimeUtc", value.LastWriteTimeUtc)
        .Add("HasChildren", value.HasChildren)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const HubStorageOptions& value) {
    return out << ToString(value);
}
std::ostream& operator<<(std::ostream& out, const HubStorageEntry& value) {
    return out << ToString(value);
}

}  // namespace brevantix
