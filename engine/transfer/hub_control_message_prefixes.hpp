#pragma once
// The prefixes of the hub control messages; the session only passes these texts on to the hub code.
#include <array>
#include <string_view>

namespace brevantix {

struct HubControlMessagePrefixes {
    static constexpr std::array<std::string_view, 13> All = {
        "HUB_FS_LIST_REQUEST:",  "HUB_FS_LIST_RESPONSE:", "HUB_FS_ERROR:",          "HUB_FS_INVALIDATED:",
        "HUB_DOWNLOAD_REQUEST:", "HUB_DOWNLOAD_RESPONSE:", "HUB_UPLOAD_REQUEST:",   "HUB_UPLOAD_RESPONSE:",
        "HUB_TRANSFER_STATE:",   "HUB_TRANSFER_ACTION:",  "HUB_TRANSFER_RESUME:",  "HUB_GATHER_CANCEL:",
        "HUB_QUEUE_SYNC:"};

    static bool Matches(std::string_view text) {
        for (const auto prefix : All) {
            if (text.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace brevantix
