/*
 * Converts between the two transfer state enumerations by member name, counts the files of a
 * manifest, and creates and checks the random leases that authorize a transfer.
 */
#include "engine/hub/hub_transfer_rules.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <limits>

#include "engine/core/text/white_space.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// Upper bound of the scan in ToItemState; a state numbered above it would never be tried and would
// come back as Failed.
constexpr std::int32_t kLastItemState = static_cast<std::int32_t>(HubTransferItemState::WaitingForReconnect);

}  // namespace

HubTransferLifecycle ToLifecycle(HubTransferItemState state) {
    // The lifecycle has no member of this name, so the lookup below would report a waiting
    // transfer as Failed.
    if (state == HubTransferItemState::WaitingForReconnect) {
        return HubTransferLifecycle::ReadyToResume;
    }
    const std::string_view name = EnumName(state);
    if (name.empty()) {
        return HubTransferLifecycle::Failed;
    }
    return ParseHubTransferLifecycle(name).value_or(HubTransferLifecycle::Failed);
}

HubTransferItemState ToItemState(HubTransferLifecycle lifecycle) {
    const std::string_view name = EnumName(lifecycle);
    if (!name.empty()) {
        for (std::int32_t i = 0; i <= kLastItemState; ++i) {
            const auto candidate = static_cast<HubTransferItemState>(i);
            if (EnumName(candidate) == name) {
                return candidate;
            }
        }
    }
    return HubTransferItemState::Failed;
}

std::int32_t CountHubTransferFiles(const VirtualBatchMap::NetworkManifest& manifest) {
    std::int32_t count = 0;
    for (const auto& file : manifest.Files) {
        // Directory markers are entries without a file. The count stops at the int32 maximum
        // because signed overflow is undefined.
        if (!IsDirectoryMarkerPath(file.RelativePath) && count < std::numeric_limits<std::int32_t>::max()) {
            ++count;
        }
    }
    return count;
}

std::string HubAuthorizationLease::Create() {
    std::array<std::uint8_t, kByteLength> bytes{};
    // Anything but 1 means the bytes are not random, so no lease is made from them.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw SecurityException("Random number generator failed.");
    }
    std::string lease = Base64Encode(bytes);
    // A plain memset of a dying buffer may be optimized away; this call is not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return lease;
}

bool HubAuthorizationLease::IsValid(const std::optional<std::string>& presented,
                                    const std::optional<std::string>& stored) {
    // Two missing leases must not count as a match.
    if (IsBlank(presented) || IsBlank(stored)) {
        return false;
    }
    const auto presentedBytes = Base64DecodeStrict(*presented);
    const auto storedBytes = Base64DecodeStrict(*stored);
    // The comparison below reads the stored length from both buffers, so the sizes must agree
    // first.
    if (!presentedBytes || !storedBytes || presentedBytes->size() != storedBytes->size()) {
        return false;
    }
    // Takes the same time wherever the bytes differ, so timing does not reveal a partly correct
    // lease.
    return CRYPTO_memcmp(presentedBytes->data(), storedBytes->data(), storedBytes->size()) == 0;
}

}  // namespace brevantix
