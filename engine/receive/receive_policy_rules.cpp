/*
 * Gathers the conflicting collisions of an inspection, then lets the mode decide whether they stop
 * the transfer by exception; a normal return means nothing was refused.
 */
#include "engine/receive/receive_policy_rules.hpp"

#include "engine/receive/receive_conflict_exception.hpp"

namespace brevantix {

void ReceivePolicyRules::EnsureAllowed(const ReceiveInspection& inspection, ReceiveStoragePolicy policy) {
    std::vector<ReceiveCollision> conflicts;
    bool kindMismatch = false;
    for (const auto& c : inspection.Collisions) {
        if (!c.IsConflict()) continue;
        conflicts.push_back(c);
        // Only conflicts reach this line, so a kind difference in a non-conflicting collision does
        // not count.
        kindMismatch = kindMismatch || c.IncomingKind != c.ExistingKind;
    }
    if (conflicts.empty()) return;
    if (policy == ReceiveStoragePolicy::RejectTransfer || policy == ReceiveStoragePolicy::RejectItems)
        throw ReceiveConflictException(
            "The receiving save mode blocked this transfer because destination items already exist. Existing "
            "destination files were not overwritten.",
            inspection.ConflictingItems(), kRejectedDestinationConflictStatus, std::move(conflicts));
    // Conflicts of equal kind pass under Overwrite, and modes not named here return normally even
    // with conflicts present.
    if (policy == ReceiveStoragePolicy::Overwrite && kindMismatch)
        throw ReceiveConflictException("A file and folder have the same destination name. Overwrite cannot replace a "
                                       "folder.",
                                       inspection.ConflictingItems(), kRejectedDestinationConflictStatus,
                                       std::move(conflicts));
}

}  // namespace brevantix
