#include "engine/receive/transfer_session_manager.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/staging_folder_check.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_helper.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

namespace {

std::string Payload(const SqlRow& row) { return row.GetString(0); }

constexpr std::string_view kUpsert =
    "INSERT INTO PendingTransfers (BatchId, Direction, Payload) VALUES (@BatchId, '{}', @Payload)\n"
    "ON CONFLICT(BatchId, Direction) DO UPDATE SET Payload = excluded.Payload;";

template <typename T, typename Reader>
boost::asio::awaitable<std::optional<T>> LoadOneAsync(const std::string& cs, std::string batchId,
                                                      TransferDirection direction, Reader read,
                                                      CancellationToken cancel) {
    // Arguments built as locals: g++ 12 miscompiles braced temporaries inside a co_await expression.
    std::string sql = fmt::format("SELECT Payload FROM PendingTransfers WHERE BatchId = @BatchId AND Direction = '{}';",
                                  DirectionName(direction));
    SqlParameters parameters{{"@BatchId", std::move(batchId)}};
    const auto payload = co_await DatabaseHelper::QueryFirstOrDefaultAsync<std::string>(
        std::move(sql), Payload, std::move(parameters), std::move(cancel), cs);
    if (!payload) co_return std::nullopt;
    co_return read(*payload);
}

template <typename T, typename Reader>
boost::asio::awaitable<std::vector<T>> LoadAllAsync(const std::string& cs, TransferDirection direction, Reader read,
                                                    CancellationToken cancel) {
    const auto payloads = co_await DatabaseHelper::QueryListAsync<std::string>(
        fmt::format("SELECT Payload FROM PendingTransfers WHERE Direction = '{}';", DirectionName(direction)), Payload,
        std::nullopt, std::move(cancel), cs);
    std::vector<T> sessions;
    for (const auto& payload : payloads) {
        try {
            if (auto session = read(payload)) sessions.push_back(std::move(*session));
        } catch (const InvalidDataException& e) {
            spdlog::warn("[SessionManager] Skipped a malformed {} session: {}",
                         direction == TransferDirection::Sending ? "send" : "receive", e.what());
        }
    }
    co_return sessions;
}

}  // namespace

TransferSessionManager::TransferSessionManager(std::optional<std::string> connectionString,
                                               std::shared_ptr<ITransferStorageCheckpointStore> checkpoints)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()),
      m_checkpoints(checkpoints ? std::move(checkpoints)
                                : std::make_shared<TransferStorageCheckpointStore>(m_connectionString)) {}

boost::asio::awaitable<void> TransferSessionManager::SaveSendSessionAsync(PendingSendTransfer session,
                                                                          CancellationToken cancel) const {
    try {
        SqlParameters parameters{{"@BatchId", session.BatchId}, {"@Payload", ToJson(session)}};
        co_await DatabaseHelper::ExecuteAsync(fmt::format(kUpsert, "Sending"), std::move(parameters), std::move(cancel),
                                              m_connectionString);
        spdlog::debug("[SessionManager] Saved send session {} to database", session.BatchId);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to save send session {}: {}", session.BatchId, DescribeException(e));
        throw;
    }
}

boost::asio::awaitable<void> TransferSessionManager::SaveReceiveSessionAsync(PendingReceiveTransfer session,
                                                                             CancellationToken cancel) const {
    try {
        SqlParameters parameters{{"@BatchId", session.BatchId}, {"@Payload", ToJson(session)}};
        co_await DatabaseHelper::ExecuteAsync(fmt::format(kUpsert, "Receiving"), std::move(parameters),
                                              std::move(cancel), m_connectionString);
        spdlog::debug("[SessionManager] Saved receive session {} to database", session.BatchId);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to save receive session {}: {}", session.BatchId, DescribeException(e));
        throw;
    }
}

boost::asio::awaitable<std::optional<PendingSendTransfer>> TransferSessionManager::LoadSendSessionAsync(
    std::string batchId, CancellationToken cancel) const {
    try {
        co_return co_await LoadOneAsync<PendingSendTransfer>(m_connectionString, batchId, TransferDirection::Sending,
                                                             ReadPendingSendTransfer, std::move(cancel));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to load send session {}: {}", batchId, DescribeException(e));
        throw;
    }
}

