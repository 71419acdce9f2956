#pragma once
// Publishes a fully staged batch into its destination under the receiving save mode, so that a crash, a
// restart or a lost drive at any moment can be resumed without losing, duplicating or silently replacing
// anything: the plan and every finished step are journalled, progress is kept in the batch's checkpoint, the
// work runs under storage recovery, and the destination is re-authorised before the plan is made and before
// each file is moved. Every move is a rename that never replaces (RENAME_NOREPLACE) except the one approved
// overwrite of the Overwrite mode; a move across file systems fails instead of copying.
//
// Static and stateless. One publication runs per batch; its steps run strictly one after another.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/receive/transfer_publication_store.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class TransferStorageFinalizer {
public:
    // Raised under Overwrite when a target changed between an operation's first read of it and the move; the
    // finaliser executes that operation again.
    class PublicationDestinationChangedException : public IOException {
    public:
        PublicationDestinationChangedException() : IOException("The publication destination changed.") {}
    };

    // Re-checks the destination for the given (whole or single-file) manifest; throws to refuse.
    using Authorize = std::function<boost::asio::awaitable<void>(const NetworkManifest&, std::stop_token)>;
    // Published relative path of a manifest path.
    using PathMap = std::function<std::string(const std::string&)>;

    static boost::asio::awaitable<TransferFinalizationResult> FinalizeResultAsync(
        const VirtualBatchMap& map, const std::string& stagingPath, const std::string& destination,
        ReceiveStoragePolicy policy, ITransferStorageRecovery& recovery, std::stop_token cancel,
        ITransferStorageCheckpointStore& checkpoints, Authorize authorize = {});

    static TransferPublication Plan(const NetworkManifest& manifest, const std::string& stagingPath,
                                    const std::string& destination, ReceiveStoragePolicy policy,
                                    const std::string& manifestHash);
    // Every folder above an offered path ("a" and "a/b" for "a/b/c.txt"), in ordinal order.
    static std::vector<std::string> IncomingDirectories(const NetworkManifest& manifest);
    static TransferFinalizationResult ResultFor(const NetworkManifest& manifest, const TransferPublication& publication);
    static TransferFinalizationResult BuildResult(const NetworkManifest& manifest, const std::string& destination,
                                                  const PathMap& map, const std::string& openPath);
    // Upper-case hexadecimal SHA-256 of the manifest's JSON.
    static std::string ManifestHash(const NetworkManifest& manifest);

    static bool HasPublication(const NetworkManifest& manifest, const std::string& stagingPath,
                               ITransferStorageCheckpointStore& checkpoints);
    static bool VerifyPublication(const NetworkManifest& manifest, const std::string& stagingPath,
                                  const TransferStorageCheckpoint& checkpoint,
                                  ITransferStorageCheckpointStore& checkpoints);
    static std::optional<std::string> TryGetFinalizedPath(const NetworkManifest& manifest,
                                                          const std::string& stagingPath,
                                                          const TransferStorageCheckpoint& checkpoint);
    static bool VerifyResult(const NetworkManifest& manifest, const TransferStorageCheckpoint& checkpoint,
                             const TransferFinalizationResult& result,
                             const std::optional<std::string>& stagingPath = std::nullopt);
    static NetworkManifest ProjectManifest(const NetworkManifest& manifest, const TransferStorageCheckpoint& checkpoint);

    // Throws IOException "The destination path '<relativePath>' is a link." when an existing entry on the walk
    // from root through the segments (all, or all but the last) is a symbolic link.
    static void EnsureSafeParents(const std::string& root, const std::string& relativePath, bool includeLast);
    // Deletes a folder tree that holds only folders; a file left inside makes it fail and keeps the contents.
    static void RemoveEmptyTree(const std::string& path);

    // Test seam: called before each journalled operation with the number of operations executed so far in this
    // run; throwing from it stops the publication as a crash would (nothing further is written).
    static inline std::function<void(int)> BeforeOperationForTest;

private:
    static boost::asio::awaitable<std::string> FinalizeAsync(const VirtualBatchMap& map,
                                                             const std::string& stagingPath,
                                                             const std::string& destination,
                                                             ITransferStorageRecovery& recovery,
                                                             std::stop_token cancel,
                                                             ITransferStorageCheckpointStore& checkpoints);
};

}  // namespace brevantix
