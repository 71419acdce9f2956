/*
 * Checks the access rules of a project snapshot and throws HubValidationException at the first
 * violation. Members and groups come first, because their checks fill the id sets against which
 * memberships and rule subjects are later tested. Each rule then passes through its own fields,
 * its target, the uniqueness of that target and finally its audience. The evaluator relies on what
 * is enforced here, above all on normalized paths and on one rule per target and permission. The
 * disk is consulted only on request and only for uploads to live paths.
 */
#include "engine/hub/hub_acl_validation.hpp"

#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_model_text.hpp"
#include "engine/hub/hub_path_safety.hpp"

namespace brevantix {
namespace {

using hub_model::AppendKey;
using hub_model::RequireList;

// Being noreturn, it lets callers use a pointer or value straight after the check that refuses a
// missing one.
[[noreturn]] void Refuse(const char* text) { throw HubValidationException(text); }

// One stat that follows links; any failure (missing, unreadable parent) counts as no file.
bool FileExistsAt(const std::string& path) {
    // c_str() would end at the NUL, so stat would look at a different, shorter path than the one
    // given.
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    // Whatever is not a directory counts as a file here, including sockets and devices.
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// An enum variable can hold a number that has no enumerator, so the values are compared one by
// one; a new enumerator must be added here too.
bool IsDefined(HubPermission value) {
    return value == HubPermission::Browse || value == HubPermission::Download || value == HubPermission::Upload;
}
bool IsDefined(HubAclScope value) { return value == HubAclScope::ItemOnly || value == HubAclScope::Recursive; }
bool IsDefined(HubAclAudience value) {
    return value == HubAclAudience::Everyone || value == HubAclAudience::Selected ||
           value == HubAclAudience::EveryoneExcept;
}

void ValidateMembers(const HubProjectSnapshot& snapshot, std::unordered_set<Guid>& memberIds) {
    for (const HubMember& member : RequireList(snapshot.Members)) {
        // The insert both fills the set for the later checks and detects repeats: second is false
        // when the id was already there.
        if (member.ProjectId != snapshot.Project.ProjectId || member.MemberId.IsEmpty() ||
            !memberIds.insert(member.MemberId).second) {
            Refuse("ACL members must be unique and belong to this project.");
        }
    }
}

void ValidateGroups(const HubProjectSnapshot& snapshot, std::unordered_set<Guid>& groupIds) {
    std::unordered_set<std::string> names;
    for (const HubGroup& group : RequireList(snapshot.Groups)) {
        if (group.ProjectId != snapshot.Project.ProjectId || group.GroupId.IsEmpty() ||
            !groupIds.insert(group.GroupId).second) {
            Refuse("ACL groups must be unique and belong to this project.");
        }
        // Names are compared trimmed and in upper case, so " Ops " and "ops" collide. The limit
        // counts UTF-16 units of the trimmed name, so a character outside the basic plane uses two
        // of the 100. The blank test stands first because the later parts dereference the name.
        if (IsBlank(group.Name) || Utf16Length(TrimWhiteSpace(*group.Name)) > 100 ||
            !names.insert(ToUpperInvariant(TrimWhiteSpace(*group.Name))).second) {
            Refuse("Group names must be unique, non-empty, and at most 100 characters.");
        }
    }
}

void ValidateGroupMembers(const HubProjectSnapshot& snapshot, const std::unordered_set<Guid>& memberIds,
                          const std::unordered_set<Guid>& groupIds) {
    std::unordered_set<std::string> pairs;
    for (const HubGroupMember& membership : RequireList(snapshot.GroupMembers)) {
        std::string pair;
        AppendKey(pair, membership.GroupId);
        AppendKey(pair, membership.MemberId);
        // Needs both id sets complete. A member may be in several groups, as only the same group
        // and member together count as a repeat.
        if (membership.ProjectId != snapshot.Project.ProjectId || !groupIds.contains(membership.GroupId) ||
            !memberIds.contains(membership.MemberId) || !pairs.insert(std::move(pair)).second) {
            Refuse("Group memberships must reference unique members and groups in this project.");
        }
    }
}

// True when every entry is unique and in known. A short list (the usual subject list) is checked for repeats
// pairwise, without building a set.
bool AreKnownUnique(const std::vector<Guid>& ids, const std::unordered_set<Guid>& known) {
    // At the limit this costs at most 120 comparisons (16 * 15 / 2). Both branches give the same
    // answer, and an empty list passes.
    constexpr size_t kPairwiseLimit = 16;
    if (ids.size() <= kPairwiseLimit) {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!known.contains(ids[i])) return false;
            for (size_t j = 0; j < i; ++j) {
                if (ids[j] == ids[i]) return false;
            }
        }
        return true;
    }
    std::unordered_set<Guid> seen;
    for (const Guid& id : ids) {
        if (!seen.insert(id).second || !known.contains(id)) return false;
    }
    return true;
}

}  // namespace

