/*
 * Gives the hub records their enum names, argument constructors, log text and hashes. Equality is
 * defaulted in the header and picks up a new member by itself, but the code here lists members by
 * hand: a new one has to be added to the constructor if it takes an argument, to ToString and to
 * the hash, as well as to the JSON table in the header. The functions keep no state between calls,
 * and the constructors store what they are given without checking it.
 */
#include "engine/hub/hub_member_records.hpp"

#include <utility>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

using hub_format::RecordText;

// The enum has a fixed underlying type, so a number read from outside, such as 7, is a legal value
// that matches no case; it leaves the switch and yields an empty view. Without a default label, a
// compiler that checks enum switches can point out a new enumerator that lacks a name. The views
// refer to string literals and stay valid for the whole run.
std::string_view EnumName(HubAclTargetKind value) {
    switch (value) {
        case HubAclTargetKind::ProjectRoot: return "ProjectRoot";
        case HubAclTargetKind::StoredNode: return "StoredNode";
        case HubAclTargetKind::LivePath: return "LivePath";
    }
    return {};
}

std::string_view EnumName(HubPermission value) {
    switch (value) {
        case HubPermission::Browse: return "Browse";
        case HubPermission::Download: return "Download";
        case HubPermission::Upload: return "Upload";
    }
    return {};
}

std::string_view EnumName(HubAclScope value) {
    switch (value) {
        case HubAclScope::ItemOnly: return "ItemOnly";
        case HubAclScope::Recursive: return "Recursive";
    }
    return {};
}

std::string_view EnumName(HubAclAudience value) {
    switch (value) {
        case HubAclAudience::Everyone: return "Everyone";
        case HubAclAudience::Selected: return "Selected";
        case HubAclAudience::EveryoneExcept: return "EveryoneExcept";
    }
    return {};
}

// MemberId is not a parameter and is left empty here. HubMemberRepository::UpsertAsync takes an
// empty id as the request to create one, and Map assigns the stored id after construction.
HubMember::HubMember(Guid projectId, std::optional<std::string> enteredEmail,
                     std::optional<std::string> normalizedEmail, DateTimeOffset createdAtUtc)
    : ProjectId(projectId),
      EnteredEmail(std::move(enteredEmail)),
      NormalizedEmail(std::move(normalizedEmail)),
      CreatedAtUtc(createdAtUtc) {}

HubGroup::HubGroup(Guid groupId, Guid projectId, std::optional<std::string> name)
    : GroupId(groupId), ProjectId(projectId), Name(std::move(name)) {}

HubGroupMember::HubGroupMember(Guid projectId, Guid groupId, Guid memberId)
    : ProjectId(projectId), GroupId(groupId), MemberId(memberId) {}

// Each rule allocates its own two lists, so callers can append subjects at once without a null
// check; a default-constructed rule has null lists and needs one. Since lists compare by pointer,
// two rules built from identical arguments are unequal, while a copy equals its source and an id
// appended through the copy appears in both. The target kind is not checked against NodeId,
// MountNodeId and RelativePath, so the caller has to pass a matching set.
HubAclRule::HubAclRule(Guid ruleId, Guid projectId, HubAclTargetKind targetKind, std::optional<Guid> nodeId,
                       std::optional<Guid> mountNodeId, std::optional<std::string> relativePath,
                       HubPermission permission, HubAclScope scope, HubAclAudience audience)
    : RuleId(ruleId),
      ProjectId(projectId),
      TargetKind(targetKind),
      NodeId(nodeId),
      MountNodeId(mountNodeId),
      RelativePath(std::move(relativePath)),
      Permission(permission),
      Scope(scope),
      Audience(audience),
      MemberIds(std::make_shared<std::vector<Guid>>()),
      GroupIds(std::make_shared<std::vector<Guid>>()) {}

// ProjectId is optional here, unlike in the other records: a joined hub can exist without a known
// project, and null is distinct from an empty id.
JoinedHub::JoinedHub(std::optional<std::string> code, std::optional<std::string> displayName,
                     DateTimeOffset addedAtUtc, std::optional<DateTimeOffset> lastAccessedAtUtc,
                     std::optional<DateTimeOffset> lastSuccessfulConnectionAtUtc,
                     std::optional<std::string> creatorEmail, std::optional<Guid> projectId)
    : Code(std::move(code)),
      DisplayName(std::move(displayName)),
      AddedAtUtc(addedAtUtc),
      LastAccessedAtUtc(lastAccessedAtUtc),
      LastSuccessfulConnectionAtUtc(lastSuccessfulConnectionAtUtc),
      CreatorEmail(std::move(creatorEmail)),
      ProjectId(projectId) {}

