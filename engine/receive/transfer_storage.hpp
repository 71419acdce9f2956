#pragma once
// The storage services that the receive path uses: the receive checkpoint store and the storage recovery
// that wraps every staging operation. The batch data path depends on these interfaces only; the receive
// side provides the real implementations.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/batch/transfer_records.hpp"

namespace brevantix {

class ITransferPublicationStore;

class ITransferStorageCheckpointStore {
public:
    virtual ~ITransferStorageCheckpointStore() = default;
    virtual std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& stagingPath) = 0;
    virtual void Save(const std::string& batchId, const std::string& stagingPath,
                      const TransferStorageCheckpoint& checkpoint) = 0;
    virtual void Delete(const std::string& batchId, const std::string& stagingPath) = 0;
    // The publication journal kept next to the checkpoints; a store without one throws
    // InvalidOperationException.
    virtual ITransferPublicationStore& Publications();
};

// Runs storage operations so that a drive or share that goes away is waited for: on such a failure it
// runs beforeRetry, waits for the same storage to return and runs the operation again from its start.
class ITransferStorageRecovery {
public:
    using Operation = std::function<boost::asio::awaitable<void>(std::stop_token)>;
    virtual ~ITransferStorageRecovery() = default;
    virtual boost::asio::awaitable<void> RunAsync(Operation operation, std::vector<std::string> watchedPaths,
                                                  std::stop_token cancel, std::function<void()> beforeRetry) = 0;
    virtual std::optional<TransferStorageIdentity> GetIdentity(const std::string& path) = 0;
    virtual void RememberIdentity(const std::string& path, const TransferStorageIdentity& identity) = 0;
    virtual bool IsLocalWaiting() const = 0;
    // Throws ReceiveConflictException (status 13) when the two paths lie on different file systems, so that a
    // publication never turns into a copy. A path that does not exist yet is judged by its nearest existing
    // ancestor. The default compares the devices of the two paths.
    virtual boost::asio::awaitable<void> EnsureSameFileSystemAsync(const std::string& first, const std::string& second,
                                                                   std::stop_token cancel);
};

}  // namespace brevantix
