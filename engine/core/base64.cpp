/*
 * Converts between bytes and Base64 text, with one encoder and one digit decoder shared by the
 * standard and URL-safe forms. The public functions differ only in the alphabet or table they
 * pass, in padding, and in how strict they are. Decoding first reduces the text to bare digits,
 * then maps them through a 256-entry table. Malformed text gives std::nullopt, while empty text
 * decodes to an empty result.
 */
#include "engine/core/base64.hpp"

#include <array>

namespace brevantix {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values are 0 to 63, so this marker cannot collide with one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeTable(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    // The cast keeps the index in 0..255 where char is signed.
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kStandardTable = MakeTable(kStandard);
constexpr auto kUrlTable = MakeTable(kUrl);

std::string Encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may be
    // shorter.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two digits, the second padded with four zero bits: 0x4D gives 19 and 16,
    // "TQ".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        // Two bytes fill three digits, the last with two zero bits: 0x4D 0x61 gives "TWE".
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes digits only (no padding, no white space). A length of 1 modulo 4 cannot come from any input and is
// refused. With `canonical`, the bits of the last digit that carry no data must be zero.
std::optional<std::vector<std::uint8_t>> DecodeDigits(std::string_view digits, const std::array<std::uint8_t, 256>& table,
                                                      bool canonical) {
    if (digits.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    // An upper bound: 7 digits give 3 + 2 = 5 bytes, which is exact; 6 digits give 4.
    out.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int count = 0;
    for (const char c : digits) {
        const std::uint8_t v = table[static_cast<unsigned char>(c)];
        // "=" is in neither alphabet, so padding left in the digits is refused here as well.
        if (v == kInvalid) return std::nullopt;
        acc = (acc << 6) | v;
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            count = 0;
        }
    }
    // Two digits hold 12 bits: 8 of data and 4 spare. "TQ" gives 0x4D0, so the byte is 0x4D; "TR"
    // gives 0x4D1, which the canonical check refuses.
    if (count == 2) {
        if (canonical && (acc & 0x0F) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (count == 3) {
        // Three digits hold 18 bits: 16 of data and 2 spare, hence the shifts by 10 and 2.
        if (canonical && (acc & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

// Splits a padded text into its digits, checking that the padding fits: the whole length a multiple of 4 and
// "=" only as the last one or two characters of the last group.
std::optional<std::string_view> StripPadding(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view digits = text.substr(0, text.size() - pad);
    // Catches a third "=" or one inside the text: "A===" leaves "A=" and is refused.
    if (digits.find('=') != std::string_view::npos) return std::nullopt;
    return digits;
}

// A view, not a copy: it is valid only as long as the characters behind `s`.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) { return Encode(bytes, kStandard, true); }
std::string Base64Encode(std::string_view bytes) { return Encode(AsBytes(bytes), kStandard, true); }

std::optional<std::vector<std::uint8_t>> Base64DecodeStrict(std::string_view text) {
    const auto digits = StripPadding(text);
    if (!digits) return std::nullopt;
    return DecodeDigits(*digits, kStandardTable, true);
}

std::optional<std::string> Base64DecodeStrictToString(std::string_view text) {
    auto bytes = Base64DecodeStrict(text);
    if (!bytes) return std::nullopt;
    // Built from the range, so zero bytes are kept; the bytes are not checked to be UTF-8.
    return std::string(bytes->begin(), bytes->end());
}

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) { return Encode(bytes, kUrl, false); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(AsBytes(bytes), kUrl, false); }

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
    std::string_view digits = text;
    // A single "=" puts the whole text under the padded rules: "TQ" and "TQ==" decode, "TQ=" is
    // refused for its length.
    if (text.find('=') != std::string_view::npos) {
        const auto stripped = StripPadding(text);
        if (!stripped) return std::nullopt;
        digits = *stripped;
    }
    return DecodeDigits(digits, kUrlTable, true);
}

std::optional<std::vector<std::uint8_t>> Base64DecodeForgiving(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text) {
        // Skipping comes before the length check, so line breaks do not count towards the multiple
        // of 4, and white space may even separate two "=".
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        compact += c;
    }
    // The digits are a view into `compact`, which must stay alive and unchanged until they are
    // decoded.
    const auto digits = StripPadding(compact);
    if (!digits) return std::nullopt;
    // Without the canonical check "TR==" decodes to 0x4D, just as "TQ==" does.
    return DecodeDigits(*digits, kStandardTable, false);
}

}  // namespace brevantix
