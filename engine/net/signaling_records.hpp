/*
 * Defines plain value records and, for each, a constexpr table that ties JSON keys to members. The
 * macro lines register the records with CoreJsonContext, and the inline helpers at the end go
 * through that context: text passes through a Read function into a record, and WriteJson turns a
 * record back into text. A member takes part in the JSON only through its table entry, so a new
 * member needs both a declaration and an entry. The order of the entries matters as well as their
 * keys, since it is meant to match the declarations.
 */
#pragma once
// Records exchanged with the signaling service and the other instance, with their JSON forms in the core
// JSON context. Reading: member names match in any letter case, unknown members are skipped, a missing
// required member or a value of the wrong JSON type fails with JsonException; a document that is the
// literal null reads as std::nullopt. Writing: members in declaration order, nulls written as null.
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// One room signaling frame; Data is the payload's own JSON text (or a plain word for presence).
struct SignalingMessage {
    std::string Type;
    // A string, not a nested object, so a JSON payload is parsed twice: first the frame, then this
    // text with the Read function of the record it holds.
    std::string Data;
    // Compares Data as text, so two frames whose payloads differ only in white space are unequal.
    bool operator==(const SignalingMessage&) const = default;
};

// Addresses and ports travel as two separate lists, not as pairs. Equality is sensitive to order:
// the same ports listed differently make a different offer.
struct Offer {
    std::vector<std::string> ClientIps;
    std::vector<int32_t> ClientPorts;
    std::string ClientThumbprint;
    // The one member that may be absent; the table marks the other three as required.
    std::optional<std::string> ReconnectCode;
    bool operator==(const Offer&) const = default;
};

// Both members are required, so an answer that lacks the candidates key fails to read instead of
// giving an empty list.
struct Answer {
    std::vector<std::string> Candidates;
    std::string ServerThumbprint;
    bool operator==(const Answer&) const = default;
};

// Both keys are required, so the member defaults show only in a record built in code, not in one
// that was read.
struct RoomInfo {
    std::string id;
    int32_t ex = 0;
    bool operator==(const RoomInfo&) const = default;
};

// relay_available absent (nullopt) is not the same as false.
struct RelayInfo {
    // With every member optional, an empty JSON object reads successfully and leaves all of them
    // nullopt. Callers have to test each value before using it.
    std::optional<bool> relay_available;
    std::optional<std::string> relay_host;
    std::optional<int32_t> port;
    std::optional<std::string> token;
    std::optional<std::string> role;
    std::optional<std::string> relay_url_base;
    std::optional<std::string> session_id;
    bool operator==(const RelayInfo&) const = default;
};

// Integers are read from JSON numbers and from JSON strings holding a number.
struct PeerInfo {
    std::optional<int32_t> remote_user_id;
    std::optional<int32_t> local_user_id;
    std::optional<std::string> local_email;
    std::optional<std::string> remote_email;
    std::optional<std::string> workspace_name;
    std::optional<std::string> logo_url;
    // A plain bool, so an absent key and an explicit false look the same here, unlike
    // relay_available above. The two audit flags below behave the same way.
    bool same_workspace = false;
    std::optional<std::string> session_id;
    std::optional<std::string> remote_pub_key;
    bool remote_audit_enabled = false;
    bool local_audit_enabled = false;
    std::optional<int32_t> local_workspace_id;
    std::optional<int32_t> remote_workspace_id;
    bool operator==(const PeerInfo&) const = default;
};

struct SwapRolesRequest {
    std::string RequestedBy;
    std::string Reason;
    // Optional because the key may be missing from a received request. Create fills it, so two
    // requests created at different times are unequal even with the same texts.
    std::optional<DateTimeOffset> RequestedAtUtc;
    bool operator==(const SwapRolesRequest&) const = default;

    // A request stamped with the current UTC time (offset zero).
    static SwapRolesRequest Create(std::string requestedBy, std::string reason);
};

// PeerInfo's integers: a JSON number, or a JSON string holding an optionally signed decimal integer.
struct JsonInt32OrDigitsConverter {
    static constexpr bool kNullable = true;
    // Passes on to the ordinary converter, so an integer that was read from a string is written
    // back as a JSON number.
    static void Write(JsonWriter& w, const std::optional<int32_t>& value);
    // Values that are not strings go to the ordinary converter. For strings, "42" and "+42" give
    // 42 and "-5" gives -5, while "", "+-5", " 42", "4.2" and "2147483648" (one above the int32
    // maximum) are reported through ctx.Fail.
    static std::optional<int32_t> Read(const JsonValue& value, JsonReadContext& ctx);
};

