#include "engine/core/jwt_expiry.hpp"

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace brevantix {
namespace {

constexpr int kMaxDepth = 64;
// Seconds between 0001-01-01T00:00:00Z and the Unix epoch, and the last second of 9999-12-31 after the epoch.
constexpr std::int64_t kMinUnixSeconds = -62'135'596'800;
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;

// Strict JSON (no comments, no trailing commas) with at most kMaxDepth levels of nesting; the discarded value
// on any error. Duplicate member names keep the last value.
nlohmann::json ParseJson(const std::vector<std::uint8_t>& bytes) {
    // The parser takes a NUL byte for the end of input; JSON has no place for a raw NUL.
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                                     nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return !tooDeep;
    };
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), limitDepth, /*allow_exceptions=*/false);
    if (tooDeep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return document;
}

}  // namespace

std::vector<std::uint8_t> JwtExpiry::Base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    switch (standard.size() % 4) {
    case 2:
        standard += "==";
        break;
    case 3:
        standard += '=';
        break;
    default:
        break;
    }
    auto bytes = Base64DecodeForgiving(standard);
    if (!bytes) throw FormatException("The input is not a valid Base-64 string.");
    return std::move(*bytes);
}

bool JwtExpiry::TryGetExpiry(std::optional<std::string_view> token, std::int64_t& expiresAtTicks) {
    expiresAtTicks = 0;
    if (!token || IsBlank(*token)) return false;
    const std::size_t firstDot = token->find('.');
    if (firstDot == std::string_view::npos) return false;
    const std::size_t secondDot = token->find('.', firstDot + 1);
    const std::string_view payload =
        token->substr(firstDot + 1, secondDot == std::string_view::npos ? std::string_view::npos : secondDot - firstDot - 1);

    std::vector<std::uint8_t> bytes;
    try {
        bytes = Base64UrlDecode(payload);
    } catch (const FormatException&) {
        return false;
    }
    const nlohmann::json document = ParseJson(bytes);
    if (!document.is_object()) return false;  // also the discarded value of a parse error
    const auto exp = document.find("exp");
    if (exp == document.end()) return false;
    // Integers without fraction or exponent only; non-negative ones parse as unsigned and may exceed int64.
    std::int64_t seconds = 0;
    if (exp->is_number_unsigned()) {
        const auto value = exp->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(kMaxUnixSeconds)) return false;
        seconds = static_cast<std::int64_t>(value);
    } else if (exp->is_number_integer()) {
        seconds = exp->get<std::int64_t>();
    } else {
        return false;
    }
    if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds) return false;
    expiresAtTicks = (seconds - kMinUnixSeconds) * kTicksPerSecond;
    return true;
}

}  // namespace brevantix
