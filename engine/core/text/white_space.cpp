/*
 * Classifies code points and trims UTF-8 text, with IsBlank asking whether the trim left nothing.
 * TrimWhiteSpace skips forward to the first other character, then walks back over an ASCII tail,
 * and scans forward again only if that walk meets a non-ASCII byte. Its non-empty results are
 * views into the caller's text.
 */
#include "engine/core/text/white_space.hpp"

#include "engine/core/text/utf.hpp"

namespace brevantix {

bool IsWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsBlank(std::string_view utf8) noexcept {
    return TrimWhiteSpace(utf8).empty();
}

std::string_view TrimWhiteSpace(std::string_view utf8) noexcept {
    size_t begin = 0;
    for (;;) {
        if (begin == utf8.size()) return {};
        if (const auto byte = static_cast<unsigned char>(utf8[begin]); byte < 0x80) {
            if (!IsWhiteSpace(byte)) break;
            ++begin;
            continue;
        }
        char32_t c = 0;
        bool valid = false;
        const size_t length = DecodeUtf8At(utf8, begin, c, valid);
        if (!valid || !IsWhiteSpace(c)) break;
        begin += length;
    }
    // Trailing ASCII needs no decoding: an ASCII byte is never part of a longer sequence.
    for (size_t end = utf8.size(); end > begin; --end) {
        const auto byte = static_cast<unsigned char>(utf8[end - 1]);
        if (byte >= 0x80) break;
        if (!IsWhiteSpace(byte)) return utf8.substr(begin, end - begin);
    }
    size_t end = begin;  // one past the last code point that is not white space
    // White space inside the text is kept because a later character moves end past it: "a",
    // U+00A0, "b", U+00A0 is six bytes long and ends up with end at 4.
    for (size_t pos = begin; pos < utf8.size();) {
        char32_t c = 0;
        bool valid = false;
        const size_t length = DecodeUtf8At(utf8, pos, c, valid);
        if (!valid || !IsWhiteSpace(c)) end = pos + length;
        pos += length;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace brevantix
