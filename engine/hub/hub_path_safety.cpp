#include "engine/hub/hub_path_safety.hpp"

#include <filesystem>
#include <string>

#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

bool HubPathSafety::IsContainedPath(std::string_view root, std::string_view candidate) {
    const std::filesystem::path fullRoot = batchfs::FullPath(root);
    const std::filesystem::path fullCandidate = batchfs::FullPath(candidate);
    const std::string relative = fullCandidate.lexically_relative(fullRoot).string();
    // An empty result means no relative path exists; treat it as outside.
    if (relative.empty() || relative.front() == '/' || relative == "..") return false;
    return !relative.starts_with("../");
}

}  // namespace brevantix
