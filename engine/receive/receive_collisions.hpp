#pragma once
// Compares an offered tree with what already exists at the destination under a receiving save mode and
// lists every offered name that exists there, with the resolution the mode applies. Stateless: any number of
// inspections may run at once. Names are compared portably (Form C, then case-insensitively), so names that
// would clash on a case-insensitive or normalising file system count as the same name.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/receive/receive_file_system.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

// Result of one inspection; equality compares the collisions only.
struct ReceiveInspection {
    std::vector<ReceiveCollision> Collisions;

    // Top-level names of the conflicting collisions, first occurrence kept.
    std::vector<std::string> ConflictingItems() const;
    // File-over-file collisions, whatever their resolution, in inspection order.
    std::vector<ReceiveCollision> Overwrites() const;
    // Upper-case hexadecimal SHA-256 over "path\0length\0ticks\n" of each overwrite in ordinal path order.
    std::string OverwriteRevision() const;

    bool operator==(const ReceiveInspection& other) const { return Collisions == other.Collisions; }
};

class ReceiveCollisionInspector {
public:
    // One node of the offered tree; the root has the empty name and is a folder. Children keep insertion
    // order and are looked up under the portable name comparison.
    struct Node {
        std::string Name;
        bool IsDirectory = false;
        std::vector<std::unique_ptr<Node>> Children;

        Node* Find(std::string_view name) const;
        Node& Add(std::string name, bool isDirectory);

    private:
        std::unordered_map<std::string, std::size_t> m_index;  // portable key -> position in Children
    };

    // Checks every offered path with the path rules (their SecurityException) and builds the tree. A path
    // that names an existing node in another spelling or kind, or a file twice, throws SecurityException
    // "The incoming path '<path>' is ambiguous or duplicated.". Cancellation throws OperationCanceledException.
    static std::unique_ptr<Node> BuildTree(const NetworkManifest& manifest, std::stop_token cancel = {});

    // Inspect on the blocking pool; the caller's coroutine never blocks.
    static boost::asio::awaitable<ReceiveInspection> InspectAsync(NetworkManifest manifest, std::string destination,
                                                                  ReceiveStoragePolicy policy,
                                                                  std::stop_token cancel = {},
                                                                  const IReceiveFileSystem* fileSystem = nullptr);

    // Throws IOException "The receive destination must be a directory." when the destination is a file, and
    // in the protected modes (Overwrite, RejectTransfer, RejectItems) for a colliding link or a colliding
    // top-level staging folder. Other file-system failures pass through unchanged.
    static ReceiveInspection Inspect(const NetworkManifest& manifest, const std::string& destination,
                                     ReceiveStoragePolicy policy, std::stop_token cancel = {},
                                     const IReceiveFileSystem* fileSystem = nullptr);

    // The absolute path of relativePath below root. Unsafe relative paths throw the path rules'
    // SecurityException; a result outside root throws IOException "The receive path leaves its destination.".
    static std::string ContainedPath(const std::string& root, std::string_view relativePath);

    // The resolution a mode records for an incoming kind meeting an existing kind.
    static std::string ResolutionFor(ReceiveStoragePolicy policy, bool incomingIsDirectory,
                                     bool existingIsDirectory);

    // Key of the portable name comparison: upper case (simple mapping) of the Form C form.
    static std::string PortableKey(std::string_view name);
};

}  // namespace brevantix
