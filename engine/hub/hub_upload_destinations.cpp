// The upload destinations of HubFileCatalogService: a destination token becomes the folder that receives an
// upload, and a saved destination and the folders an upload merges into are checked again.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_path_safety.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_vfs_navigation.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "engine/receive/receive_file_system.hpp"

namespace brevantix {
namespace {

// The checks below hand these texts out in three ways: ResolveUploadDestination returns them in a
// failed Resolution, IsUploadDestinationStillAllowed puts them in reason, and ValidateUploadMerge
// throws them as UnauthorizedAccessException.
constexpr std::string_view kProjectMissing = "This Hub project is no longer available.";
constexpr std::string_view kDestinationMissing =
    "The selected upload folder is no longer available. Reload the Hub and choose another folder.";
constexpr std::string_view kVirtualDestination = "The selected project folder is virtual and cannot receive uploads.";
constexpr std::string_view kMemberRefused = "Uploads are no longer allowed for this project member.";
constexpr std::string_view kSelectAgain = "The upload destination must be selected again.";
constexpr std::string_view kDestinationRefused = "Uploads are no longer allowed at this destination.";

using Resolution = HubUploadDestinationResolution;

// Lives at namespace scope so that NodesOf can return a reference to it that stays valid after the
// call.
const std::vector<HubVirtualNode> kNoNodes;

// An absent node list reads as an empty one. The reference points into the snapshot, so the caller
// must keep the snapshot alive while it iterates.
const std::vector<HubVirtualNode>& NodesOf(const HubProjectSnapshot& snapshot) {
    return snapshot.Nodes ? *snapshot.Nodes : kNoNodes;
}

std::string NotAvailable(const std::string& displayPath) {
    return "The upload folder '" + displayPath + "' is not available on the owner's machine.";
}

// Callers dereference SourcePath as soon as this answers true, so the blank test must stay part of
// it.
bool IsLinkedFolder(const HubVirtualNode& node) {
    return node.Kind == HubNodeKind::Folder && !IsBlank(node.SourcePath);
}

// Every folder of the manifest's paths ("\" read as "/"): each file gives its parent folders from the deepest
// up, each folder listed once where it first appears.
std::vector<std::string> MergedFolders(const NetworkManifest& manifest) {
    std::vector<std::string> folders;
    std::unordered_set<std::string> seen;
    for (const NetworkManifestFile& file : manifest.Files) {
        std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        // For "a/b/c.txt" the slash at 3 gives "a/b", the slash at 1 gives "a", and the next
        // search finds nothing. A slash at 0 ends the loop: it has no folder name before it, and
        // slash - 1 would wrap round and search from the end again.
        for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            std::string folder = path.substr(0, slash);
            // The set only answers whether the folder is new; the vector keeps the order. insert
            // copies the string, so moving it afterwards is sound.
            if (seen.insert(folder).second) folders.push_back(std::move(folder));
        }
    }
    return folders;
}

}  // namespace

// The state of the merge check for one snapshot object: the member's evaluator over it, its nodes by id, its
// nodes with a source grouped by the absolute source path, and the merge targets already approved.
struct HubFileCatalogService::UploadMergeCache {
    // The parameter is moved from, so the evaluator and the body read the member Snapshot. Both
    // maps store raw pointers into its node list, which stay valid because this object shares
    // ownership of the snapshot.
    UploadMergeCache(std::shared_ptr<const HubProjectSnapshot> snapshot, Guid memberId)
        : Snapshot(std::move(snapshot)), Evaluator(*Snapshot, memberId) {
        // With no node list both maps stay empty, so ValidateUploadMerge finds no node and asks
        // for the destination to be selected again.
        if (!Snapshot->Nodes) return;
        for (const HubVirtualNode& node : *Snapshot->Nodes) {
            NodesById.emplace(node.NodeId, &node);
            // The key is the FullPath form, so a lookup must use an absolute path in the same
            // form. Nodes of every kind are grouped, which is why the search for a destination
            // filters for folders itself.
            if (!IsBlank(node.SourcePath)) BySourcePath[batchfs::FullPath(*node.SourcePath)].push_back(&node);
        }
    }
    // Locked because calls that share the cache use it after they have let go of m_gate.
    bool IsApproved(const std::string& target) const {
        std::lock_guard lock(ApprovedLock);
        return Approved.contains(target);
    }
    void Approve(std::string target) {
        std::lock_guard lock(ApprovedLock);
        Approved.insert(std::move(target));
    }