std::string HubAclPath::NormalizeRelativePath(std::optional<std::string_view> path) {
    static constexpr hub_model::RelativePathTexts kTexts{
        .Required = "An ACL live target requires a relative path.",
        .Traversal = "ACL live paths cannot contain traversal segments.",
        .ControlCharacters = "ACL live paths cannot contain control characters.",
    };
    // The evaluator normalizes the paths it is asked about through this same function, so they
    // have the form that stored rule paths are required to have.
    return hub_model::NormalizeRelativePath(path, kTexts);
}

void HubAclValidation::Validate(const HubProjectSnapshot& snapshot, bool diskCheck) {
    HubNodesById nodesById;
    if (snapshot.Nodes) {
        // The index holds pointers into the snapshot's nodes and is used only during this call.
        for (const HubVirtualNode& node : *snapshot.Nodes) nodesById.emplace(node.NodeId, &node);
    }
    Validate(snapshot, diskCheck, nodesById);
}

// nodesById must be built from this same snapshot, since rule targets are looked up only there and
// not in the node list.
void HubAclValidation::Validate(const HubProjectSnapshot& snapshot, bool diskCheck, const HubNodesById& nodesById) {
    const HubProject& project = snapshot.Project;
    if (project.AccessMode != HubAccessMode::Permissive && project.AccessMode != HubAccessMode::Restrictive) {
        Refuse("The Hub access mode is invalid.");
    }
    std::unordered_set<Guid> memberIds;
    std::unordered_set<Guid> groupIds;
    ValidateMembers(snapshot, memberIds);
    ValidateGroups(snapshot, groupIds);
    ValidateGroupMembers(snapshot, memberIds, groupIds);

    const std::vector<HubAclRule>& rules = RequireList(snapshot.AclRules);
    // Leaves before the node list is required, so a snapshot without rules is accepted even when
    // it carries no nodes.
    if (rules.empty()) return;
    // Called only for its null check; the returned list is not needed.
    RequireList(snapshot.Nodes);

    std::unordered_set<Guid> ruleIds;
    std::unordered_set<std::string> targetKeys;
    for (const HubAclRule& rule : rules) {
        if (rule.ProjectId != project.ProjectId || rule.RuleId.IsEmpty() || !ruleIds.insert(rule.RuleId).second) {
            Refuse("ACL rules must be unique and belong to this project.");
        }
        if (!IsDefined(rule.Permission)) Refuse("The ACL permission is invalid.");
        if (!IsDefined(rule.Scope)) Refuse("The ACL scope is invalid.");
        if (!IsDefined(rule.Audience)) Refuse("The ACL audience is invalid.");
        // Runs before the key is built, so a rule with an unusable target is reported as such and
        // not as a duplicate.
        ValidateTarget(rule, nodesById, diskCheck);

        std::optional<std::string> path;
        if (rule.RelativePath) {
            path = HubAclPath::NormalizeRelativePath(rule.RelativePath);
            // The path is refused rather than corrected, because the snapshot is const and
            // FindRule compares the stored text exactly; an unnormalized path would never match.
            if (*path != *rule.RelativePath) Refuse("ACL live paths must be normalized.");
        }
        // The key leaves out scope and audience, so an ItemOnly and a Recursive Browse rule on the
        // same node collide. FindRule returns the first match, and a second rule would be silently
        // ignored.
        std::string key;
        AppendKey(key, static_cast<std::int32_t>(rule.TargetKind));
        AppendKey(key, rule.NodeId);
        AppendKey(key, rule.MountNodeId);
        AppendKey(key, static_cast<std::int32_t>(rule.Permission));
        // Marks whether a path is present, so that an absent path and an empty one cannot give the
        // same key.
        key += path ? '\1' : '\0';
        key += path.value_or(std::string());
        if (!targetKeys.insert(std::move(key)).second) Refuse("Each ACL target can have only one rule per permission.");

        // An empty list is fine, a null one is not; the audience checks below depend on the
        // difference.
        const std::vector<Guid>& members = RequireList(rule.MemberIds, "ACL subject lists cannot be null.");
        const std::vector<Guid>& groups = RequireList(rule.GroupIds, "ACL subject lists cannot be null.");
        if (!AreKnownUnique(members, memberIds) || !AreKnownUnique(groups, groupIds)) {
            Refuse("ACL subjects must be unique members and groups in this project.");
        }
        const bool hasSubjects = !members.empty() || !groups.empty();
        // The evaluator would ignore subjects under Everyone, so a rule that names some is refused
        // instead of granting more than it seems to.
        if (rule.Audience == HubAclAudience::Everyone && hasSubjects) {
            Refuse("Everyone rules cannot contain selected subjects.");
        }
        // A Selected rule without subjects grants nobody (deleting members never widens access); only an
        // EveryoneExcept rule needs a subject.
        if (rule.Audience == HubAclAudience::EveryoneExcept && !hasSubjects) {
            Refuse("Selected and Everyone-except audiences require at least one subject.");
        }
    }
}

