#include "engine/receive/transfer_storage_checkpoint_store.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {

bool DatabaseFileMissing(const std::string& dataSource) {
    struct stat st {};
    return ::stat(dataSource.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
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
    SqliteConnectionOptions options = ParseConnectionString(m_connectionString);
    options.ReadOnly = true;
    if (DatabaseFileMissing(options.DataSource)) return std::nullopt;
    try {
        SqliteConnection connection(options);
        SqliteStatement statement(connection,
                                  "SELECT Payload, typeof(Payload) FROM TransferStorageCheckpoints "
                                  "WHERE BatchId=$batch AND StagingPath=$path");
        const SqlParameters parameters{{"$batch", batchId}, {"$path", batchfs::FullPath(stagingPath)}};
        statement.Bind(&parameters);
        if (!statement.Step() || statement.Row().GetString(1) != "text") return std::nullopt;
        return CoreJsonContext::Default().Deserialize<TransferStorageCheckpoint>(statement.Row().GetString(0));
    } catch (const SqliteException& e) {
        if (IsMissingTable(e)) return std::nullopt;
        throw;
    }
}

void TransferStorageCheckpointStore::Save(const std::string& batchId, const std::string& stagingPath,
                                          const TransferStorageCheckpoint& checkpoint) {
    SqliteConnection connection(m_connectionString);
    SqliteStatement statement(connection,
                              "INSERT INTO TransferStorageCheckpoints (BatchId,StagingPath,Payload) "
                              "VALUES ($batch,$path,$payload)\n"
                              "ON CONFLICT (BatchId,StagingPath) DO UPDATE SET Payload=excluded.Payload");
    const SqlParameters parameters{{"$batch", batchId},
                                   {"$path", batchfs::FullPath(stagingPath)},
                                   {"$payload", CoreJsonContext::Default().Serialize(checkpoint)}};
    statement.Bind(&parameters);
    statement.Step();
}

void TransferStorageCheckpointStore::Delete(const std::string& batchId, const std::string& stagingPath) {
    m_publications.Delete(batchId, stagingPath);
    SqliteConnection connection(m_connectionString);
    SqliteStatement statement(connection,
                              "DELETE FROM TransferStorageCheckpoints WHERE BatchId=$batch AND StagingPath=$path");
    const SqlParameters parameters{{"$batch", batchId}, {"$path", batchfs::FullPath(stagingPath)}};
    statement.Bind(&parameters);
    statement.Step();
}

void TransferStorageCheckpointStore::RemoveForFinishedTransfer(const std::string& batchId,
                                                               const std::string& stagingPath) {
    Default().RemoveFinished(batchId, stagingPath);
}

void TransferStorageCheckpointStore::RemoveFinished(const std::string& batchId, const std::string& stagingPath) {
    try {
        if (Load(batchId, stagingPath)) Delete(batchId, stagingPath);
    } catch (const std::exception& e) {
        spdlog::warn("[Storage] Could not remove a finished receive checkpoint. {}", DescribeException(e));
    }
}

}  // namespace brevantix
