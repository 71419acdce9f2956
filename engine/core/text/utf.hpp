#pragma once
// UTF-8 / UTF-16 helpers. Texts are UTF-8 std::string everywhere; lengths "in characters" count UTF-16 code
// units, ordinal order is UTF-16 code-unit order, and case-insensitive comparison uses Unicode simple case
// mapping. All functions are pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace brevantix {

// Strict conversion: throws FormatException on any ill-formed UTF-8 (overlong forms, surrogates, > U+10FFFF,
// truncated sequences).
std::u16string Utf8ToUtf16(std::string_view utf8);

// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Every maximal ill-formed subsequence becomes one U+FFFD; the result is always valid UTF-8.
std::string DecodeUtf8Lenient(std::string_view bytes);

bool IsValidUtf8(std::string_view bytes);

// Length in UTF-16 code units (ill-formed subsequences count as one unit each, as after lenient decoding).
std::size_t Utf16Length(std::string_view utf8);

// UTF-16 code-unit order; returns <0, 0 or >0.
int CompareOrdinal(std::string_view a, std::string_view b);
bool OrdinalLess(std::string_view a, std::string_view b);

// Comparator for ordered containers keyed by text in ordinal (UTF-16) order.
struct OrdinalLessComparer {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return OrdinalLess(a, b); }
};

// Both sides mapped to upper case by simple (one-to-one) case mapping, then compared in UTF-16 order.
bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b);
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b);

// Whether the text begins with, or contains, the other after both are mapped to upper case by simple case mapping.
bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix);
bool ContainsOrdinalIgnoreCase(std::string_view text, std::string_view part);

// Simple case mapping per code point; the UTF-16 length never changes (so "ß" stays "ß").
std::string ToUpperInvariant(std::string_view utf8);
std::string ToLowerInvariant(std::string_view utf8);

// Unicode Normalization Form C (ICU). Input is decoded leniently first, so the result is always valid UTF-8.
std::string NormalizeNfc(std::string_view utf8);

// The longest prefix of at most maxUnits UTF-16 code units that does not cut a code point.
std::string TruncateUtf16(std::string_view utf8, std::size_t maxUnits);

// Decodes the sequence at utf8[pos]. Returns its byte length (>= 1); codePoint is U+FFFD and valid false for
// a maximal ill-formed subsequence.
std::size_t DecodeUtf8At(std::string_view utf8, std::size_t pos, char32_t& codePoint, bool& valid);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace brevantix