    // Must stay declared before Evaluator: members are initialised in declaration order, and the
    // evaluator is built from *Snapshot.
    const std::shared_ptr<const HubProjectSnapshot> Snapshot;
    const HubAclEvaluator Evaluator;
    HubNodesById NodesById;
    std::unordered_map<std::string, std::vector<const HubVirtualNode*>> BySourcePath;  // in snapshot order
    mutable std::mutex ApprovedLock;
    // Absolute target paths. An approval rests on this snapshot's permissions, so the set is
    // dropped with the cache when another snapshot comes in.
    std::unordered_set<std::string> Approved;
};

// Turns the token into a stored or a live reference and checks it in order: project, node and
// ancestors, upload permission, and last the folder on disk. The first check that fails sets the
// error code.
HubUploadDestinationResolution HubFileCatalogService::ResolveUploadDestination(const std::string& token) {
    const std::optional<NodeRef> resolved = IsBlank(token) ? std::nullopt : TryResolve(token);
    if (!resolved) return Resolution::Failed("upload_destination_missing", std::string(kDestinationMissing));
    // One view serves the whole call, so navigation and permission decisions see the same snapshot
    // even if the current one is replaced meanwhile.
    const View view = CurrentView();
    if (!view.Snapshot || !view.Evaluator) return Resolution::Failed("project_missing", std::string(kProjectMissing));
    const HubAclEvaluator& evaluator = *view.Evaluator;
    try {
        HubVfsNavigation navigation(*view.Snapshot);
        if (const auto* stored = std::get_if<StoredNodeRef>(&*resolved)) {
            const HubVirtualNode* node = evaluator.FindNode(stored->NodeId);
            if (!node || !IsLinkedFolder(*node) || !navigation.AncestorsAvailable(node->NodeId)) {
                return Resolution::Failed("upload_destination_invalid", std::string(kVirtualDestination));
            }
            std::string displayPath = navigation.StoredPath(node->NodeId);
            // Permission is decided before the disk is looked at, so a member without it gets
            // uploads_disabled whether or not the folder exists.
            if (!evaluator.EvaluateStoredCore(node->NodeId, HubPermission::Upload).Allowed) {
                return Resolution::Failed("uploads_disabled",
                                          "Uploads are no longer enabled for '" + displayPath + "'.");
            }
            std::string folder = batchfs::FullPath(*node->SourcePath);  // the owner's choice: may be a link
            if (!batchfs::Status(folder).IsDirectory) {
                return Resolution::Failed("upload_destination_unavailable", NotAvailable(displayPath));
            }
            // The missing relative path marks the linked folder itself; ValidateUploadMerge reads
            // it as an empty one.
            return {std::move(folder), std::move(displayPath), std::nullopt, std::nullopt,
                    HubTransferNodeRef{node->NodeId, std::nullopt}};
        }
        const LiveNodeRef& live = std::get<LiveNodeRef>(*resolved);
        if (!evaluator.FindNode(live.MountNodeId)) {
            return Resolution::Failed("upload_destination_missing", std::string(kDestinationMissing));
        }
        std::string displayPath = navigation.LivePath(live.MountNodeId, live.RelativePath);
        // An unavailable ancestor shares the uploads_disabled answer here, whereas for a stored
        // folder it gives upload_destination_invalid.
        if (!navigation.AncestorsAvailable(live.MountNodeId) ||
            !AllowedAt(evaluator, live.MountNodeId, live.RelativePath, HubPermission::Upload)) {
            return Resolution::Failed("uploads_disabled", "Uploads are no longer enabled for '" + displayPath + "'.");
        }
        // Refuses every link below the linked folder, with "A live directory is outside its linked folder.".
        std::string folder = ResolveUnderRoot(live.Root, live.RelativePath).first;
        if (!batchfs::Status(folder).IsDirectory) {
            return Resolution::Failed("upload_destination_unavailable", NotAvailable(displayPath));
        }
        // The relative path travels with the mount node because ValidateUploadMerge needs both to
        // find the same folder again and to build the paths of merged subfolders.
        return {std::move(folder), std::move(displayPath), std::nullopt, std::nullopt,
                HubTransferNodeRef{live.MountNodeId, live.RelativePath}};
    } catch (const IOException& e) {
        // I/O, permission and argument errors raised while resolving become an ordinary failed
        // result; exceptions of other types go on to the caller.
        return Resolution::Failed("upload_destination_unavailable",
                                  std::string("The selected upload folder is unavailable: ") + e.what());
    } catch (const UnauthorizedAccessException& e) {
        return Resolution::Failed("upload_destination_unavailable",
                                  std::string("The selected upload folder is unavailable: ") + e.what());
    } catch (const ArgumentException& e) {
        return Resolution::Failed("upload_destination_unavailable",
                                  std::string("The selected upload folder is unavailable: ") + e.what());
    }
}

