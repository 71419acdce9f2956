#pragma once
// Base64 (RFC 4648 §4) and Base64url (RFC 4648 §5) encoding and decoding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Strict standard Base64: the length is a multiple of 4, padding is present where needed and only at the end,
// no white space or other characters outside the alphabet, and the unused bits of the last group are zero
// (so every accepted text is the one Base64Encode gives). std::nullopt on anything else.
std::optional<std::vector<std::uint8_t>> Base64DecodeStrict(std::string_view text);
// Same rules; the bytes as a std::string (for texts carried as Base64 of their UTF-8 bytes).
std::optional<std::string> Base64DecodeStrictToString(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);
std::string Base64UrlEncode(std::string_view bytes);

// URL-safe alphabet, padded or unpadded; otherwise as strict as Base64DecodeStrict (no white space,
// no standard-alphabet "+" or "/", canonical trailing bits, a length of 1 modulo 4 is refused).
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

// The forgiving standard form that common Base64 readers accept: ASCII white space (space, tab, CR, LF)
// anywhere is skipped, the remaining length must be a multiple of 4, at most two "=" and only at the end;
// unused trailing bits are ignored. std::nullopt on anything else.
std::optional<std::vector<std::uint8_t>> Base64DecodeForgiving(std::string_view text);

}  // namespace brevantix
