#pragma once
// What a receiving save mode allows of an inspected destination: the refusals shared by the offer and the
// publication re-check.
#include "engine/receive/receive_collisions.hpp"
#include "engine/batch/receive_storage_policy.hpp"

namespace brevantix {

class ReceivePolicyRules {
public:
    // Throws ReceiveConflictException (status 13, with the conflicting items and collisions) when RejectTransfer
    // or RejectItems meets a conflicting item, or when Overwrite meets a file and a folder of the same name.
    static void EnsureAllowed(const ReceiveInspection& inspection, ReceiveStoragePolicy policy);
};

}  // namespace brevantix
