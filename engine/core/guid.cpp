#include "engine/core/guid.hpp"

#include <array>

#include <openssl/rand.h>

#include <cstring>

#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::array<std::int8_t, 256> kHexValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<std::int8_t>(10 + i);
        values['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return values;
}();

int HexValue(char c) {
    return kHexValues[static_cast<unsigned char>(c)];
}

// Where the two digits of each byte begin in the 36-character form.
constexpr std::array<std::uint8_t, 16> kHyphenatedOffsets{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

Guid Guid::NewGuid() {
    Guid g;
    if (RAND_bytes(g.m_bytes.data(), static_cast<int>(g.m_bytes.size())) != 1) {
        throw InvalidOperationException("The random generator failed to produce an identifier.");
    }
    g.m_bytes[6] = static_cast<std::uint8_t>((g.m_bytes[6] & 0x0F) | 0x40);  // version 4
    g.m_bytes[8] = static_cast<std::uint8_t>((g.m_bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

std::optional<Guid> Guid::TryParseExact(std::string_view text, char format) {
    const bool hyphens = format == 'D' || format == 'd';
    if (!hyphens && format != 'N' && format != 'n') {
        return std::nullopt;
    }
    if (text.size() != (hyphens ? 36u : 32u)) {
        return std::nullopt;
    }
    if (hyphens && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) {
        return std::nullopt;
    }
    Guid g;
    int invalid = 0;
    for (std::size_t k = 0; k < g.m_bytes.size(); ++k) {
        const std::size_t i = hyphens ? kHyphenatedOffsets[k] : 2 * k;
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        invalid |= high | low;
        g.m_bytes[k] = static_cast<std::uint8_t>(((high & 0xF) << 4) | (low & 0xF));  // kept only when all are valid
    }
    if (invalid < 0) {
        return std::nullopt;
    }
    return g;
}

std::optional<Guid> Guid::TryParse(std::string_view text) {
    return text.size() == 36 ? TryParseExact(text, 'D') : TryParseExact(text, 'N');
}

Guid Guid::Parse(std::string_view text) {
    if (auto g = TryParse(text)) {
        return *g;
    }
    throw FormatException("Unrecognized Guid format.");
}

Guid Guid::FromByteArray(const std::uint8_t* b, std::size_t length) {
    if (length != 16) {
        throw ArgumentException("A Guid needs exactly 16 bytes.");
    }
    Guid g;
    const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < 16; ++i) {
        g.m_bytes[i] = b[order[i]];
    }
    return g;
}

std::array<std::uint8_t, 16> Guid::ToByteArray() const {
    // The permutation is its own inverse.
    const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = m_bytes[order[i]];
    }
    return out;
}

std::string Guid::ToStringN() const {
    std::string s;
    s.reserve(32);
    for (std::uint8_t b : m_bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    }
    return s;
}

std::string Guid::ToString() const {
    const std::string n = ToStringN();
    return n.substr(0, 8) + '-' + n.substr(8, 4) + '-' + n.substr(12, 4) + '-' + n.substr(16, 4) + '-' + n.substr(20);
}

bool Guid::IsEmpty() const {
    return *this == Guid();
}

}  // namespace brevantix

std::size_t std::hash<brevantix::Guid>::operator()(const brevantix::Guid& g) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, g.TextOrderBytes().data(), 8);
    std::memcpy(&b, g.TextOrderBytes().data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
