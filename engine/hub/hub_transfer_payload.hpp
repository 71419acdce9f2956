#pragma once
// The JSON document kept with every hub transfer-session row (core context, PascalCase names, every member
// written, nulls included), and the two small records it nests. A source descriptor must carry AbsolutePath
// and RelativePath (null counts); a descriptor without them fails the whole document.
//
// A default-constructed payload holds the empty value of every member, which is where reading a stored
// document starts; HubTransferPayload::Create gives a new session's payload. Lists and the override map
// compare by identity and are shared by copies.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/hub/hub_activity.hpp"

namespace brevantix {

// A hub node named by id, and a path relative to it.
struct HubTransferNodeRef {
    Guid NodeId{};
    std::optional<std::string> RelativePath{};
    bool operator==(const HubTransferNodeRef&) const = default;
};

// One owner-side source of a download: VirtualSelectionSource member for member.
struct HubTransferSourceDescriptor {
    using OverrideMap = std::map<std::string, std::string>;

    std::optional<std::string> AbsolutePath{};
    std::optional<std::string> RelativePath{};
    std::optional<std::string> SourceRelativePrefix{};
    std::shared_ptr<const OverrideMap> VirtualNameOverrides{};
    std::optional<std::string> ContainmentRoot{};
    bool IsDirectoryOnly = false;
    std::optional<Guid> HubNodeId{};
    std::optional<std::string> HubRelativePath{};

    // The same eight values; the override map is copied into a new map (exact, case-sensitive keys).
    static HubTransferSourceDescriptor From(const VirtualSelectionSource& source);
    // The same eight values, passing the override map on as the same instance. Absent texts become "".
    VirtualSelectionSource ToSelectionSource() const;
    bool operator==(const HubTransferSourceDescriptor&) const = default;
};

struct HubTransferPayload {
    template <class T>
    using List = std::shared_ptr<const std::vector<T>>;

    List<std::string> NodeTokens{};
    List<std::string> SourcePaths{};
    List<HubTransferSourceDescriptor> OwnerSources{};
    std::optional<std::string> DestinationPath{};
    std::optional<std::string> CompletedPath{};
    std::optional<brevantix::ReceiveStoragePolicy> ReceiveStoragePolicy{};
    List<ApprovedReceiveOverwrite> ApprovedOverwrites{};
    std::optional<TransferFinalizationResult> FinalizationResult{};
    std::optional<std::string> DestinationToken{};
    std::optional<std::string> DestinationDisplay{};
    std::optional<HubTransferNodeRef> DestinationNode{};
    std::optional<std::string> StagingPath{};
    std::optional<std::string> ManifestJson{};  // the batch manifest as JSON text
    List<std::string> ItemNames{};
    std::optional<std::string> Summary{};
    std::int32_t CatalogRevision = 0;
    HubTransferRetryKind RetryKind = HubTransferRetryKind::None;
    std::optional<std::string> AuthorizationLease{};  // a credential: never log it
    bool PreWebhookApproved = false;
    std::optional<std::string> PreWebhookMarkdown{};
    std::optional<double> AverageSpeedBytesPerSecond{};  // finite; the writer refuses NaN and infinities
    std::optional<double> TotalSeconds{};
    std::optional<HubActivityEntry> CompletionActivity{};

    // A new session's payload: NodeTokens, SourcePaths, OwnerSources and ItemNames new empty lists, Summary "",
    // everything else empty.
    static HubTransferPayload Create();
    bool operator==(const HubTransferPayload&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferNodeRef>) {
    using R = HubTransferNodeRef;
    return JsonRecordTable<R>("HubTransferNodeRef", JsonField("node_id", &R::NodeId),
                              JsonField("relative_path", &R::RelativePath));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferSourceDescriptor>) {
    using R = HubTransferSourceDescriptor;
    return JsonRecordTable<R>(
        "HubTransferSourceDescriptor", JsonField("AbsolutePath", &R::AbsolutePath, JsonRule::Required),
        JsonField("RelativePath", &R::RelativePath, JsonRule::Required),
        JsonField("SourceRelativePrefix", &R::SourceRelativePrefix),
        JsonField("VirtualNameOverrides", &R::VirtualNameOverrides), JsonField("ContainmentRoot", &R::ContainmentRoot),
        JsonField("IsDirectoryOnly", &R::IsDirectoryOnly), JsonField("HubNodeId", &R::HubNodeId),
        JsonField("HubRelativePath", &R::HubRelativePath));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubTransferPayload>) {
    using R = HubTransferPayload;
    return JsonRecordTable<R>(
        "HubTransferPayload", JsonField("NodeTokens", &R::NodeTokens), JsonField("SourcePaths", &R::SourcePaths),
        JsonField("OwnerSources", &R::OwnerSources), JsonField("DestinationPath", &R::DestinationPath),
        JsonField("CompletedPath", &R::CompletedPath), JsonField("ReceiveStoragePolicy", &R::ReceiveStoragePolicy),
        JsonField("ApprovedOverwrites", &R::ApprovedOverwrites),
        JsonField("FinalizationResult", &R::FinalizationResult),
        JsonField("DestinationToken", &R::DestinationToken), JsonField("DestinationDisplay", &R::DestinationDisplay),
        JsonField("DestinationNode", &R::DestinationNode), JsonField("StagingPath", &R::StagingPath),
        JsonField("ManifestJson", &R::ManifestJson), JsonField("ItemNames", &R::ItemNames),
        JsonField("Summary", &R::Summary), JsonField("CatalogRevision", &R::CatalogRevision),
        JsonField("RetryKind", &R::RetryKind), JsonField("AuthorizationLease", &R::AuthorizationLease),
        JsonField("PreWebhookApproved", &R::PreWebhookApproved),
        JsonField("PreWebhookMarkdown", &R::PreWebhookMarkdown),
        JsonField("AverageSpeedBytesPerSecond", &R::AverageSpeedBytesPerSecond),
        JsonField("TotalSeconds", &R::TotalSeconds), JsonField("CompletionActivity", &R::CompletionActivity));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferRetryKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferNodeRef)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubTransferNodeRef>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferSourceDescriptor)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubTransferSourceDescriptor>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferPayload)

}  // namespace brevantix
