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

std::optional<std::int64_t> TicksOf(const std::optional<DateTimeOffset>& time) {
    return time ? std::optional<std::int64_t>(time->UtcTicks()) : std::nullopt;
}

}  // namespace

bool HubVfsEntry::IsFolder() const {
    if (Node) return Node->Kind == HubNodeKind::Folder;
    return Storage && Storage->IsDirectory;
}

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

bool HubNameSet::Contains(std::string_view name) const {
    return m_keys.contains(ToUpperInvariant(name));
}

void HubNameSet::Add(std::string_view name) {
    m_keys.insert(ToUpperInvariant(name));
}

std::vector<HubVfsEntry> HubVfsProjection::Merge(const std::vector<HubVirtualNode>& nodes,
                                                 const std::vector<HubMountOverride>& overrides,
                                                 const HubFolderLocation& location,
                                                 const std::vector<HubStorageEntry>* diskEntries) {
    HubNameSet taken;
    std::vector<HubVfsEntry> live;
    if (diskEntries) {
        std::vector<const HubStorageEntry*> sorted;
        for (const HubStorageEntry& entry : *diskEntries) {
            if (IsValidUtf8(entry.Name)) sorted.push_back(&entry);  // other names cannot travel to a member
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const HubStorageEntry* a, const HubStorageEntry* b) { return OrdinalLess(a->Name, b->Name); });
        live.reserve(sorted.size());
        for (const HubStorageEntry* entry : sorted) {
            std::string relativePath =
                location.RelativePath.empty() ? entry->Name : location.RelativePath + "/" + entry->Name;
            std::string_view displayName = entry->Name;
            if (location.NodeId) {
                const auto found = std::find_if(overrides.begin(), overrides.end(), [&](const HubMountOverride& o) {
                    return o.MountNodeId == *location.NodeId && o.RelativePath == relativePath;
                });
                if (found != overrides.end() && found->VirtualName) displayName = *found->VirtualName;
            }
            std::string name = UniqueName(displayName, entry->IsDirectory, taken);
            taken.Add(name);
            live.push_back(
                HubVfsEntry{std::move(name), std::nullopt, *entry, location.NodeId, std::move(relativePath)});
        }
    }

    std::vector<const HubVirtualNode*> stored;
    for (const HubVirtualNode& node : nodes) {
        if (node.ParentLocation() == location) stored.push_back(&node);
    }
    std::sort(stored.begin(), stored.end(), [](const HubVirtualNode* a, const HubVirtualNode* b) {
        if (a->SortOrder != b->SortOrder) return a->SortOrder < b->SortOrder;
        return a->NodeId < b->NodeId;
    });
    std::vector<HubVfsEntry> merged;
    merged.reserve(stored.size() + live.size());
    for (const HubVirtualNode* node : stored) {
        std::string name = UniqueName(node->Name.value_or(std::string()), node->Kind == HubNodeKind::Folder, taken);
        taken.Add(name);
        merged.push_back(HubVfsEntry{std::move(name), *node, std::nullopt, std::nullopt, std::string()});
    }

    // Ordered through indices: the entries are large and a folder may hold many thousands of them.
    std::vector<std::size_t> liveOrder(live.size());
    for (std::size_t i = 0; i < liveOrder.size(); ++i) liveOrder[i] = i;
    std::stable_sort(liveOrder.begin(), liveOrder.end(), [&](std::size_t a, std::size_t b) {
        return CompareOrdinalIgnoreCase(live[a].Name, live[b].Name) < 0;
    });
    for (const std::size_t i : liveOrder) merged.push_back(std::move(live[i]));
    // Folders first, each group in its order.
    std::vector<bool> isFolder;
    isFolder.reserve(merged.size());
    for (const HubVfsEntry& entry : merged) isFolder.push_back(entry.IsFolder());
    std::vector<HubVfsEntry> result;
    result.reserve(merged.size());
    for (const bool folders : {true, false}) {
        for (std::size_t i = 0; i < merged.size(); ++i) {
            if (isFolder[i] == folders) result.push_back(std::move(merged[i]));
        }
    }
    return result;
}

std::string HubVfsProjection::UniqueName(std::string_view name, bool isFolder, const HubNameSet& taken) {
    if (!taken.Contains(name)) return std::string(name);
    std::string_view extension;
    if (!isFolder) {
        const auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot + 1 < name.size()) extension = name.substr(dot);
    }
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    for (std::int64_t n = 2;; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
        if (!taken.Contains(candidate)) return candidate;
    }
}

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
        result = CompareOptional(x.IsFolder ? std::nullopt : x.Size, y.IsFolder ? std::nullopt : y.Size, descending);
    }
    if (result != 0) return result;
    result = CompareOrdinalIgnoreCase(x.Name, y.Name);
    return options.Key == HubFileSortKey::Name && descending ? -result : result;
}

Guid HubVfsProjection::LiveId(Guid mountNodeId, std::string_view relativePath) {
    const std::string text = mountNodeId.ToString() + "|" + std::string(relativePath);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 16) {
        throw InvalidOperationException("SHA-256 is not available.");
    }
    return Guid::FromByteArray(digest.data(), 16);
}

}  // namespace brevantix
