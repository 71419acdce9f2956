#include "engine/hub/hub_code.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/sha256_hex.hpp"

namespace brevantix {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

bool IsHexOfLength(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!IsHexDigit(c)) return false;
    }
    return true;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

std::string HubCode::NewServerCode() {
    std::array<std::uint8_t, kServerCodeLength / 2> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw InvalidOperationException("The random generator failed to produce a Hub server code.");
    }
    return ToHex(bytes.data(), bytes.size());
}

std::string HubCode::NormalizeServerCode(std::optional<std::string_view> code) {
    if (!code) return {};
    return ToUpperInvariant(TrimWhiteSpace(*code));
}

bool HubCode::IsValidServerCode(std::optional<std::string_view> code) {
    return IsHexOfLength(NormalizeServerCode(code), kServerCodeLength);
}

std::string HubCode::NormalizeClientCode(std::optional<std::string_view> code) {
    if (IsBlank(code)) return {};
    const std::string upper = ToUpperInvariant(TrimWhiteSpace(*code));
    std::string result;
    result.reserve(upper.size());
    for (const char c : upper) {
        if (c != '-' && c != '_' && c != ' ') result += c;
    }
    return result;
}

bool HubCode::IsValidClientCode(std::optional<std::string_view> code) {
    return IsHexOfLength(NormalizeClientCode(code), kClientCodeLength);
}

std::string HubCode::DeriveClientCode(std::optional<std::string_view> serverCode) {
    const std::string normalized = NormalizeServerCode(serverCode);
    if (!IsHexOfLength(normalized, kServerCodeLength)) {
        throw ArgumentException("A valid 256-bit Hub server code is required.", "serverCode");
    }
    std::array<std::uint8_t, kServerCodeLength / 2> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(HexValue(normalized[2 * i]) << 4 | HexValue(normalized[2 * i + 1]));
    }
    Sha256Hex digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.Final().substr(0, kClientCodeLength);
}

std::string HubCode::GroupClientCode(std::string_view code) {
    // Counted and cut in UTF-16 code units, as every character count of the system.
    const std::u16string units = Utf8ToUtf16(IsValidUtf8(code) ? std::string(code) : DecodeUtf8Lenient(code));
    if (units.size() < kClientCodeLength) {
        throw ArgumentOutOfRangeException("A Hub code of at least 20 characters is required.", "code");
    }
    std::u16string grouped;
    for (std::size_t i = 0; i < kClientCodeLength; i += 4) {
        if (i > 0) grouped += u'-';
        grouped.append(units, i, 4);
    }
    return Utf16ToUtf8(grouped);
}

std::string HubCode::FormatNormalizedClientCode(std::optional<std::string_view> code) {
    std::string normalized = NormalizeClientCode(code);
    return Utf16Length(normalized) == kClientCodeLength ? GroupClientCode(normalized) : normalized;
}

}  // namespace brevantix