// The type_identity parameter carries no data; it is a tag that selects the overload for one
// record type. The same pattern repeats for each record below.
constexpr auto JsonRecordTableOf(std::type_identity<SignalingMessage>) {
    using R = SignalingMessage;
    return JsonRecordTable<R>("SignalingMessage", JsonField("type", &R::Type, JsonRule::Required),
                              JsonField("data", &R::Data, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<Offer>) {
    using R = Offer;
    // The keys are spelled out because they differ from the member names in more than letter case:
    // ClientIps is client_ips on the wire. Renaming a member leaves the format alone; changing a
    // key breaks the exchange with the other side.
    return JsonRecordTable<R>("Offer", JsonField("client_ips", &R::ClientIps, JsonRule::Required),
                              JsonField("client_ports", &R::ClientPorts, JsonRule::Required),
                              JsonField("client_thumbprint", &R::ClientThumbprint, JsonRule::Required),
                              JsonField("reconnect_code", &R::ReconnectCode));
}

constexpr auto JsonRecordTableOf(std::type_identity<Answer>) {
    using R = Answer;
    return JsonRecordTable<R>("Answer", JsonField("candidates", &R::Candidates, JsonRule::Required),
                              JsonField("server_thumbprint", &R::ServerThumbprint, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<RoomInfo>) {
    using R = RoomInfo;
    return JsonRecordTable<R>("RoomInfo", JsonField("id", &R::id, JsonRule::Required),
                              JsonField("ex", &R::ex, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<RelayInfo>) {
    using R = RelayInfo;
    // No entry is marked as required. The port uses the ordinary field, so a port sent as a JSON
    // string fails here, although PeerInfo accepts its integers in that form.
    return JsonRecordTable<R>("RelayInfo", JsonField("relay_available", &R::relay_available),
                              JsonField("relay_host", &R::relay_host), JsonField("port", &R::port),
                              JsonField("token", &R::token), JsonField("role", &R::role),
                              JsonField("relay_url_base", &R::relay_url_base), JsonField("session_id", &R::session_id));
}

constexpr auto JsonRecordTableOf(std::type_identity<PeerInfo>) {
    using R = PeerInfo;
    using Lenient = JsonInt32OrDigitsConverter;
    // Only the four integer IDs use the lenient converter. The texts and flags keep the strict
    // rules, so "true" in quotes is not accepted for a bool.
    return JsonRecordTable<R>(
        "PeerInfo", JsonFieldWith<Lenient>("remote_user_id", &R::remote_user_id),
        JsonFieldWith<Lenient>("local_user_id", &R::local_user_id), JsonField("local_email", &R::local_email),
        JsonField("remote_email", &R::remote_email), JsonField("workspace_name", &R::workspace_name),
        JsonField("logo_url", &R::logo_url), JsonField("same_workspace", &R::same_workspace),
        JsonField("session_id", &R::session_id), JsonField("remote_pub_key", &R::remote_pub_key),
        JsonField("remote_audit_enabled", &R::remote_audit_enabled),
        JsonField("local_audit_enabled", &R::local_audit_enabled),
        JsonFieldWith<Lenient>("local_workspace_id", &R::local_workspace_id),
        JsonFieldWith<Lenient>("remote_workspace_id", &R::remote_workspace_id));
}

constexpr auto JsonRecordTableOf(std::type_identity<SwapRolesRequest>) {
    using R = SwapRolesRequest;
    // The time has no Required rule, so a request without requested_at_utc still reads, with
    // nullopt in that member.
    return JsonRecordTable<R>("SwapRolesRequest", JsonField("requested_by", &R::RequestedBy, JsonRule::Required),
                              JsonField("reason", &R::Reason, JsonRule::Required),
                              JsonField("requested_at_utc", &R::RequestedAtUtc));
}

// Lists each of the seven records that have a table above; a new record needs its own line here
// before the helpers below can use it.
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, SignalingMessage)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Offer)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Answer)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, RoomInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, RelayInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PeerInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, SwapRolesRequest)

// Shorthands for the core JSON context's Deserialize and Serialize of these records.
inline std::optional<SignalingMessage> ReadSignalingMessage(std::string_view json) {
    // The type argument selects the record. An empty result means the document was the literal
    // null, not that parsing failed.
    return CoreJsonContext::Default().Deserialize<SignalingMessage>(json);
}
inline std::optional<Offer> ReadOffer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<Offer>(json);
}
inline std::optional<Answer> ReadAnswer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<Answer>(json);
}
inline std::optional<RoomInfo> ReadRoomInfo(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<RoomInfo>(json);
}
inline std::optional<RelayInfo> ReadRelayInfo(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<RelayInfo>(json);
}
inline std::optional<PeerInfo> ReadPeerInfo(std::string_view json) {
    // For example, a remote_user_id of "17" gives the integer 17, and writing that record again
    // produces the number 17 without quotes.
    return CoreJsonContext::Default().Deserialize<PeerInfo>(json);
}
inline std::optional<SwapRolesRequest> ReadSwapRolesRequest(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<SwapRolesRequest>(json);
}

// The overloads share one name and the argument's type picks the record, so calling code looks the
// same for all of them.
inline std::string WriteJson(const SignalingMessage& value) { return CoreJsonContext::Default().Serialize(value); }
// An offer without a reconnect code still writes the reconnect_code key, with null as its value.
inline std::string WriteJson(const Offer& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const Answer& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const RoomInfo& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const RelayInfo& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const PeerInfo& value) { return CoreJsonContext::Default().Serialize(value); }
inline std::string WriteJson(const SwapRolesRequest& value) { return CoreJsonContext::Default().Serialize(value); }

}  // namespace brevantix
