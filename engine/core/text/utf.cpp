/*
 * Converts, compares and case-maps UTF-8 text, one code point at a time. DecodeUtf8At is the
 * single place that judges whether bytes are well formed; the loops here advance by the length it
 * returns, which is at least one, so they end on any input. CompareMapped and MapEach take the
 * case mapping as a parameter and carry the comparison and conversion functions. Apart from
 * Utf8ToUtf16, which throws, and IsValidUtf8, which reports, callers treat an ill-formed sequence
 * as U+FFFD.
 */
#include "engine/core/text/utf.hpp"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsCont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return b >= lo && b <= hi;
}

// Compares two scalar values by their UTF-16 code units.
int CompareUtf16(char32_t a, char32_t b) {
    if (a == b) {
        return 0;
    }
    const bool aSupp = a >= 0x10000;
    const bool bSupp = b >= 0x10000;
    if (aSupp == bSupp) {
        // Within one class the code point order already equals the code unit order, because
        // surrogate pairs grow with the value they encode.
        return a < b ? -1 : 1;
    }
    // One is a surrogate pair (lead unit D800..DBFF); valid BMP scalars are never surrogates.
    const char32_t bmp = aSupp ? b : a;
    // BMP characters from U+E000 up sort after every pair. U+FF5E against U+1F600 compares FF5E
    // with the lead unit D83D, so U+1F600 comes first although its code point is larger.
    const int bmpVsPair = bmp < 0xD800 ? -1 : 1;
    return aSupp ? -bmpVsPair : bmpVsPair;
}

template <typename Map>
int CompareMapped(std::string_view a, std::string_view b, Map map) {
    // The two offsets move separately, since characters that map alike may differ in byte length.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca = 0;
        char32_t cb = 0;
        bool va = false;
        bool vb = false;
        i += DecodeUtf8At(a, i, ca, va);
        j += DecodeUtf8At(b, j, cb, vb);
        const int c = CompareUtf16(map(ca), map(cb));
        if (c != 0) {
            return c;
        }
    }
    // All shared characters were equal, so the side with characters left sorts after the one that
    // is a prefix of it.
    if (i < a.size()) {
        return 1;
    }
    if (j < b.size()) {
        return -1;
    }
    return 0;
}

char32_t Identity(char32_t c) {
    return c;
}
char32_t Upper(char32_t c) {
    // ASCII is settled without calling ICU. The result stays below 0x80, which MapEach relies on
    // when it stores the mapped value as a single byte.
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}
unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
char32_t Lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

template <typename Map>
std::string MapEach(std::string_view utf8, Map map) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {  // simple case mapping of ASCII stays in ASCII
            out.push_back(static_cast<char>(map(byte)));
            ++i;
            continue;
        }
        char32_t c = 0;
        bool valid = false;
        // The valid flag is not consulted: an ill-formed sequence arrives as U+FFFD, has no case,
        // and is written out as that character. This is what makes the output valid UTF-8 for any
        // input.
        i += DecodeUtf8At(utf8, i, c, valid);
        AppendUtf8(out, map(c));
    }
    return out;
}

}  // namespace

// The caller must pass pos < s.size(), because the first byte is read unchecked. Both outputs are
// set to the failure result first, so each early return below reports an invalid sequence without
// further work.
std::size_t DecodeUtf8At(std::string_view s, std::size_t pos, char32_t& codePoint, bool& valid) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(pos);
    valid = false;
    codePoint = kReplacement;
    if (b0 < 0x80) {
        valid = true;
        codePoint = b0;
        return 1;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // The narrowed second byte rejects bad values before they are assembled: after E0,
        // anything below A0 would be overlong, and after ED, anything above 9F would be a
        // surrogate.
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // In the same way, F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to
        // stay within U+10FFFF.
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 1;
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t p = pos + len;
        // Only the first continuation byte has a narrowed range.
        if (p >= s.size() || !(k == 0 ? IsCont(at(p), lo, hi) : IsCont(at(p)))) {
            // The offending byte is not consumed. For E2 82 41 the result is 2, and the next call
            // decodes 41 as "A".
            return len;  // maximal ill-formed subpart
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (at(p) & 0x3F);
        ++len;
    }
    valid = true;
    codePoint = cp;
    return len;
}

