/*
 * Checks a snapshot from the cheap project fields to its lists and throws at the first broken
 * rule, so a later check may rely on the earlier ones. The node pass receives an empty index, and
 * the override and access-rule passes then work from that same index, so the node pass has to run
 * first.
 */
#include "engine/hub/hub_project_rules.hpp"

#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_acl_validation.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_model_text.hpp"
#include "engine/hub/hub_virtual_tree.hpp"

namespace brevantix {

void HubProjectRules::ValidateSnapshot(const HubProjectSnapshot& snapshot, bool diskCheck) {
    const HubProject& project = snapshot.Project;
    if (project.ProjectId.IsEmpty()) throw HubValidationException("A project ID is required.");
    if (IsBlank(project.Name)) throw HubValidationException("A project name is required.");
    // Counts UTF-16 units of the trimmed name: surrounding white space is free, and a character
    // outside the basic plane counts as two.
    if (Utf16Length(TrimWhiteSpace(*project.Name)) > 200) {
        throw HubValidationException("Project names cannot exceed 200 characters.");
    }
    if (project.Revision < 0) throw HubValidationException("Project revisions cannot be negative.");
    if (project.Status != HubProjectStatus::Active && project.Status != HubProjectStatus::Inactive) {
        throw HubValidationException("Project status is invalid.");
    }
    const auto& nodes = hub_model::RequireList(snapshot.Nodes);
    // One index of the nodes serves the three passes.
    HubNodesById nodesById;
    HubVirtualTree::ValidateNodes(project.ProjectId, nodes, nodesById);
    HubVirtualTree::ValidateOverrides(project.ProjectId, nodesById, hub_model::RequireList(snapshot.Overrides));
    HubAclValidation::Validate(snapshot, diskCheck, nodesById);
}

}  // namespace brevantix
