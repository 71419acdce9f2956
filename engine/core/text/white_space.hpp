#pragma once
// Unicode white space (the White_Space property: tabs, line breaks, U+0085, U+00A0 and the space separators) in
// UTF-8 text. Pure and thread-safe.
#include <string_view>

namespace brevantix {

// True for empty text and for text of white space only. Ill-formed UTF-8 is not white space.
bool IsWhiteSpaceOnly(std::string_view utf8);

// The text without leading and trailing white space.
std::string_view TrimWhiteSpace(std::string_view utf8);

}  // namespace brevantix
