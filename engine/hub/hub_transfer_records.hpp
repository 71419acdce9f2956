#pragma once
// Records of hub downloads, uploads, resumes and transfer commands over the hub control channel, with their
// JSON forms in the core context, and the transfer state enumeration they share with the stored rows.
//
// A default-constructed record holds the empty value of every member; that is where reading a document starts.
// The one record whose code-built form differs is HubDownloadRequest: build it with Create().
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/hub/hub_control_message.hpp"

namespace brevantix {

enum class HubTransferActionKind : std::int32_t { Defer = 0, Cancel = 1 };

// The state of one hub transfer as the messages carry it; stored rows keep it by member name. Numbered unlike
// HubTransferItemState (Gathering is 15 here); convert by name with ToItemState / ToLifecycle.
enum class HubTransferLifecycle : std::int32_t {
    Queued = 0,
    Preparing = 1,
    PreChecking = 2,
    AwaitingApproval = 3,
    Transferring = 4,
    Paused = 5,
    Finalizing = 6,
    PostProcessing = 7,
    Completed = 8,
    CancelledByUser = 9,
    CancelledByOwner = 10,
    Failed = 11,
    Deferring = 12,
    ReadyToResume = 13,
    Cancelling = 14,
    Gathering = 15
};

// The member name, or "" for a value that is not a member.
std::string_view EnumName(HubTransferLifecycle value);
// The member of that name (exact case), if any.
std::optional<HubTransferLifecycle> ParseHubTransferLifecycle(std::string_view name);

// Saved downloads of one hub by batch id: the ids of the member's unfinished downloads of each batch.
using HubResumeTransferMap = std::map<std::string, std::vector<Guid>>;

// Member to owner: start a download of the selected listing entries.
struct HubDownloadRequest {
    Guid RequestId{};
    Guid TransferId{};  // all zero: the owner makes the id
    std::shared_ptr<const std::vector<std::string>> NodeTokens{};
    std::int32_t Revision = 0;
    std::shared_ptr<const HubResumeTransferMap> ResumeTransfers{};  // null reads like an empty map

