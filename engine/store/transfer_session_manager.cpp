/*
 * Keeps unfinished transfers in the PendingTransfers table, one serialized document per batch and
 * direction, so that they can be loaded again later. Saving replaces the earlier document; loading
 * passes the stored text to the reader for its direction. Database and reader failures are logged
 * and rethrown, except that listing skips malformed documents. Removing a receive session also
 * clears its storage checkpoint and, on request, its staging folder, in an order that keeps the
 * folder's path known until it has been used.
 */
#include "engine/store/transfer_session_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_helper.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

namespace {

// DeleteStagingFolder removes a folder only if its own name starts with this, so the code that
// creates staging folders has to use the same prefix.
constexpr std::string_view kStagingPrefix = ".bx_part_";

// Row mapper for the queries below, which select Payload as their single column. A NULL there
// makes GetString throw InvalidDataException.
std::string Payload(const SqlRow& row) { return row.GetString(0); }

// The '{}' is filled in by fmt before SQLite sees the text, so it must only ever receive a fixed
// direction word; the batch ID and payload are bound. That word has to equal what DirectionName
// gives, because the loads and the delete select by it. `excluded` is the row that the insert
// offered, so a second save of a batch overwrites the first.
constexpr std::string_view kUpsert =
    "INSERT INTO PendingTransfers (BatchId, Direction, Payload) VALUES (@BatchId, '{}', @Payload)\n"
    "ON CONFLICT(BatchId, Direction) DO UPDATE SET Payload = excluded.Payload;";

// Gives none when no row matches. What the reader throws for a bad document passes through to the
// caller, unlike in LoadAll.
template <typename T, typename Reader>
std::optional<T> LoadOne(const std::string& cs, const std::string& batchId, TransferDirection direction,
                         Reader read) {
    const SqlParameters parameters{{"@BatchId", batchId}};
    const auto payload = DatabaseHelper::QueryFirstOrDefaultOn<std::string>(
        cs,
        fmt::format("SELECT Payload FROM PendingTransfers WHERE BatchId = @BatchId AND Direction = '{}';",
                    DirectionName(direction)),
        Payload, &parameters);
    if (!payload) return std::nullopt;
    return read(*payload);
}

// The query names no order, so callers can't rely on the sequence of the sessions.
template <typename T, typename Reader>
std::vector<T> LoadAll(const std::string& cs, TransferDirection direction, Reader read) {
    const auto payloads = DatabaseHelper::QueryListOn<std::string>(
        cs, fmt::format("SELECT Payload FROM PendingTransfers WHERE Direction = '{}';", DirectionName(direction)),
        Payload, nullptr);
    std::vector<T> sessions;
    for (const auto& payload : payloads) {
        // The try sits inside the loop so that one malformed document costs one session and not
        // the whole list. Exceptions of other types still end the listing.
        try {
            // A reader that returns none drops the document without a log line.
            if (auto session = read(payload)) sessions.push_back(std::move(*session));
        } catch (const InvalidDataException& e) {
            spdlog::warn("[SessionManager] Skipped a malformed {} session: {}",
                         direction == TransferDirection::Sending ? "send" : "receive", e.what());
        }
    }
    return sessions;
}

}  // namespace

// The default checkpoint store is built from m_connectionString, so that member must stay declared
// before m_checkpoints: members are initialized in order of declaration.
TransferSessionManager::TransferSessionManager(std::optional<std::string> connectionString,
                                               std::shared_ptr<ITransferStorageCheckpointStore> checkpoints)
    : m_connectionString(connectionString ? std::move(*connectionString) : DatabaseManager::ConnectionString()),
      m_checkpoints(checkpoints ? std::move(checkpoints)
                                : std::make_shared<TransferStorageCheckpointStore>(m_connectionString)) {}

void TransferSessionManager::SaveSendSession(const PendingSendTransfer& session) const {
    try {
        // Serializing happens inside the try, so a failure there is logged like a database
        // failure.
        const SqlParameters parameters{{"@BatchId", session.BatchId}, {"@Payload", ToJson(session)}};
        DatabaseHelper::ExecuteOn(m_connectionString, fmt::format(kUpsert, "Sending"), &parameters);
        spdlog::debug("[SessionManager] Saved send session {} to database", session.BatchId);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to save send session {}: {}", session.BatchId, DescribeException(e));
        throw;
    }
}

// A batch ID can have a sending and a receiving row side by side, because the conflict key
// includes the direction. Saving here leaves a send session with the same ID alone.
void TransferSessionManager::SaveReceiveSession(const PendingReceiveTransfer& session) const {
    try {
        const SqlParameters parameters{{"@BatchId", session.BatchId}, {"@Payload", ToJson(session)}};
        DatabaseHelper::ExecuteOn(m_connectionString, fmt::format(kUpsert, "Receiving"), &parameters);
        spdlog::debug("[SessionManager] Saved receive session {} to database", session.BatchId);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to save receive session {}: {}", session.BatchId, DescribeException(e));
        throw;
    }
}

std::optional<PendingSendTransfer> TransferSessionManager::LoadSendSession(const std::string& batchId) const {
    try {
        return LoadOne<PendingSendTransfer>(m_connectionString, batchId, TransferDirection::Sending,
                                            ReadPendingSendTransfer);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to load send session {}: {}", batchId, DescribeException(e));
        throw;
    }
}

