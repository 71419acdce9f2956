#pragma once
// TaskbarAttention: asks the window manager to mark the active window as demanding attention (wmctrl, no shell,
// not waited for). Never throws; safe from any thread.
#include <string>
#include <vector>

namespace brevantix {

class TaskbarAttention {
public:
    static const std::vector<std::string>& Command();
    static void Flash() noexcept;
};

}  // namespace brevantix