void AppendUtf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        c = kReplacement;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        bool valid = false;
        const std::size_t n = DecodeUtf8At(utf8, i, c, valid);
        if (!valid) {
            throw FormatException("Invalid UTF-8 byte sequence at offset " + std::to_string(i) + ".");
        }
        i += n;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give D83D and its lower ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // The bounds test comes before the look at the next unit, so a lead surrogate at the very
        // end counts as lone.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

std::string DecodeUtf8Lenient(std::string_view bytes) {
    return MapEach(bytes, Identity);
}

bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        bool valid = false;
        i += DecodeUtf8At(bytes, i, c, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        bool valid = false;
        i += DecodeUtf8At(utf8, i, c, valid);
        units += c >= 0x10000 ? 2 : 1;
    }
    return units;
}

int CompareOrdinal(std::string_view a, std::string_view b) {
    const int c = CompareMapped(a, b, Identity);
    // Distinct ill-formed inputs decode alike; keep the order total by falling back to the bytes.
    return c != 0 ? c : a.compare(b);
}

bool OrdinalLess(std::string_view a, std::string_view b) {
    return CompareOrdinal(a, b) < 0;
}

bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) {
    // ASCII maps only to ASCII, so while both sides are ASCII a byte comparison decides; other characters (some
    // map to ASCII letters) go through the full mapping.
    const std::size_t common = std::min(a.size(), b.size());
    // The sizes cannot be compared up front: U+017F takes two bytes but maps to "S", so it equals
    // the one-byte "s".
    for (std::size_t k = 0; k < common; ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        // CompareMapped starts again from the beginning, which is harmless because the ASCII bytes
        // passed so far were equal.
        if ((x | y) >= 0x80) return CompareMapped(a, b, Upper) == 0;
        if (x != y && AsciiUpper(x) != AsciiUpper(y)) return false;
    }
    // The shorter side ended on an ASCII prefix of the longer one: the longer holds more characters.
    return a.size() == b.size();
}

int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) {
    return CompareMapped(a, b, Upper);
}

bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) {
    // The exact test spares the two mapped copies when the case already agrees; an empty prefix
    // matches here.
    return text.starts_with(prefix) || MapEach(text, Upper).starts_with(MapEach(prefix, Upper));
}

bool ContainsOrdinalIgnoreCase(std::string_view text, std::string_view part) {
    // Both mapped copies are valid UTF-8, so a byte search cannot match from the middle of a
    // character.
    return text.find(part) != std::string_view::npos ||
           MapEach(text, Upper).find(MapEach(part, Upper)) != std::string::npos;
}

std::string ToUpperInvariant(std::string_view utf8) {
    return MapEach(utf8, Upper);
}

std::string ToLowerInvariant(std::string_view utf8) {
    return MapEach(utf8, Lower);
}

std::string NormalizeNfc(std::string_view utf8) {
    bool ascii = true;
    for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) return std::string(utf8);  // ASCII is always in Form C
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw InvalidOperationException("The Unicode normalisation data is unavailable.");
    const std::string text = DecodeUtf8Lenient(utf8);
    // The status is checked before this second use because ICU calls do nothing when handed a
    // failed status.
    icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) throw InvalidOperationException("Unicode normalisation failed.");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string TruncateUtf16(std::string_view utf8, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = 0;
        bool valid = false;
        const std::size_t n = DecodeUtf8At(utf8, i, c, valid);
        const std::size_t w = c >= 0x10000 ? 2 : 1;
        // With a limit of 2, "a" followed by U+1F600 stops here: one unit is used and the pair
        // needs two more, so only "a" is kept.
        if (units + w > maxUnits) {
            break;
        }
        units += w;
        i += n;
    }
    // The prefix is copied from the input bytes, so ill-formed sequences inside it stay as they
    // were.
    return std::string(utf8.substr(0, i));
}

}  // namespace brevantix
