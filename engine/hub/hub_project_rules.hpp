#pragma once
// The whole-snapshot rules of the hub model, run when a snapshot is loaded (no disk check) and before it is
// saved (disk check on; run off the UI thread, since it may stat a file). Stateless; safe from any thread as
// long as nobody changes the snapshot's lists meanwhile. The first broken rule is reported as a
// HubValidationException with its fixed text; nothing is changed.
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class HubProjectRules {
public:
    HubProjectRules() = delete;

    // The project's id, name, revision and status, then the tree rules, the override rules and the
    // access-rule rules, in that order. Every pass is linear in the size of its list.
    static void ValidateSnapshot(const HubProjectSnapshot& snapshot, bool diskCheck);
};

}  // namespace brevantix
