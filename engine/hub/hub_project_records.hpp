#pragma once
// The owner-side records of one hub project: the project, the nodes of its virtual tree, folder locations
// in that tree, the curated overrides of live items below linked folders, and the snapshot that bundles a
// project with all its lists. Immutable values by convention: a change is a copy with members assigned,
// and a copy shares the lists of its source.
//
// Each record has two ways to be built: the default constructor holds the empty values a JSON read starts
// from (null texts and lists, false, zero ids and times); the constructors with arguments give the code
// defaults (WebhookEnabled true, AccessMode Permissive, ParentRelativePath "", new empty lists).
//
// Equality: texts ordinally (none differs from ""), times by instant, lists by identity. The records
// accept any value; the hub model rules refuse what is invalid.
//
// JSON (core context): members in declaration order under their property names, nulls included, except
// webhook_enabled, receive_storage_policy and parent_relative_path, which are read under those names only.
// ServerCode and ParentLocation are never written, and a project read from a text has no server code. Nothing
// is required; an absent member reads as its empty value (webhooks off, lists null), as does a snapshot's
// project given as null.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/batch/receive_storage_policy.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_access_mode.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

enum class HubProjectStatus : std::int32_t { Active = 1, Inactive = 2 };
enum class HubNodeKind : std::int32_t { Folder = 0, File = 1 };
enum class HubUploadPolicy : std::int32_t { Disabled = 0, Allowed = 1 };

// Member names; empty for a value that names no member.
std::string_view EnumName(HubProjectStatus value);
std::string_view EnumName(HubNodeKind value);
std::string_view EnumName(HubUploadPolicy value);

// One hub project of the owner. ServerCode is the owner's credential: it counts in equality but never
// appears in the text form.
struct HubProject {
    Guid ProjectId;
    std::optional<std::string> Name;
    std::optional<std::string> ServerCode;
    HubProjectStatus Status{};
    std::int32_t Revision = 0;
    DateTimeOffset CreatedAtUtc;
    DateTimeOffset UpdatedAtUtc;
    std::optional<DateTimeOffset> LastAccessedAtUtc;
    bool WebhookEnabled = false;
    std::optional<brevantix::ReceiveStoragePolicy> ReceiveStoragePolicy;
    HubAccessMode AccessMode = HubAccessMode::Permissive;

    HubProject() = default;
    // WebhookEnabled true, no receive storage policy, AccessMode Permissive.
    HubProject(Guid projectId, std::optional<std::string> name, std::optional<std::string> serverCode,
               HubProjectStatus status, std::int32_t revision, DateTimeOffset createdAtUtc,
               DateTimeOffset updatedAtUtc, std::optional<DateTimeOffset> lastAccessedAtUtc);

    bool operator==(const HubProject&) const = default;
};

// A folder position in a virtual tree: a folder node (none for the project root) and the normalised path
// of a live subfolder inside that node's linked folder (empty for the node itself). A hashed key.
struct HubFolderLocation {
    std::optional<Guid> NodeId;
    std::string RelativePath;

    HubFolderLocation() = default;
    HubFolderLocation(std::optional<Guid> nodeId, std::string relativePath)
        : NodeId(nodeId), RelativePath(std::move(relativePath)) {}

    // (none, "").
    static HubFolderLocation Root() { return {}; }

    bool operator==(const HubFolderLocation&) const = default;
};

// One node of a project's virtual tree: a virtual folder (no SourcePath), a linked folder (a mount whose
// live contents come from SourcePath) or a linked file.
struct HubVirtualNode {
    Guid NodeId;
    Guid ProjectId;
    std::optional<Guid> ParentNodeId;
    HubNodeKind Kind{};
    std::optional<std::string> Name;
    std::optional<std::string> SourcePath;
    std::int64_t SortOrder = 0;
    HubUploadPolicy UploadPolicy{};
    std::optional<std::int64_t> SourceLength;
    std::optional<DateTimeOffset> SourceLastWriteTimeUtc;
    // Empty when the node sits directly in its parent; else the normalised path of a live subfolder of the
    // parent linked folder. None only in an invalid tree.
    std::optional<std::string> ParentRelativePath;

    HubVirtualNode() = default;
    // ParentRelativePath "".
    HubVirtualNode(Guid nodeId, Guid projectId, std::optional<Guid> parentNodeId, HubNodeKind kind,
                   std::optional<std::string> name, std::optional<std::string> sourcePath, std::int64_t sortOrder,
                   HubUploadPolicy uploadPolicy, std::optional<std::int64_t> sourceLength,
                   std::optional<DateTimeOffset> sourceLastWriteTimeUtc);

    // (ParentNodeId, ParentRelativePath), computed on every read; not stored, not part of equality.
    HubFolderLocation ParentLocation() const { return {ParentNodeId, ParentRelativePath.value_or(std::string())}; }

    bool operator==(const HubVirtualNode&) const = default;
};

// A snapshot's nodes by NodeId (pointers into the snapshot's node list).
using HubNodesById = std::unordered_map<Guid, const HubVirtualNode*>;

// The curated setting of one live item below a linked folder.
struct HubMountOverride {
    Guid ProjectId;
    Guid MountNodeId;
    std::optional<std::string> RelativePath;
    std::optional<std::string> VirtualName;  // none keeps the item's own name
    HubUploadPolicy UploadPolicy{};

    HubMountOverride() = default;
    HubMountOverride(Guid projectId, Guid mountNodeId, std::optional<std::string> relativePath,
                     std::optional<std::string> virtualName, HubUploadPolicy uploadPolicy);

