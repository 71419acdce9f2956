#pragma once
// Containment of a path in a root folder, decided lexically. Stateless; safe from any thread.
#include <string_view>

namespace brevantix {

class HubPathSafety {
public:
    HubPathSafety() = delete;

    // True when the candidate is the root or lies inside it. Both are made absolute against the working folder
    // with "." and ".." collapsed, without following links; the path from the root to the candidate is then
    // compared case-sensitively. Reads nothing on disk.
    static bool IsContainedPath(std::string_view root, std::string_view candidate);
};

}  // namespace brevantix
