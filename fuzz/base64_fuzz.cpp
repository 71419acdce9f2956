// Strict Base64 and Base64url from the wire, and the forgiving form. Whatever a strict decoder accepts is the
// exact text its encoder gives for the bytes; the forgiving decoder agrees with the strict one on canonical text;
// encode -> decode gives the bytes back.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base64.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace brevantix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);

    if (const auto decoded = Base64DecodeStrict(text)) {
        FUZZ_CHECK(Base64Encode(*decoded) == text);
        const auto forgiving = Base64DecodeForgiving(text);
        FUZZ_CHECK(forgiving && *forgiving == *decoded);
        const auto asText = Base64DecodeStrictToString(text);
        FUZZ_CHECK(asText && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == *asText);
    } else {
        FUZZ_CHECK(!Base64DecodeStrictToString(text));
    }

    if (const auto decoded = Base64UrlDecode(text)) {
        const std::string encoded = Base64UrlEncode(*decoded);
        // Accepted text is the unpadded encoding, possibly with its padding.
        FUZZ_CHECK(text.substr(0, encoded.size()) == encoded);
        const auto padding = text.substr(encoded.size());
        FUZZ_CHECK(padding.find_first_not_of('=') == std::string_view::npos && padding.size() < 3);
        FUZZ_CHECK((encoded.size() + padding.size()) % 4 == 0 || padding.empty());
    }

    (void)Base64DecodeForgiving(text);

    const std::string encoded = Base64Encode(bytes);
    FUZZ_CHECK(encoded.size() % 4 == 0);
    const auto back = Base64DecodeStrict(encoded);
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
    const std::string urlEncoded = Base64UrlEncode(bytes);
    FUZZ_CHECK(urlEncoded.find_first_of("+/=") == std::string::npos);
    const auto urlBack = Base64UrlDecode(urlEncoded);
    FUZZ_CHECK(urlBack && std::equal(urlBack->begin(), urlBack->end(), bytes.begin(), bytes.end()));
    return 0;
}