void HubAclValidation::ValidateTarget(const HubAclRule& rule, const HubNodesById& nodesById, bool diskCheck) {
    // An absent id and an unknown id both give null, so each case below needs only one test for
    // either.
    const auto find = [&](const std::optional<Guid>& id) -> const HubVirtualNode* {
        if (!id) return nullptr;
        const auto it = nodesById.find(*id);
        return it == nodesById.end() ? nullptr : it->second;
    };
    switch (rule.TargetKind) {
        case HubAclTargetKind::ProjectRoot:
            if (rule.NodeId || rule.MountNodeId || rule.RelativePath) {
                Refuse("Project-root ACL rules cannot reference a node or path.");
            }
            // Only the root itself is barred from Upload; for items below it, the right comes from
            // rules on linked folders or live paths.
            if (rule.Permission == HubPermission::Upload) Refuse("The virtual project root cannot accept uploads.");
            return;
        case HubAclTargetKind::StoredNode: {
            const HubVirtualNode* node = find(rule.NodeId);
            if (!node || rule.MountNodeId || rule.RelativePath) {
                Refuse("A stored-node ACL rule must target an item in this project.");
            }
            // Ordinary stored nodes may carry Browse and Download rules, but Upload is accepted
            // only on a linked real folder.
            if (rule.Permission == HubPermission::Upload && !hub_model::IsLinkedRealFolder(*node)) {
                Refuse("Upload permission requires a linked real folder.");
            }
            return;
        }
        case HubAclTargetKind::LivePath: {
            const HubVirtualNode* mount = find(rule.MountNodeId);
            // The null test on mount must precede IsLinkedRealFolder, which takes the node by
            // reference.
            if (rule.NodeId || !rule.RelativePath || !mount || !hub_model::IsLinkedRealFolder(*mount)) {
                Refuse("A live-path ACL rule must target a child of a linked real folder.");
            }
            // Normalized here as well, because Validate compares the stored path with its
            // normalized form only after this method returns.
            const std::string path = HubAclPath::NormalizeRelativePath(rule.RelativePath);
            const std::string root = batchfs::FullPath(*mount->SourcePath);
            const std::string target = batchfs::Join(root, path);
            // Checked on the joined full path, as the rule must stay inside the folder it is
            // mounted under.
            if (!HubPathSafety::IsContainedPath(root, target)) Refuse("The ACL live path escapes its linked folder.");
            // With diskCheck false no stat is made. A target that does not exist passes, so a rule
            // may name a folder that is not there at the moment.
            if (diskCheck && rule.Permission == HubPermission::Upload && FileExistsAt(target)) {
                Refuse("Upload permission cannot target a file.");
            }
            return;
        }
    }
    // Each case above returns or refuses, so only a kind outside the enum gets here.
    Refuse("The ACL target kind is invalid.");
}

}  // namespace brevantix
