#pragma once
// White space and blank texts. White space is the Unicode White_Space set; texts are UTF-8, and an ill-formed
// byte is never white space. Pure functions, thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// Tab to carriage return, space, NEL, no-break space, the Ogham space mark, the spaces U+2000..U+200A, the line
// and paragraph separators, the narrow no-break space, the medium mathematical space and the ideographic space.
bool IsWhiteSpace(char32_t c) noexcept;

// Blank: absent, empty or only white space.
bool IsBlank(std::string_view utf8) noexcept;
inline bool IsBlank(const std::string& utf8) noexcept { return IsBlank(std::string_view(utf8)); }
inline bool IsBlank(const char* utf8) noexcept { return IsBlank(std::string_view(utf8)); }
inline bool IsBlank(const std::optional<std::string>& utf8) noexcept { return !utf8 || IsBlank(std::string_view(*utf8)); }
inline bool IsBlank(std::optional<std::string_view> utf8) noexcept { return !utf8 || IsBlank(*utf8); }

// The text without the white space at both ends.
std::string_view TrimWhiteSpace(std::string_view utf8) noexcept;

}  // namespace brevantix