    bool operator==(const HubMountOverride&) const = default;
};

template <typename T>
using HubList = std::shared_ptr<std::vector<T>>;

// A project with everything that belongs to it, loaded and saved as one unit under revision control.
// The lists are shared by copies; a caller that needs separate lists builds new ones.
struct HubProjectSnapshot {
    HubProject Project;
    HubList<HubVirtualNode> Nodes;
    HubList<HubMountOverride> Overrides;
    HubList<HubMember> Members;
    HubList<HubGroup> Groups;
    HubList<HubGroupMember> GroupMembers;
    HubList<HubAclRule> AclRules;

    HubProjectSnapshot() = default;
    // The five other lists start new and empty.
    HubProjectSnapshot(HubProject project, HubList<HubVirtualNode> nodes);

    bool operator==(const HubProjectSnapshot&) const = default;
};

// Text forms for logs and diagnostics. HubProject prints only its id, name, status and revision.
std::string ToString(const HubProject& value);
std::string ToString(const HubFolderLocation& value);
std::string ToString(const HubVirtualNode& value);
std::string ToString(const HubMountOverride& value);
std::string ToString(const HubProjectSnapshot& value);
std::ostream& operator<<(std::ostream& out, const HubProject& value);
std::ostream& operator<<(std::ostream& out, const HubFolderLocation& value);
std::ostream& operator<<(std::ostream& out, const HubVirtualNode& value);
std::ostream& operator<<(std::ostream& out, const HubMountOverride& value);
std::ostream& operator<<(std::ostream& out, const HubProjectSnapshot& value);

constexpr auto JsonRecordTableOf(std::type_identity<HubProject>) {
    using R = HubProject;
    return JsonRecordTable<R>(
        "HubProject", JsonField("ProjectId", &R::ProjectId), JsonField("Name", &R::Name),
        JsonField("Status", &R::Status), JsonField("Revision", &R::Revision),
        JsonField("CreatedAtUtc", &R::CreatedAtUtc), JsonField("UpdatedAtUtc", &R::UpdatedAtUtc),
        JsonField("LastAccessedAtUtc", &R::LastAccessedAtUtc), JsonField("webhook_enabled", &R::WebhookEnabled),
        JsonField("receive_storage_policy", &R::ReceiveStoragePolicy), JsonField("AccessMode", &R::AccessMode));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubVirtualNode>) {
    using R = HubVirtualNode;
    return JsonRecordTable<R>(
        "HubVirtualNode", JsonField("NodeId", &R::NodeId), JsonField("ProjectId", &R::ProjectId),
        JsonField("ParentNodeId", &R::ParentNodeId), JsonField("Kind", &R::Kind), JsonField("Name", &R::Name),
        JsonField("SourcePath", &R::SourcePath), JsonField("SortOrder", &R::SortOrder),
        JsonField("UploadPolicy", &R::UploadPolicy), JsonField("SourceLength", &R::SourceLength),
        JsonField("SourceLastWriteTimeUtc", &R::SourceLastWriteTimeUtc),
        JsonField("parent_relative_path", &R::ParentRelativePath));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubMountOverride>) {
    using R = HubMountOverride;
    return JsonRecordTable<R>("HubMountOverride", JsonField("ProjectId", &R::ProjectId),
                              JsonField("MountNodeId", &R::MountNodeId), JsonField("RelativePath", &R::RelativePath),
                              JsonField("VirtualName", &R::VirtualName), JsonField("UploadPolicy", &R::UploadPolicy));
}

// A snapshot's project: the record has no null project, so null reads as the empty project, like an absent one.
struct HubSnapshotProjectJson {
    static constexpr bool kNullable = false;
    static void Write(JsonWriter& w, const HubProject& v) { JsonConverter<HubProject>::Write(w, v); }
    static HubProject Read(const JsonValue& v, JsonReadContext& ctx) {
        return v.is_null() ? JsonEmptyRecord<HubProject>() : JsonConverter<HubProject>::Read(v, ctx);
    }
};

constexpr auto JsonRecordTableOf(std::type_identity<HubProjectSnapshot>) {
    using R = HubProjectSnapshot;
    return JsonRecordTable<R>("HubProjectSnapshot", JsonFieldWith<HubSnapshotProjectJson>("Project", &R::Project),
                              JsonField("Nodes", &R::Nodes), JsonField("Overrides", &R::Overrides),
                              JsonField("Members", &R::Members), JsonField("Groups", &R::Groups),
                              JsonField("GroupMembers", &R::GroupMembers), JsonField("AclRules", &R::AclRules));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubProjectStatus)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubAccessMode)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubNodeKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubUploadPolicy)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubProject)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubVirtualNode)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubMountOverride)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubProjectSnapshot)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubVirtualNode>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubMountOverride>)

}  // namespace brevantix

// Hashes consistent with equality: times by UTC ticks, lists by identity.
template <>
struct std::hash<brevantix::HubProject> {
    std::size_t operator()(const brevantix::HubProject& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubFolderLocation> {
    std::size_t operator()(const brevantix::HubFolderLocation& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubVirtualNode> {
    std::size_t operator()(const brevantix::HubVirtualNode& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubMountOverride> {
    std::size_t operator()(const brevantix::HubMountOverride& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubProjectSnapshot> {
    std::size_t operator()(const brevantix::HubProjectSnapshot& value) const noexcept;
};
