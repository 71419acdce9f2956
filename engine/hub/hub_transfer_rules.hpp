#pragma once
// Rules of hub transfers that the owner's runtime and the member's session share: the conversion between the
// transfer lifecycle and the item state, the file count of a batch and the authorization lease.
// Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/hub/hub_transfer_machines.hpp"
#include "engine/hub/hub_transfer_records.hpp"

namespace brevantix {

// By member name. WaitingForReconnect becomes ReadyToResume; a value without a counterpart becomes Failed.
HubTransferLifecycle ToLifecycle(HubTransferItemState state);
// By member name; a value without a counterpart becomes Failed.
HubTransferItemState ToItemState(HubTransferLifecycle lifecycle);

// The files of the batch, empty-folder markers (paths ending in ".brevantix-temp", any ASCII case) not counted.
// Saturates at the 32-bit maximum.
std::int32_t CountHubTransferFiles(const VirtualBatchMap::NetworkManifest& manifest);

// The token an owner issues with an accepted hub transfer and keeps with its transfer row. Presenting it again
// lets a saved transfer resume without a new access check; it does not expire. It is a credential: never log it.
struct HubAuthorizationLease {
    static constexpr std::size_t kByteLength = 32;

    // Base64 of 32 bytes from the secure random generator (44 characters). Throws SecurityException when the
    // generator fails.
    static std::string Create();

    // Whether the presented lease equals the stored one: both non-blank, both strict Base64, and equal bytes under
    // a comparison whose time does not depend on where they differ.
    static bool IsValid(const std::optional<std::string>& presented, const std::optional<std::string>& stored);
};

}  // namespace brevantix
