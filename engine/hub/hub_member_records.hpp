#pragma once
// The records of who may use a hub project and how (members, groups, memberships, access rules), and the
// member-side record of a joined hub. Immutable values by convention: a change is a copy with members
// assigned. Equality: texts ordinally, times by instant, the two subject lists of a rule by identity.
//
// Each record has two ways to be built: the default constructor holds the empty values a JSON read starts
// from (null texts and lists, zero ids and times); the constructor with arguments gives the code defaults
// (the member id stays empty, a rule gets two new empty subject lists of its own).
//
// JSON (core context): every member written under its property name, in declaration order, nulls included;
// nothing is required, and an absent member reads as its empty value (a rule's lists as null).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

enum class HubAclTargetKind : std::int32_t { ProjectRoot = 0, StoredNode = 1, LivePath = 2 };
enum class HubPermission : std::int32_t { Browse = 0, Download = 1, Upload = 2 };
enum class HubAclScope : std::int32_t { ItemOnly = 0, Recursive = 1 };
enum class HubAclAudience : std::int32_t { Everyone = 0, Selected = 1, EveryoneExcept = 2 };

// Member names; empty for a value that names no member.
std::string_view EnumName(HubAclTargetKind value);
std::string_view EnumName(HubPermission value);
std::string_view EnumName(HubAclScope value);
std::string_view EnumName(HubAclAudience value);

// An e-mail address admitted to one project. MemberId stays empty until the member repository stores it.
struct HubMember {
    Guid ProjectId;
    std::optional<std::string> EnteredEmail;
    std::optional<std::string> NormalizedEmail;
    DateTimeOffset CreatedAtUtc;
    Guid MemberId;

    HubMember() = default;
    HubMember(Guid projectId, std::optional<std::string> enteredEmail, std::optional<std::string> normalizedEmail,
              DateTimeOffset createdAtUtc);

    bool operator==(const HubMember&) const = default;
};

struct HubGroup {
    Guid GroupId;
    Guid ProjectId;
    std::optional<std::string> Name;

    HubGroup() = default;
    HubGroup(Guid groupId, Guid projectId, std::optional<std::string> name);

    bool operator==(const HubGroup&) const = default;
};

struct HubGroupMember {
    Guid ProjectId;
    Guid GroupId;
    Guid MemberId;

    HubGroupMember() = default;
    HubGroupMember(Guid projectId, Guid groupId, Guid memberId);

    bool operator==(const HubGroupMember&) const = default;
};

using HubGuidList = std::shared_ptr<std::vector<Guid>>;

// One access rule. ProjectRoot uses none of NodeId, MountNodeId and RelativePath; StoredNode uses NodeId;
// LivePath uses MountNodeId and RelativePath. MemberIds and GroupIds are shared by copies of the rule.
struct HubAclRule {
    Guid RuleId;
    Guid ProjectId;
    HubAclTargetKind TargetKind{};
    std::optional<Guid> NodeId;
    std::optional<Guid> MountNodeId;
    std::optional<std::string> RelativePath;
    HubPermission Permission{};
    HubAclScope Scope{};
    HubAclAudience Audience{};
    HubGuidList MemberIds;
    HubGuidList GroupIds;

    HubAclRule() = default;
    HubAclRule(Guid ruleId, Guid projectId, HubAclTargetKind targetKind, std::optional<Guid> nodeId,
               std::optional<Guid> mountNodeId, std::optional<std::string> relativePath, HubPermission permission,
               HubAclScope scope, HubAclAudience audience);

    bool operator==(const HubAclRule&) const = default;
};

// A hub this user joined as a member, keyed by its normalised public code.
struct JoinedHub {
    std::optional<std::string> Code;
    std::optional<std::string> DisplayName;
    DateTimeOffset AddedAtUtc;
    std::optional<DateTimeOffset> LastAccessedAtUtc;
    std::optional<DateTimeOffset> LastSuccessfulConnectionAtUtc;
    std::optional<std::string> CreatorEmail;
    std::optional<Guid> ProjectId;

