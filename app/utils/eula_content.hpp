#pragma once
// The end-user agreement shown before first use, and its fingerprint. The settings keep the fingerprint of the
// text the user accepted; a changed text no longer matches it and is shown again.
#include <string>
#include <string_view>

namespace brevantix {

class EulaContent {
public:
    static std::string_view Text();
    // SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
    static std::string GetHash();
    static std::string HashOf(std::string_view text);
};

}  // namespace brevantix
