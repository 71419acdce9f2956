#include "engine/core/text/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace brevantix {

namespace {

// The byte length of the white-space code point at `at`, or 0 when none starts there.
int32_t WhiteSpaceAt(const uint8_t* bytes, int32_t at, int32_t length) {
    int32_t next = at;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    return c >= 0 && u_isUWhiteSpace(c) ? next - at : 0;
}

}  // namespace

bool IsWhiteSpaceOnly(std::string_view utf8) { return TrimWhiteSpace(utf8).empty(); }

std::string_view TrimWhiteSpace(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < length) {
        const int32_t size = WhiteSpaceAt(bytes, start, length);
        if (size == 0) break;
        start += size;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace brevantix
