#pragma once
// HubAclEvaluator: whether one member (or, for the owner's preview, one group) holds a permission on a stored
// node or on a live path inside a linked folder of one project snapshot.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/core/guid.hpp"
#include "engine/hub/hub_acl_validation.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

// One answer. SourceRule is the rule that decided; none when the access mode's default decided
// (UsedModeDefault) or when the item is not in the snapshot.
struct HubAccessDecision {
    bool Allowed = false;
    std::optional<HubAclRule> SourceRule;
    bool UsedModeDefault = false;

    bool operator==(const HubAccessDecision&) const = default;
};

std::string ToString(const HubAccessDecision& value);
std::ostream& operator<<(std::ostream& out, const HubAccessDecision& value);

// Precedence, strongest first: the item's own rule (either scope); the Recursive rules of its containing live
// folders, nearest first; the Recursive rules of its containing stored nodes, nearest first, each followed by
// the Recursive live-path rules of the place inside a linked folder where that node sits; a Recursive
// project-root rule; the access mode's default (Browse and Download in a permissive project). The nearest rule
// decides whether it grants or denies: a rule that does not reach the member denies under Selected (also when
// it names nobody) and grants under EveryoneExcept. In a permissive project Browse and Download consult no rule.
//
// Immutable after construction and holds no lock: one evaluator may serve several threads at once. A new
// snapshot needs a new evaluator.
class HubAclEvaluator {
public:
    // For a member (the catalog, the editor's member preview) or a group, or neither.
    explicit HubAclEvaluator(HubProjectSnapshot snapshot, std::optional<Guid> memberId = std::nullopt,
                             std::optional<Guid> groupId = std::nullopt);
    // Copies share the snapshot's lists, into which the node index points.
    HubAclEvaluator(const HubAclEvaluator&) = default;
    HubAclEvaluator& operator=(const HubAclEvaluator&) = default;

    // An evaluator for the editor's preview of a group: no member, that group.
    static HubAclEvaluator ForGroup(HubProjectSnapshot snapshot, Guid groupId);

    // A node id that is not in the snapshot is refused (not allowed, no rule, not the default).
    HubAccessDecision EvaluateStoredCore(Guid nodeId, HubPermission permission) const;
    // The live item at `relativePath` inside the linked folder of `mountNodeId`. A mount id that is not in the
    // snapshot is refused before the path is looked at; an invalid path (blank, an empty, "." or ".." segment,
    // control characters) throws HubValidationException. A linked folder itself is a stored node.
    HubAccessDecision EvaluateLiveCore(Guid mountNodeId, std::string_view relativePath, HubPermission permission) const;

    const HubProjectSnapshot& Snapshot() const { return m_snapshot; }
    // The snapshot's node with that id, or null.
    const HubVirtualNode* FindNode(Guid nodeId) const;

private:
    const HubAclRule* FindRule(HubAclTargetKind targetKind, const std::optional<Guid>& nodeId,
                               const std::optional<Guid>& mountNodeId, std::optional<std::string_view> relativePath,
                               HubPermission permission) const;
    const HubAclRule* FindParentLiveRule(const HubVirtualNode& node, HubPermission permission) const;
    // The decision of the nearest rule of the stored nodes from `node` up, then of the project root.
    HubAccessDecision EvaluateFromStored(const HubVirtualNode& node, bool ownPass, HubPermission permission) const;
    bool AudienceMatches(const HubAclRule& rule) const;
    HubAccessDecision Decide(const HubAclRule& rule) const;
    HubAccessDecision FromDefault(HubPermission permission) const;

    HubProjectSnapshot m_snapshot;
    HubNodesById m_nodesById;
    std::optional<Guid> m_memberId;
    std::optional<Guid> m_groupId;
    std::unordered_set<Guid> m_memberGroups;
};

}  // namespace brevantix
