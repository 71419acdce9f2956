#pragma once
// Hub signaling wire records, in the core JSON context: names match in any case when reading, unknown
// members skipped, required members present (null counts as present), nulls written unless a member is
// left out when null.
#include "engine/core/json/core_json_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// One hub signaling frame; Data carries a payload record's JSON text (for example "{}"). Type and Data are
// always written (null as null); ConnectionId and HubCode are left out when null.
struct HubSignalingEnvelope {
    std::optional<std::string> Type;
    std::optional<std::string> Data;
    std::optional<std::string> ConnectionId;
    std::optional<std::string> HubCode;
    bool operator==(const HubSignalingEnvelope&) const = default;
};

// The data of the service's error envelopes.
struct HubSignalingError {
    std::optional<std::string> Code;
    std::optional<std::string> Message;
    bool operator==(const HubSignalingError&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<HubSignalingEnvelope>) {
    using R = HubSignalingEnvelope;
    return JsonRecordTable<R>("HubSignalingEnvelope", JsonField("type", &R::Type, JsonRule::Required),
                              JsonField("data", &R::Data, JsonRule::Required),
                              JsonField("connection_id", &R::ConnectionId, JsonRule::OmitWhenNull),
                              JsonField("hub_code", &R::HubCode, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubSignalingError>) {
    using R = HubSignalingError;
    return JsonRecordTable<R>("HubSignalingError", JsonField("code", &R::Code, JsonRule::Required),
                              JsonField("message", &R::Message, JsonRule::Required));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubSignalingEnvelope)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubSignalingError)

// Shorthands for the core JSON context's Deserialize and Serialize of these records.
inline std::optional<HubSignalingEnvelope> ReadHubSignalingEnvelope(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<HubSignalingEnvelope>(json);
}
inline std::optional<HubSignalingError> ReadHubSignalingError(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<HubSignalingError>(json);
}
inline std::string WriteJson(const HubSignalingEnvelope& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const HubSignalingError& value) { return CoreJsonContext::Default().Serialize(value); }

}  // namespace brevantix
