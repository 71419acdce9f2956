#pragma once
// Which side holds a pause, seen from this side; the transfer goes on only when it is back at None.
#include <cstdint>

#include "engine/core/json/core_json_context.hpp"

namespace brevantix {

enum class PauseInitiator : std::int32_t { None = 0, Local = 1, Remote = 2, Both = 3 };

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PauseInitiator)

}  // namespace brevantix
