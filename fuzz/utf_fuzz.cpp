// The UTF-8 decoders on arbitrary bytes. The strict decoder accepts exactly what IsValidUtf8 accepts and
// round-trips it; lenient decoding always yields valid UTF-8 (the input itself when valid) of the documented
// UTF-16 length; the case maps, truncation and ordinal comparison keep their contracts.
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace brevantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = IsValidUtf8(bytes);
    std::u16string utf16;
    try {
        utf16 = Utf8ToUtf16(bytes);
        FUZZ_CHECK(valid);
        FUZZ_CHECK(Utf16ToUtf8(utf16) == bytes);
    } catch (const FormatException&) {
        FUZZ_CHECK(!valid);
    }

    const std::string lenient = DecodeUtf8Lenient(bytes);
    FUZZ_CHECK(IsValidUtf8(lenient));
    if (valid) FUZZ_CHECK(lenient == bytes);
    const std::size_t units = Utf16Length(bytes);
    FUZZ_CHECK(units == Utf8ToUtf16(lenient).size());
    FUZZ_CHECK(units == Utf16Length(lenient));

    // Walking the input code point by code point covers it exactly.
    std::size_t pos = 0;
    std::string rebuilt;
    while (pos < bytes.size()) {
        char32_t codePoint = 0;
        bool ok = false;
        const std::size_t n = DecodeUtf8At(bytes, pos, codePoint, ok);
        FUZZ_CHECK(n >= 1 && pos + n <= bytes.size());
        FUZZ_CHECK(ok || codePoint == U'\uFFFD');
        AppendUtf8(rebuilt, codePoint);
        pos += n;
    }
    FUZZ_CHECK(rebuilt == lenient);

    const std::string upper = ToUpperInvariant(lenient);
    const std::string lower = ToLowerInvariant(lenient);
    FUZZ_CHECK(IsValidUtf8(upper) && IsValidUtf8(lower));
    FUZZ_CHECK(Utf16Length(upper) == units && Utf16Length(lower) == units);
    FUZZ_CHECK(EqualsOrdinalIgnoreCase(upper, lower) == (CompareOrdinalIgnoreCase(upper, lower) == 0));
    FUZZ_CHECK(EqualsOrdinalIgnoreCase(lenient, upper));
    FUZZ_CHECK(IsValidUtf8(NormalizeNfc(bytes)));

    const std::size_t cut = size == 0 ? 0 : data[0] % (units + 1);
    const std::string truncated = TruncateUtf16(lenient, cut);
    FUZZ_CHECK(lenient.starts_with(truncated) && IsValidUtf8(truncated) && Utf16Length(truncated) <= cut);
    FUZZ_CHECK(Utf16Length(truncated) + 1 >= cut);  // cuts at most one surrogate pair short

    // Ordinal order: reflexive, antisymmetric, and consistent with OrdinalLess.
    const std::string_view a = bytes.substr(0, size / 2);
    const std::string_view b = bytes.substr(size / 2);
    FUZZ_CHECK(CompareOrdinal(a, a) == 0);
    const int ab = CompareOrdinal(a, b);
    const int ba = CompareOrdinal(b, a);
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    FUZZ_CHECK(OrdinalLess(a, b) == (ab < 0));
    return 0;
}
