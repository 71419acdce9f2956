/*
 * Answers display questions about one project snapshot by combining its stored nodes with what the
 * linked folders hold on disk. Children merges both sources for one location. StoredPath and
 * LivePath build on it and call each other up the tree: a stored node in a live subfolder needs
 * the live path above it, and that path starts at the mount's own stored path. Merged children and
 * finished stored paths are cached in the object, so later calls see the first disk reading.
 */
#include "engine/hub/hub_vfs_navigation.hpp"

#include <utility>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_path_safety.hpp"
#include "engine/hub/hub_storage_disk.hpp"

namespace brevantix {
namespace {

const std::vector<HubVirtualNode> kNoNodes;
const std::vector<HubMountOverride> kNoOverrides;

// Splits at "/", dropping empty segments.
std::vector<std::string_view> Segments(std::string_view path) {
    // The views point into the caller's text, which must outlive them. "a//b/" yields "a" and "b".
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

HubVfsNavigation::HubVfsNavigation(HubProjectSnapshot snapshot) : m_snapshot(std::move(snapshot)) {
    if (m_snapshot.Nodes) {
        // The index points into the list held by m_snapshot. On a duplicate id emplace keeps the
        // first node.
        for (const HubVirtualNode& node : *m_snapshot.Nodes) m_nodesById.emplace(node.NodeId, &node);
    }
}

const HubVirtualNode& HubVfsNavigation::Node(Guid nodeId) const {
    const auto found = m_nodesById.find(nodeId);
    if (found == m_nodesById.end()) {
        throw InvalidOperationException("The node " + nodeId.ToString() + " is not in the project snapshot.");
    }
    return *found->second;
}

const std::vector<HubVfsEntry>& HubVfsNavigation::Children(const HubFolderLocation& location) {
    if (const auto cached = m_children.find(location); cached != m_children.end()) return cached->second;
    std::optional<std::vector<HubStorageEntry>> disk;
    if (location.NodeId) {
        const HubVirtualNode& node = Node(*location.NodeId);
        if (!IsBlank(node.SourcePath)) {  // a blank path would name the working folder
            try {
                disk = ReadDirectory(ResolveDirectory(*node.SourcePath, location.RelativePath));
            } catch (const IOException&) {
            } catch (const UnauthorizedAccessException&) {  // unreachable storage: stored nodes only
            }
        }
    }
    auto merged = HubVfsProjection::Merge(m_snapshot.Nodes ? *m_snapshot.Nodes : kNoNodes,
                                          m_snapshot.Overrides ? *m_snapshot.Overrides : kNoOverrides, location,
                                          disk ? &*disk : nullptr);
    // The cache is filled only after the merge succeeds, so a location that threw is tried afresh
    // next time. Growth of an unordered_map leaves references to its elements valid.
    return m_children.insert_or_assign(location, std::move(merged)).first->second;
}

std::string HubVfsNavigation::StoredPath(Guid nodeId) {
    if (const auto cached = m_storedPaths.find(nodeId); cached != m_storedPaths.end()) return cached->second;
    const HubVirtualNode& node = Node(nodeId);
    // Resolving a parent comes back into this method, so meeting an id still in progress means the
    // chain leads back to itself.
    if (!m_pathsInProgress.insert(nodeId).second) {
        throw InvalidOperationException("The virtual tree has a parent cycle at " + nodeId.ToString() + ".");
    }
    std::string path;
    try {
        const HubFolderLocation parent = node.ParentLocation();
        if (parent.NodeId) path = LivePath(*parent.NodeId, parent.RelativePath);
        std::string name = node.Name.value_or(std::string());
        // The name has to come from the merged list, since a clash may have changed it: a node
        // stored as "Plan.txt" beside a live "plan.txt" shows as "Plan (2).txt".
        for (const HubVfsEntry& child : Children(parent)) {
            if (child.Node && child.Node->NodeId == nodeId) {
                name = child.Name;
                break;
            }
        }
        path = path.empty() ? std::move(name) : path + "/" + name;
    } catch (...) {
        // A failed call must take its mark back, or the next call for this node would report a
        // cycle that does not exist.
        m_pathsInProgress.erase(nodeId);
        throw;
    }
    m_pathsInProgress.erase(nodeId);
    return m_storedPaths.insert_or_assign(nodeId, std::move(path)).first->second;
}

std::string HubVfsNavigation::LivePath(Guid mountNodeId, std::string_view relativePath) {
    std::string result = StoredPath(mountNodeId);
    // current follows the raw disk path used for look-ups, while result collects display names.
    // For "a/b" the first round searches the mount's top level for "a", the second searches "a"
    // for "a/b".
    std::string current;
    for (const std::string_view segment : Segments(relativePath)) {
        std::string childPath = current.empty() ? std::string(segment) : current + "/" + std::string(segment);
        std::string_view name = segment;
        for (const HubVfsEntry& child : Children(HubFolderLocation(mountNodeId, current))) {
            if (!child.Node && child.RelativePath == childPath) {
                name = child.Name;
                break;
            }
        }
        if (!result.empty()) result += "/";
        result += name;
        current = std::move(childPath);
    }
    return result;
}

bool HubVfsNavigation::AncestorsAvailable(Guid nodeId) const {
    const HubVirtualNode* node = &Node(nodeId);
    for (std::size_t steps = 0; node->ParentNodeId; ++steps) {
        // Without a cycle, n nodes allow at most n - 1 steps to a parent, so a count beyond n
        // proves one.
        if (steps > m_nodesById.size()) {
            throw InvalidOperationException("The virtual tree has a parent cycle at " + nodeId.ToString() + ".");
        }
        const HubVirtualNode& parent = Node(*node->ParentNodeId);
        if (!IsBlank(parent.SourcePath)) {
            try {
                // The returned answer is not used, so an empty folder counts as available; only an
                // exception makes the result false.
                HubStorageDisk::HasAnyEntry(
                    ResolveDirectory(*parent.SourcePath, node->ParentRelativePath.value_or(std::string())));
            } catch (const IOException&) {
                return false;
            } catch (const UnauthorizedAccessException&) {
                return false;
            }
        }
        node = &parent;
    }
    return true;
}

std::string HubVfsNavigation::ResolveDirectory(std::string_view linkedFolderPath, std::string_view relativePath) {
    if (IsBlank(linkedFolderPath)) throw ArgumentException("A linked folder needs a path.", "linkedFolderPath");
    const std::string root = batchfs::FullPath(linkedFolderPath);
    if (relativePath.empty()) return root;
    const std::string normalized = HubAclPath::NormalizeRelativePath(relativePath);
    std::string full = root;
    // Each level is checked before the next is joined, because a link in the middle would lead the
    // rest of the path elsewhere.
    for (const std::string_view segment : Segments(normalized)) {
        full = batchfs::Join(full, segment);
        const bool contained = HubPathSafety::IsContainedPath(root, full);
        const batchfs::FileStatus status = contained ? batchfs::LinkStatus(full) : batchfs::FileStatus{};
        if (!contained || status.IsLink) throw IOException("A live directory is outside its linked folder.");
        if (!status.Exists) {
            throw DirectoryNotFoundException("Could not find a part of the path '" + full + "'.");
        }
    }
    return full;
}

std::vector<HubStorageEntry> HubVfsNavigation::ReadDirectory(const std::string& directory) {
    return HubStorageDisk::List(directory);
}

}  // namespace brevantix