std::string ToString(const HubMember& value) {
    return RecordText("HubMember")
        .Add("ProjectId", value.ProjectId)
        .Add("EnteredEmail", value.EnteredEmail)
        .Add("NormalizedEmail", value.NormalizedEmail)
        .Add("CreatedAtUtc", value.CreatedAtUtc)
        .Add("MemberId", value.MemberId)
        .Finish();
}

std::string ToString(const HubGroup& value) {
    return RecordText("HubGroup")
        .Add("GroupId", value.GroupId)
        .Add("ProjectId", value.ProjectId)
        .Add("Name", value.Name)
        .Finish();
}

std::string ToString(const HubGroupMember& value) {
    return RecordText("HubGroupMember")
        .Add("ProjectId", value.ProjectId)
        .Add("GroupId", value.GroupId)
        .Add("MemberId", value.MemberId)
        .Finish();
}

// The lists go through AddList with their element type name because they print as a label. Two
// rules that differ only in the ids inside their lists therefore give the same text, so this text
// can't serve as a key or as a test for equality.
std::string ToString(const HubAclRule& value) {
    return RecordText("HubAclRule")
        .Add("RuleId", value.RuleId)
        .Add("ProjectId", value.ProjectId)
        .Add("TargetKind", value.TargetKind)
        .Add("NodeId", value.NodeId)
        .Add("MountNodeId", value.MountNodeId)
        .Add("RelativePath", value.RelativePath)
        .Add("Permission", value.Permission)
        .Add("Scope", value.Scope)
        .Add("Audience", value.Audience)
        .AddList("MemberIds", "Guid", value.MemberIds)
        .AddList("GroupIds", "Guid", value.GroupIds)
        .Finish();
}

std::string ToString(const JoinedHub& value) {
    return RecordText("JoinedHub")
        .Add("Code", value.Code)
        .Add("DisplayName", value.DisplayName)
        .Add("AddedAtUtc", value.AddedAtUtc)
        .Add("LastAccessedAtUtc", value.LastAccessedAtUtc)
        .Add("LastSuccessfulConnectionAtUtc", value.LastSuccessfulConnectionAtUtc)
        .Add("CreatorEmail", value.CreatorEmail)
        .Add("ProjectId", value.ProjectId)
        .Finish();
}

// The record is formatted into one string before it reaches the stream, so a field width set on
// the stream pads the whole text and not its first member.
std::ostream& operator<<(std::ostream& out, const HubMember& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubGroup& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubGroupMember& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const HubAclRule& value) { return out << ToString(value); }
std::ostream& operator<<(std::ostream& out, const JoinedHub& value) { return out << ToString(value); }

}  // namespace brevantix

using brevantix::hub_format::HashAll;

// Hashes the members that the defaulted equality compares. Leaving one out would only cost more
// collisions, but adding something equality ignores would give equal records different hashes.
// MemberId counts too, so a member with an empty id and its stored form are different keys.
std::size_t std::hash<brevantix::HubMember>::operator()(const brevantix::HubMember& v) const noexcept {
    return HashAll(v.ProjectId, v.EnteredEmail, v.NormalizedEmail, v.CreatedAtUtc, v.MemberId);
}

std::size_t std::hash<brevantix::HubGroup>::operator()(const brevantix::HubGroup& v) const noexcept {
    return HashAll(v.GroupId, v.ProjectId, v.Name);
}

std::size_t std::hash<brevantix::HubGroupMember>::operator()(const brevantix::HubGroupMember& v) const noexcept {
    return HashAll(v.ProjectId, v.GroupId, v.MemberId);
}

// Appending to a subject list leaves the hash as it was, because the list counts by identity;
// assigning another list changes it, even one with the same ids.
std::size_t std::hash<brevantix::HubAclRule>::operator()(const brevantix::HubAclRule& v) const noexcept {
    return HashAll(v.RuleId, v.ProjectId, v.TargetKind, v.NodeId, v.MountNodeId, v.RelativePath, v.Permission,
                   v.Scope, v.Audience, v.MemberIds, v.GroupIds);
}

// The access and connection times are part of the value, so a copy with a newer LastAccessedAtUtc
// no longer finds the old entry in a hashed container. Use Code to find a hub across such updates.
std::size_t std::hash<brevantix::JoinedHub>::operator()(const brevantix::JoinedHub& v) const noexcept {
    return HashAll(v.Code, v.DisplayName, v.AddedAtUtc, v.LastAccessedAtUtc, v.LastSuccessfulConnectionAtUtc,
                   v.CreatorEmail, v.ProjectId);
}
