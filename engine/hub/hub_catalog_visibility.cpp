// The visibility rules and entry flags of HubFileCatalogService.
#include <optional>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_model_text.hpp"
#include "engine/hub/hub_storage_disk.hpp"

namespace brevantix {
namespace {

const std::vector<HubVirtualNode> kNoNodes;
const std::vector<HubAclRule> kNoRules;

const std::vector<HubVirtualNode>& NodesOf(const HubProjectSnapshot& snapshot) {
    return snapshot.Nodes ? *snapshot.Nodes : kNoNodes;
}

const std::vector<HubAclRule>& RulesOf(const HubProjectSnapshot& snapshot) {
    return snapshot.AclRules ? *snapshot.AclRules : kNoRules;
}

bool Stored(const HubAclEvaluator& evaluator, const HubVirtualNode& node, HubPermission permission) {
    return evaluator.EvaluateStoredCore(node.NodeId, permission).Allowed;
}

bool Live(const HubAclEvaluator& evaluator, Guid mount, std::string_view path, HubPermission permission) {
    return evaluator.EvaluateLiveCore(mount, path, permission).Allowed;
}

std::string ChildPath(std::string_view path, std::string_view name) {
    return path.empty() ? std::string(name) : std::string(path) + "/" + std::string(name);
}

// ParentRelativePath equals `path` or lies below it.
bool IsAtOrBelow(const HubVirtualNode& node, std::string_view path) {
    const std::string_view placed = node.ParentRelativePath ? std::string_view(*node.ParentRelativePath) : "";
    return placed == path || (placed.size() > path.size() && placed.starts_with(path) && placed[path.size()] == '/');
}

// Whether `visit` answers yes for some entry of the directory, links left out; no when the directory cannot be
// read. The walk stops at the first yes. Names a member could not be sent or a rule could not name are skipped,
// so one such name never breaks the walk around it.
template <class Visit>
bool AnyWalkEntry(const std::string& fullPath, Visit visit) {
    bool found = false;
    try {
        HubStorageDisk::Walk(fullPath, [&](std::string_view name, const std::string& childPath, bool isDirectory) {
            if (!IsValidUtf8(name) || hub_model::HasControlCharacter(name)) return false;
            found = visit(name, childPath, isDirectory);
            return found;
        });
    } catch (const IOException&) {
        return false;
    } catch (const UnauthorizedAccessException&) {
        return false;
    } catch (const ArgumentException&) {  // an unusable path
        return false;
    }
    return found;
}

// Some live-path rule of the mount whose path passes `pathTest` reaches the member (a Browse rule also
// through Download).
template <class PathTest>
bool LiveRuleReaches(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, Guid mount,
                     PathTest pathTest) {
    for (const HubAclRule& rule : RulesOf(snapshot)) {
        if (rule.TargetKind != HubAclTargetKind::LivePath || rule.MountNodeId != mount || !rule.RelativePath ||
            !pathTest(*rule.RelativePath)) {
            continue;
        }
        if (Live(evaluator, mount, *rule.RelativePath, rule.Permission) ||
            (rule.Permission == HubPermission::Browse &&
             Live(evaluator, mount, *rule.RelativePath, HubPermission::Download))) {
            return true;
        }
    }
    return false;
}

bool CanExposeStored(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, const HubVirtualNode& node,
                     const HubFileCatalogService::StoredNodeTest& availability, std::size_t depth) {
    if (Stored(evaluator, node, HubPermission::Browse) || Stored(evaluator, node, HubPermission::Download) ||
        Stored(evaluator, node, HubPermission::Upload)) {
        return true;
    }
    // Deeper than the node count means a parent cycle in a broken snapshot.
    if (depth <= NodesOf(snapshot).size()) {
        for (const HubVirtualNode& child : NodesOf(snapshot)) {
            if (child.ParentNodeId == node.NodeId && availability(child) &&
                CanExposeStored(snapshot, evaluator, child, availability, depth + 1)) {
                return true;
            }
        }
    }
    if (!hub_model::IsLinkedRealFolder(node)) return false;
    return LiveRuleReaches(snapshot, evaluator, node.NodeId, [](const std::string&) { return true; });
}

bool HasDownloadableStored(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                           const HubVirtualNode& folder, std::size_t depth);

// A node placed inside a linked folder, or a child of a stored folder, that holds something downloadable.
bool StoredNodeDownloadable(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                            const HubVirtualNode& node, std::size_t depth) {
    if (!HubFileCatalogService::IsStoredNodeAvailable(node)) return false;
    if (node.Kind == HubNodeKind::File) return Stored(evaluator, node, HubPermission::Download);
    return node.Kind == HubNodeKind::Folder && depth <= NodesOf(snapshot).size() &&
           HasDownloadableStored(snapshot, evaluator, node, depth + 1);
}

bool HasDownloadableStored(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                           const HubVirtualNode& folder, std::size_t depth) {
    if (Stored(evaluator, folder, HubPermission::Download) && HubFileCatalogService::IsStoredNodeAvailable(folder)) {
        return true;
    }
    for (const HubVirtualNode& child : NodesOf(snapshot)) {
        if (child.ParentNodeId == folder.NodeId && StoredNodeDownloadable(snapshot, evaluator, child, depth)) {
            return true;
        }
    }
    if (!hub_model::IsLinkedRealFolder(folder)) return false;
    return HubFileCatalogService::HasDownloadableLiveContent(snapshot, evaluator, folder.NodeId, "", *folder.SourcePath,
                                                             false);
}

}  // namespace

bool HubFileCatalogService::AllowedAt(const HubAclEvaluator& evaluator, Guid mountNodeId,
                                      std::string_view relativePath, HubPermission permission) {
    return relativePath.empty() ? evaluator.EvaluateStoredCore(mountNodeId, permission).Allowed
                                : evaluator.EvaluateLiveCore(mountNodeId, relativePath, permission).Allowed;
}

bool HubFileCatalogService::IsStoredNodeAvailable(const HubVirtualNode& node) {
    if (IsBlank(node.SourcePath)) return node.Kind == HubNodeKind::Folder;
    if (node.Kind == HubNodeKind::File) return HubStorageDisk::Exists(*node.SourcePath, false);
    return node.Kind == HubNodeKind::Folder && HubStorageDisk::Exists(*node.SourcePath, true);
}

bool HubFileCatalogService::CanExposeStoredNode(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                                const HubVirtualNode& node, const StoredNodeTest& availability) {
    const StoredNodeTest& test = availability ? availability : StoredNodeTest(&IsStoredNodeAvailable);
    return CanExposeStored(snapshot, evaluator, node, test, 0);
}

bool HubFileCatalogService::CanExposeLive(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                          Guid mountNodeId, std::string_view relativePath, bool isDirectory) {
    if (Live(evaluator, mountNodeId, relativePath, HubPermission::Browse) ||
        Live(evaluator, mountNodeId, relativePath, HubPermission::Download)) {
        return true;
    }
    if (!isDirectory) return false;
    if (Live(evaluator, mountNodeId, relativePath, HubPermission::Upload)) return true;
    for (const HubVirtualNode& node : NodesOf(snapshot)) {
        if (node.ParentNodeId == mountNodeId && IsAtOrBelow(node, relativePath) && IsStoredNodeAvailable(node) &&
            CanExposeStoredNode(snapshot, evaluator, node)) {
            return true;
        }
    }
    const std::string prefix = std::string(relativePath) + "/";
    return LiveRuleReaches(snapshot, evaluator, mountNodeId,
                           [&](const std::string& path) { return path.starts_with(prefix); });
}

bool HubFileCatalogService::HasVisibleDiskChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                                const HubVirtualNode& node) {
    for (const HubVirtualNode& child : NodesOf(snapshot)) {
        if (child.ParentNodeId == node.NodeId && CanExposeStoredNode(snapshot, evaluator, child)) return true;
    }
    if (IsBlank(node.SourcePath) || !HubStorageDisk::Exists(*node.SourcePath, true)) return false;
    return AnyWalkEntry(*node.SourcePath, [&](std::string_view name, const std::string&, bool isDirectory) {
        return CanExposeLive(snapshot, evaluator, node.NodeId, name, isDirectory);
    });
}