boost::asio::awaitable<std::optional<PendingReceiveTransfer>> TransferSessionManager::LoadReceiveSessionAsync(
    std::string batchId, CancellationToken cancel) const {
    try {
        co_return co_await LoadOneAsync<PendingReceiveTransfer>(
            m_connectionString, batchId, TransferDirection::Receiving, ReadPendingReceiveTransfer, std::move(cancel));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to load receive session {}: {}", batchId, DescribeException(e));
        throw;
    }
}

boost::asio::awaitable<std::vector<PendingSendTransfer>> TransferSessionManager::LoadAllSendSessionsAsync(
    CancellationToken cancel) const {
    try {
        co_return co_await LoadAllAsync<PendingSendTransfer>(m_connectionString, TransferDirection::Sending,
                                                             ReadPendingSendTransfer, std::move(cancel));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to list send sessions: {}", DescribeException(e));
        throw;
    }
}

boost::asio::awaitable<std::vector<PendingReceiveTransfer>> TransferSessionManager::LoadAllReceiveSessionsAsync(
    CancellationToken cancel) const {
    try {
        co_return co_await LoadAllAsync<PendingReceiveTransfer>(m_connectionString, TransferDirection::Receiving,
                                                                ReadPendingReceiveTransfer, std::move(cancel));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to list receive sessions: {}", DescribeException(e));
        throw;
    }
}

void TransferSessionManager::DeleteStagingFolder(const std::string& batchId, const std::string& path,
                                                 const std::string& saveFolder) {
    std::optional<std::filesystem::path> checked;
    try {
        checked = ResolveStagingFolderForDeletion(path, saveFolder);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] {}", DescribeException(e));
        throw;
    }
    if (!checked) {
        spdlog::debug("[SessionManager] Staging folder for {} is already gone", batchId);
        return;
    }
    // The resolved path: no link above it is looked up again between the check and the deletion.
    std::filesystem::remove_all(*checked);
    spdlog::debug("[SessionManager] Cleaned up staging folder for {}", batchId);
}

boost::asio::awaitable<void> TransferSessionManager::RemoveSessionAsync(std::string batchId,
                                                                        TransferDirection direction,
                                                                        bool deleteStagingFolder,
                                                                        PendingTransferRemovalReason reason,
                                                                        CancellationToken cancel) const {
    if (deleteStagingFolder && reason == PendingTransferRemovalReason::Completion)
        throw ArgumentException("Completion cannot delete received files. (Parameter 'deleteStagingFolder')");

    std::optional<PendingReceiveTransfer> saved;
    if (direction == TransferDirection::Receiving) {
        try {
            saved = co_await LoadReceiveSessionAsync(batchId, cancel);
        } catch (const InvalidDataException&) {
            // Already logged. A document that cannot be read must not keep its row forever: the row
            // goes, and without a known staging folder nothing on disk is touched.
            saved.reset();
        }
    }

    if (deleteStagingFolder && saved && !saved->StagingFolderPath.empty()) {
        cancel.ThrowIfCancellationRequested();
        // The job owns its data: it may outlive this frame.
        auto deleting = RunBlocking([batchId, staging = saved->StagingFolderPath, save = saved->SaveFolder] {
            DeleteStagingFolder(batchId, staging, save);
        });
        co_await std::move(deleting);
    }

    try {
        SqlParameters parameters{{"@BatchId", batchId}, {"@Direction", DirectionName(direction)}};
        co_await DatabaseHelper::ExecuteAsync(
            "DELETE FROM PendingTransfers WHERE BatchId = @BatchId AND Direction = @Direction;", std::move(parameters),
            cancel, m_connectionString);
        if (saved && !saved->StagingFolderPath.empty()) {
            // The checkpoint store is synchronous SQLite work: keep it off the caller's thread.
            auto forgetting = RunBlocking([checkpoints = m_checkpoints, batchId, staging = saved->StagingFolderPath] {
                if (checkpoints->Load(batchId, staging)) checkpoints->Delete(batchId, staging);
            });
            co_await std::move(forgetting);
        }
        spdlog::debug("[SessionManager] Removed session {} ({}) from database", batchId, DirectionName(direction));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to remove session {} from database: {}", batchId,
                      DescribeException(e));
        throw;
    }
}

}  // namespace brevantix
