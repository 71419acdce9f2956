/*
 * Stores signed envelopes as rows of PendingAuditLogs, moves them through the upload states and
 * tells subscribers when a new row is in. The overloads without a connection string look up the
 * default one and forward to the others, which run one SQL statement per call. Rows pass through
 * MapRow on the way back. Subscribers are the only state held in memory: a process-wide list
 * behind a mutex, read after each insert that succeeded.
 */
#include "engine/receive/audit/audit_log_manager.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "engine/store/database_helper.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

namespace {

// The @names must match the keys built in Insert. A row without a deterministic id uses the second
// statement, which leaves the column unnamed.
constexpr std::string_view kInsertWithDeterministicId =
    "INSERT INTO PendingAuditLogs (transfer_id, deterministic_id, envelope_json, sender_sig, receiver_sig, "
    "csv_file_path, session_id, status, upload_state, upload_retry_count, created_at) VALUES (@transfer_id, "
    "@deterministic_id, @envelope_json, @sender_sig, @receiver_sig, @csv_file_path, @session_id, @status, "
    "@upload_state, @upload_retry_count, @created_at)";
constexpr std::string_view kInsertWithoutDeterministicId =
    "INSERT INTO PendingAuditLogs (transfer_id, envelope_json, sender_sig, receiver_sig, csv_file_path, "
    "session_id, status, upload_state, upload_retry_count, created_at) VALUES (@transfer_id, @envelope_json, "
    "@sender_sig, @receiver_sig, @csv_file_path, @session_id, @status, @upload_state, @upload_retry_count, "
    "@created_at)";
// MapRow reads these columns by position, so the order here and the indexes there must change
// together; created_at, for example, is index 9.
constexpr std::string_view kSelectByState =
    "SELECT id, transfer_id, deterministic_id, envelope_json, sender_sig, receiver_sig, csv_file_path, "
    "session_id, status, created_at, upload_state, upload_retry_count FROM PendingAuditLogs "
    "WHERE upload_state = @state ORDER BY id LIMIT @limit";
constexpr std::string_view kUpdateState = "UPDATE PendingAuditLogs SET upload_state = @state WHERE id = @id";
constexpr std::string_view kDelete = "DELETE FROM PendingAuditLogs WHERE id = @id";
// The addition happens inside the statement, so two callers raising the count at once are both
// counted.
constexpr std::string_view kIncrementRetry =
    "UPDATE PendingAuditLogs SET upload_retry_count = upload_retry_count + 1 WHERE id = @id";
constexpr std::string_view kResetRetry = "UPDATE PendingAuditLogs SET upload_retry_count = 0 WHERE id = @id";

// The id is needed for removal because std::function objects cannot be compared with each other.
struct Subscriber {
    AuditLogManager::Subscription Id;
    AuditLogManager::Handler Handler;
};
using SubscriberList = std::vector<Subscriber>;

// Copy-on-write list: changes swap the pointer under the mutex; a raise takes a snapshot under it and
// calls the handlers without it.
std::mutex g_subscribersMutex;
// Null until the first subscription. A published list is not modified again, only replaced.
std::shared_ptr<const SubscriberList> g_subscribers;
// Guarded by the same mutex. It only counts up, so a removed subscription's number is not given to
// a later one.
AuditLogManager::Subscription g_nextSubscription = 1;

PendingAuditLog MapRow(const SqlRow& row) {
    PendingAuditLog log;
    log.Id = row.GetInt32(0);
    log.TransferId = row.GetString(1);
    log.DeterministicId = row.GetStringOrNull(2);
    log.EnvelopeJson = row.GetString(3);
    log.SenderSig = row.GetStringOrNull(4);
    log.ReceiverSig = row.GetStringOrNull(5);
    log.CsvFilePath = row.GetStringOrNull(6);
    log.SessionId = row.GetStringOrNull(7);
    log.Status = row.GetString(8);
    log.CreatedAt = row.GetString(9);
    log.UploadState = row.GetString(10);
    log.UploadRetryCount = row.GetInt32(11);
    return log;
}

void ExecuteById(std::string_view sql, std::int32_t id, const std::string& connectionString) {
    const SqlParameters parameters{{"@id", id}};
    DatabaseHelper::ExecuteOn(connectionString, sql, &parameters);
}

}  // namespace

// These texts are what upload_state holds, so renaming one strands rows already stored under the
// old text. The last return serves values outside the enumeration, and has the same text as a new
// row's state.
std::string_view AuditUploadStateName(AuditUploadState state) {
    switch (state) {
        case AuditUploadState::EnvelopePending:
            return "EnvelopePending";
        case AuditUploadState::EnvelopeCompleted:
            return "EnvelopeCompleted";
        case AuditUploadState::ManifestCompleted:
            return "ManifestCompleted";
        case AuditUploadState::Completed:
            return "Completed";
    }
    return "EnvelopePending";
}

