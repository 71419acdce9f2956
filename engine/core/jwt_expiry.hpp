#pragma once
// Reads the expiry ("exp") of a JSON Web Token without checking its signature.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brevantix {

class JwtExpiry {
public:
    JwtExpiry() = delete;

    // True when the payload (the second "."-separated segment) is a JSON object whose "exp" member is an integer
    // of seconds since the Unix epoch within 0001-01-01T00:00:00Z..9999-12-31T23:59:59Z; expiresAtTicks is then
    // that instant in UTC ticks (100 ns since 0001-01-01). Any malformed token gives false with expiresAtTicks 0;
    // only failures unrelated to the input (out of memory) propagate.
    static bool TryGetExpiry(std::optional<std::string_view> token, std::int64_t& expiresAtTicks);

    // Base64url in the forgiving form tokens arrive in: "-" and "_" map to "+" and "/", missing padding is added
    // from the length modulo 4, white space is skipped. Throws FormatException on text that is not Base64.
    static std::vector<std::uint8_t> Base64UrlDecode(std::string_view text);
};

}  // namespace brevantix
