/*
 * Turns stored nodes, mount overrides and disk entries into the ordered, uniquely named children
 * of one folder. Merge runs MergeChildren, which works with pointers into the caller's lists, and
 * then copies the chosen records into entries that stand alone. Names are handed out through one
 * HubNameSet, and only then is the final order built, since numbering and display follow different
 * sorts. Compare orders items for a chosen sort key, and LiveId derives an id for a live item from
 * its mount and path.
 */
#include "engine/hub/hub_vfs_projection.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/hub/hub_record_format.hpp"

namespace brevantix {
namespace {

template <class T>
int Sign(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Present values before missing ones in both directions; present values compared, negated when descending.
template <class T>
int CompareOptional(const std::optional<T>& x, const std::optional<T>& y, bool descending) {
    if (x && y) return descending ? -Sign(*x, *y) : Sign(*x, *y);
    if (x) return -1;
    if (y) return 1;
    return 0;
}

// Reduces a time to its UTC ticks, so the same instant written with two offsets compares equal.
std::optional<std::int64_t> TicksOf(const std::optional<DateTimeOffset>& time) {
    return time ? std::optional<std::int64_t>(time->UtcTicks()) : std::nullopt;
}

}  // namespace

namespace {

// Folding up rather than down matters for the order: "_" lies between "Z" and "a" in ASCII, so
// letters of either case sort before it.
constexpr unsigned char AsciiUpperByte(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// OrdinalLess and CompareOrdinalIgnoreCase, decided byte by byte while both names are ASCII (which maps only to
// ASCII); the first other byte hands the pair to the full comparison.
bool NameLess(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < common; ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        // The high bit of x | y is set when either byte is not ASCII. The test comes before the
        // comparison of the two bytes, so such a pair is never decided here.
        if ((x | y) >= 0x80) return OrdinalLess(a, b);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool NameLessIgnoreCase(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < common; ++k) {
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        if ((x | y) >= 0x80) return CompareOrdinalIgnoreCase(a, b) < 0;
        if (AsciiUpperByte(x) != AsciiUpperByte(y)) return AsciiUpperByte(x) < AsciiUpperByte(y);
    }
    return a.size() < b.size();
}

}  // namespace

bool HubVfsEntry::IsFolder() const {
    if (Node) return Node->Kind == HubNodeKind::Folder;
    return Storage && Storage->IsDirectory;
}

// The prefixes keep the two kinds of identity apart. A stored child keeps its identity when
// renamed or moved, while a live one changes with its path on disk; the display name plays no part
// in either.
std::string HubVfsEntry::Identity() const {
    if (Node) return "node:" + Node->NodeId.ToString();
    return "live:" + (MountId ? MountId->ToString() : std::string()) + ":" + RelativePath;
}

std::string ToString(const HubVfsEntry& value) {
    return hub_format::RecordText("HubVfsEntry")
        .Add("Name", std::string_view(value.Name))
        .Add("Node", std::string_view(value.Node ? ToString(*value.Node) : std::string()))
        .Add("Storage", std::string_view(value.Storage ? ToString(*value.Storage) : std::string()))
        .Add("MountId", value.MountId)
        .Add("RelativePath", std::string_view(value.RelativePath))
        .Add("IsFolder", value.IsFolder())
        .Add("Identity", std::string_view(value.Identity()))
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const HubVfsEntry& value) {
    return out << ToString(value);
}

HubNameSet::HubNameSet(const std::vector<std::string>& names) {
    for (const std::string& name : names) Add(name);
}

// Keys are held in upper case, so every method has to fold its argument the same way before it
// touches the set.
bool HubNameSet::Contains(std::string_view name) const {
    return m_keys.contains(ToUpperInvariant(name));
}

bool HubNameSet::TryAdd(std::string_view name) {
    return m_keys.insert(ToUpperInvariant(name)).second;
}

void HubNameSet::Add(std::string_view name) {
    m_keys.insert(ToUpperInvariant(name));
}

std::vector<HubVfsEntry> HubVfsProjection::Merge(const std::vector<HubVirtualNode>& nodes,
                                                 const std::vector<HubMountOverride>& overrides,
                                                 const HubFolderLocation& location,
                                                 const std::vector<HubStorageEntry>* diskEntries) {
    // These children point into nodes and diskEntries. The loop below copies each record, so the
    // returned entries no longer depend on the caller's lists.
    std::vector<HubVfsChild> children = MergeChildren(nodes, overrides, location, diskEntries);
    std::vector<HubVfsEntry> result;
    result.reserve(children.size());
    for (HubVfsChild& child : children) {
        if (child.Node) {
            result.push_back(
                HubVfsEntry{std::move(child.Name), *child.Node, std::nullopt, std::nullopt, std::string()});
        } else {
            result.push_back(HubVfsEntry{std::move(child.Name), std::nullopt, *child.Storage, location.NodeId,
                                         std::move(child.RelativePath)});
        }
    }
    return result;
}

std::vector<HubVfsChild> HubVfsProjection::MergeChildren(const std::vector<HubVirtualNode>& nodes,
                                                         const std::vector<HubMountOverride>& overrides,
                                                         const HubFolderLocation& location,
                                                         const std::vector<HubStorageEntry>* diskEntries) {
    std::vector<const HubVirtualNode*> children;
    for (const HubVirtualNode& node : nodes) {
        // Goes through the whole node list on each call; a caller that already knows the stored
        // children can use the pointer overload instead.
        if (node.ParentLocation() == location) children.push_back(&node);
    }
    return MergeChildren(children, overrides, location, diskEntries);
}

std::vector<HubVfsChild> HubVfsProjection::MergeChildren(const std::vector<const HubVirtualNode*>& children,
                                                         const std::vector<HubMountOverride>& overrides,
                                                         const HubFolderLocation& location,
                                                         const std::vector<HubStorageEntry>* diskEntries) {
    // Shared by the live and the stored pass, so a name given out in the first is no longer free
    // in the second.
    HubNameSet taken;
    std::vector<HubVfsChild> live;
    if (diskEntries) {
        std::vector<const HubStorageEntry*> sorted;
        for (const HubStorageEntry& entry : *diskEntries) {
            if (IsValidUtf8(entry.Name)) sorted.push_back(&entry);  // other names cannot travel to a member
        }
        // The order of the raw names decides who keeps a contested name, so the result does not
        // depend on the order in which the disk listed the entries. With "a.txt" and "A.txt" in
        // one directory, "A.txt" sorts first and keeps its name, and the other becomes "a
        // (2).txt".
        std::sort(sorted.begin(), sorted.end(),
                  [](const HubStorageEntry* a, const HubStorageEntry* b) { return NameLess(a->Name, b->Name); });
        live.reserve(sorted.size());
        for (const HubStorageEntry* entry : sorted) {
            std::string relativePath;
            if (location.RelativePath.empty()) {
                relativePath = entry->Name;
            } else {
                relativePath.reserve(location.RelativePath.size() + 1 + entry->Name.size());
                relativePath.append(location.RelativePath).append("/").append(entry->Name);
            }
            std::string_view displayName = entry->Name;
            // Overrides are matched by mount and exact raw path, so the project root, which has no
            // mount, skips the search. An override without a virtual name leaves the disk name in
            // place.
            if (location.NodeId) {
                const auto found = std::find_if(overrides.begin(), overrides.end(), [&](const HubMountOverride& o) {
                    return o.MountNodeId == *location.NodeId && o.RelativePath == relativePath;
                });
                if (found != overrides.end() && found->VirtualName) displayName = *found->VirtualName;
            }
            std::string name(displayName);
            // An override can take the name of a later entry: if "a.txt" is shown as "b.txt", the
            // real "b.txt" becomes "b (2).txt".
            if (!taken.TryAdd(name)) {
                name = UniqueName(displayName, entry->IsDirectory, taken);
                taken.Add(name);
            }
            live.push_back(HubVfsChild{std::move(name), nullptr, entry, std::move(relativePath)});
        }
    }

    std::vector<HubVfsChild> stored;
    stored.reserve(children.size());
    // Names stay empty until the list is sorted, because the order decides which of two clashing
    // nodes gets the number. The node id breaks ties between equal sort orders.
    for (const HubVirtualNode* node : children) stored.push_back(HubVfsChild{std::string(), node, nullptr, std::string()});
    std::sort(stored.begin(), stored.end(), [](const HubVfsChild& a, const HubVfsChild& b) {
        if (a.Node->SortOrder != b.Node->SortOrder) return a.Node->SortOrder < b.Node->SortOrder;
        return a.Node->NodeId < b.Node->NodeId;
    });
    for (HubVfsChild& child : stored) {
        // One look-up for a name still free, the usual case.
        const std::string_view name = child.Node->Name ? std::string_view(*child.Node->Name) : std::string_view();
        if (taken.TryAdd(name)) {
            child.Name = std::string(name);
            continue;
        }
        child.Name = UniqueName(name, child.Node->Kind == HubNodeKind::Folder, taken);
        taken.Add(child.Name);
    }

    // Has to wait until names are settled, since it orders by display name and not by the raw name
    // used above.
    std::stable_sort(live.begin(), live.end(), [](const HubVfsChild& a, const HubVfsChild& b) {
        return NameLessIgnoreCase(a.Name, b.Name);
    });
    // Folders first; within each group the stored nodes in project order, then the live items by name.
    std::vector<HubVfsChild> result;
    result.reserve(stored.size() + live.size());
    // Each child matches exactly one of the two rounds, so none is moved twice. The second round
    // still tests children moved in the first; that works because moving a raw pointer only copies
    // it, leaving Node and Storage readable.
    for (const bool folders : {true, false}) {
        for (HubVfsChild& child : stored) {
            if ((child.Node->Kind == HubNodeKind::Folder) == folders) result.push_back(std::move(child));
        }
        for (HubVfsChild& child : live) {
            if (child.Storage->IsDirectory == folders) result.push_back(std::move(child));
        }
    }
    return result;
}

std::string HubVfsProjection::UniqueName(std::string_view name, bool isFolder, const HubNameSet& taken) {
    if (!taken.Contains(name)) return std::string(name);
    std::string_view extension;
    if (!isFolder) {
        // "archive.tar.gz" splits into "archive.tar" and ".gz" and is numbered "archive.tar
        // (2).gz"; "notes." has no extension and becomes "notes. (2)".
        const auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot + 1 < name.size()) extension = name.substr(dot);
    }
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    // Ends because the set is finite. With "Plan.txt" and "plan (2).txt" taken, "Plan.txt" becomes
    // "Plan (3).txt". The result is not reserved, so the caller must add it before asking for
    // another name.
    for (std::int64_t n = 2;; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
        if (!taken.Contains(candidate)) return candidate;
    }
}

// Builds a new set on each call; for several names in a row, keep one HubNameSet and use the other
// overload.
std::string HubVfsProjection::UniqueName(std::string_view name, bool isFolder, const std::vector<std::string>& taken) {
    return UniqueName(name, isFolder, HubNameSet(taken));
}

int HubVfsProjection::Compare(const HubFileSortOptions& options, const HubVfsSortItem& x, const HubVfsSortItem& y) {
    if (x.IsFolder != y.IsFolder) return x.IsFolder ? -1 : 1;
    const bool descending = options.Direction == HubSortDirection::Descending;
    int result = 0;
    if (options.Key == HubFileSortKey::Date) {
        result = CompareOptional(TicksOf(x.LastWriteTimeUtc), TicksOf(y.LastWriteTimeUtc), descending);
    } else if (options.Key == HubFileSortKey::Size) {
        // Two folders both count as missing here, which gives 0 and leaves their order to the
        // name.
        result = CompareOptional(x.IsFolder ? std::nullopt : x.Size, y.IsFolder ? std::nullopt : y.Size, descending);
    }
    if (result != 0) return result;
    result = CompareOrdinalIgnoreCase(x.Name, y.Name);
    // Under the Size and Date keys a tie is settled by ascending name even when descending: of two
    // files with 10 bytes, "a" still comes before "b".
    return options.Key == HubFileSortKey::Name && descending ? -result : result;
}

Guid HubVfsProjection::LiveId(Guid mountNodeId, std::string_view relativePath) {
    const std::string text = mountNodeId.ToString() + "|" + std::string(relativePath);
    // The buffer fits the largest digest OpenSSL produces. SHA-256 writes 32 bytes, of which the
    // first 16 are used; the length test below makes sure that at least those were written.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 16) {
        throw InvalidOperationException("SHA-256 is not available.");
    }
    return Guid::FromByteArray(digest.data(), 16);
}

}  // namespace brevantix