// Works from a saved absolute path, with no token: first it looks for a linked folder at exactly
// that path, then for one that contains it. A false answer comes with a reason, and displayPath
// may be set as well when a matching folder was found.
bool HubFileCatalogService::IsUploadDestinationStillAllowed(const std::string& savedPath,
                                                            std::optional<std::string>& displayPath,
                                                            std::optional<std::string>& reason) {
    displayPath.reset();
    reason.reset();
    const View view = CurrentView();
    if (!view.Snapshot || !view.Evaluator) {
        reason = std::string(kProjectMissing);
        return false;
    }
    const HubAclEvaluator& evaluator = *view.Evaluator;
    std::string destination;
    try {
        // This throw and the next are caught just below, so blank paths, null characters and
        // whatever FullPath rejects share one reason text. System calls end a path at a null
        // character, so the folder opened could differ from the one checked.
        if (IsBlank(savedPath)) throw ArgumentException("The path is empty.", "path");
        if (savedPath.find('\0') != std::string::npos) {
            throw ArgumentException("The path contains a null character.", "path");
        }
        destination = batchfs::FullPath(savedPath);
    } catch (const ArgumentException& e) {
        reason = std::string("The saved upload destination is invalid: ") + e.what();
        return false;
    }

    HubVfsNavigation navigation(*view.Snapshot);
    struct LinkedFolder {
        const HubVirtualNode* Node;
        std::string Path;
    };
    std::vector<LinkedFolder> folders;
    for (const HubVirtualNode& node : NodesOf(*view.Snapshot)) {
        // A linked folder with an unavailable ancestor takes no part in either pass: it can
        // neither grant nor refuse the destination.
        if (!IsLinkedFolder(node) || !navigation.AncestorsAvailable(node.NodeId)) continue;
        folders.push_back({&node, batchfs::FullPath(*node.SourcePath)});
    }
    // Called only after permission is granted, so a refusal never depends on the state of the
    // disk.
    const auto exists = [&] { return HubStorageDisk::Exists(destination, true); };

    // The linked folder that is the destination itself decides, the first one when several share the path.
    for (const LinkedFolder& folder : folders) {
        if (folder.Path != destination) continue;
        displayPath = navigation.StoredPath(folder.Node->NodeId);
        // A refusal here is final. If /srv/a is linked and refuses uploads, a saved /srv/a is
        // refused even when a linked /srv would allow them.
        if (!evaluator.EvaluateStoredCore(folder.Node->NodeId, HubPermission::Upload).Allowed) {
            reason = "Uploads are no longer enabled for '" + *displayPath + "'. Choose another destination.";
            return false;
        }
        if (!exists()) {
            reason = NotAvailable(*displayPath);
            return false;
        }
        return true;
    }
    // Otherwise the first linked folder holding the destination that allows uploads there decides; one whose
    // path to the destination crosses a link is passed over.
    for (const LinkedFolder& folder : folders) {
        try {
            if (folder.Path == destination || !HubPathSafety::IsContainedPath(folder.Path, destination)) continue;
            // The path as seen from the linked folder, with "/" separators: /srv/share and
            // /srv/share/a/b give "a/b". The live permission check and the display path both take
            // it.
            const std::string relative =
                std::filesystem::path(destination).lexically_relative(folder.Path).generic_string();
            if (FindLinkBelow(folder.Path, destination)) continue;
            // Unlike in the first pass, a refusal only moves on to the next linked folder, so one
            // that allows uploads is enough.
            if (!evaluator.EvaluateLiveCore(folder.Node->NodeId, relative, HubPermission::Upload).Allowed) continue;
            displayPath = navigation.LivePath(folder.Node->NodeId, relative);
            // Once a folder has granted the upload, a missing destination ends the search: the
            // other linked folders would be asking about the same path.
            if (!exists()) {
                reason = NotAvailable(*displayPath);
                return false;
            }
            return true;
        } catch (const IOException&) {
        } catch (const UnauthorizedAccessException&) {
        } catch (const ArgumentException&) {  // this folder cannot tell; the next one may
        }
    }
    // Reached when no linked folder holds the destination, or when each one that does was passed
    // over for a link, a refusal or an error.
    reason = "Uploads are no longer enabled for the saved destination. Choose another destination.";
    return false;
}

