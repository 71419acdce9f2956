#pragma once
// The kind of a main-window toast and of a receive-policy notice presentation.
#include <cstdint>

namespace brevantix {

enum class ToastKind : std::int32_t { Information = 0, Success = 1, Warning = 2, Error = 3 };

}  // namespace brevantix
