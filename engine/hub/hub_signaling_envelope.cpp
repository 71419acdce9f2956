/*
 * Turns the two hub signaling records into JSON text and back. Each reader parses the text, asks
 * for the record's object and answers none when there is no object to read; otherwise it builds
 * the record member by member. Each writer fills a document in declaration order and dumps it.
 */
#include "engine/hub/hub_signaling_envelope.hpp"

#include "engine/connect/json_fields.hpp"

namespace brevantix {

using json_fields::OrNull;
using json_fields::Parse;
using json_fields::RecordObject;
using ordered_json = JsonValue;

std::optional<HubSignalingEnvelope> ReadHubSignalingEnvelope(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "HubSignalingEnvelope");
    if (!obj) return std::nullopt;
    // Data stays JSON text inside the envelope and is not parsed here; an error payload needs a
    // second pass through ReadHubSignalingError.
    return HubSignalingEnvelope{json_fields::RequiredString(*obj, "type"), json_fields::RequiredString(*obj, "data"),
                                json_fields::OptionalString(*obj, "connection_id"),
                                json_fields::OptionalString(*obj, "hub_code")};
}

std::optional<HubSignalingError> ReadHubSignalingError(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "HubSignalingError");
    if (!obj) return std::nullopt;
    return HubSignalingError{json_fields::RequiredString(*obj, "code"), json_fields::RequiredString(*obj, "message")};
}

std::string WriteJson(const HubSignalingEnvelope& value) {
    ordered_json doc;
    doc["type"] = value.Type;
    doc["data"] = value.Data;
    doc["connection_id"] = OrNull(value.ConnectionId);
    doc["hub_code"] = OrNull(value.HubCode);
    return json_fields::Dump(doc);
}

std::string WriteJson(const HubSignalingError& value) {
    ordered_json doc;
    doc["code"] = value.Code;
    doc["message"] = value.Message;
    return json_fields::Dump(doc);
}

}  // namespace brevantix
