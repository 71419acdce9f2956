#pragma once
// The two hub codes. The server code (64 upper-case hex digits of 32 secure random bytes) is the owner's
// credential; the public code is the first 20 hex digits of the SHA-256 digest of the server code's bytes,
// shown in five groups of four. Stateless; safe from any thread. Nothing here logs or echoes a server code.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

class HubCode {
public:
    HubCode() = delete;

    static constexpr std::size_t kServerCodeLength = 64;
    static constexpr std::size_t kClientCodeLength = 20;

    // A new server code from 32 bytes of OpenSSL's secure random source.
    static std::string NewServerCode();

    // None gives ""; otherwise trimmed and upper-cased. Inner characters stay.
    static std::string NormalizeServerCode(std::optional<std::string_view> code);
    // 64 hex digits after normalisation.
    static bool IsValidServerCode(std::optional<std::string_view> code);

    // None or blank gives ""; otherwise trimmed, upper-cased, then every "-", "_" and " " removed (other white
    // space inside stays).
    static std::string NormalizeClientCode(std::optional<std::string_view> code);
    // 20 hex digits after normalisation.
    static bool IsValidClientCode(std::optional<std::string_view> code);

    // The normalised public code of a server code; ArgumentException naming "serverCode" for an invalid one.
    static std::string DeriveClientCode(std::optional<std::string_view> serverCode);

    // The first 20 characters in five groups of four joined by "-"; later characters are dropped.
    // ArgumentOutOfRangeException for fewer than 20 characters.
    static std::string GroupClientCode(std::string_view code);

    // The normalised public code, grouped when it has exactly 20 characters, else as it is.
    static std::string FormatNormalizedClientCode(std::optional<std::string_view> code);
};

}  // namespace brevantix
