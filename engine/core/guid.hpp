#pragma once
// 128-bit identifier. Bytes are kept in text order (the order the 32 hex digits are written in);
// ToByteArray/FromByteArray use the mixed-endian layout of the original platform (first three groups
// little-endian), which byte-derived identifiers depend on.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

class Guid {
public:
    Guid() = default;  // the empty (all-zero) identifier

    // Random version-4 identifier from the OpenSSL generator.
    static Guid NewGuid();
    static Guid Empty() { return Guid(); }

    // Accepts exactly the 36-character hyphenated form or the 32-digit form, hex digits of either case.
    // Parse throws FormatException.
    static Guid Parse(std::string_view text);
    static std::optional<Guid> TryParse(std::string_view text);
    // format 'D' (36 characters, hyphenated) or 'N' (32 digits) only.
    static std::optional<Guid> TryParseExact(std::string_view text, char format);

    // 16 bytes in the mixed-endian layout; FromByteArray throws ArgumentException for another length.
    static Guid FromByteArray(const std::uint8_t* bytes, std::size_t length);
    static Guid FromByteArray(const std::array<std::uint8_t, 16>& bytes) { return FromByteArray(bytes.data(), 16); }
    std::array<std::uint8_t, 16> ToByteArray() const;

    std::string ToString() const;   // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case
    std::string ToStringN() const;  // 32 lower-case digits

    bool IsEmpty() const;
    const std::array<std::uint8_t, 16>& TextOrderBytes() const { return m_bytes; }

    // Ordering by the text-order bytes (the same as ordinal order of ToString()).
    auto operator<=>(const Guid&) const = default;
    bool operator==(const Guid&) const = default;

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

}  // namespace brevantix

template <>
struct std::hash<brevantix::Guid> {
    std::size_t operator()(const brevantix::Guid& g) const noexcept;
};
