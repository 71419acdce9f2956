// The download selection of HubFileCatalogService: node tokens become the sources of a download, and saved
// sources are checked again before a resume.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_model_text.hpp"
#include "engine/hub/hub_path_safety.hpp"
#include "engine/hub/hub_vfs_navigation.hpp"
#include "engine/hub/hub_vfs_projection.hpp"

namespace brevantix {
namespace {

constexpr std::string_view kProjectMissing = "This Hub project is no longer available.";
constexpr std::string_view kNothingSelected = "Nothing was selected to download.";
constexpr std::string_view kTokenGone = "One of the selected items is no longer available. Reload the Hub.";
constexpr std::string_view kTokenRefused =
    "One of the selected items is unavailable or you no longer have access. Reload the Hub.";
constexpr std::string_view kSavedSourcesMissing = "This download is missing its saved sources and must be restarted.";
constexpr std::string_view kSavedAccessDenied =
    "You no longer have access to this saved download. Start a new download from the Hub.";

const std::vector<HubVirtualNode> kNoSelectionNodes;
const std::vector<HubMountOverride> kNoSelectionOverrides;

using Resolution = HubSelectionResolution;

Resolution Fail(std::string_view code, std::string_view message) {
    return Resolution::Failed(std::string(code), std::string(message));
}

Resolution SourceUnavailable(const std::string& name) {
    return Resolution::Failed("source_unavailable", "'" + name + "' is no longer available on the project's machine.");
}

Resolution DuplicatePath(const std::string& path) {
    return Resolution::Failed("duplicate_path", "More than one selected item would download to '" + path +
                                                    "'. Rename one of those items and try again.");
}

// 1000000 as "1,000,000".
std::string GroupedDigits(std::size_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

Resolution TooManySources(std::size_t cap) {
    return Resolution::Failed("too_many_items", "This selection holds more than " + GroupedDigits(cap) +
                                                    " items. Select fewer items and try again.");
}

Resolution SavedDownloadSourceChanged(const std::string& name) {
    return Resolution::Failed("source_changed",
                              "The source for '" + name + "' has changed. Start a new download from the Hub.");
}

std::string ChildDisplayPath(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// The key under which a source downloads: its path with "/" separators, trimmed of "/" at both ends.
std::string DownloadKey(const std::string& relativePath) {
    std::string key = batchfs::SlashedBatchPath(relativePath);
    const auto first = key.find_first_not_of('/');
    if (first == std::string::npos) return std::string();
    return key.substr(first, key.find_last_not_of('/') - first + 1);
}

// One selection's walk: the snapshot and evaluator read at its start, one navigation object whose caches every
// display path of the call shares, and the collected sources with their companion paths (the full display path
// of a file selected by its own token, used only to settle name collisions).
// Collisions are found as sources are added: a download path (ignoring case) taken twice where either source
// has no companion path is a certain refusal, and so is a source beyond the cap; either ends the walk at once.
struct SelectionWalk {
    SelectionWalk(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, CancellationToken cancel,
                  std::size_t maxSources)
        : Snapshot(snapshot), Evaluator(evaluator), Navigation(snapshot), Cancel(std::move(cancel)),
          MaxSources(maxSources) {
        for (const HubVirtualNode& node : Nodes()) {
            const bool placedInFolder = node.ParentRelativePath && !node.ParentRelativePath->empty();
            if (node.ParentNodeId && !placedInFolder) VirtualChildren[*node.ParentNodeId].push_back(&node);
        }
    }
    const std::vector<HubVirtualNode>& Nodes() const { return Snapshot.Nodes ? *Snapshot.Nodes : kNoSelectionNodes; }
    // Whether the walk has met its answer and must stop.
    bool Stopped() const { return Refusal.has_value(); }
    void Add(VirtualSelectionSource source, std::optional<std::string> companion) {
        if (Stopped()) return;
        if (Sources.size() >= MaxSources) {
            Refusal = TooManySources(MaxSources);
            return;
        }
        std::string key = DownloadKey(source.RelativePath);
        auto [group, added] = Groups.try_emplace(ToUpperInvariant(key), Group{Sources.size(), 0, false});
        ++group->second.Members;
        if (!companion) group->second.Uncompanioned = true;
        if (!added && group->second.Uncompanioned) {
            Refusal = DuplicatePath(DownloadKey(Sources[group->second.First].RelativePath));
            return;
        }
        if (!added) Shared = true;
        Sources.push_back(std::move(source));
        Companions.push_back(std::move(companion));
    }

    // The sources of one download key (ignoring case): the first one's position, how many, and whether one of
    // them has no companion path.
    struct Group {
        std::size_t First = 0;
        std::size_t Members = 0;
        bool Uncompanioned = false;
    };

    const HubProjectSnapshot& Snapshot;
    const HubAclEvaluator& Evaluator;
    HubVfsNavigation Navigation;
    const CancellationToken Cancel;
    const std::size_t MaxSources;
    std::unordered_map<Guid, std::vector<const HubVirtualNode*>> VirtualChildren;  // in snapshot order
    std::vector<VirtualSelectionSource> Sources;
    std::vector<std::optional<std::string>> Companions;
    std::unordered_map<std::string, Group> Groups;  // by upper-case download key
    bool Shared = false;                             // some group has more than one source
    std::optional<Resolution> Refusal;
};

VirtualSelectionSource LiveSource(std::string absolutePath, std::string relativePath, const std::string& root,
                                  bool directoryOnly, Guid mount, std::string hubRelativePath) {
    VirtualSelectionSource source;
    source.AbsolutePath = std::move(absolutePath);
    source.RelativePath = std::move(relativePath);
    if (!IsBlank(root)) source.ContainmentRoot = root;
    source.IsDirectoryOnly = directoryOnly;
    source.HubNodeId = mount;
    source.HubRelativePath = std::move(hubRelativePath);
    return source;
}

// The recursive step over the live folder `folder` at `relativePath` of the linked folder `mount` (on disk
// below `root`), shown to the member at `displayPath`. Every file is checked by its own decision; the folder
// becomes an empty-folder source only when nothing below it was collected and it may itself be downloaded
// (`known` when the caller already has that decision). Storage errors end this folder's step silently.
void CollectAuthorizedLiveFiles(SelectionWalk& walk, const std::string& relativePath, const std::string& folder,
                                const std::string& root, Guid mount, std::optional<bool> known,
                                const std::string& displayPath);

// Collects a stored node; false (with the display path in `unavailable`) only for an unavailable node selected
// by its own token. An unavailable node inside a selected folder is skipped silently.
bool CollectAuthorizedStoredNode(SelectionWalk& walk, const HubVirtualNode& node, bool ownToken,
                                 std::optional<std::string>& unavailable) {
    const std::string displayPath = walk.Navigation.StoredPath(node.NodeId);  // GetStoredVirtualPath
    if (!HubFileCatalogService::IsStoredNodeAvailable(node) || !walk.Navigation.AncestorsAvailable(node.NodeId)) {
        unavailable = displayPath;
        return !ownToken;
    }
    unavailable.reset();
    const bool downloadable = walk.Evaluator.EvaluateStoredCore(node.NodeId, HubPermission::Download).Allowed;
    if (node.Kind == HubNodeKind::File) {
        if (!downloadable) return true;
        VirtualSelectionSource source;
        source.AbsolutePath = node.SourcePath.value_or(std::string());
        source.RelativePath = ownToken ? HubFileCatalogService::LastVirtualSegment(displayPath) : displayPath;
        source.HubNodeId = node.NodeId;
        walk.Add(std::move(source), ownToken ? std::optional<std::string>(displayPath) : std::nullopt);
        return true;
    }
    if (!IsBlank(node.SourcePath)) {
        CollectAuthorizedLiveFiles(walk, "", *node.SourcePath, *node.SourcePath, node.NodeId, downloadable,
                                   displayPath);
        return true;
    }
    walk.Cancel.ThrowIfCancellationRequested();
    const std::size_t before = walk.Sources.size();
    if (const auto children = walk.VirtualChildren.find(node.NodeId); children != walk.VirtualChildren.end()) {
        for (const HubVirtualNode* child : children->second) {
            if (walk.Stopped()) return true;
            std::optional<std::string> skipped;
            CollectAuthorizedStoredNode(walk, *child, false, skipped);
        }
    }
    if (!walk.Stopped() && walk.Sources.size() == before && downloadable) {
        VirtualSelectionSource source;
        source.RelativePath = displayPath;
        source.IsDirectoryOnly = true;
        source.HubNodeId = node.NodeId;
        walk.Add(std::move(source), std::nullopt);
    }
    return true;
}

void CollectAuthorizedLiveFiles(SelectionWalk& walk, const std::string& relativePath, const std::string& folder,
                                const std::string& root, Guid mount, std::optional<bool> known,
                                const std::string& displayPath) {
    walk.Cancel.ThrowIfCancellationRequested();
    const std::size_t before = walk.Sources.size();
    try {
        HubVfsNavigation::ResolveDirectory(root, relativePath);  // refuses a folder reached through a link
        const std::vector<HubStorageEntry> disk = HubVfsNavigation::ReadDirectory(folder);
        walk.Cancel.ThrowIfCancellationRequested();
        const std::vector<HubVfsChild> merged = HubVfsProjection::MergeChildren(
            walk.Nodes(), walk.Snapshot.Overrides ? *walk.Snapshot.Overrides : kNoSelectionOverrides,
            HubFolderLocation(mount, relativePath), &disk);
        for (const HubVfsChild& child : merged) {
            if (walk.Stopped()) return;
            if (child.Node) {
                std::optional<std::string> skipped;
                CollectAuthorizedStoredNode(walk, *child.Node, false, skipped);
                continue;
            }
            // A name no rule can name is left out, as listings leave it out.
            if (hub_model::HasControlCharacter(child.Storage->Name)) continue;
            std::string childDisplay = ChildDisplayPath(displayPath, child.Name);
            if (child.Storage->IsDirectory) {
                CollectAuthorizedLiveFiles(walk, child.RelativePath, child.Storage->FullPath, root, mount, std::nullopt,
                                           childDisplay);
            } else if (walk.Evaluator.EvaluateLiveCore(mount, child.RelativePath, HubPermission::Download).Allowed) {
                walk.Add(LiveSource(child.Storage->FullPath, std::move(childDisplay), root, false, mount,
                                    child.RelativePath),
                         std::nullopt);
            }
        }
        if (walk.Stopped() || walk.Sources.size() != before) return;
        if (known ? *known
                  : HubFileCatalogService::AllowedAt(walk.Evaluator, mount, relativePath, HubPermission::Download)) {
            walk.Add(LiveSource(folder, displayPath, root, true, mount, relativePath), std::nullopt);
        }
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {  // an unreadable folder is left out
    }
}

// Two files selected by their own tokens that share a name download under their full display paths; every
// other clash of download paths (ignoring case) is refused. The walk has already refused every group holding a
// source without a companion path.
Resolution ResolveCollisions(SelectionWalk& walk) {
    std::vector<VirtualSelectionSource>& sources = walk.Sources;
    if (!walk.Shared) return Resolution::Succeeded(std::move(sources));
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto group = walk.Groups.find(ToUpperInvariant(DownloadKey(sources[i].RelativePath)));
        if (group->second.Members >= 2) sources[i].RelativePath = *walk.Companions[i];
    }
    std::unordered_set<std::string> seen;
    seen.reserve(sources.size());
    for (const VirtualSelectionSource& source : sources) {
        std::string key = DownloadKey(source.RelativePath);
        if (!seen.insert(ToUpperInvariant(key)).second) return DuplicatePath(key);
    }
    return Resolution::Succeeded(std::move(sources));
}

bool MatchesSavedVirtualPath(const std::string& displayPath, const VirtualSelectionSource& source) {
    if (EqualsOrdinalIgnoreCase(displayPath, source.RelativePath)) return true;
    return !source.IsDirectoryOnly &&
           EqualsOrdinalIgnoreCase(HubFileCatalogService::LastVirtualSegment(displayPath), source.RelativePath);
}

// The node of a source saved without a node id (an older save), found by its paths; none when no node matches.
std::optional<VirtualSelectionSource> FindLegacySavedSource(SelectionWalk& walk, const VirtualSelectionSource& source) {
    const bool emptyVirtualFolder = source.IsDirectoryOnly && source.AbsolutePath.empty();
    const bool contained = !IsBlank(source.ContainmentRoot);
    for (const HubVirtualNode& node : walk.Nodes()) {
        const std::string displayPath = walk.Navigation.StoredPath(node.NodeId);
        VirtualSelectionSource found = source;
        found.HubNodeId = node.NodeId;
        if (emptyVirtualFolder) {
            if (IsBlank(node.SourcePath) && node.Kind == HubNodeKind::Folder &&
                EqualsOrdinalIgnoreCase(displayPath, source.RelativePath)) {
                return found;
            }
            continue;
        }
        if (IsBlank(node.SourcePath)) continue;
        const std::string linked = batchfs::FullPath(*node.SourcePath);
        if (node.Kind == HubNodeKind::File && !contained && !source.IsDirectoryOnly) {
            if (linked == batchfs::FullPath(source.AbsolutePath) && MatchesSavedVirtualPath(displayPath, source)) {
                return found;
            }
        } else if (node.Kind == HubNodeKind::Folder && contained &&
                   linked == batchfs::FullPath(*source.ContainmentRoot) &&
                   HubPathSafety::IsContainedPath(linked, source.AbsolutePath)) {
            const std::string absolute = batchfs::FullPath(source.AbsolutePath);
            const std::string relative =
                absolute == linked ? std::string()
                                   : std::filesystem::path(absolute).lexically_relative(linked).generic_string();
            if (MatchesSavedVirtualPath(walk.Navigation.LivePath(node.NodeId, relative), source)) {
                found.HubRelativePath = relative;
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string HubFileCatalogService::LastVirtualSegment(std::string_view path) {
    std::string slashed = batchfs::SlashedBatchPath(path);
    const auto first = slashed.find_first_not_of('/');
    if (first == std::string::npos) return {};
    const std::string trimmed = slashed.substr(first, slashed.find_last_not_of('/') - first + 1);
    const auto last = trimmed.rfind('/');
    return last == std::string::npos ? trimmed : trimmed.substr(last + 1);
}

HubSelectionResolution HubFileCatalogService::ResolveSelection(const std::vector<std::string>& tokens,
                                                               CancellationToken cancel, std::size_t maxSources) {
    if (tokens.empty()) return Fail("no_files", kNothingSelected);
    const View view = CurrentView();
    if (!view.Snapshot || !view.Evaluator) return Fail("project_missing", kProjectMissing);
    const HubAclEvaluator& evaluator = *view.Evaluator;
    SelectionWalk walk(*view.Snapshot, evaluator, cancel, maxSources);
    // Each token's first source (none when it added nothing): a token sent again would add the same sources
    // again, which always collide, so it is answered without another walk.
    std::unordered_map<std::string_view, std::optional<std::size_t>> seen;
    seen.reserve(std::min<std::size_t>(tokens.size(), 4096));

    for (const std::string& token : tokens) {
        cancel.ThrowIfCancellationRequested();
        if (const auto repeated = seen.find(token); repeated != seen.end()) {
            if (!repeated->second) continue;
            const std::size_t first = *repeated->second;
            return DuplicatePath(DownloadKey(walk.Companions[first].value_or(walk.Sources[first].RelativePath)));
        }
        const std::size_t before = walk.Sources.size();
        const auto settle = [&]() -> std::optional<Resolution> {
            if (walk.Refusal) return std::move(walk.Refusal);
            seen.emplace(token, walk.Sources.size() != before ? std::optional<std::size_t>(before) : std::nullopt);
            return std::nullopt;
        };
        if (token == kProjectRootToken) {
            for (const HubVirtualNode& node : walk.Nodes()) {
                if (walk.Stopped()) break;
                std::optional<std::string> skipped;
                if (!node.ParentNodeId) CollectAuthorizedStoredNode(walk, node, false, skipped);
            }
            if (auto refusal = settle()) return std::move(*refusal);
            continue;
        }
        const std::optional<NodeRef> resolved = TryResolve(token);
        if (!resolved) return Fail("unknown_token", kTokenGone);

        if (const auto* stored = std::get_if<StoredNodeRef>(&*resolved)) {
            const HubVirtualNode* node = evaluator.FindNode(stored->NodeId);
            if (!node) return Fail("unknown_token", kTokenGone);
            std::optional<std::string> unavailable;
            if (!CollectAuthorizedStoredNode(walk, *node, true, unavailable)) {
                return SourceUnavailable(unavailable ? *unavailable : node->Name.value_or(std::string()));
            }
            if (auto refusal = settle()) return std::move(*refusal);
            if (walk.Sources.size() == before) return Fail("unknown_token", kTokenRefused);
            continue;
        }

        const LiveNodeRef& live = std::get<LiveNodeRef>(*resolved);
        if (!evaluator.FindNode(live.MountNodeId)) return Fail("unknown_token", kTokenGone);
        const std::string displayPath = walk.Navigation.LivePath(live.MountNodeId, live.RelativePath);
        // The item, looked at without following links: one reached through a link counts as gone. Its path is
        // the one its linked folder gives now; a token whose recorded path differs came from another folder.
        batchfs::FileStatus status;
        if (walk.Navigation.AncestorsAvailable(live.MountNodeId)) {
            try {
                const std::string path = ResolveUnderRoot(live.Root, live.RelativePath).first;
                if (path != batchfs::FullPath(live.FullPath)) return Fail("unknown_token", kTokenGone);
                status = batchfs::LinkStatus(path);
            } catch (const IOException&) {
            } catch (const UnauthorizedAccessException&) {
            }
        }
        if (!status.Exists || status.IsLink || !(status.IsDirectory || status.IsRegular)) {
            const std::string name = IsBlank(displayPath) ? std::string("the selected item") : displayPath;
            return SourceUnavailable(batchfs::SlashedBatchPath(name));
        }
        if (status.IsDirectory) {
            CollectAuthorizedLiveFiles(walk, live.RelativePath, live.FullPath, live.Root, live.MountNodeId,
                                       std::nullopt, displayPath);
        } else if (evaluator.EvaluateLiveCore(live.MountNodeId, live.RelativePath, HubPermission::Download).Allowed) {
            walk.Add(LiveSource(live.FullPath, LastVirtualSegment(displayPath), live.Root, false, live.MountNodeId,
                                live.RelativePath),
                     displayPath);
        }
        if (auto refusal = settle()) return std::move(*refusal);
        if (walk.Sources.size() == before) return Fail("unknown_token", kTokenRefused);
    }
    if (walk.Sources.empty()) return Fail("no_files", kNothingSelected);
    return ResolveCollisions(walk);
}

HubSelectionResolution HubFileCatalogService::ResolveSavedSelection(
    const std::vector<HubTransferSourceDescriptor>& saved, CancellationToken cancel) {
    const View view = CurrentView();
    if (!view.Snapshot || !view.Evaluator) return Fail("project_missing", kProjectMissing);
    if (saved.empty()) return Fail("source_changed", kSavedSourcesMissing);
    const HubAclEvaluator& evaluator = *view.Evaluator;
    SelectionWalk walk(*view.Snapshot, evaluator, cancel, std::numeric_limits<std::size_t>::max());
    const auto denied = [] { return Fail("access_denied", kSavedAccessDenied); };

    std::vector<VirtualSelectionSource> sources;
    sources.reserve(saved.size());
    for (const HubTransferSourceDescriptor& descriptor : saved) {
        cancel.ThrowIfCancellationRequested();
        try {
            std::optional<VirtualSelectionSource> source = descriptor.ToSelectionSource();
            if (!source->HubNodeId) source = FindLegacySavedSource(walk, *source);
            if (!source) return denied();
            const HubVirtualNode* node = evaluator.FindNode(*source->HubNodeId);
            if (!node || !walk.Navigation.AncestorsAvailable(node->NodeId)) return denied();
            const bool linked = !IsBlank(node->SourcePath);
            const auto storedDownload = [&] {
                return evaluator.EvaluateStoredCore(node->NodeId, HubPermission::Download).Allowed;
            };
            if (source->HubRelativePath) {
                if (node->Kind != HubNodeKind::Folder || !linked) return denied();
                auto [folder, root] = ResolveUnderRoot(*node->SourcePath, *source->HubRelativePath);
                if (folder != batchfs::FullPath(source->AbsolutePath)) {
                    return SavedDownloadSourceChanged(source->RelativePath);
                }
                if (!AllowedAt(evaluator, node->NodeId, *source->HubRelativePath, HubPermission::Download)) {
                    return denied();
                }
                source->ContainmentRoot = std::move(root);
            } else if (node->Kind == HubNodeKind::File && linked && !source->IsDirectoryOnly) {
                if (batchfs::FullPath(*node->SourcePath) != batchfs::FullPath(source->AbsolutePath)) {
                    return SavedDownloadSourceChanged(source->RelativePath);
                }
                if (!storedDownload()) return denied();
            } else if (node->Kind != HubNodeKind::Folder || linked || !source->IsDirectoryOnly ||
                       !source->AbsolutePath.empty() || !storedDownload()) {
                return denied();
            }
            if (!source->IsDirectoryOnly && !source->AbsolutePath.empty() &&
                batchfs::Status(source->AbsolutePath).IsDirectory) {
                return SavedDownloadSourceChanged(source->RelativePath);
            }
            sources.push_back(std::move(*source));
        } catch (const IOException&) {
            return SavedDownloadSourceChanged(descriptor.RelativePath.value_or(std::string()));
        } catch (const UnauthorizedAccessException&) {
            return SavedDownloadSourceChanged(descriptor.RelativePath.value_or(std::string()));
        } catch (const ArgumentException&) {
            return SavedDownloadSourceChanged(descriptor.RelativePath.value_or(std::string()));
        }
    }
    return Resolution::Succeeded(std::move(sources));
}

}  // namespace brevantix
