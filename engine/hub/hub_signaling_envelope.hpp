#pragma once
// Hub signaling wire records. Same JSON rules as the signaling records: names match in any case
// when reading, unknown members skipped, required members present and not null, nulls written.
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// One hub signaling frame; Data carries a payload record's JSON text (for example "{}").
struct HubSignalingEnvelope {
    std::string Type;
    std::string Data;
    std::optional<std::string> ConnectionId;
    std::optional<std::string> HubCode;
    bool operator==(const HubSignalingEnvelope&) const = default;
};

// The data of the service's error envelopes.
struct HubSignalingError {
    std::string Code;
    std::string Message;
    bool operator==(const HubSignalingError&) const = default;
};

std::optional<HubSignalingEnvelope> ReadHubSignalingEnvelope(std::string_view json);
std::optional<HubSignalingError> ReadHubSignalingError(std::string_view json);
std::string WriteJson(const HubSignalingEnvelope& value);
std::string WriteJson(const HubSignalingError& value);

}  // namespace brevantix
