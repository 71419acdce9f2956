#pragma once
// Emoji shortcodes (":rocket:") and the usual text smileys (":-)", "<3") in Markdown text, from a small table of
// our own. Unknown shortcodes stay as typed. Pure functions, thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// The emoji of a shortcode name without its colons ("thumbsup"), or none.
std::optional<std::string_view> EmojiForShortcode(std::string_view name);

// The text with known shortcodes and smileys replaced. A smiley counts only as a word of its own: at the start or
// after white space, and before the end, white space or one of . , ! ?
std::string ReplaceEmoji(std::string_view text);

}  // namespace brevantix
