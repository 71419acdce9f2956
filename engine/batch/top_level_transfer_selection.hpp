#pragma once
// Top-level items of a batch (the first segment of each relative path): listing them, removing refused
// ones with the virtual range renumbered, and checking a resumed offer against a saved partial approval.
// Pure functions; names compare ordinally and case-sensitively.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class TopLevelTransferSelection {
public:
    static std::string ItemName(std::string_view relativePath);
    static std::vector<std::string> ItemNames(const NetworkManifest& manifest);
    static std::vector<std::string> SourcePathsForManifest(const std::vector<std::string>& sourcePaths,
                                                           const NetworkManifest& manifest);
    // Throw ArgumentException for refused names that are not offered top-level names, and
    // std::overflow_error when renumbering leaves the 64-bit range.
    static VirtualBatchMap Reject(const VirtualBatchMap& map, const std::vector<std::string>& rejectedItems);
    static NetworkManifest Reject(const NetworkManifest& manifest, const std::vector<std::string>& rejectedItems);
    static std::vector<std::string> RejectedItemsForResume(const NetworkManifest& offered, const NetworkManifest& saved);
    static std::set<std::string> Validate(const std::vector<std::string>& topLevelNames,
                                          const std::vector<std::string>& rejectedItems);
};

}  // namespace brevantix
