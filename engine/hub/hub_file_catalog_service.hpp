#pragma once
// HubFileCatalogService: the owner's catalog of one project for one member.
//
// Visibility and entry flags: whether a stored node or an item inside a linked folder is shown to the member,
// and the flags that need a look below an item (visible children, downloadable content, a folder accepting
// uploads). These are pure functions of the snapshot, the member's evaluator and, inside linked folders, the
// disk. Disk walks are synchronous and depth first, stop at the first yes, never follow or count symbolic
// links, and skip names that cannot be evaluated or sent (not valid UTF-8, or holding a control character).
// A directory that cannot be read (I/O or access errors) answers no for that call only.
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/guid.hpp"
#include "engine/hub/hub_acl_evaluator.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class HubFileCatalogService {
public:
    // A yes/no test on a stored node; empty means IsStoredNodeAvailable.
    using StoredNodeTest = std::function<bool(const HubVirtualNode& node)>;

    // A virtual folder is available; a linked file or folder when a file or directory exists at its source.
    static bool IsStoredNodeAvailable(const HubVirtualNode& node);
    // Shown when the node grants Browse, Download or Upload, when a child that passes `availability` is shown,
    // or, for a linked folder, when a live-path rule inside it reaches the member.
    static bool CanExposeStoredNode(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    const HubVirtualNode& node, const StoredNodeTest& availability = {});
    // Shown when the item grants Browse or Download; a directory also when it grants Upload or when a stored
    // node placed below it or a live-path rule below it reaches the member.
    static bool CanExposeLive(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, Guid mountNodeId,
                              std::string_view relativePath, bool isDirectory);
    // Whether the linked folder shows anything at its top level.
    static bool HasVisibleDiskChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    const HubVirtualNode& node);
    // Whether the live folder at `relativePath` (on disk at `fullPath`) shows anything.
    static bool HasVisibleLiveChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    Guid mountNodeId, std::string_view relativePath, const std::string& fullPath);
    static bool HasDownloadableStoredContent(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                             const HubVirtualNode& folder);
    // With countFolderItself, a Download grant on the folder itself counts.
    static bool HasDownloadableLiveContent(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                           Guid mountNodeId, std::string_view relativePath, const std::string& fullPath,
                                           bool countFolderItself);
    // Whether some directory below `fullPath` (not the folder itself) grants Upload.
    static bool HasUploadableLiveFolder(const HubAclEvaluator& evaluator, Guid mountNodeId,
                                        std::string_view relativePath, const std::string& fullPath);
};

}  // namespace brevantix
