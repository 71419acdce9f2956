#include "engine/core/json/core_json_context.hpp"

namespace brevantix {

const CoreJsonContext& CoreJsonContext::Default() {
    static constexpr CoreJsonContext kDefault;
    return kDefault;
}

}  // namespace brevantix
