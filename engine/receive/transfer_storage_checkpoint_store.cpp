#include "engine/receive/transfer_storage_checkpoint_store.hpp"

#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/batch_file_system.hpp"

namespace brevantix {

namespace {

bool IsMissingTable(const SqliteException& e) {
    return std::string_view(e.what()).find("no such table") != std::string_view::npos;
}

}  // namespace

TransferStorageCheckpointStore::TransferStorageCheckpointStore(std::optional<std::string> connectionString)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()),
      m_publications(m_connectionString) {}

TransferStorageCheckpointStore& TransferStorageCheckpointStore::Default() {
    static TransferStorageCheckpointStore store;
    return store;
}

std::optional<TransferStorageCheckpoint> TransferStorageCheckpointStore::Load(const std::string& batchId,
                                                                              const std::string& stagingPath) {
    try {
        SqliteConnection connection(m_connectionString);
        SqlParameters parameters{{"$batch", batchId}, {"$path", batchfs::FullPath(stagingPath)}};
        SqliteStatement statement(
            connection, "SELECT Payload FROM TransferStorageCheckpoints WHERE BatchId=$batch AND StagingPath=$path");
        statement.Bind(&parameters);
        if (!statement.Step() || statement.Row().IsNull(0)) {
            return std::nullopt;
        }
        return CoreJsonContext::Default().Deserialize<TransferStorageCheckpoint>(statement.Row().GetString(0));
    } catch (const SqliteException& e) {
        if (IsMissingTable(e)) {
            return std::nullopt;
        }
        throw;
    }
}

void TransferStorageCheckpointStore::Save(const std::string& batchId, const std::string& stagingPath,
                                          const TransferStorageCheckpoint& checkpoint) {
    SqliteConnection connection(m_connectionString);
    SqlParameters parameters{{"$batch", batchId},
                             {"$path", batchfs::FullPath(stagingPath)},
                             {"$payload", CoreJsonContext::Default().Serialize(checkpoint)}};
    SqliteStatement statement(connection,
                              "INSERT INTO TransferStorageCheckpoints (BatchId, StagingPath, Payload) "
                              "VALUES ($batch, $path, $payload) "
                              "ON CONFLICT (BatchId, StagingPath) DO UPDATE SET Payload = excluded.Payload");
    statement.Bind(&parameters);
    while (statement.Step()) {
    }
}

void TransferStorageCheckpointStore::Delete(const std::string& batchId, const std::string& stagingPath) {
    m_publications.Delete(batchId, stagingPath);
    SqliteConnection connection(m_connectionString);
    SqlParameters parameters{{"$batch", batchId}, {"$path", batchfs::FullPath(stagingPath)}};
    SqliteStatement statement(connection,
                              "DELETE FROM TransferStorageCheckpoints WHERE BatchId=$batch AND StagingPath=$path");
    statement.Bind(&parameters);
    while (statement.Step()) {
    }
}

}  // namespace brevantix
