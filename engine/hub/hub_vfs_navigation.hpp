#pragma once
// HubVfsNavigation walks one project snapshot plus the disk: the children of a folder location, display paths
// of stored nodes and live items, whether the linked folders above a node can be reached, and the safe
// resolution of a live directory inside a linked folder.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/hub/hub_acl_validation.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_storage_entry.hpp"
#include "engine/hub/hub_vfs_projection.hpp"

namespace brevantix {

// Children and stored display paths are computed once per object and kept: an object shows the disk as it
// was when each location was first read, so callers make a new one for each operation that needs a fresh view.
// A node id that is not in the snapshot is an error of the caller's data (InvalidOperationException).
// Thread-safety: none; one thread at a time.
class HubVfsNavigation {
public:
    explicit HubVfsNavigation(HubProjectSnapshot snapshot);
    HubVfsNavigation(const HubVfsNavigation&) = delete;
    HubVfsNavigation& operator=(const HubVfsNavigation&) = delete;

    // The merged children of the location. A linked folder that cannot be resolved or read (I/O or access
    // errors) shows only the stored nodes placed there; an invalid relative path throws HubValidationException.
    // The reference stays valid as long as this object.
    const std::vector<HubVfsEntry>& Children(const HubFolderLocation& location);
    // "/"-joined display names from the project root to the stored node.
    std::string StoredPath(Guid nodeId);
    // The display path of a live item; a segment no longer on disk shows its raw name.
    std::string LivePath(Guid mountNodeId, std::string_view relativePath);
    // Whether every linked folder above the node resolves and opens (the node's own source is not looked at).
    bool AncestorsAvailable(Guid nodeId) const;

    // The absolute directory at `relativePath` inside the linked folder, refusing with IOException "A live
    // directory is outside its linked folder." any segment that leaves it or is a symbolic link (even one
    // pointing inside); a missing segment throws DirectoryNotFoundException. Invalid relative paths throw
    // HubValidationException, a blank linked folder path ArgumentException.
    static std::string ResolveDirectory(std::string_view linkedFolderPath, std::string_view relativePath);
    // The directory's entries in file-system order, symbolic links left out.
    static std::vector<HubStorageEntry> ReadDirectory(const std::string& directory);

private:
    const HubVirtualNode& Node(Guid nodeId) const;

    HubProjectSnapshot m_snapshot;
    HubNodesById m_nodesById;
    std::unordered_map<HubFolderLocation, std::vector<HubVfsEntry>> m_children;
    std::unordered_map<Guid, std::string> m_storedPaths;
    std::unordered_set<Guid> m_pathsInProgress;  // guards StoredPath against a parent cycle
};

}  // namespace brevantix
