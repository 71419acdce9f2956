#pragma once
// Records exchanged with the signaling service and the other instance, with their JSON forms.
// Reading: member names match in any letter case, unknown members are skipped, a missing required
// member or a value of the wrong JSON type fails with JsonException; a document that is the literal
// null reads as std::nullopt. Writing: members in declaration order, nulls written as null.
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
    std::string Data;
    bool operator==(const SignalingMessage&) const = default;
};

struct Offer {
    std::vector<std::string> ClientIps;
    std::vector<int32_t> ClientPorts;
    std::string ClientThumbprint;
    std::optional<std::string> ReconnectCode;
    bool operator==(const Offer&) const = default;
};

struct Answer {
    std::vector<std::string> Candidates;
    std::string ServerThumbprint;
    bool operator==(const Answer&) const = default;
};

struct RoomInfo {
    std::string id;
    int32_t ex = 0;
    bool operator==(const RoomInfo&) const = default;
};

// relay_available absent (nullopt) is not the same as false.
struct RelayInfo {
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
    std::optional<DateTimeOffset> RequestedAtUtc;
    bool operator==(const SwapRolesRequest&) const = default;

    // A request stamped with the current UTC time (offset zero).
    static SwapRolesRequest Create(std::string requestedBy, std::string reason);
};

std::optional<SignalingMessage> ReadSignalingMessage(std::string_view json);
std::optional<Offer> ReadOffer(std::string_view json);
std::optional<Answer> ReadAnswer(std::string_view json);
std::optional<RoomInfo> ReadRoomInfo(std::string_view json);
std::optional<RelayInfo> ReadRelayInfo(std::string_view json);
std::optional<PeerInfo> ReadPeerInfo(std::string_view json);
std::optional<SwapRolesRequest> ReadSwapRolesRequest(std::string_view json);

std::string WriteJson(const SignalingMessage& value);
std::string WriteJson(const Offer& value);
std::string WriteJson(const Answer& value);
std::string WriteJson(const RoomInfo& value);
std::string WriteJson(const RelayInfo& value);
std::string WriteJson(const PeerInfo& value);
std::string WriteJson(const SwapRolesRequest& value);

}  // namespace brevantix
