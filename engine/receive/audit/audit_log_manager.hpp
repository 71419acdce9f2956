#pragma once
// The pending audit rows (table PendingAuditLogs): every signed envelope a peer has to report waits here
// until the uploader has sent it. Rows are immutable records of what was signed; after the insert only
// upload_state and upload_retry_count change, and rows leave only by deletion.
//
// Every call opens and releases its own connection (DatabaseHelper), so calls from any thread are
// independent; no operation spans a transaction. Database errors reach the caller as SqliteException.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// Stored by member name, never by number.
enum class AuditUploadState : std::int32_t {
    EnvelopePending = 0,
    EnvelopeCompleted = 1,
    ManifestCompleted = 2,
    Completed = 3,
};

std::string_view AuditUploadStateName(AuditUploadState state);
std::optional<AuditUploadState> ParseAuditUploadState(std::string_view name);

// One row. A new object carries status "intent", upload state "EnvelopePending", retry count 0 and the
// current UTC time in round-trip form.
struct PendingAuditLog {
    PendingAuditLog();

    std::int32_t Id = 0;  // assigned by the database; read back only by queries
    std::string TransferId;
    std::optional<std::string> DeterministicId;
    std::string EnvelopeJson;
    std::optional<std::string> SenderSig;
    std::optional<std::string> ReceiverSig;
    std::optional<std::string> CsvFilePath;
    std::optional<std::string> SessionId;
    std::string Status = "intent";
    std::string UploadState = "EnvelopePending";
    std::string CreatedAt;
    std::int32_t UploadRetryCount = 0;

    bool operator==(const PendingAuditLog&) const = default;
};

class AuditLogManager {
public:
    using Handler = std::function<void()>;
    using Subscription = std::uint64_t;

    // Inserts one row (deterministic_id stays NULL when DeterministicId is absent; an empty text is
    // stored as it is), then raises OnRowInserted on this thread. The object's Id is not updated.
    static void Insert(const PendingAuditLog& row);
    // At most `limit` rows in the state, oldest (lowest id) first.
    static std::vector<PendingAuditLog> GetByUploadState(AuditUploadState state, int limit);
    // Single statements keyed by id; an id that no longer exists changes nothing.
    static void UpdateUploadState(std::int32_t id, AuditUploadState state);
    static void DeleteById(std::int32_t id);
    static void IncrementUploadRetryCount(std::int32_t id);
    static void ResetUploadRetryCount(std::int32_t id);

    // The same operations on the database of an explicit connection string.
    static void Insert(const PendingAuditLog& row, const std::string& connectionString);
    static std::vector<PendingAuditLog> GetByUploadState(AuditUploadState state, int limit,
                                                         const std::string& connectionString);
    static void UpdateUploadState(std::int32_t id, AuditUploadState state, const std::string& connectionString);
    static void DeleteById(std::int32_t id, const std::string& connectionString);
    static void IncrementUploadRetryCount(std::int32_t id, const std::string& connectionString);
    static void ResetUploadRetryCount(std::int32_t id, const std::string& connectionString);

    // OnRowInserted: called once per successful insert, synchronously on the inserting thread, never for a
    // failed one. A handler must only signal (it runs inside the writer's call) and must not block.
    // Adding and removing are atomic with respect to raising; a handler removed during a raise may still
    // be called by that raise.
    static Subscription AddOnRowInserted(Handler handler);
    static void RemoveOnRowInserted(Subscription subscription);

private:
    static void RaiseRowInserted();
};

}  // namespace brevantix
