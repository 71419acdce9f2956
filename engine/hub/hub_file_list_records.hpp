#pragma once
// Records of folder listing over the hub control channel, with their JSON forms in the core context.
//
// Like every hub record these are immutable values: a default-constructed record holds the empty value of
// every member (null texts and lists, 0, false, the empty GUID), which is also where reading a document starts.
// Texts are std::optional<std::string> because a document may hold null even where the sender never writes
// it; lists are shared and compare by identity.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_control_message.hpp"

namespace brevantix {

enum class HubFileSortKey : std::int32_t { ProjectOrder = 0, Name = 1, Date = 2, Size = 3 };
enum class HubSortDirection : std::int32_t { Ascending = 0, Descending = 1 };
enum class HubFileEntryKind : std::int32_t { Folder = 0, File = 1 };

// The sort of a listing. Equal options let a continuation token carry on.
struct HubFileSortOptions {
    HubFileSortKey Key = HubFileSortKey::ProjectOrder;
    HubSortDirection Direction = HubSortDirection::Ascending;
    bool operator==(const HubFileSortOptions&) const = default;
};

// Member to owner: one page of one folder.
struct HubFileListRequest {
    HubFileSortKey SortBy = HubFileSortKey::ProjectOrder;
    HubSortDirection SortDirection = HubSortDirection::Ascending;
    Guid RequestId{};
    std::optional<std::string> ParentToken{};        // null: the project root
    std::optional<std::string> ContinuationToken{};  // null: the first page
    std::int32_t KnownRevision = 0;
    bool ForceRefresh = false;

    HubFileSortOptions Sort() const { return {SortBy, SortDirection}; }
    bool operator==(const HubFileListRequest&) const = default;
};

// One row of a listing page.
struct HubFileEntry {
    std::optional<DateTimeOffset> LastWriteTimeUtc{};
    std::optional<std::string> NodeToken{};
    std::optional<std::string> Name{};
    HubFileEntryKind Kind = HubFileEntryKind::Folder;
    std::optional<std::int64_t> Size{};  // none for a folder
    bool HasChildren = false;
    bool CanUpload = false;
    bool CanDownload = false;
    bool operator==(const HubFileEntry&) const = default;
};

// Owner to member: the answer to one list request.
struct HubFileListResponse {
    bool SupportsSorting = false;
    Guid RequestId{};
    std::int32_t Revision = 0;
    std::optional<std::string> ParentToken{};
    std::shared_ptr<const std::vector<HubFileEntry>> Entries{};
    std::optional<std::string> ContinuationToken{};  // present while further entries remain
    bool HasUploadFolders = false;
    bool operator==(const HubFileListResponse&) const = default;
};

// Owner to member: a list request that could not be answered.
struct HubFileError {
    Guid RequestId{};
    std::optional<std::string> Code{};
    bool Retryable = false;
    std::optional<std::string> DisplayMessage{};
    bool operator==(const HubFileError&) const = default;
};

// Owner to member, pushed: the catalog changed (no parent token) or one folder's listing did.
struct HubFileInvalidated {
    std::int32_t Revision = 0;
    std::optional<std::string> ParentToken{};
    bool operator==(const HubFileInvalidated&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<HubFileSortOptions>) {
    using R = HubFileSortOptions;
    return JsonRecordTable<R>("HubFileSortOptions", JsonField("Key", &R::Key), JsonField("Direction", &R::Direction));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubFileListRequest>) {
    using R = HubFileListRequest;
    return JsonRecordTable<R>("HubFileListRequest", JsonField("sort_by", &R::SortBy),
                              JsonField("sort_direction", &R::SortDirection),
                              JsonField("request_id", &R::RequestId, JsonRule::Required),
                              JsonField("parent_token", &R::ParentToken),
                              JsonField("continuation_token", &R::ContinuationToken),
                              JsonField("known_revision", &R::KnownRevision, JsonRule::Required),
                              JsonField("force_refresh", &R::ForceRefresh, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubFileEntry>) {
    using R = HubFileEntry;
    return JsonRecordTable<R>(
        "HubFileEntry", JsonField("last_write_time_utc", &R::LastWriteTimeUtc),
        JsonField("node_token", &R::NodeToken, JsonRule::Required), JsonField("name", &R::Name, JsonRule::Required),
        JsonField("kind", &R::Kind, JsonRule::Required), JsonField("size", &R::Size),
        JsonField("has_children", &R::HasChildren, JsonRule::Required), JsonField("can_upload", &R::CanUpload),
        JsonField("can_download", &R::CanDownload));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubFileListResponse>) {
    using R = HubFileListResponse;
    return JsonRecordTable<R>(
        "HubFileListResponse", JsonField("supports_sorting", &R::SupportsSorting),
        JsonField("request_id", &R::RequestId, JsonRule::Required),
        JsonField("revision", &R::Revision, JsonRule::Required), JsonField("parent_token", &R::ParentToken),
        JsonField("entries", &R::Entries, JsonRule::Required), JsonField("continuation_token", &R::ContinuationToken),
        JsonField("has_upload_folders", &R::HasUploadFolders));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubFileError>) {
    using R = HubFileError;
    return JsonRecordTable<R>("HubFileError", JsonField("request_id", &R::RequestId, JsonRule::Required),
                              JsonField("code", &R::Code, JsonRule::Required),
                              JsonField("retryable", &R::Retryable, JsonRule::Required),
                              JsonField("display_message", &R::DisplayMessage, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubFileInvalidated>) {
    using R = HubFileInvalidated;
    return JsonRecordTable<R>("HubFileInvalidated", JsonField("revision", &R::Revision, JsonRule::Required),
                              JsonField("parent_token", &R::ParentToken, JsonRule::OmitWhenNull));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileSortKey)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubSortDirection)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileEntryKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileSortOptions)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileListRequest)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileEntry)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileListResponse)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileError)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubFileInvalidated)

BREVANTIX_HUB_CONTROL_KIND(HubFileListRequest, FsListRequest)
BREVANTIX_HUB_CONTROL_KIND(HubFileListResponse, FsListResponse)
BREVANTIX_HUB_CONTROL_KIND(HubFileError, FsError)
BREVANTIX_HUB_CONTROL_KIND(HubFileInvalidated, FsInvalidated)

}  // namespace brevantix