    JoinedHub() = default;
    JoinedHub(std::optional<std::string> code, std::optional<std::string> displayName, DateTimeOffset addedAtUtc,
              std::optional<DateTimeOffset> lastAccessedAtUtc,
              std::optional<DateTimeOffset> lastSuccessfulConnectionAtUtc, std::optional<std::string> creatorEmail,
              std::optional<Guid> projectId);

    bool operator==(const JoinedHub&) const = default;
};

// "Type { Member = value, ... }" for logs and diagnostics; lists print as a label, never their elements.
std::string ToString(const HubMember& value);
std::string ToString(const HubGroup& value);
std::string ToString(const HubGroupMember& value);
std::string ToString(const HubAclRule& value);
std::string ToString(const JoinedHub& value);
std::ostream& operator<<(std::ostream& out, const HubMember& value);
std::ostream& operator<<(std::ostream& out, const HubGroup& value);
std::ostream& operator<<(std::ostream& out, const HubGroupMember& value);
std::ostream& operator<<(std::ostream& out, const HubAclRule& value);
std::ostream& operator<<(std::ostream& out, const JoinedHub& value);

constexpr auto JsonRecordTableOf(std::type_identity<HubMember>) {
    using R = HubMember;
    return JsonRecordTable<R>("HubMember", JsonField("ProjectId", &R::ProjectId),
                              JsonField("EnteredEmail", &R::EnteredEmail),
                              JsonField("NormalizedEmail", &R::NormalizedEmail),
                              JsonField("CreatedAtUtc", &R::CreatedAtUtc), JsonField("MemberId", &R::MemberId));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubGroup>) {
    using R = HubGroup;
    return JsonRecordTable<R>("HubGroup", JsonField("GroupId", &R::GroupId), JsonField("ProjectId", &R::ProjectId),
                              JsonField("Name", &R::Name));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubGroupMember>) {
    using R = HubGroupMember;
    return JsonRecordTable<R>("HubGroupMember", JsonField("ProjectId", &R::ProjectId),
                              JsonField("GroupId", &R::GroupId), JsonField("MemberId", &R::MemberId));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubAclRule>) {
    using R = HubAclRule;
    return JsonRecordTable<R>(
        "HubAclRule", JsonField("RuleId", &R::RuleId), JsonField("ProjectId", &R::ProjectId),
        JsonField("TargetKind", &R::TargetKind), JsonField("NodeId", &R::NodeId),
        JsonField("MountNodeId", &R::MountNodeId), JsonField("RelativePath", &R::RelativePath),
        JsonField("Permission", &R::Permission), JsonField("Scope", &R::Scope), JsonField("Audience", &R::Audience),
        JsonField("MemberIds", &R::MemberIds), JsonField("GroupIds", &R::GroupIds));
}

constexpr auto JsonRecordTableOf(std::type_identity<JoinedHub>) {
    using R = JoinedHub;
    return JsonRecordTable<R>("JoinedHub", JsonField("Code", &R::Code), JsonField("DisplayName", &R::DisplayName),
                              JsonField("AddedAtUtc", &R::AddedAtUtc),
                              JsonField("LastAccessedAtUtc", &R::LastAccessedAtUtc),
                              JsonField("LastSuccessfulConnectionAtUtc", &R::LastSuccessfulConnectionAtUtc),
                              JsonField("CreatorEmail", &R::CreatorEmail), JsonField("ProjectId", &R::ProjectId));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubAclTargetKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubPermission)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubAclScope)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubAclAudience)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubMember)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubGroup)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubGroupMember)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubAclRule)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, JoinedHub)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubMember>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubGroup>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubGroupMember>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubAclRule>)

}  // namespace brevantix

// Hashes consistent with equality: times by UTC ticks, lists by identity.
template <>
struct std::hash<brevantix::HubMember> {
    std::size_t operator()(const brevantix::HubMember& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubGroup> {
    std::size_t operator()(const brevantix::HubGroup& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubGroupMember> {
    std::size_t operator()(const brevantix::HubGroupMember& value) const noexcept;
};
template <>
struct std::hash<brevantix::HubAclRule> {
    std::size_t operator()(const brevantix::HubAclRule& value) const noexcept;
};
template <>
struct std::hash<brevantix::JoinedHub> {
    std::size_t operator()(const brevantix::JoinedHub& value) const noexcept;
};
