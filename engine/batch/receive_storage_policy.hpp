#pragma once
// How a receiver treats items that already exist at the destination.
#include <cstdint>
#include <optional>

#include "engine/core/json/core_json_context.hpp"

namespace brevantix {

enum class ReceiveStoragePolicy : std::int32_t {
    Rename = 0,
    TransferFolder = 1,
    Overwrite = 2,
    RejectTransfer = 3,
    RejectItems = 4,
    Legacy = 5,
};

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ReceiveStoragePolicy)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<ReceiveStoragePolicy>)

}  // namespace brevantix
