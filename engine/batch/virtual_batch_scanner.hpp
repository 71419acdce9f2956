#pragma once
// Turns a selection (local paths, or virtual sources placed at chosen batch paths) into the batch's
// TransferItems in canonical order, with empty-folder markers, and derives the batch id.
// All operations are static; they block and belong on the blocking pool.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/guid.hpp"

namespace brevantix {

struct VirtualSelectionSource {
    std::string AbsolutePath{};  // empty for a purely virtual folder (IsDirectoryOnly)
    std::string RelativePath{};
    std::string SourceRelativePrefix{};
    std::shared_ptr<const std::map<std::string, std::string>> VirtualNameOverrides{};
    std::optional<std::string> ContainmentRoot{};
    bool IsDirectoryOnly = false;
    std::optional<Guid> HubNodeId{};  // the stored node, or the linked-folder node of a live entry
    std::optional<std::string> HubRelativePath{};  // a live entry's path inside its linked folder

    bool operator==(const VirtualSelectionSource& o) const {
        auto overridesEqual = VirtualNameOverrides == o.VirtualNameOverrides ||
                              (VirtualNameOverrides && o.VirtualNameOverrides &&
                               *VirtualNameOverrides == *o.VirtualNameOverrides);
        return AbsolutePath == o.AbsolutePath && RelativePath == o.RelativePath &&
               SourceRelativePrefix == o.SourceRelativePrefix && overridesEqual &&
               ContainmentRoot == o.ContainmentRoot && IsDirectoryOnly == o.IsDirectoryOnly &&
               HubNodeId == o.HubNodeId && HubRelativePath == o.HubRelativePath;
    }
};

// Ordinal, case-sensitive path order in UTF-16 code-unit order.
struct PathComparer {
    static int Compare(std::string_view a, std::string_view b);
    bool operator()(std::string_view a, std::string_view b) const { return Compare(a, b) < 0; }
};

class VirtualBatchScanner {
public:
    struct WalkedFile {
        std::string ReadPath;
        std::string RelativePath;
        int64_t Length = 0;
        int64_t LastWriteTimeUtc = 0;
        int OpenError = -1;  // result of the shared-read check made while listing (0: readable), -1: not made
        bool operator==(const WalkedFile&) const = default;
    };
    struct WalkedDirectory {
        std::string AbsolutePath;
        std::string RelativePath;
        int64_t LastWriteTimeUtc = 0;
        bool operator==(const WalkedDirectory&) const = default;
    };
    struct WalkResult {
        std::vector<WalkedFile> Files;
        std::vector<WalkedDirectory> Directories;  // below the root
        int64_t RootLastWriteTimeUtc = 0;
    };

    static std::vector<TransferItem> ScanSelection(const std::vector<std::string>& paths, std::stop_token cancel = {});
    static std::vector<TransferItem> ScanVirtualSelection(const std::vector<VirtualSelectionSource>& sources,
                                                          std::stop_token cancel = {});

    // 64 lower-case hex digits of SHA-256 over the canonical lines "path|length|time\n".
    static std::string GenerateBatchId(const std::vector<TransferItem>& items);
    static std::string CreateDirectoryMarkerName(std::string_view relativeFolderPath);
    static std::vector<TransferItem> OrderCanonical(std::vector<TransferItem> items);

    static std::string MapVirtualChildPath(const VirtualSelectionSource& source, std::string_view rel,
                                           std::string_view child);
    static std::string ParentDirectoryOf(std::string_view path);
    static bool IsWithinContainment(std::string_view path, std::string_view canonicalRoot);
    static std::string GetCanonicalDirectoryPath(std::string_view path);

private:
    static void AddSelectedFile(std::vector<TransferItem>& items, const std::string& path, const std::string& rel,
                                const std::optional<std::string>& containmentRoot);
    static WalkResult CollectTree(const std::string& root, const std::optional<std::string>& containmentRoot,
                                  const std::stop_token& cancel);
    static std::optional<std::string> TryResolveLink(const std::string& entry,
                                                     const std::optional<std::string>& canonicalRoot);
    static void EnsureReadableWithSharedRead(const std::string& path, const std::string& rel);
    static void AddEmptyDirectoryMarkers(std::vector<TransferItem>& items, const WalkResult& walk,
                                         const std::function<std::string(const std::string&)>& toBatchPath,
                                         const std::string& rootPath, const std::string& rootRelative);
    static void AddDirectoryMarker(std::vector<TransferItem>& items, const std::string& folderPath,
                                   const std::string& relativeFolderPath, int64_t time);
    static std::vector<TransferItem> CheckWalkedFiles(const WalkResult& walk,
                                                      const std::function<std::string(const std::string&)>& toBatchPath,
                                                      const std::stop_token& cancel);
};

class LocalPathSelection {
public:
    // Drops blank entries, repeats and entries below another entry; keeps the rest unchanged, in order.
    static std::vector<std::string> CollapseDescendants(const std::vector<std::string>& paths);
};

}  // namespace brevantix
