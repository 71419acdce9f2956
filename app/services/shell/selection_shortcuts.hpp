#pragma once
// The hint the hub page views show under lists that allow picking several items.
namespace brevantix::SelectionShortcuts {

inline constexpr const char* MultiSelectHint = "Hold Ctrl and click to select multiple items.";

}  // namespace brevantix::SelectionShortcuts
