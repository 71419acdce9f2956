/*
 * Works out which names of an offered manifest already exist at the destination and what the
 * storage policy makes of each. BuildTree turns the paths into a tree of Nodes, and Inspect hands
 * it to Inspection::Visit, which walks the tree and the disk side by side and records a
 * ReceiveCollision for each offered name it finds. ReceiveInspection then derives the conflicting
 * items, the overwrites and a hash of them from that list. ContainedPath is separate and joins a
 * checked relative path to a root.
 */
#include "engine/receive/receive_collisions.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/normal_relative_path.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"

namespace brevantix {

namespace {

using Node = ReceiveCollisionInspector::Node;

// Nodes with at least this many children are matched against one listing of their folder.
constexpr std::size_t kListingThreshold = 9;
// Must match the prefix that ManifestIntake::GetStagingFolderName writes, or staging folders are
// no longer recognised in Visit.
constexpr std::string_view kStagingPrefix = ".bx_part_";

void ThrowIfCancelled(const std::stop_token& cancel) {
    if (cancel.stop_requested()) throw OperationCanceledException();
}

// These are the policies for which ResolutionFor can answer "merge" or "overwrite", so incoming
// items may enter what already exists. The others answer "rename" or "isolate", and Visit lets
// links and staging folders pass for them.
bool IsProtected(ReceiveStoragePolicy policy) {
    return policy == ReceiveStoragePolicy::Overwrite || policy == ReceiveStoragePolicy::RejectTransfer ||
           policy == ReceiveStoragePolicy::RejectItems;
}

const char* KindName(bool isDirectory) { return isDirectory ? "directory" : "file"; }

std::vector<std::string> SplitSegments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return segments;
        start = slash + 1;
    }
}

// Holds the stop token and the file system by reference, so both must outlive it. Visit adds to
// one shared list through its whole recursion; Take moves that list out and belongs after the
// walk.
class Inspection {
public:
    Inspection(ReceiveStoragePolicy policy, const std::stop_token& cancel, const IReceiveFileSystem& fs)
        : m_policy(policy), m_cancel(cancel), m_fs(fs) {}

    void Visit(const Node& node, const std::string& folder, const std::string& prefix) {
        ThrowIfCancelled(m_cancel);
        std::optional<std::unordered_map<std::string, ReceivePathInfo>> index;
        // With 9 or more children the folder is listed once; with 8 or fewer each name is read on
        // its own. Both ways fill existing for the same names.
        if (node.Children.size() >= kListingThreshold) index = BuildIndex(node, folder);

        for (const auto& child : node.Children) {
            ThrowIfCancelled(m_cancel);
            std::optional<ReceivePathInfo> existing;
            if (index) {
                if (auto it = index->find(child->Name); it != index->end()) existing = it->second;
            } else {
                existing = m_fs.Read(batchfs::Join(folder, child->Name));
            }
            if (!existing) continue;

            const std::string relative = prefix.empty() ? child->Name : prefix + "/" + child->Name;
            // An empty prefix means the top level of the destination; a folder with the staging
            // prefix deeper down is treated like any other.
            if (prefix.empty() && existing->IsDirectory && existing->Name.starts_with(kStagingPrefix) &&
                IsProtected(m_policy))
                throw IOException("An incoming item conflicts with a protected transfer staging directory.");
            if (existing->IsLink && IsProtected(m_policy))
                throw IOException("The destination path '" + relative + "' is a link and cannot receive files.");

            ReceiveCollision collision;
            collision.RelativePath = relative;
            collision.IncomingKind = KindName(child->IsDirectory);
            collision.ExistingKind = KindName(existing->IsDirectory);
            collision.Resolution =
                ReceiveCollisionInspector::ResolutionFor(m_policy, child->IsDirectory, existing->IsDirectory);
            collision.ExistingLength = existing->Length;
            collision.ExistingLastWriteTicks = existing->LastWriteTicks;
            m_collisions.push_back(std::move(collision));

            // The walk goes down only where both sides are real folders. If the existing side is a
            // file or a link, the collision recorded above stands for everything offered below it.
            if (child->IsDirectory && existing->IsDirectory && !existing->IsLink)
                Visit(*child, batchfs::Join(folder, child->Name), relative);
        }
    }

