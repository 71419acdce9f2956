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
    size_t end = 0;  // one past the last code point that is not white space
    bool seenContent = false;
    for (size_t pos = 0; pos < utf8.size();) {
        char32_t c = 0;
        bool valid = false;
        const size_t length = DecodeUtf8At(utf8, pos, c, valid);
        if (!valid || !IsWhiteSpace(c)) {
            if (!seenContent) {
                begin = pos;
                seenContent = true;
            }
            end = pos + length;
        }
        pos += length;
    }
    return seenContent ? utf8.substr(begin, end - begin) : std::string_view{};
}

}  // namespace brevantix
