#pragma once
// Receive checkpoints in the application database, one per batch and staging folder.
#include <optional>
#include <string>

#include "engine/receive/transfer_publication_store.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/receive/transfer_storage.hpp"

namespace brevantix {

// TransferStorageCheckpointStore keeps only its connection string and a publication store over the
// same database; every call opens its own connection and runs one statement, so any thread may
// use it. The staging path of every key is normalised to its full form first.
// Load only reads: it opens the database read-only and never creates it; a missing database file
// or a missing table (before its migration ran) reads as no checkpoint.
class TransferStorageCheckpointStore final : public ITransferStorageCheckpointStore {
public:
    // None: the application database.
    explicit TransferStorageCheckpointStore(std::optional<std::string> connectionString = std::nullopt);

    // The process-wide store over the application database.
    static TransferStorageCheckpointStore& Default();

    std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& stagingPath) override;
    void Save(const std::string& batchId, const std::string& stagingPath,
              const TransferStorageCheckpoint& checkpoint) override;
    // Deletes the batch's publication journal, then its checkpoint.
    void Delete(const std::string& batchId, const std::string& stagingPath) override;
    ITransferPublicationStore& Publications() override { return m_publications; }

    // Deletes the checkpoint when there is one. Failures are logged and swallowed.
    void RemoveFinished(const std::string& batchId, const std::string& stagingPath);
    // RemoveFinished on the default store.
    static void RemoveForFinishedTransfer(const std::string& batchId, const std::string& stagingPath);

private:
    std::string m_connectionString;
    TransferPublicationStore m_publications;
};

}  // namespace brevantix
