/*
 * Files are grouped into items by the first segment of their relative path. The map overload of
 * Reject validates the refused names, drops the matching files and renumbers the rest from zero;
 * the manifest overload converts to a map to share that logic. RejectedItemsForResume works
 * backwards: it takes the names offered but not saved as refused, then replays Reject to confirm
 * that the outcome equals the saved manifest.
 */
#include "engine/batch/top_level_transfer_selection.hpp"

#include <algorithm>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

std::string TopLevelTransferSelection::ItemName(std::string_view relativePath) {
    const std::string s = batchfs::SlashedBatchPath(relativePath);
    auto slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
}

std::vector<std::string> TopLevelTransferSelection::ItemNames(const NetworkManifest& manifest) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& f : manifest.Files) {
        auto name = ItemName(f.RelativePath);
        // Names keep the order of their first file: a/x, b, a/y gives a, b. The set takes a copy,
        // so the name can still be moved into the list afterwards.
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> TopLevelTransferSelection::SourcePathsForManifest(const std::vector<std::string>& sourcePaths,
                                                                           const NetworkManifest& manifest) {
    auto wanted = ItemNames(manifest);
    std::set<std::string> wantedSet(wanted.begin(), wanted.end());
    std::vector<std::string> kept;
    for (const auto& p : sourcePaths) {
        // Trailing slashes are ignored for the comparison, so /data/docs/ matches docs, but the
        // path is returned as it was given.
        std::string_view trimmed = p;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        auto slash = trimmed.rfind('/');
        std::string last(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
        // A source such as / has no last segment to compare and is kept whatever the manifest
        // holds.
        if (last.empty() || wantedSet.count(last)) kept.push_back(p);
    }
    return kept;
}

std::set<std::string> TopLevelTransferSelection::Validate(const std::vector<std::string>& topLevelNames,
                                                          const std::vector<std::string>& rejectedItems) {
    std::set<std::string> allowed(topLevelNames.begin(), topLevelNames.end());
    std::set<std::string> refused;
    for (const auto& item : rejectedItems) {
        // One bad name throws for the whole list. A name listed twice is accepted and collapses in
        // the set.
        if (item.empty() || item.find_first_of("/\\") != std::string::npos || !allowed.count(item))
            throw ArgumentException("Rejected items must be exact top-level names from the offered manifest.");
        refused.insert(item);
    }
    return refused;
}

VirtualBatchMap TopLevelTransferSelection::Reject(const VirtualBatchMap& map,
                                                  const std::vector<std::string>& rejectedItems) {
    std::vector<std::string> names;
    for (const auto& f : map.Files) names.push_back(ItemName(f.RelativePath));
    auto refused = Validate(names, rejectedItems);
    VirtualBatchMap result;
    result.BatchId = map.BatchId;
    int64_t offset = 0;
    for (const auto& f : map.Files) {
        if (refused.count(ItemName(f.RelativePath))) continue;
        // Kept files are packed without holes: with lengths 10, 20 and 5, refusing the second
        // gives 0-10 and 10-15 and a total of 15.
        int64_t end = CheckedAdd(offset, f.Length);
        result.Files.emplace_back(f.AbsolutePath, f.RelativePath, f.Length, offset, end, f.LastWriteTimeUtc);
        offset = end;
    }
    result.TotalVirtualBytes = offset;
    return result;
}

NetworkManifest TopLevelTransferSelection::Reject(const NetworkManifest& manifest,
                                                  const std::vector<std::string>& rejectedItems) {
    VirtualBatchMap map;
    map.BatchId = manifest.BatchId;
    map.TotalVirtualBytes = manifest.TotalVirtualBytes;
    // The absolute path can stay empty because the other overload merely copies it, and the ranges
    // passed along are recomputed there.
    for (const auto& f : manifest.Files)
        map.Files.emplace_back("", f.RelativePath, f.Length, f.VirtualStartByte, f.VirtualEndByte,
                               f.LastWriteTimeUtc.UtcTicks());
    return Reject(map, rejectedItems).GetNetworkManifest();
}

std::vector<std::string> TopLevelTransferSelection::RejectedItemsForResume(const NetworkManifest& offered,
                                                                           const NetworkManifest& saved) {
    if (offered.BatchId != saved.BatchId) throw ArgumentException("The saved approval belongs to another batch.");
    auto savedNames = ItemNames(saved);
    std::set<std::string> savedSet(savedNames.begin(), savedNames.end());
    std::vector<std::string> refused;
    for (auto& name : ItemNames(offered))
        if (!savedSet.count(name)) refused.push_back(name);
    auto reduced = Reject(offered, refused);
    // The counts are compared first, which keeps the index into saved.Files within bounds.
    // Matching names are not enough: a saved manifest holding just some files of a kept item has
    // the same names but fails here.
    bool same = reduced.TotalVirtualBytes == saved.TotalVirtualBytes && reduced.Files.size() == saved.Files.size();
    for (size_t i = 0; same && i < reduced.Files.size(); ++i) {
        const auto& a = reduced.Files[i];
        const auto& b = saved.Files[i];
        same = a.RelativePath == b.RelativePath && a.Length == b.Length && a.LastWriteTimeUtc.UtcTicks() == b.LastWriteTimeUtc.UtcTicks();
    }
    if (!same) throw ArgumentException("The offered files do not match the saved approval.");
    return refused;
}

}  // namespace brevantix
