#pragma once
// Remembers accepted but unfinished Quick Transfers in PendingTransfers, one JSON document per
// batch and direction. Holds no mutable state; operations may run concurrently from any thread,
// each on its own connection. Statements, checkpoint calls and folder deletion run on the blocking
// pool; the caller resumes on its own executor. The manager must outlive the calls it starts.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/pending_transfer_records.hpp"

namespace brevantix {

class TransferSessionManager {
public:
    // No connection string: DatabaseManager::ConnectionString(). No checkpoint store: the
    // database one over the same connection string.
    explicit TransferSessionManager(std::optional<std::string> connectionString = std::nullopt,
                                    std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);

    boost::asio::awaitable<void> SaveSendSessionAsync(PendingSendTransfer session, CancellationToken cancel = {}) const;
    boost::asio::awaitable<void> SaveReceiveSessionAsync(PendingReceiveTransfer session,
                                                         CancellationToken cancel = {}) const;
    boost::asio::awaitable<std::optional<PendingSendTransfer>> LoadSendSessionAsync(
        std::string batchId, CancellationToken cancel = {}) const;
    boost::asio::awaitable<std::optional<PendingReceiveTransfer>> LoadReceiveSessionAsync(
        std::string batchId, CancellationToken cancel = {}) const;
    // A row that is not a valid document is logged and skipped; the others are returned.
    boost::asio::awaitable<std::vector<PendingSendTransfer>> LoadAllSendSessionsAsync(
        CancellationToken cancel = {}) const;
    boost::asio::awaitable<std::vector<PendingReceiveTransfer>> LoadAllReceiveSessionsAsync(
        CancellationToken cancel = {}) const;

    // Deletes the row; for a receive session also its checkpoint and, with `deleteStagingFolder`,
    // its staging folder first (see DeleteStagingFolder). A refused or failed deletion throws and
    // keeps the row. Deleting received files on Completion is refused with ArgumentException.
    boost::asio::awaitable<void> RemoveSessionAsync(std::string batchId, TransferDirection direction,
                                                    bool deleteStagingFolder, PendingTransferRemovalReason reason,
                                                    CancellationToken cancel = {}) const;

    // Deletes a staging folder with its contents. Throws UnauthorizedAccessException (and deletes
    // nothing) unless its last segment starts with ".bx_part_", it resolves to a folder inside the
    // resolved `saveFolder`, the path has no ".." and no segment below the save folder is a
    // symbolic link. A folder that is gone already is no error.
    static void DeleteStagingFolder(const std::string& batchId, const std::string& path,
                                    const std::string& saveFolder);

private:
    std::string m_connectionString;
    std::shared_ptr<ITransferStorageCheckpointStore> m_checkpoints;
};

}  // namespace brevantix
