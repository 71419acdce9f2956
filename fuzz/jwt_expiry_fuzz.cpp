// Access tokens from the service: the expiry is read without checking the signature. Malformed tokens give
// false and 0 without throwing; an expiry read lies within the representable dates.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/core/jwt_expiry.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace brevantix;

namespace {
// 9999-12-31T23:59:59Z in ticks.
constexpr std::int64_t kMaxTicks = 3'155'378'975'990'000'000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    std::int64_t ticks = -1;
    if (JwtExpiry::TryGetExpiry(token, ticks)) {
        FUZZ_CHECK(ticks >= 0 && ticks <= kMaxTicks);
        FUZZ_CHECK(ticks % 10'000'000 == 0);  // whole seconds
    } else {
        FUZZ_CHECK(ticks == 0);
    }
    try {
        (void)JwtExpiry::Base64UrlDecode(token);
    } catch (const FormatException&) {
    }
    return 0;
}
