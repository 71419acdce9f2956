#pragma once
// The children of one folder of a hub project as a member sees them: stored nodes of the virtual tree merged
// with the live items found on disk inside a linked folder, under display names unique within the folder.
// Stateless and pure; safe from any thread.
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_storage_entry.hpp"

namespace brevantix {

// One child of a folder. A stored child has Node, no mount id and an empty RelativePath; a live child has its
// disk entry, the linked folder it belongs to and its path inside it.
struct HubVfsEntry {
    std::string Name;
    std::optional<HubVirtualNode> Node;
    std::optional<HubStorageEntry> Storage;
    std::optional<Guid> MountId;
    std::string RelativePath;

    bool IsFolder() const;
    // "node:<node id>" for a stored child, "live:<mount id>:<relative path>" for a live one.
    std::string Identity() const;

    bool operator==(const HubVfsEntry&) const = default;
};

std::string ToString(const HubVfsEntry& value);
std::ostream& operator<<(std::ostream& out, const HubVfsEntry& value);

// One child of a folder in merged order, naming its stored node or disk entry in the caller's lists instead of
// holding a copy; RelativePath is set for a live child only.
struct HubVfsChild {
    std::string Name;
    const HubVirtualNode* Node = nullptr;
    const HubStorageEntry* Storage = nullptr;
    std::string RelativePath;
};

// A set of display names that ignores letter case (Unicode simple case mapping).
class HubNameSet {
public:
    HubNameSet() = default;
    explicit HubNameSet(const std::vector<std::string>& names);

    bool Contains(std::string_view name) const;
    void Add(std::string_view name);
    // Adds the name unless the set holds it already; false then.
    bool TryAdd(std::string_view name);

private:
    boost::unordered_flat_set<std::string> m_keys;
};

// One side of a sort comparison.
struct HubVfsSortItem {
    bool IsFolder = false;
    std::string_view Name;
    std::optional<std::int64_t> Size;
    std::optional<DateTimeOffset> LastWriteTimeUtc;
};

class HubVfsProjection {
public:
    HubVfsProjection() = delete;

    // The children of `location`: its stored nodes in project order (SortOrder, then node id), then its disk
    // entries ordered by display name, all folders before all files. Live items take their names first (a
    // mount override's name, else the disk name), so a stored node colliding with one gets the numbered name.
    // Disk entries whose name is not valid UTF-8 are left out.
    static std::vector<HubVfsEntry> Merge(const std::vector<HubVirtualNode>& nodes,
                                          const std::vector<HubMountOverride>& overrides,
                                          const HubFolderLocation& location,
                                          const std::vector<HubStorageEntry>* diskEntries);
    // The same children and names, pointing into `nodes` and `diskEntries`, which must outlive the result.
    static std::vector<HubVfsChild> MergeChildren(const std::vector<HubVirtualNode>& nodes,
                                                  const std::vector<HubMountOverride>& overrides,
                                                  const HubFolderLocation& location,
                                                  const std::vector<HubStorageEntry>* diskEntries);
    // The same from the location's stored children alone (in any order), which must outlive the result.
    static std::vector<HubVfsChild> MergeChildren(const std::vector<const HubVirtualNode*>& children,
                                                  const std::vector<HubMountOverride>& overrides,
                                                  const HubFolderLocation& location,
                                                  const std::vector<HubStorageEntry>* diskEntries);

    // `name` when it is free, else "<stem> (n)<extension>" for the first free n from 2. A folder has no
    // extension; a file's is from its last "." (none when there is no "." or the name ends with one).
    static std::string UniqueName(std::string_view name, bool isFolder, const HubNameSet& taken);
    static std::string UniqueName(std::string_view name, bool isFolder, const std::vector<std::string>& taken);

    // Folders first in either direction; then the key (missing dates and sizes after present ones, a folder's
    // size counting as missing); then names ignoring case, descending only for the Name key. <0, 0 or >0.
    static int Compare(const HubFileSortOptions& options, const HubVfsSortItem& x, const HubVfsSortItem& y);

    // A stable identity of a live item: the GUID of the first 16 bytes of SHA-256 over "<mount id>|<path>".
    static Guid LiveId(Guid mountNodeId, std::string_view relativePath);
};

}  // namespace brevantix