// Returns normally when the upload may go ahead and throws UnauthorizedAccessException when it is
// refused. The member and the destination are checked under every policy, the folders of the
// manifest only under policies that can write into existing ones.
void HubFileCatalogService::ValidateUploadMerge(const std::optional<HubTransferNodeRef>& destinationNode,
                                                const std::string& destinationPath, const NetworkManifest& manifest,
                                                ReceiveStoragePolicy policy,
                                                std::shared_ptr<const HubProjectSnapshot> snapshot) {
    if (!snapshot) snapshot = CurrentView().Snapshot;
    const auto isMember = [&](const HubMember& member) { return member.MemberId == m_memberId; };
    // An empty m_memberId skips the membership test, but the project must still be active. For any
    // other id an absent member list counts as not being a member.
    if (!snapshot || snapshot->Project.Status != HubProjectStatus::Active ||
        (!m_memberId.IsEmpty() &&
         (!snapshot->Members || std::none_of(snapshot->Members->begin(), snapshot->Members->end(), isMember)))) {
        throw UnauthorizedAccessException(std::string(kMemberRefused));
    }
    std::shared_ptr<UploadMergeCache> cache;
    {
        std::lock_guard lock(m_gate);
        // Snapshots are compared by address, so a new object with equal content also rebuilds the
        // cache. The cache keeps its snapshot alive, so that address cannot be reused by a
        // different one.
        if (!m_uploadMerge || m_uploadMerge->Snapshot != snapshot) {
            m_uploadMerge = std::make_shared<UploadMergeCache>(snapshot, m_memberId);
        }
        // The local shared pointer keeps this cache alive after the lock is released, even if
        // another call replaces m_uploadMerge.
        cache = m_uploadMerge;
    }
    const HubAclEvaluator& evaluator = cache->Evaluator;
    const std::string destination = batchfs::FullPath(destinationPath);

    std::optional<HubTransferNodeRef> reference = destinationNode;
    // Without a reference the destination must itself be the source of a linked folder; the first
    // such folder in snapshot order is taken. A mere subfolder of one is not found and must be
    // selected again.
    if (!reference) {
        const auto group = cache->BySourcePath.find(destination);
        if (group != cache->BySourcePath.end()) {
            const auto folder =
                std::find_if(group->second.begin(), group->second.end(),
                             [](const HubVirtualNode* node) { return node->Kind == HubNodeKind::Folder; });
            if (folder != group->second.end()) reference = HubTransferNodeRef{(*folder)->NodeId, std::nullopt};
        }
    }
    if (!reference) throw UnauthorizedAccessException(std::string(kSelectAgain));
    const auto found = cache->NodesById.find(reference->NodeId);
    const HubVirtualNode* node = found != cache->NodesById.end() ? found->second : nullptr;
    const std::string relative = reference->RelativePath.value_or(std::string());
    // A reference counts only if it still leads to the destination: source /srv/share with
    // relative path a/b fits /srv/share/a/b and nothing else. A node linked elsewhere since then
    // fails here. The null test must come first, as the later terms dereference node.
    if (!node || !IsLinkedFolder(*node) ||
        ReceiveCollisionInspector::ContainedPath(*node->SourcePath, relative) != destination ||
        FindLinkBelow(batchfs::FullPath(*node->SourcePath), destination)) {
        throw UnauthorizedAccessException(std::string(kSelectAgain));
    }
    if (!AllowedAt(evaluator, node->NodeId, relative, HubPermission::Upload)) {
        throw UnauthorizedAccessException(std::string(kDestinationRefused));
    }
    if (policy != ReceiveStoragePolicy::Overwrite && policy != ReceiveStoragePolicy::RejectTransfer &&
        policy != ReceiveStoragePolicy::RejectItems) {
        return;  // nothing is merged into existing folders
    }

    // Trailing slashes go so that the join below adds exactly one: "a/b/" and "c" give "a/b/c".
    std::string trimmed = relative;
    while (trimmed.ends_with('/')) trimmed.pop_back();
    for (const std::string& folder : MergedFolders(manifest)) {
        std::string target = ReceiveCollisionInspector::ContainedPath(destinationPath, folder);
        const auto refuse = [&] {
            throw UnauthorizedAccessException("Uploads cannot merge into the existing folder '" + folder + "'.");
        };
        // Runs before the approval lookup, and so on every call: an approved folder may have been
        // replaced by a link since.
        if (FindLinkBelow(destination, target)) refuse();
        if (cache->IsApproved(target)) continue;
        const std::optional<ReceivePathInfo> existing = ReceiveFileSystem::Default().Read(target);
        // A target that is missing or is not a directory passes without a permission check and is
        // not remembered, so it is read again next time.
        if (existing && existing->IsDirectory) {
            bool mayMerge = false;
            // A folder that is itself linked as stored folders takes their decisions, never the live one.
            if (const auto linked = cache->BySourcePath.find(target); linked != cache->BySourcePath.end()) {
                // When several nodes share the path, one refusal is enough to block the merge. A
                // group is created together with its first node, so it is never empty and all_of
                // cannot succeed for lack of nodes.
                mayMerge = std::all_of(linked->second.begin(), linked->second.end(), [&](const HubVirtualNode* n) {
                    return evaluator.EvaluateStoredCore(n->NodeId, HubPermission::Upload).Allowed;
                });
            } else {
                // The live check takes a path relative to the linked node, not to the destination:
                // for a reference to "docs", manifest folder "a" is checked as "docs/a"; for the
                // linked folder itself, as "a".
                const std::string merged = reference->RelativePath ? trimmed + "/" + folder : folder;
                mayMerge = evaluator.EvaluateLiveCore(node->NodeId, merged, HubPermission::Upload).Allowed;
            }
            if (!mayMerge) refuse();
            // Only a folder seen and allowed is remembered: one missing now may exist at the next upload.
            cache->Approve(std::move(target));
        }
    }
}

}  // namespace brevantix
