/*
 * Maps the side and direction of a hub transfer to and from their stored names, stamps new rows
 * and tells which states are final.
 */
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

std::string_view EnumName(HubTransferSide value) {
    switch (value) {
        case HubTransferSide::Client: return "Client";
        case HubTransferSide::Owner: return "Owner";
    }
    // Reached only by a value outside the enum, such as a cast number; the parser turns the
    // resulting empty name into none.
    return {};
}

std::optional<HubTransferSide> ParseHubTransferSide(std::string_view name) {
    if (name == "Client") return HubTransferSide::Client;
    if (name == "Owner") return HubTransferSide::Owner;
    return std::nullopt;
}

std::string_view EnumName(HubTransferDirection value) {
    switch (value) {
        case HubTransferDirection::Download: return "Download";
        case HubTransferDirection::Upload: return "Upload";
    }
    return {};
}

std::optional<HubTransferDirection> ParseHubTransferDirection(std::string_view name) {
    if (name == "Download") return HubTransferDirection::Download;
    if (name == "Upload") return HubTransferDirection::Upload;
    return std::nullopt;
}

HubTransferSessionRecord HubTransferSessionRecord::Create(const Clock& clock) {
    HubTransferSessionRecord record;
    // One clock reading serves both stamps, so a new row starts with equal times.
    const DateTimeOffset now = clock.UtcNow();
    record.CreatedAtUtc = now;
    record.UpdatedAtUtc = now;
    return record;
}

// HUB_UNFINISHED in the store's SQL lists the same three states by name; change both together.
bool HubTransferSessionRecord::IsTerminal() const {
    return State == HubTransferLifecycle::Completed || State == HubTransferLifecycle::CancelledByUser ||
           State == HubTransferLifecycle::CancelledByOwner;
}

}  // namespace brevantix
