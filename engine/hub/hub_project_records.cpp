/*
 * Builds, prints and hashes the hub's project records. The constructors take the values a caller
 * supplies and fill in the code defaults for the rest, while default construction, used by JSON
 * reads, bypasses them. The text forms nest: a snapshot prints its project through the project's
 * own ToString, and a node does the same with its computed parent location, so a rule set in an
 * inner form also holds in the outer one. The hashes take the members that the defaulted equality
 * in the header compares, so the two must change together. Nothing here validates a value or keeps
 * shared state.
 */
#include "engine/hub/hub_project_records.hpp"

#include <utility>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

using hub_format::RecordText;

// The result views a string literal, so it stays valid for the life of the program.
std::string_view EnumName(HubProjectStatus value) {
    switch (value) {
        case HubProjectStatus::Active: return "Active";
        case HubProjectStatus::Inactive: return "Inactive";
    }
    // Reached by a number outside the enum, including 0: a default-constructed HubProject has
    // status 0, while the first member is 1, so its status name is empty.
    return {};
}

std::string_view EnumName(HubNodeKind value) {
    switch (value) {
        case HubNodeKind::Folder: return "Folder";
        case HubNodeKind::File: return "File";
    }
    // A value-initialised kind is 0 and so gives "Folder"; only numbers other than 0 and 1 get
    // here.
    return {};
}

std::string_view EnumName(HubUploadPolicy value) {
    switch (value) {
        case HubUploadPolicy::Disabled: return "Disabled";
        case HubUploadPolicy::Allowed: return "Allowed";
    }
    return {};
}

// ReceiveStoragePolicy and AccessMode are not in the initialiser list, so they come from the
// member initialisers in the class. WebhookEnabled has to be set here, because its member
// initialiser is false.
HubProject::HubProject(Guid projectId, std::optional<std::string> name, std::optional<std::string> serverCode,
                       HubProjectStatus status, std::int32_t revision, DateTimeOffset createdAtUtc,
                       DateTimeOffset updatedAtUtc, std::optional<DateTimeOffset> lastAccessedAtUtc)
    : ProjectId(projectId),
      Name(std::move(name)),
      ServerCode(std::move(serverCode)),
      Status(status),
      Revision(revision),
      CreatedAtUtc(createdAtUtc),
      UpdatedAtUtc(updatedAtUtc),
      LastAccessedAtUtc(lastAccessedAtUtc),
      WebhookEnabled(true) {}

// ParentRelativePath starts as a present empty text, not as none. ParentLocation gives the same
// location for both, but equality does not: two nodes alike except for "" and none are unequal.
HubVirtualNode::HubVirtualNode(Guid nodeId, Guid projectId, std::optional<Guid> parentNodeId, HubNodeKind kind,
                               std::optional<std::string> name, std::optional<std::string> sourcePath,
                               std::int64_t sortOrder, HubUploadPolicy uploadPolicy,
                               std::optional<std::int64_t> sourceLength,
                               std::optional<DateTimeOffset> sourceLastWriteTimeUtc)
    : NodeId(nodeId),
      ProjectId(projectId),
      ParentNodeId(parentNodeId),
      Kind(kind),
      Name(std::move(name)),
      SourcePath(std::move(sourcePath)),
      SortOrder(sortOrder),
      UploadPolicy(uploadPolicy),
      SourceLength(sourceLength),
      SourceLastWriteTimeUtc(sourceLastWriteTimeUtc),
      ParentRelativePath(std::string()) {}

HubMountOverride::HubMountOverride(Guid projectId, Guid mountNodeId, std::optional<std::string> relativePath,
                                   std::optional<std::string> virtualName, HubUploadPolicy uploadPolicy)
    : ProjectId(projectId),
      MountNodeId(mountNodeId),
      RelativePath(std::move(relativePath)),
      VirtualName(std::move(virtualName)),
      UploadPolicy(uploadPolicy) {}

// The node list is taken over as the caller's pointer, not copied: a later change through that
// pointer shows in the snapshot, and null stays null. The other lists are allocated anew on each
// call, so two snapshots built from the same arguments are unequal, since lists compare by
// identity.
HubProjectSnapshot::HubProjectSnapshot(HubProject project, HubList<HubVirtualNode> nodes)
    : Project(std::move(project)),
      Nodes(std::move(nodes)),
      Overrides(std::make_shared<std::vector<HubMountOverride>>()),
      Members(std::make_shared<std::vector<HubMember>>()),
      Groups(std::make_shared<std::vector<HubGroup>>()),
      GroupMembers(std::make_shared<std::vector<HubGroupMember>>()),
      AclRules(std::make_shared<std::vector<HubAclRule>>()) {}