    std::vector<ReceiveCollision> Take() { return std::move(m_collisions); }

private:
    // Existing entries for the offered names, found with one filtered listing that stops once every name is
    // indexed. A listed name that matches only portably is read again under the offered spelling, so the
    // outcome equals that of reading each offered name directly.
    std::unordered_map<std::string, ReceivePathInfo> BuildIndex(const Node& node, const std::string& folder) {
        std::unordered_set<std::string> exact;
        std::unordered_map<std::string, std::string> portable;  // key -> offered name
        for (const auto& child : node.Children) {
            exact.insert(child->Name);
            // No key is lost here, because BuildTree refuses two siblings whose names share a
            // portable key.
            portable.emplace(ReceiveCollisionInspector::PortableKey(child->Name), child->Name);
        }
        std::unordered_map<std::string, ReceivePathInfo> index;
        const auto listed = m_fs.List(folder, [&](const std::string& name) {
            return portable.contains(ReceiveCollisionInspector::PortableKey(name));
        });
        for (const auto& entry : listed) {
            ThrowIfCancelled(m_cancel);
            if (exact.contains(entry.Name)) {
                index.emplace(entry.Name, entry);
            } else if (auto it = portable.find(ReceiveCollisionInspector::PortableKey(entry.Name));
                       it != portable.end() && !index.contains(it->second)) {
                // If "Readme.txt" is offered and "README.TXT" is listed, the file system is asked
                // for "Readme.txt" itself. Where case matters the read finds nothing and there is
                // no collision; where it does not, the entry is indexed under the offered name,
                // which is the name Visit looks up.
                if (auto read = m_fs.Read(batchfs::Join(folder, it->second))) index.emplace(it->second, *read);
            }
            if (index.size() == exact.size()) break;
        }
        return index;
    }

    ReceiveStoragePolicy m_policy;
    const std::stop_token& m_cancel;
    const IReceiveFileSystem& m_fs;
    std::vector<ReceiveCollision> m_collisions;
};

}  // namespace

// Several conflicts inside one top-level item give that item once, at the place of its first
// conflict.
std::vector<std::string> ReceiveInspection::ConflictingItems() const {
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (const auto& c : Collisions) {
        if (!c.IsConflict()) continue;
        auto item = TopLevelTransferSelection::ItemName(c.RelativePath.value_or(""));
        if (seen.insert(item).second) items.push_back(std::move(item));
    }
    return items;
}

std::vector<ReceiveCollision> ReceiveInspection::Overwrites() const {
    std::vector<ReceiveCollision> result;
    for (const auto& c : Collisions)
        if (c.IncomingKind == "file" && c.ExistingKind == "file") result.push_back(c);
    return result;
}

// The value depends on the path, length and write time of each existing file to be overwritten, so
// a change to one of them between two inspections shows as a different hash. Sorting first makes
// it independent of manifest order. The zero bytes keep fields apart: without them, length 12 with
// ticks 3 and length 1 with ticks 23 would both read "123".
std::string ReceiveInspection::OverwriteRevision() const {
    auto overwrites = Overwrites();
    std::stable_sort(overwrites.begin(), overwrites.end(), [](const ReceiveCollision& a, const ReceiveCollision& b) {
        return OrdinalLess(a.RelativePath.value_or(""), b.RelativePath.value_or(""));
    });
    Sha256Hex hash;
    for (const auto& c : overwrites) {
        std::string line = c.RelativePath.value_or("");
        line.push_back('\0');
        line += std::to_string(c.ExistingLength);
        line.push_back('\0');
        line += std::to_string(c.ExistingLastWriteTicks);
        line.push_back('\n');
        hash.Update(line);
    }
    return hash.Final();
}

// Normalising first makes an accented letter equal to the same letter written as a base plus a
// combining mark; upper-casing then removes case differences.
std::string ReceiveCollisionInspector::PortableKey(std::string_view name) {
    return ToUpperInvariant(NormalizeNfc(name));
}

// m_index holds positions in Children, so Children must not be reordered or changed other than
// through Add.
Node* Node::Find(std::string_view name) const {
    auto it = m_index.find(PortableKey(name));
    return it == m_index.end() ? nullptr : Children[it->second].get();
}

// Does not look for an existing name: a second child under the same key would be appended, but
// Find would still return the first. BuildTree therefore calls Find before it. The size is read
// before push_back, when it equals the new child's position.
Node& Node::Add(std::string name, bool isDirectory) {
    auto child = std::make_unique<Node>();
    child->Name = std::move(name);
    child->IsDirectory = isDirectory;
    m_index.emplace(PortableKey(child->Name), Children.size());
    Children.push_back(std::move(child));
    return *Children.back();
}

