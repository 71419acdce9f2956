#pragma once
// The access-rule half of the hub model rules, and the normaliser of access-rule live paths. Stateless;
// safe from any thread. Refusals are HubValidationException with the rule's fixed text.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/guid.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class HubAclPath {
public:
    HubAclPath() = delete;

    // The normalised form of a rule's live path: "\" becomes "/", outer "/" go; a blank path, an empty, "." or
    // ".." segment and a control character are refused.
    static std::string NormalizeRelativePath(std::optional<std::string_view> path);
};

class HubAclValidation {
public:
    HubAclValidation() = delete;

    // The access mode, then members, groups, group memberships and rules in list order. A Selected rule with
    // no subject is valid and grants nobody; an EveryoneExcept rule needs at least one subject.
    static void Validate(const HubProjectSnapshot& snapshot, bool diskCheck);
    // The same with the snapshot's nodes already indexed by id (as ValidateNodes leaves them).
    static void Validate(const HubProjectSnapshot& snapshot, bool diskCheck, const HubNodesById& nodesById);

    // The target of one rule. With diskCheck, an upload rule on a live path that names an existing file
    // (one stat that follows links; any error counts as no file) is refused.
    static void ValidateTarget(const HubAclRule& rule, const HubNodesById& nodesById, bool diskCheck);
};

}  // namespace brevantix
