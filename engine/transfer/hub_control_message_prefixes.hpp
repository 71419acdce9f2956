#pragma once
// The prefixes of the hub control messages; the session only passes these texts on to the hub code.
// A message is its prefix, colon included, followed directly by one JSON document.
#include <array>
#include <string_view>

namespace brevantix {

struct HubControlMessagePrefixes {
    static constexpr std::string_view FsListRequest = "HUB_FS_LIST_REQUEST:";
    static constexpr std::string_view FsListResponse = "HUB_FS_LIST_RESPONSE:";
    static constexpr std::string_view FsError = "HUB_FS_ERROR:";
    static constexpr std::string_view FsInvalidated = "HUB_FS_INVALIDATED:";
    static constexpr std::string_view DownloadRequest = "HUB_DOWNLOAD_REQUEST:";
    static constexpr std::string_view DownloadResponse = "HUB_DOWNLOAD_RESPONSE:";
    static constexpr std::string_view UploadRequest = "HUB_UPLOAD_REQUEST:";
    static constexpr std::string_view UploadResponse = "HUB_UPLOAD_RESPONSE:";
    static constexpr std::string_view TransferState = "HUB_TRANSFER_STATE:";
    static constexpr std::string_view TransferAction = "HUB_TRANSFER_ACTION:";
    static constexpr std::string_view TransferResume = "HUB_TRANSFER_RESUME:";
    static constexpr std::string_view GatherCancel = "HUB_GATHER_CANCEL:";
    // Reserved: recognised and routed, never sent or read.
    static constexpr std::string_view QueueSync = "HUB_QUEUE_SYNC:";

    // In the order Matches tests them.
    static constexpr std::array<std::string_view, 13> All = {
        FsListRequest,   FsListResponse, FsError,       FsInvalidated,  DownloadRequest,
        DownloadResponse, UploadRequest, UploadResponse, TransferState, TransferAction,
        TransferResume,  GatherCancel,   QueueSync};

    // Whether the text begins (ordinally, case-sensitively) with one of the prefixes.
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
