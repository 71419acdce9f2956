/*
 * Turns shortcodes and text smileys into emoji in one left-to-right pass over the bytes of a text.
 * At a colon ReplaceEmoji first tries a shortcode, which EmojiForShortcode looks up by binary
 * search in a table sorted at compile time, then a smiley from a short list. When neither fits,
 * the byte is copied unchanged, so multi-byte UTF-8 passes through whole. Replaced text is not
 * scanned again, and both tables are constant.
 */
#include "app/markdown/markdown_emoji.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace brevantix {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by name for the binary search.
constexpr auto kShortcodes = [] {
    // The size must equal the number of entries: a larger one would leave entries with empty
    // names, a smaller one does not compile.
    std::array<Entry, 80> table{{
        {"+1", "👍"},
        {"-1", "👎"},
        {"100", "💯"},
        {"angry", "😠"},
        {"arrow_down", "⬇️"},
        {"arrow_left", "⬅️"},
        {"arrow_right", "➡️"},
        {"arrow_up", "⬆️"},
        {"bell", "🔔"},
        {"blush", "😊"},
        {"broken_heart", "💔"},
        {"bug", "🐛"},
        {"bulb", "💡"},
        {"calendar", "📅"},
        {"check", "✔️"},
        {"clap", "👏"},
        {"clock", "🕒"},
        {"cloud", "☁️"},
        {"coffee", "☕"},
        {"computer", "💻"},
        {"confused", "😕"},
        {"construction", "🚧"},
        {"cry", "😢"},
        {"disappointed", "😞"},
        {"email", "📧"},
        {"exclamation", "❗"},
        {"eyes", "👀"},
        {"file_folder", "📁"},
        {"fire", "🔥"},
        {"floppy_disk", "💾"},
        {"gift", "🎁"},
        {"grin", "😁"},
        {"grinning", "😀"},
        {"hammer", "🔨"},
        {"heart", "❤️"},
        {"heart_eyes", "😍"},
        {"heavy_check_mark", "✔️"},
        {"hourglass", "⌛"},
        {"hugs", "🤗"},
        {"information_source", "ℹ️"},
        {"joy", "😂"},
        {"key", "🔑"},
        {"laughing", "😆"},
        {"link", "🔗"},
        {"lock", "🔒"},
        {"mag", "🔍"},
        {"memo", "📝"},
        {"muscle", "💪"},
        {"neutral_face", "😐"},
        {"no_entry", "⛔"},
        {"ok", "🆗"},
        {"ok_hand", "👌"},
        {"open_mouth", "😮"},
        {"package", "📦"},
        {"paperclip", "📎"},
        {"partying_face", "🥳"},
        {"point_right", "👉"},
        {"pray", "🙏"},
        {"question", "❓"},
        {"raised_hands", "🙌"},
        {"rocket", "🚀"},
        {"scream", "😱"},
        {"slightly_smiling_face", "🙂"},
        {"smile", "😄"},
        {"smiley", "😃"},
        {"sob", "😭"},
        {"sparkles", "✨"},
        {"star", "⭐"},
        {"stuck_out_tongue", "😛"},
        {"sunglasses", "😎"},
        {"sweat_smile", "😅"},
        {"tada", "🎉"},
        {"thinking", "🤔"},
        {"thumbsdown", "👎"},
        {"thumbsup", "👍"},
        {"warning", "⚠️"},
        {"wave", "👋"},
        {"white_check_mark", "✅"},
        {"wink", "😉"},
        {"x", "❌"},
    }};
    // Runs during constant evaluation, so new entries may be added in any place.
    std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    return table;
}();

// The usual text smileys; none is a prefix of another.
// clang-format off
constexpr std::array<Entry, 19> kSmileys{{
    {":)", "🙂"}, {":-)", "🙂"}, {":(", "🙁"}, {":-(", "🙁"}, {";)", "😉"}, {";-)", "😉"},
    {":D", "😀"}, {":-D", "😀"}, {":P", "😛"}, {":-P", "😛"}, {":p", "😛"}, {":-p", "😛"},
    {":O", "😮"}, {":-O", "😮"}, {":|", "😐"}, {":-|", "😐"}, {":'(", "😢"}, {"<3", "❤️"},
    {"</3", "💔"},
}};
// clang-format on

constexpr std::size_t kMaxShortcodeLength = 32;

// Upper-case letters are not included, so ":Rocket:" stays as typed.
bool IsShortcodeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `end` is the index just past the smiley and is at most the text size. In ":))" the character
// after ":)" is ")", so nothing is replaced there.
bool EndsSmiley(std::string_view text, std::size_t end) {
    if (end == text.size()) return true;
    const char c = text[end];
    return IsAsciiSpace(c) || c == '.' || c == ',' || c == '!' || c == '?';
}

}  // namespace

std::optional<std::string_view> EmojiForShortcode(std::string_view name) {
    const auto found = std::lower_bound(kShortcodes.begin(), kShortcodes.end(), name,
                                        [](const Entry& entry, std::string_view key) { return entry.first < key; });
    // lower_bound gives the first name not less than the key: "rock" lands on "rocket", so
    // equality must still be checked.
    if (found == kShortcodes.end() || found->first != name) return std::nullopt;
    // The view points into a string literal and stays valid for the whole run of the program.
    return found->second;
}

std::string ReplaceEmoji(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ':') {
            std::size_t end = i + 1;
            while (end < text.size() && end - i <= kMaxShortcodeLength && IsShortcodeChar(text[end])) ++end;
            // A name needs at least one character and a closing colon. For ":rocket:" at 0, `end`
            // stops at 7, the name is the 6 characters from 1, and the scan goes on at 8.
            if (end < text.size() && text[end] == ':' && end > i + 1) {
                if (const auto emoji = EmojiForShortcode(text.substr(i + 1, end - i - 1))) {
                    out += *emoji;
                    i = end + 1;
                    continue;
                }
            }
        }
        // The character before is read from the input, not from `out`, so a smiley directly after
        // a shortcode's closing colon stays as typed.
        if ((c == ':' || c == ';' || c == '<') && (i == 0 || IsAsciiSpace(text[i - 1]))) {
            const auto smiley = std::find_if(kSmileys.begin(), kSmileys.end(), [&](const Entry& entry) {
                return text.substr(i).starts_with(entry.first) && EndsSmiley(text, i + entry.first.size());
            });
            if (smiley != kSmileys.end()) {
                out += smiley->second;
                i += smiley->first.size();
                continue;
            }
        }
        // Only one byte is consumed, so the closing colon of an unknown name can open the next
        // one: ":a:rocket:" becomes ":a🚀".
        out += c;
        ++i;
    }
    return out;
}

}  // namespace brevantix