std::unique_ptr<Node> ReceiveCollisionInspector::BuildTree(const NetworkManifest& manifest, std::stop_token cancel) {
    auto root = std::make_unique<Node>();
    root->IsDirectory = true;
    for (const auto& file : manifest.Files) {
        ThrowIfCancelled(cancel);
        ManifestIntake::ValidateRelativePath(file.RelativePath);
        const std::string path = batchfs::SlashedBatchPath(file.RelativePath);
        const bool marker = IsDirectoryMarkerPath(path);
        auto segments = SplitSegments(path);
        // A marker names its parent folder, so its own segment is dropped. A marker at the top
        // leaves no segments and adds nothing.
        if (marker) segments.pop_back();
        Node* node = root.get();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // For "a/b.txt" the first segment is a folder and the last is a file; for a marker
            // path all remaining segments are folders.
            const bool isDirectory = marker || i + 1 < segments.size();
            Node* found = node->Find(segments[i]);
            if (!found) {
                node = &node->Add(segments[i], isDirectory);
                continue;
            }
            // Only a folder met again with the same spelling may be shared. A file against a
            // folder, another spelling, or a file offered twice is refused.
            if (found->IsDirectory != isDirectory || found->Name != segments[i] || !isDirectory)
                throw SecurityException("The incoming path '" + path + "' is ambiguous or duplicated.");
            node = found;
        }
    }
    return root;
}

ReceiveInspection ReceiveCollisionInspector::Inspect(const NetworkManifest& manifest, const std::string& destination,
                                                     ReceiveStoragePolicy policy, std::stop_token cancel,
                                                     const IReceiveFileSystem* fileSystem) {
    const IReceiveFileSystem& fs = fileSystem ? *fileSystem : ReceiveFileSystem::Default();
    // The tree is built before the destination is read, so a bad manifest throws even when the
    // destination does not exist yet. A missing destination then gives an empty result.
    const auto root = BuildTree(manifest, cancel);
    const auto existing = fs.Read(destination);
    if (!existing) return {};
    if (!existing->IsDirectory) throw IOException("The receive destination must be a directory.");
    Inspection inspection(policy, cancel, fs);
    inspection.Visit(*root, destination, "");
    return ReceiveInspection{inspection.Take()};
}

// Manifest and destination are taken by value because the coroutine frame must own them while the
// work runs elsewhere; the lambda's references stay valid since the frame waits for it. The
// fileSystem pointer is not owned and must live until completion.
boost::asio::awaitable<ReceiveInspection> ReceiveCollisionInspector::InspectAsync(NetworkManifest manifest,
                                                                                 std::string destination,
                                                                                 ReceiveStoragePolicy policy,
                                                                                 std::stop_token cancel,
                                                                                 const IReceiveFileSystem* fileSystem) {
    ThrowIfCancelled(cancel);
    co_return co_await RunBlocking([&] { return Inspect(manifest, destination, policy, cancel, fileSystem); });
}

std::string ReceiveCollisionInspector::ResolutionFor(ReceiveStoragePolicy policy, bool incomingIsDirectory,
                                                     bool existingIsDirectory) {
    // Two folders can merge under the last three policies. A file against a folder, either way
    // round, is "reject" there, and two files give "overwrite" only under Overwrite.
    const bool folders = incomingIsDirectory && existingIsDirectory;
    switch (policy) {
        case ReceiveStoragePolicy::Rename:
        case ReceiveStoragePolicy::Legacy:
            return "rename";
        case ReceiveStoragePolicy::TransferFolder:
            return "isolate";
        case ReceiveStoragePolicy::Overwrite:
            if (folders) return "merge";
            return !incomingIsDirectory && !existingIsDirectory ? "overwrite" : "reject";
        case ReceiveStoragePolicy::RejectTransfer:
        case ReceiveStoragePolicy::RejectItems:
            return folders ? "merge" : "reject";
    }
    return "reject";
}

std::string ReceiveCollisionInspector::ContainedPath(const std::string& root, std::string_view relativePath) {
    // An empty path means the root itself; ValidateRelativePath would refuse it.
    if (relativePath.empty()) return batchfs::FullPath(root);
    ManifestIntake::ValidateRelativePath(relativePath);
    const std::string relative = batchfs::SlashedBatchPath(relativePath);
    // Paths already in normal form are joined as they are: normalising them would give the same text.
    std::string trimmed = batchfs::IsNormalFullPath(root) ? root : batchfs::FullPath(root);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string full = trimmed + "/" + relative;
    if (!batchfs::IsNormalRelativePath(relative)) full = batchfs::FullPath(full);
    // The slash test after the prefix keeps siblings out: for root "/srv/in", "/srv/in/a" passes
    // but "/srv/in2/a" does not. A root of "/" is trimmed to an empty string, and "/a" still
    // passes because its first character is the slash.
    if (full.size() > trimmed.size() && full.compare(0, trimmed.size(), trimmed) == 0 && full[trimmed.size()] == '/')
        return full;
    throw IOException("The receive path leaves its destination.");
}

}  // namespace brevantix
