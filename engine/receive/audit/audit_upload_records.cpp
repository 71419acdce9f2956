/*
 * Gives every caller the same immutable JSON context.
 */
#include "engine/receive/audit/audit_upload_records.hpp"

namespace brevantix {

const UploaderJsonContext& UploaderJsonContext::Default() {
    // Built at compile time, so concurrent first calls cannot race.
    static constexpr UploaderJsonContext kDefault;
    return kDefault;
}

}  // namespace brevantix