bool HubFileCatalogService::HasVisibleLiveChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                                Guid mountNodeId, std::string_view relativePath,
                                                const std::string& fullPath) {
    for (const HubVirtualNode& node : NodesOf(snapshot)) {
        if (node.ParentNodeId == mountNodeId && node.ParentRelativePath.value_or(std::string()) == relativePath &&
            CanExposeStoredNode(snapshot, evaluator, node)) {
            return true;
        }
    }
    return AnyWalkEntry(fullPath, [&](std::string_view name, const std::string&, bool isDirectory) {
        return CanExposeLive(snapshot, evaluator, mountNodeId, ChildPath(relativePath, name), isDirectory);
    });
}

bool HubFileCatalogService::HasDownloadableStoredContent(const HubProjectSnapshot& snapshot,
                                                         const HubAclEvaluator& evaluator,
                                                         const HubVirtualNode& folder) {
    return HasDownloadableStored(snapshot, evaluator, folder, 0);
}

bool HubFileCatalogService::HasDownloadableLiveContent(const HubProjectSnapshot& snapshot,
                                                       const HubAclEvaluator& evaluator, Guid mountNodeId,
                                                       std::string_view relativePath, const std::string& fullPath,
                                                       bool countFolderItself) {
    if (!HubStorageDisk::Exists(fullPath, true)) return false;
    if (countFolderItself && Live(evaluator, mountNodeId, relativePath, HubPermission::Download)) return true;
    for (const HubVirtualNode& node : NodesOf(snapshot)) {
        if (node.ParentNodeId == mountNodeId && IsAtOrBelow(node, relativePath) &&
            StoredNodeDownloadable(snapshot, evaluator, node, 0)) {
            return true;
        }
    }
    return AnyWalkEntry(fullPath, [&](std::string_view name, const std::string& childFullPath, bool isDirectory) {
        const std::string childPath = ChildPath(relativePath, name);
        return isDirectory ? HasDownloadableLiveContent(snapshot, evaluator, mountNodeId, childPath, childFullPath, true)
                           : Live(evaluator, mountNodeId, childPath, HubPermission::Download);
    });
}

bool HubFileCatalogService::HasUploadableLiveFolder(const HubAclEvaluator& evaluator, Guid mountNodeId,
                                                    std::string_view relativePath, const std::string& fullPath) {
    return AnyWalkEntry(fullPath, [&](std::string_view name, const std::string& childFullPath, bool isDirectory) {
        if (!isDirectory) return false;
        const std::string childPath = ChildPath(relativePath, name);
        return Live(evaluator, mountNodeId, childPath, HubPermission::Upload) ||
               HasUploadableLiveFolder(evaluator, mountNodeId, childPath, childFullPath);
    });
}

}  // namespace brevantix
