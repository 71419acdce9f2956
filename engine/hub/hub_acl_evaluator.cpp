/*
 * Answers access questions by walking from the asked item outwards and stopping at the first rule
 * that applies. A live path climbs its own folders, then continues at the mount node, where the
 * climb through stored parents, the project root and the mode default is shared with stored items.
 * FindRule picks the candidate rule, the walk checks whether its scope reaches the item, and
 * AudienceMatches alone turns it into allowed or denied. The snapshot and the indexes built from
 * it in the constructor are only read afterwards.
 */
#include "engine/hub/hub_acl_evaluator.hpp"

#include <algorithm>
#include <utility>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {
namespace {

// A null list counts as an empty one.
bool Contains(const HubGuidList& list, const Guid& id) {
    return list && std::find(list->begin(), list->end(), id) != list->end();
}

// The parent of a live path ("a/b" for "a/b/c"), empty at the top.
std::string_view ParentPath(std::string_view path) {
    const auto slash = path.rfind('/');
    // The result is a view into the caller's text, so that text must outlive the climb; "a" has no
    // slash and gives the empty view that ends the loops.
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::string ToString(const HubAccessDecision& value) {
    // Stays one expression because the rule text is a temporary that is viewed, not owned, and
    // lives only until the full expression ends.
    return hub_format::RecordText("HubAccessDecision")
        .Add("Allowed", value.Allowed)
        .Add("SourceRule", std::string_view(value.SourceRule ? ToString(*value.SourceRule) : std::string()))
        .Add("UsedModeDefault", value.UsedModeDefault)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const HubAccessDecision& value) {
    return out << ToString(value);
}

HubAclEvaluator::HubAclEvaluator(HubProjectSnapshot snapshot, std::optional<Guid> memberId, std::optional<Guid> groupId)
    : m_snapshot(std::move(snapshot)), m_memberId(memberId), m_groupId(groupId) {
    if (m_snapshot.Nodes) {
        // Reads m_snapshot, as the parameter has been moved from. With a repeated id the first
        // node stays in the index, because emplace does not overwrite.
        for (const HubVirtualNode& node : *m_snapshot.Nodes) m_nodesById.emplace(node.NodeId, &node);
    }
    if (m_memberId && m_snapshot.GroupMembers) {
        for (const HubGroupMember& membership : *m_snapshot.GroupMembers) {
            // Collected once so that AudienceMatches needs no search through the memberships; for
            // a group preview the set stays empty.
            if (membership.MemberId == *m_memberId) m_memberGroups.insert(membership.GroupId);
        }
    }
}

HubAclEvaluator HubAclEvaluator::ForGroup(HubProjectSnapshot snapshot, Guid groupId) {
    return HubAclEvaluator(std::move(snapshot), std::nullopt, groupId);
}

const HubVirtualNode* HubAclEvaluator::FindNode(Guid nodeId) const {
    const auto found = m_nodesById.find(nodeId);
    return found == m_nodesById.end() ? nullptr : found->second;
}

HubAccessDecision HubAclEvaluator::EvaluateStoredCore(Guid nodeId, HubPermission permission) const {
    const HubVirtualNode* node = FindNode(nodeId);
    // All fields stay at their defaults, which tells an unknown item apart from a refusal by the
    // mode, where UsedModeDefault is true.
    if (!node) return {};
    return EvaluateFromStored(*node, true, permission);
}

HubAccessDecision HubAclEvaluator::EvaluateLiveCore(Guid mountNodeId, std::string_view relativePath,
                                                    HubPermission permission) const {
    const HubVirtualNode* mount = FindNode(mountNodeId);
    if (!mount) return {};
    const std::string normalized = HubAclPath::NormalizeRelativePath(relativePath);
    bool ownPass = true;
    for (std::string_view path = normalized; !path.empty(); path = ParentPath(path)) {
        const HubAclRule* rule = FindRule(HubAclTargetKind::LivePath, std::nullopt, mountNodeId, path, permission);
        // For "a/b/c", an ItemOnly rule on "a/b/c" decides, one on "a/b" is passed over, and a
        // Recursive rule on "a" is then found.
        if (rule && (ownPass || rule->Scope == HubAclScope::Recursive)) return Decide(*rule);
        ownPass = false;
    }
    // The mount is a container of the live item, not the item itself, so ownPass is false and an
    // ItemOnly rule on the mount does not reach it.
    return EvaluateFromStored(*mount, false, permission);
}

HubAccessDecision HubAclEvaluator::EvaluateFromStored(const HubVirtualNode& start, bool ownPass,
                                                      HubPermission permission) const {
    const HubVirtualNode* node = &start;
    // Bounded by the node count, so a parent cycle in a broken snapshot ends as if the top were reached.
    for (std::size_t steps = 0; node && steps <= m_nodesById.size(); ++steps) {
        const HubAclRule* own =
            FindRule(HubAclTargetKind::StoredNode, node->NodeId, std::nullopt, std::nullopt, permission);
        if (own && (ownPass || own->Scope == HubAclScope::Recursive)) return Decide(*own);
        // Asked before moving to the parent, because the live folder in which the node sits is
        // nearer than the linked folder around it.
        if (const HubAclRule* live = FindParentLiveRule(*node, permission)) return Decide(*live);
        ownPass = false;
        // A parent id that is not in the snapshot gives null and ends the climb, leaving the root
        // rule and the default.
        node = node->ParentNodeId ? FindNode(*node->ParentNodeId) : nullptr;
    }
    const HubAclRule* root =
        FindRule(HubAclTargetKind::ProjectRoot, std::nullopt, std::nullopt, std::nullopt, permission);
    // An ItemOnly root rule never decides here, since the asked item is always something below the
    // root.
    if (root && root->Scope == HubAclScope::Recursive) return Decide(*root);
    return FromDefault(permission);
}

const HubAclRule* HubAclEvaluator::FindRule(HubAclTargetKind targetKind, const std::optional<Guid>& nodeId,
                                            const std::optional<Guid>& mountNodeId,
                                            std::optional<std::string_view> relativePath,
                                            HubPermission permission) const {
    if (m_snapshot.Project.AccessMode == HubAccessMode::Permissive && permission != HubPermission::Upload) {
        return nullptr;
    }
    if (!m_snapshot.AclRules) return nullptr;
    for (const HubAclRule& rule : *m_snapshot.AclRules) {
        // An absent path matches only an absent path. Present paths are compared by exact text, so
        // both sides must already be normalized.
        const bool samePath = rule.RelativePath.has_value() == relativePath.has_value() &&
                              (!relativePath || *rule.RelativePath == *relativePath);
        if (rule.TargetKind == targetKind && rule.NodeId == nodeId && rule.MountNodeId == mountNodeId && samePath &&
            rule.Permission == permission) {
            return &rule;
        }
    }
    return nullptr;
}

const HubAclRule* HubAclEvaluator::FindParentLiveRule(const HubVirtualNode& node, HubPermission permission) const {
    if (!node.ParentNodeId) return nullptr;
    // Without a placement the text is empty and the loop is skipped. A node placed at "x/y" is
    // checked against "x/y" and then "x".
    const std::string placed = node.ParentRelativePath.value_or(std::string());
    for (std::string_view path = placed; !path.empty(); path = ParentPath(path)) {
        const HubAclRule* rule =
            FindRule(HubAclTargetKind::LivePath, std::nullopt, node.ParentNodeId, path, permission);
        if (rule && rule->Scope == HubAclScope::Recursive) return rule;
    }
    return nullptr;
}

bool HubAclEvaluator::AudienceMatches(const HubAclRule& rule) const {
    const bool listed =
        (m_memberId && Contains(rule.MemberIds, *m_memberId)) || (m_groupId && Contains(rule.GroupIds, *m_groupId));
    // Applies to members only: a rule naming group G hits every member of G, so EveryoneExcept G
    // denies them even when they are not listed by id.
    const bool groupHit = m_memberId && rule.GroupIds &&
                          std::any_of(rule.GroupIds->begin(), rule.GroupIds->end(),
                                      [&](const Guid& id) { return m_memberGroups.contains(id); });
    switch (rule.Audience) {
        case HubAclAudience::Everyone:
            return true;
        case HubAclAudience::Selected:
            return listed || groupHit;
        case HubAclAudience::EveryoneExcept:
            return !listed && !groupHit;
    }
    // An audience value outside the enum denies.
    return false;
}

HubAccessDecision HubAclEvaluator::Decide(const HubAclRule& rule) const {
    // The rule is copied into the decision, so the answer stays valid after the evaluator is gone.
    return HubAccessDecision{AudienceMatches(rule), rule, false};
}

HubAccessDecision HubAclEvaluator::FromDefault(HubPermission permission) const {
    // Upload is denied by default in both modes; only a rule can grant it.
    const bool allowed = m_snapshot.Project.AccessMode == HubAccessMode::Permissive &&
                         (permission == HubPermission::Browse || permission == HubPermission::Download);
    return HubAccessDecision{allowed, std::nullopt, true};
}

}  // namespace brevantix
