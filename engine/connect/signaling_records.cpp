#include "engine/connect/signaling_records.hpp"

#include "engine/connect/json_fields.hpp"
#include "engine/core/errors.hpp"


namespace brevantix {

using json_fields::Find;
using json_fields::OrNull;
using json_fields::Parse;
using json_fields::RecordObject;
using ordered_json = JsonValue;

namespace {

bool Flag(const nlohmann::json& obj, std::string_view name) {
    return json_fields::OptionalFlag(obj, name).value_or(false);
}

}  // namespace

SwapRolesRequest SwapRolesRequest::Create(std::string requestedBy, std::string reason) {
    return SwapRolesRequest{std::move(requestedBy), std::move(reason), DateTimeOffset{UtcNowTicks(), 0}};
}

std::optional<SignalingMessage> ReadSignalingMessage(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "SignalingMessage");
    if (!obj) return std::nullopt;
    return SignalingMessage{json_fields::RequiredString(*obj, "type"), json_fields::RequiredString(*obj, "data")};
}

std::optional<Offer> ReadOffer(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "Offer");
    if (!obj) return std::nullopt;
    return Offer{json_fields::RequiredStringList(*obj, "client_ips"), json_fields::RequiredInt32List(*obj, "client_ports"),
                 json_fields::RequiredString(*obj, "client_thumbprint"),
                 json_fields::OptionalString(*obj, "reconnect_code")};
}

std::optional<Answer> ReadAnswer(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "Answer");
    if (!obj) return std::nullopt;
    return Answer{json_fields::RequiredStringList(*obj, "candidates"),
                  json_fields::RequiredString(*obj, "server_thumbprint")};
}

std::optional<RoomInfo> ReadRoomInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "RoomInfo");
    if (!obj) return std::nullopt;
    return RoomInfo{json_fields::RequiredString(*obj, "id"), json_fields::RequiredInt32(*obj, "ex")};
}

std::optional<RelayInfo> ReadRelayInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "RelayInfo");
    if (!obj) return std::nullopt;
    RelayInfo info;
    info.relay_available = json_fields::OptionalFlag(*obj, "relay_available");
    info.relay_host = json_fields::OptionalString(*obj, "relay_host");
    info.port = json_fields::OptionalInt32(*obj, "port");
    info.token = json_fields::OptionalString(*obj, "token");
    info.role = json_fields::OptionalString(*obj, "role");
    info.relay_url_base = json_fields::OptionalString(*obj, "relay_url_base");
    info.session_id = json_fields::OptionalString(*obj, "session_id");
    return info;
}

std::optional<PeerInfo> ReadPeerInfo(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "PeerInfo");
    if (!obj) return std::nullopt;
    PeerInfo info;
    info.remote_user_id = json_fields::OptionalInt32(*obj, "remote_user_id", true);
    info.local_user_id = json_fields::OptionalInt32(*obj, "local_user_id", true);
    info.local_email = json_fields::OptionalString(*obj, "local_email");
    info.remote_email = json_fields::OptionalString(*obj, "remote_email");
    info.workspace_name = json_fields::OptionalString(*obj, "workspace_name");
    info.logo_url = json_fields::OptionalString(*obj, "logo_url");
    info.same_workspace = Flag(*obj, "same_workspace");
    info.session_id = json_fields::OptionalString(*obj, "session_id");
    info.remote_pub_key = json_fields::OptionalString(*obj, "remote_pub_key");
    info.remote_audit_enabled = Flag(*obj, "remote_audit_enabled");
    info.local_audit_enabled = Flag(*obj, "local_audit_enabled");
    info.local_workspace_id = json_fields::OptionalInt32(*obj, "local_workspace_id", true);
    info.remote_workspace_id = json_fields::OptionalInt32(*obj, "remote_workspace_id", true);
    return info;
}

std::optional<SwapRolesRequest> ReadSwapRolesRequest(std::string_view json) {
    auto doc = Parse(json);
    const auto* obj = RecordObject(doc, "SwapRolesRequest");
    if (!obj) return std::nullopt;
    SwapRolesRequest request{json_fields::RequiredString(*obj, "requested_by"),
                             json_fields::RequiredString(*obj, "reason"), std::nullopt};
    if (auto text = json_fields::OptionalString(*obj, "requested_at_utc")) {
        request.RequestedAtUtc = ParseIsoDateTimeOffset(*text);
        if (!request.RequestedAtUtc) throw JsonException("JSON member 'requested_at_utc' is not a date and time");
    }
    return request;
}

std::string WriteJson(const SignalingMessage& value) {
    ordered_json doc;
    doc["type"] = value.Type;
    doc["data"] = value.Data;
    return json_fields::Dump(doc);
}

std::string WriteJson(const Offer& value) {
    ordered_json doc;
    doc["client_ips"] = value.ClientIps;
    doc["client_ports"] = value.ClientPorts;
    doc["client_thumbprint"] = value.ClientThumbprint;
    doc["reconnect_code"] = OrNull(value.ReconnectCode);
    return json_fields::Dump(doc);
}

std::string WriteJson(const Answer& value) {
    ordered_json doc;
    doc["candidates"] = value.Candidates;
    doc["server_thumbprint"] = value.ServerThumbprint;
    return json_fields::Dump(doc);
}

std::string WriteJson(const RoomInfo& value) {
    ordered_json doc;
    doc["id"] = value.id;
    doc["ex"] = value.ex;
    return json_fields::Dump(doc);
}

std::string WriteJson(const RelayInfo& value) {
    ordered_json doc;
    doc["relay_available"] = OrNull(value.relay_available);
    doc["relay_host"] = OrNull(value.relay_host);
    doc["port"] = OrNull(value.port);
    doc["token"] = OrNull(value.token);
    doc["role"] = OrNull(value.role);
    doc["relay_url_base"] = OrNull(value.relay_url_base);
    doc["session_id"] = OrNull(value.session_id);
    return json_fields::Dump(doc);
}

std::string WriteJson(const PeerInfo& value) {
    ordered_json doc;
    doc["remote_user_id"] = OrNull(value.remote_user_id);
    doc["local_user_id"] = OrNull(value.local_user_id);
    doc["local_email"] = OrNull(value.local_email);
    doc["remote_email"] = OrNull(value.remote_email);
    doc["workspace_name"] = OrNull(value.workspace_name);
    doc["logo_url"] = OrNull(value.logo_url);
    doc["same_workspace"] = value.same_workspace;
    doc["session_id"] = OrNull(value.session_id);
    doc["remote_pub_key"] = OrNull(value.remote_pub_key);
    doc["remote_audit_enabled"] = value.remote_audit_enabled;
    doc["local_audit_enabled"] = value.local_audit_enabled;
    doc["local_workspace_id"] = OrNull(value.local_workspace_id);
    doc["remote_workspace_id"] = OrNull(value.remote_workspace_id);
    return json_fields::Dump(doc);
}

std::string WriteJson(const SwapRolesRequest& value) {
    ordered_json doc;
    doc["requested_by"] = value.RequestedBy;
    doc["reason"] = value.Reason;
    doc["requested_at_utc"] = value.RequestedAtUtc ? ordered_json(FormatIsoDateTimeOffset(*value.RequestedAtUtc))
                                                   : ordered_json(nullptr);
    return json_fields::Dump(doc);
}

}  // namespace brevantix