// Goes through AuditUploadStateName so both directions share one spelling. The match is exact, so
// "completed" gives nullopt, and a new enumerator must be added to this list to be recognised.
std::optional<AuditUploadState> ParseAuditUploadState(std::string_view name) {
    for (const auto state : {AuditUploadState::EnvelopePending, AuditUploadState::EnvelopeCompleted,
                             AuditUploadState::ManifestCompleted, AuditUploadState::Completed}) {
        if (AuditUploadStateName(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

PendingAuditLog::PendingAuditLog() : CreatedAt(FormatRoundTrip(UtcNowTicks())) {}

void AuditLogManager::Insert(const PendingAuditLog& row) {
    Insert(row, DatabaseManager::ConnectionString());
}

std::vector<PendingAuditLog> AuditLogManager::GetByUploadState(AuditUploadState state, int limit) {
    return GetByUploadState(state, limit, DatabaseManager::ConnectionString());
}

void AuditLogManager::UpdateUploadState(std::int32_t id, AuditUploadState state) {
    UpdateUploadState(id, state, DatabaseManager::ConnectionString());
}

void AuditLogManager::DeleteById(std::int32_t id) {
    DeleteById(id, DatabaseManager::ConnectionString());
}

void AuditLogManager::IncrementUploadRetryCount(std::int32_t id) {
    IncrementUploadRetryCount(id, DatabaseManager::ConnectionString());
}

void AuditLogManager::ResetUploadRetryCount(std::int32_t id) {
    ResetUploadRetryCount(id, DatabaseManager::ConnectionString());
}

void AuditLogManager::Insert(const PendingAuditLog& row, const std::string& connectionString) {
    SqlParameters parameters{
        {"@transfer_id", row.TransferId},
        {"@envelope_json", row.EnvelopeJson},
        {"@sender_sig", row.SenderSig},
        {"@receiver_sig", row.ReceiverSig},
        {"@csv_file_path", row.CsvFilePath},
        {"@session_id", row.SessionId},
        {"@status", row.Status},
        {"@upload_state", row.UploadState},
        {"@upload_retry_count", row.UploadRetryCount},
        {"@created_at", row.CreatedAt},
    };
    // Tests the same condition as the choice of statement below, so the parameter is bound exactly
    // when the statement names it.
    if (row.DeterministicId) {
        parameters.emplace("@deterministic_id", *row.DeterministicId);
    }
    DatabaseHelper::ExecuteOn(connectionString,
                              row.DeterministicId ? kInsertWithDeterministicId : kInsertWithoutDeterministicId,
                              &parameters);
    // Reached only if ExecuteOn did not throw, so a failed insert raises nothing.
    RaiseRowInserted();
}

// A limit of 0 gives no rows; SQLite takes a negative limit as no limit.
std::vector<PendingAuditLog> AuditLogManager::GetByUploadState(AuditUploadState state, int limit,
                                                               const std::string& connectionString) {
    const SqlParameters parameters{{"@state", AuditUploadStateName(state)}, {"@limit", limit}};
    return DatabaseHelper::QueryListOn<PendingAuditLog>(connectionString, kSelectByState, MapRow, &parameters);
}

// The row's present state is not checked, so keeping the states in order is up to the caller.
void AuditLogManager::UpdateUploadState(std::int32_t id, AuditUploadState state, const std::string& connectionString) {
    const SqlParameters parameters{{"@state", AuditUploadStateName(state)}, {"@id", id}};
    DatabaseHelper::ExecuteOn(connectionString, kUpdateState, &parameters);
}

void AuditLogManager::DeleteById(std::int32_t id, const std::string& connectionString) {
    ExecuteById(kDelete, id, connectionString);
}

void AuditLogManager::IncrementUploadRetryCount(std::int32_t id, const std::string& connectionString) {
    ExecuteById(kIncrementRetry, id, connectionString);
}

void AuditLogManager::ResetUploadRetryCount(std::int32_t id, const std::string& connectionString) {
    ExecuteById(kResetRetry, id, connectionString);
}

AuditLogManager::Subscription AuditLogManager::AddOnRowInserted(Handler handler) {
    std::lock_guard lock(g_subscribersMutex);
    // Works on a copy, as a raise on another thread may still be walking the current list.
    auto next = g_subscribers ? std::make_shared<SubscriberList>(*g_subscribers) : std::make_shared<SubscriberList>();
    const Subscription id = g_nextSubscription++;
    next->push_back({id, std::move(handler)});
    g_subscribers = std::move(next);
    return id;
}

void AuditLogManager::RemoveOnRowInserted(Subscription subscription) {
    std::lock_guard lock(g_subscribersMutex);
    if (!g_subscribers) {
        return;
    }
    // An unknown id simply yields an equal list.
    auto next = std::make_shared<SubscriberList>();
    for (const auto& s : *g_subscribers) {
        if (s.Id != subscription) {
            next->push_back(s);
        }
    }
    g_subscribers = std::move(next);
}

void AuditLogManager::RaiseRowInserted() {
    std::shared_ptr<const SubscriberList> snapshot;
    {
        // The lock covers only the pointer copy, so a handler may itself add or remove
        // subscriptions without deadlock. If handler 1 removes handler 2 during a raise, 2 still
        // runs from this snapshot and is left out from the next insert on.
        std::lock_guard lock(g_subscribersMutex);
        snapshot = g_subscribers;
    }
    if (!snapshot) {
        return;
    }
    for (const auto& s : *snapshot) {
        // The row is in; a subscriber's failure must not make the insert look failed to its caller.
        try {
            s.Handler();
        } catch (const std::exception& e) {
            spdlog::warn("[Audit] A row-inserted subscriber failed: {}", DescribeException(e));
        }
    }
}

}  // namespace brevantix
