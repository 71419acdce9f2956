#include "engine/net/signaling_records.hpp"

#include <charconv>

namespace brevantix {

SwapRolesRequest SwapRolesRequest::Create(std::string requestedBy, std::string reason) {
    return SwapRolesRequest{std::move(requestedBy), std::move(reason), DateTimeOffset{UtcNowTicks(), 0}};
}

void JsonInt32OrDigitsConverter::Write(JsonWriter& w, const std::optional<int32_t>& value) {
    JsonConverter<std::optional<int32_t>>::Write(w, value);
}

std::optional<int32_t> JsonInt32OrDigitsConverter::Read(const JsonValue& value, JsonReadContext& ctx) {
    if (!value.is_string()) return JsonConverter<std::optional<int32_t>>::Read(value, ctx);
    // Digits with an optional sign; no white space, no fraction.
    std::string_view digits = value.get_ref<const std::string&>();
    // from_chars takes a minus sign only; a plus sign is taken here, and never before a minus sign.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') digits = {};
    }
    int32_t result = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        ctx.Fail("The text is not a 32-bit integer.");
    }
    return result;
}

}  // namespace brevantix