std::optional<PendingReceiveTransfer> TransferSessionManager::LoadReceiveSession(const std::string& batchId) const {
    try {
        return LoadOne<PendingReceiveTransfer>(m_connectionString, batchId, TransferDirection::Receiving,
                                               ReadPendingReceiveTransfer);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to load receive session {}: {}", batchId, DescribeException(e));
        // A bare throw keeps the exception's type. RemoveSession depends on this to tell an
        // unreadable document from a database failure.
        throw;
    }
}

std::vector<PendingSendTransfer> TransferSessionManager::LoadAllSendSessions() const {
    try {
        return LoadAll<PendingSendTransfer>(m_connectionString, TransferDirection::Sending, ReadPendingSendTransfer);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to list send sessions: {}", DescribeException(e));
        throw;
    }
}

std::vector<PendingReceiveTransfer> TransferSessionManager::LoadAllReceiveSessions() const {
    try {
        return LoadAll<PendingReceiveTransfer>(m_connectionString, TransferDirection::Receiving,
                                               ReadPendingReceiveTransfer);
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to list receive sessions: {}", DescribeException(e));
        throw;
    }
}

// Best effort: failures are logged and not passed on, so RemoveSession goes on to delete the row
// even when the folder could not be removed.
void TransferSessionManager::DeleteStagingFolder(const std::string& batchId, const std::string& path) {
    try {
        // Resolves "." and ".." in the text of the path, so the name tested below is that of the
        // folder really meant: "/data/.bx_part_1/../x" becomes "/data/x" and fails the prefix
        // test. Links are not followed here.
        const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
        // A path ending in a slash has an empty file name, which would fail the prefix test. For
        // "/data/.bx_part_7/" the parent path is the folder itself.
        const std::filesystem::path folder = full.has_filename() ? full : full.parent_path();
        const std::string name = folder.filename().string();
        struct stat st {};
        // lstat describes a link itself rather than its target, so a link with a fitting name is
        // not taken for a directory.
        if (lstat(folder.c_str(), &st) != 0) {
            // A folder that is already gone counts as cleaned up. Other errors go to the handler
            // below as an exception.
            if (errno != ENOENT) ThrowErrno("lstat " + folder.string(), errno);
        } else if (name.rfind(kStagingPrefix, 0) != 0 || !S_ISDIR(st.st_mode)) {
            // Only a staging folder of ours is ever deleted, never a link or another folder.
            spdlog::warn("[SessionManager] Left {} in place: it is not a staging folder", folder.string());
            return;
        } else {
            // Links inside the folder are removed as links; remove_all does not follow them to
            // their targets.
            std::filesystem::remove_all(folder);
        }
        spdlog::debug("[SessionManager] Cleaned up staging folder for {}", batchId);
    } catch (const std::exception& e) {
        spdlog::warn("[SessionManager] Failed to delete staging folder {}: {}", path, DescribeException(e));
    }
}

void TransferSessionManager::RemoveSession(const std::string& batchId, TransferDirection direction,
                                           bool deleteStagingFolder, PendingTransferRemovalReason reason) const {
    // Checked before anything is read or deleted, so a refused call changes nothing.
    if (deleteStagingFolder && reason == PendingTransferRemovalReason::Completion)
        throw ArgumentException("Completion cannot delete received files. (Parameter 'deleteStagingFolder')");

    // Stays empty for a send session, which makes the folder and checkpoint steps below do
    // nothing.
    std::optional<PendingReceiveTransfer> saved;
    if (direction == TransferDirection::Receiving) {
        // Only an unreadable document is tolerated. A database failure leaves the method here,
        // with row and folder untouched.
        try {
            saved = LoadReceiveSession(batchId);
        } catch (const InvalidDataException&) {
            // Already logged. A document that cannot be read must not keep its row forever: the row
            // goes, and without a known staging folder nothing on disk is touched.
            saved.reset();
        }
    }

    // The folder's path comes from the row, so the folder goes first. If the process stops in
    // between, the row is still there and the call can be repeated, since a missing folder is
    // accepted.
    if (deleteStagingFolder && saved && !saved->StagingFolderPath.empty())
        DeleteStagingFolder(batchId, saved->StagingFolderPath);

    try {
        const SqlParameters parameters{{"@BatchId", batchId}, {"@Direction", DirectionName(direction)}};
        DatabaseHelper::ExecuteOn(m_connectionString,
                                  "DELETE FROM PendingTransfers WHERE BatchId = @BatchId AND Direction = @Direction;",
                                  &parameters);
        // The checkpoint is looked up by batch and folder, and goes whether or not the folder was
        // deleted. This follows the row's deletion, so an exception from here reaches the caller
        // with the row already gone.
        if (saved && !saved->StagingFolderPath.empty() &&
            m_checkpoints->Load(batchId, saved->StagingFolderPath))
            m_checkpoints->Delete(batchId, saved->StagingFolderPath);
        spdlog::debug("[SessionManager] Removed session {} ({}) from database", batchId, DirectionName(direction));
    } catch (const std::exception& e) {
        spdlog::error("[SessionManager] Failed to remove session {} from database: {}", batchId,
                      DescribeException(e));
        throw;
    }
}

}  // namespace brevantix