    // A new request: every member empty except ResumeTransfers, which is a new empty map.
    static HubDownloadRequest Create();
    bool operator==(const HubDownloadRequest&) const = default;
};

// Owner to member: the answer to a download request or a download resume.
struct HubDownloadResponse {
    bool SupportsStopAcknowledgement = false;
    Guid RequestId{};
    Guid TransferId{};
    std::optional<Guid> SavedTransferId{};  // only on an accepted download request
    bool Accepted = false;
    std::optional<std::string> ReasonCode{};
    std::optional<std::string> DisplayMessage{};
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::optional<std::string> BatchId{};
    std::optional<std::string> AuthorizationLease{};
    bool operator==(const HubDownloadResponse&) const = default;
};

// Member to owner: start an upload of the member's batch into a hub folder.
struct HubUploadRequest {
    Guid RequestId{};
    Guid TransferId{};  // all zero: the owner makes the id
    std::optional<std::string> DestFolderToken{};
    std::int64_t TotalBytes = 0;
    std::int32_t FileCount = 0;
    std::optional<std::string> BatchId{};
    std::optional<std::string> DestinationDisplay{};
    bool operator==(const HubUploadRequest&) const = default;
};

// Owner to member: the answer to an upload request or an upload resume.
struct HubUploadResponse {
    bool SupportsStopAcknowledgement = false;
    Guid RequestId{};
    Guid TransferId{};
    bool Accepted = false;
    std::optional<std::string> ReasonCode{};
    std::optional<std::string> DisplayMessage{};
    std::optional<std::string> AuthorizationLease{};
    bool operator==(const HubUploadResponse&) const = default;
};

// Member to owner: resume a saved transfer; answered by a download or upload response by Direction.
struct HubTransferResumeRequest {
    Guid RequestId{};
    Guid TransferId{};
    HubTransferDirection Direction = HubTransferDirection::Download;
    std::optional<std::string> ExpectedBatchId{};
    std::optional<std::string> AuthorizationLease{};
    bool operator==(const HubTransferResumeRequest&) const = default;
};

// Member to owner: stop (Defer) or drop (Cancel) a running or saved transfer.
struct HubTransferAction {
    std::optional<Guid> ActionId{};  // present when the member waits for a stop acknowledgement
    Guid TransferId{};
    HubTransferActionKind Action = HubTransferActionKind::Defer;
    std::optional<std::string> BatchId{};
    std::optional<HubTransferDirection> Direction{};
    bool operator==(const HubTransferAction&) const = default;
};

// Member to owner: stop gathering the batch of a download.
struct HubGatherCancel {
    Guid TransferId{};
    HubTransferDirection Direction = HubTransferDirection::Download;
    bool operator==(const HubGatherCancel&) const = default;
};

// Owner to member, pushed: the state of one transfer (also the stop acknowledgement).
struct HubTransferState {
    std::optional<Guid> ActionId{};
    bool SupportsStopAcknowledgement = false;
    Guid TransferId{};
    HubTransferDirection Direction = HubTransferDirection::Download;
    HubTransferLifecycle State = HubTransferLifecycle::Queued;
    std::int64_t BytesTransferred = 0;
    std::int64_t TotalBytes = 0;
    std::optional<std::string> ErrorCode{};
    std::optional<std::string> DisplayMessage{};
    bool operator==(const HubTransferState&) const = default;
};

// Reserved: nothing builds or reads these; only their JSON forms are fixed.
struct HubQueuedTransfer {
    Guid TransferId{};
    HubTransferDirection Direction = HubTransferDirection::Download;
    HubTransferLifecycle State = HubTransferLifecycle::Queued;
    std::int64_t TotalBytes = 0;
    std::optional<std::string> ErrorCode{};
    bool operator==(const HubQueuedTransfer&) const = default;
};

struct HubQueueSync {
    std::shared_ptr<const std::vector<HubQueuedTransfer>> Transfers{};
    bool operator==(const HubQueueSync&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<HubDownloadRequest>) {
    using R = HubDownloadRequest;
    return JsonRecordTable<R>("HubDownloadRequest", JsonField("request_id", &R::RequestId, JsonRule::Required),
                              JsonField("transfer_id", &R::TransferId),
                              JsonField("node_tokens", &R::NodeTokens, JsonRule::Required),
                              JsonField("revision", &R::Revision, JsonRule::Required),
                              JsonField("resume_transfers", &R::ResumeTransfers));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubDownloadResponse>) {
    using R = HubDownloadResponse;
    constexpr auto omit = JsonRule::OmitWhenNull;
    return JsonRecordTable<R>(
        "HubDownloadResponse", JsonField("supports_stop_acknowledgement", &R::SupportsStopAcknowledgement),
        JsonField("request_id", &R::RequestId, JsonRule::Required), JsonField("transfer_id", &R::TransferId),
        JsonField("saved_transfer_id", &R::SavedTransferId, omit),
        JsonField("accepted", &R::Accepted, JsonRule::Required), JsonField("reason_code", &R::ReasonCode, omit),
        JsonField("display_message", &R::DisplayMessage, omit), JsonField("file_count", &R::FileCount),
        JsonField("total_bytes", &R::TotalBytes), JsonField("batch_id", &R::BatchId, omit),
        JsonField("authorization_lease", &R::AuthorizationLease, omit));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubUploadRequest>) {
    using R = HubUploadRequest;
    return JsonRecordTable<R>("HubUploadRequest", JsonField("request_id", &R::RequestId, JsonRule::Required),
                              JsonField("transfer_id", &R::TransferId),
                              JsonField("dest_folder_token", &R::DestFolderToken, JsonRule::Required),
                              JsonField("total_bytes", &R::TotalBytes, JsonRule::Required),
                              JsonField("file_count", &R::FileCount, JsonRule::Required),
                              JsonField("batch_id", &R::BatchId),
                              JsonField("destination_display", &R::DestinationDisplay));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubUploadResponse>) {
    using R = HubUploadResponse;
    constexpr auto omit = JsonRule::OmitWhenNull;
    return JsonRecordTable<R>(
        "HubUploadResponse", JsonField("supports_stop_acknowledgement", &R::SupportsStopAcknowledgement),
        JsonField("request_id", &R::RequestId, JsonRule::Required), JsonField("transfer_id", &R::TransferId),
        JsonField("accepted", &R::Accepted, JsonRule::Required), JsonField("reason_code", &R::ReasonCode, omit),
        JsonField("display_message", &R::DisplayMessage, omit),
        JsonField("authorization_lease", &R::AuthorizationLease, omit));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferResumeRequest>) {
    using R = HubTransferResumeRequest;
    return JsonRecordTable<R>("HubTransferResumeRequest", JsonField("request_id", &R::RequestId, JsonRule::Required),
                              JsonField("transfer_id", &R::TransferId, JsonRule::Required),
                              JsonField("direction", &R::Direction, JsonRule::Required),
                              JsonField("expected_batch_id", &R::ExpectedBatchId, JsonRule::Required),
                              JsonField("authorization_lease", &R::AuthorizationLease, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferAction>) {
    using R = HubTransferAction;
    constexpr auto omit = JsonRule::OmitWhenNull;
    return JsonRecordTable<R>("HubTransferAction", JsonField("action_id", &R::ActionId, omit),
                              JsonField("transfer_id", &R::TransferId, JsonRule::Required),
                              JsonField("action", &R::Action, JsonRule::Required),
                              JsonField("batch_id", &R::BatchId, omit), JsonField("direction", &R::Direction, omit));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubGatherCancel>) {
    using R = HubGatherCancel;
    return JsonRecordTable<R>("HubGatherCancel", JsonField("transfer_id", &R::TransferId, JsonRule::Required),
                              JsonField("direction", &R::Direction, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferState>) {
    using R = HubTransferState;
    constexpr auto omit = JsonRule::OmitWhenNull;
    return JsonRecordTable<R>(
        "HubTransferState", JsonField("action_id", &R::ActionId, omit),
        JsonField("supports_stop_acknowledgement", &R::SupportsStopAcknowledgement),
        JsonField("transfer_id", &R::TransferId, JsonRule::Required),
        JsonField("direction", &R::Direction, JsonRule::Required), JsonField("state", &R::State, JsonRule::Required),
        JsonField("bytes_transferred", &R::BytesTransferred), JsonField("total_bytes", &R::TotalBytes),
        JsonField("error_code", &R::ErrorCode, omit), JsonField("display_message", &R::DisplayMessage, omit));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubQueuedTransfer>) {
    using R = HubQueuedTransfer;
    return JsonRecordTable<R>("HubQueuedTransfer", JsonField("transfer_id", &R::TransferId, JsonRule::Required),
                              JsonField("direction", &R::Direction, JsonRule::Required),
                              JsonField("state", &R::State, JsonRule::Required),
                              JsonField("total_bytes", &R::TotalBytes),
                              JsonField("error_code", &R::ErrorCode, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubQueueSync>) {
    using R = HubQueueSync;
    return JsonRecordTable<R>("HubQueueSync", JsonField("transfers", &R::Transfers, JsonRule::Required));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferActionKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferLifecycle)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubDownloadRequest)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubDownloadResponse)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubUploadRequest)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubUploadResponse)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferResumeRequest)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferAction)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubGatherCancel)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferState)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubQueuedTransfer)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubQueuedTransfer>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubQueueSync)

BREVANTIX_HUB_CONTROL_KIND(HubDownloadRequest, DownloadRequest)
BREVANTIX_HUB_CONTROL_KIND(HubDownloadResponse, DownloadResponse)
BREVANTIX_HUB_CONTROL_KIND(HubUploadRequest, UploadRequest)
BREVANTIX_HUB_CONTROL_KIND(HubUploadResponse, UploadResponse)
BREVANTIX_HUB_CONTROL_KIND(HubTransferState, TransferState)
BREVANTIX_HUB_CONTROL_KIND(HubTransferAction, TransferAction)
BREVANTIX_HUB_CONTROL_KIND(HubTransferResumeRequest, TransferResume)
BREVANTIX_HUB_CONTROL_KIND(HubGatherCancel, GatherCancel)
BREVANTIX_HUB_CONTROL_KIND(HubQueueSync, QueueSync)

}  // namespace brevantix