// Projects that differ only in an omitted member, such as AccessMode, print the same text yet
// compare unequal.
std::string ToString(const HubProject& value) {
    // Only these four: the server code is a credential.
    return RecordText("HubProject")
        .Add("ProjectId", value.ProjectId)
        .Add("Name", value.Name)
        .Add("Status", value.Status)
        .Add("Revision", std::int64_t{value.Revision})
        .Finish();
}

std::string ToString(const HubFolderLocation& value) {
    return RecordText("HubFolderLocation")
        .Add("NodeId", value.NodeId)
        .Add("RelativePath", std::string_view(value.RelativePath))
        .Finish();
}

// The view of the parent location's text points into a temporary that lives until the end of the
// full return expression. Keep Finish in that same expression; splitting the chain into statements
// could leave the view dangling.
std::string ToString(const HubVirtualNode& value) {
    return RecordText("HubVirtualNode")
        .Add("NodeId", value.NodeId)
        .Add("ProjectId", value.ProjectId)
        .Add("ParentNodeId", value.ParentNodeId)
        .Add("Kind", value.Kind)
        .Add("Name", value.Name)
        .Add("SourcePath", value.SourcePath)
        .Add("SortOrder", value.SortOrder)
        .Add("UploadPolicy", value.UploadPolicy)
        .Add("SourceLength", value.SourceLength)
        .Add("SourceLastWriteTimeUtc", value.SourceLastWriteTimeUtc)
        .Add("ParentRelativePath", value.ParentRelativePath)
        .Add("ParentLocation", std::string_view(ToString(value.ParentLocation())))
        .Finish();
}

std::string ToString(const HubMountOverride& value) {
    return RecordText("HubMountOverride")
        .Add("ProjectId", value.ProjectId)
        .Add("MountNodeId", value.MountNodeId)
        .Add("RelativePath", value.RelativePath)
        .Add("VirtualName", value.VirtualName)
        .Add("UploadPolicy", value.UploadPolicy)
        .Finish();
}

// The project goes through its own ToString, which keeps the server code out of the snapshot's
// text too.
std::string ToString(const HubProjectSnapshot& value) {
    return RecordText("HubProjectSnapshot")
        .Add("Project", std::string_view(ToString(value.Project)))
        .AddList("Nodes", "HubVirtualNode", value.Nodes)
        .AddList("Overrides", "HubMountOverride", value.Overrides)
        .AddList("Members", "HubMember", value.Members)
        .AddList("Groups", "HubGroup", value.Groups)
        .AddList("GroupMembers", "HubGroupMember", value.GroupMembers)
        .AddList("AclRules", "HubAclRule", value.AclRules)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const HubProject& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubFolderLocation& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubVirtualNode& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubMountOverride& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubProjectSnapshot& value) { return out << ToString(value); }

}  // namespace brevantix

using brevantix::hub_format::HashAll;

// A member added to the record joins equality by itself but must be added here by hand. Leaving it
// out only causes more collisions; hashing something equality ignores would make equal projects
// miss each other in a hashed container.
std::size_t std::hash<brevantix::HubProject>::operator()(const brevantix::HubProject& v) const noexcept {
    return HashAll(v.ProjectId, v.Name, v.ServerCode, v.Status, v.Revision, v.CreatedAtUtc, v.UpdatedAtUtc,
                   v.LastAccessedAtUtc, v.WebhookEnabled, v.ReceiveStoragePolicy, v.AccessMode);
}

std::size_t std::hash<brevantix::HubFolderLocation>::operator()(const brevantix::HubFolderLocation& v) const noexcept {
    return HashAll(v.NodeId, v.RelativePath);
}

// ParentLocation is left out because it derives from ParentNodeId and ParentRelativePath, which
// are both hashed.
std::size_t std::hash<brevantix::HubVirtualNode>::operator()(const brevantix::HubVirtualNode& v) const noexcept {
    return HashAll(v.NodeId, v.ProjectId, v.ParentNodeId, v.Kind, v.Name, v.SourcePath, v.SortOrder, v.UploadPolicy,
                   v.SourceLength, v.SourceLastWriteTimeUtc, v.ParentRelativePath);
}

std::size_t std::hash<brevantix::HubMountOverride>::operator()(const brevantix::HubMountOverride& v) const noexcept {
    return HashAll(v.ProjectId, v.MountNodeId, v.RelativePath, v.VirtualName, v.UploadPolicy);
}

// Adding a node to a list in place leaves the hash unchanged, because the list counts by identity.
// Assigning a project member or replacing a list pointer changes it, so neither may happen while
// the snapshot is a key in a hashed container.
std::size_t std::hash<brevantix::HubProjectSnapshot>::operator()(
    const brevantix::HubProjectSnapshot& v) const noexcept {
    return HashAll(v.Project, v.Nodes, v.Overrides, v.Members, v.Groups, v.GroupMembers, v.AclRules);
}
