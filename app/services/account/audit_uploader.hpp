#pragma once
// The background upload of pending audit rows: each signed envelope goes to the account API ("audit-log"), then
// its CSV manifest to storage through a presigned URL ("audit-log/upload-url" and a PUT), and the row is deleted.
// Rows wait while the user is signed out or audit logging is off; the server decides what is permanent.
//
// Only one process uploads at a time: the loop holds a non-blocking exclusive flock on its lock file, and a
// process that cannot get it skips the cycle and tries again at the next one.
//
// Thread-safety: one loop per object; the steps may be called from any thread but not concurrently for one row.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/async/cancellation.hpp"
#include "engine/receive/audit/audit_log_manager.hpp"

namespace brevantix {

class HttpClient;

enum class UploadResult : std::int32_t {
    Success = 0,
    Fatal = 1,      // the row has been deleted
    Transient = 2,  // try again later
    Skipped = 3,    // nothing done
};

struct AuditUploaderOptions {
    // The database of the pending rows.
    std::string ConnectionString;
    // The lock file that keeps the loops of several processes apart.
    std::filesystem::path LockFile;
    int RowsPerStage = 5;
    int MaxTransientFailures = 500;
    // The first cycle starts after a random wait below FirstWaitLimit; later cycles wait CycleWait plus a random
    // wait below CycleJitterLimit, unless a new row wakes the loop first.
    std::chrono::milliseconds FirstWaitLimit{2000};
    std::chrono::milliseconds CycleWait{std::chrono::minutes(5)};
    std::chrono::milliseconds CycleJitterLimit{30000};
};

// The options of the application: its database and "BrevantixData/audit-upload.lock".
AuditUploaderOptions DefaultAuditUploaderOptions();

class AuditUploader {
public:
    // `apiClient` has the account API as base address; `uploadClient` sends the presigned PUTs. `apiKey` and
    // `auditEnabled` may block (keyring, database): they are called on the blocking pool. The clients and the
    // functions must outlive the uploader.
    AuditUploader(HttpClient& apiClient, HttpClient& uploadClient, std::function<std::optional<std::string>()> apiKey,
                  std::function<bool()> auditEnabled, AuditUploaderOptions options);

    // The loop; ends when `token` is cancelled.
    boost::asio::awaitable<void> ProcessPendingUploadsAsync(CancellationToken token);

    // One step for one row. `token` ends a request early (the loop passes its own).
    boost::asio::awaitable<UploadResult> UploadAuditEnvelopeAsync(PendingAuditLog row, CancellationToken token = {});
    boost::asio::awaitable<UploadResult> UploadAuditManifestAsync(PendingAuditLog row, CancellationToken token = {});

    // The envelope's CsvHash; none when it is empty or the JSON cannot be read.
    static std::optional<std::string> GetCsvHashFromEnvelope(std::string_view envelopeJson);

private:
    class CycleLock;

    boost::asio::awaitable<void> RunCycleAsync(CycleLock& lock, const CancellationToken& token);
    boost::asio::awaitable<void> RunStageAsync(AuditUploadState state, bool envelopeStage, const CancellationToken& token);
    boost::asio::awaitable<std::optional<std::string>> ReadApiKeyAsync();
    boost::asio::awaitable<bool> ReadEnabledAsync();
    boost::asio::awaitable<void> DeleteAsync(std::int32_t id);
    boost::asio::awaitable<void> SetStateAsync(std::int32_t id, AuditUploadState state);
    void AdvanceEnvelopeUploadState(const PendingAuditLog& row);

    HttpClient& m_api;
    HttpClient& m_upload;
    std::function<std::optional<std::string>()> m_apiKey;
    std::function<bool()> m_auditEnabled;
    AuditUploaderOptions m_options;
};

}  // namespace brevantix
