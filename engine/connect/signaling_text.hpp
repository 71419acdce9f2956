#pragma once
// Text helpers of the signaling clients: query escaping and masking of secrets in log lines.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevantix::signaling_text {

// Escapes as URI data: every byte other than A-Z, a-z, 0-9, '-', '.', '_', '~' becomes %XX (upper-case hex).
std::string EscapeDataString(std::string_view value);

// "key=escaped" pairs joined by '&', skipping blank values.
std::string BuildQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

// The address with the value of every "token", "code" (a Hub code), "hardware_hash" and "public_key" query
// parameter replaced by "***" and every "room_id" (a room or reconnect code) shortened to its first two characters
// and "…", for log lines.
std::string MaskUrl(std::string_view url);

// A room or reconnect code as log lines show it: its first two characters and "…".
std::string ShortenCode(std::string_view code);

// The text with the string value of each named JSON member (any letter case) replaced by "***".
// Works on malformed JSON as well, so that nothing secret reaches a log line.
std::string MaskJsonMembers(std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace brevantix::signaling_text
