/*
 * Turns short rule descriptions into HubAclRule records and gathers them, with nodes and one group
 * membership, into a project snapshot. RootRule, NodeRule and LiveRule each fill a RuleInput for
 * one kind of target and for everyone; Selected and Except rewrite its audience, and MakeSnapshot
 * converts each input through MakeRule. An input is a plain value, so a test can chain these steps
 * in one expression before any rule exists.
 */
#pragma once
// Access rules and project snapshots for the access-evaluation, navigation and visibility tests.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "tests/hub/hub_model_fixture.hpp"

namespace brevantix::hub_test {

// Rule numbers go through the same Id(), so a rule numbered 50, 51 or 60 would carry the same Guid
// as one of these.
inline const Guid kMemberA = Id(50);
inline const Guid kMemberB = Id(51);
inline const Guid kGroupG = Id(60);  // holds member A

// The builders below fill this aggregate by position, so moving or inserting a field changes what
// their brace lists mean.
struct RuleInput {
    int Id = 0;
    HubAclTargetKind Kind = HubAclTargetKind::ProjectRoot;
    std::optional<Guid> Node;
    std::optional<Guid> Mount;
    std::optional<std::string> Path;
    HubPermission Permission = HubPermission::Browse;
    HubAclScope Scope = HubAclScope::Recursive;
    HubAclAudience Audience = HubAclAudience::Everyone;
    std::vector<Guid> Members;
    std::vector<Guid> Groups;
};

inline HubAclRule MakeRule(const RuleInput& input) {
    HubAclRule rule(Id(input.Id), kProject, input.Kind, input.Node, input.Mount, input.Path, input.Permission,
                    input.Scope, input.Audience);
    // Each rule gets new lists of its own, so changing one rule's members cannot reach another
    // rule made from the same input.
    rule.MemberIds = std::make_shared<std::vector<Guid>>(input.Members);
    rule.GroupIds = std::make_shared<std::vector<Guid>>(input.Groups);
    return rule;
}

inline RuleInput RootRule(int id, HubPermission permission, HubAclScope scope = HubAclScope::Recursive) {
    return {id,           HubAclTargetKind::ProjectRoot,
            std::nullopt, std::nullopt,
            std::nullopt, permission,
            scope,        HubAclAudience::Everyone,
            {},           {}};
}
inline RuleInput NodeRule(int id, Guid node, HubPermission permission, HubAclScope scope = HubAclScope::Recursive) {
    return {id,           HubAclTargetKind::StoredNode,
            node,         std::nullopt,
            std::nullopt, permission,
            scope,        HubAclAudience::Everyone,
            {},           {}};
}
inline RuleInput LiveRule(int id, Guid mount, std::string path, HubPermission permission,
                          HubAclScope scope = HubAclScope::Recursive) {
    return {id,    HubAclTargetKind::LivePath, std::nullopt, mount, std::move(path), permission,
            scope, HubAclAudience::Everyone,   {},           {}};
}
// The same rule for the listed members and groups only.
inline RuleInput Selected(RuleInput input, std::vector<Guid> members, std::vector<Guid> groups = {}) {
    // Overwrites the audience and both lists, so a second call replaces the first selection and
    // does not add to it.
    input.Audience = HubAclAudience::Selected;
    input.Members = std::move(members);
    input.Groups = std::move(groups);
    return input;
}
inline RuleInput Except(RuleInput input, std::vector<Guid> members, std::vector<Guid> groups = {}) {
    input = Selected(std::move(input), std::move(members), std::move(groups));
    // Must follow the call to Selected, which fills the lists but also sets the audience to
    // Selected.
    input.Audience = HubAclAudience::EveryoneExcept;
    return input;
}

// A snapshot of kProject with the nodes and rules, members A and B, and group G holding A.
inline HubProjectSnapshot MakeSnapshot(HubAccessMode mode, std::vector<HubVirtualNode> nodes,
                                       const std::vector<RuleInput>& rules) {
    HubProject project(kProject, "Project", std::nullopt, HubProjectStatus::Active, 1, {}, {}, std::nullopt);
    // Set before the project is handed over, so the snapshot sees the mode however it keeps the
    // project.
    project.AccessMode = mode;
    HubProjectSnapshot snapshot(project, std::make_shared<std::vector<HubVirtualNode>>(std::move(nodes)));
    // Relies on the snapshot's constructor having created the GroupMembers and AclRules lists,
    // since both are dereferenced here without being set.
    snapshot.GroupMembers->push_back(HubGroupMember(kProject, kGroupG, kMemberA));
    for (const RuleInput& input : rules) snapshot.AclRules->push_back(MakeRule(input));
    return snapshot;
}

// A node placed at a path inside a linked folder.
inline HubVirtualNode PlacedAt(HubVirtualNode node, std::string parentRelativePath) {
    // The node came in by value, so the caller's own node keeps its old path.
    node.ParentRelativePath = std::move(parentRelativePath);
    return node;
}

}  // namespace brevantix::hub_test
