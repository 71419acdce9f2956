/*
 * Uploads audit rows from the local database to the server and deletes them once they are done or
 * cannot succeed. ProcessPendingUploadsAsync runs cycles until it is cancelled, woken by a newly
 * inserted row or by a timer, and a lock file lets one process at a time do the work. The state
 * stored with a row carries its progress: the envelope is posted first, then the CSV file is sent
 * to a URL the server hands out, then the row is removed. An interrupted run therefore resumes
 * from the stored state. UploadResult tells RunStageAsync how to treat the retry count, while the
 * upload methods delete hopeless rows themselves.
 */
#include "app/services/account/audit_uploader.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "app/services/http/http_client.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/audit/audit_upload_records.hpp"
#include "engine/store/app_data_paths.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// A random whole number of milliseconds in [0, limit), from one generator shared by the process.
std::chrono::milliseconds RandomWait(std::chrono::milliseconds limit) {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    // The distribution needs a range that is not empty, so a zero or negative limit means no wait.
    // A limit of 500 ms gives 0 to 499 ms.
    if (limit.count() <= 0) return std::chrono::milliseconds(0);
    std::uniform_int_distribution<std::int64_t> distribution(0, limit.count() - 1);
    // The generator is not thread-safe, so the draw itself happens under the lock.
    std::lock_guard lock(mutex);
    return std::chrono::milliseconds(distribution(generator));
}

// The 32 bytes that 64 hexadecimal digits spell; throws FormatException for anything else.
std::string HexToBytes(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked first, so that the loop can read digits in pairs without passing the end.
    if (hex.size() != 64) throw FormatException("The CSV hash is not 64 hexadecimal digits.");
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw FormatException("The CSV hash is not 64 hexadecimal digits.");
        // "a3" gives 10 * 16 + 3 = 163, one byte.
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return bytes;
}

// The error type of an error reply: its error_type, or "transient" when the body or the member is absent. A body
// that is not JSON (a proxy's error page) counts as no body.
UploadErrorResponse ReadUploadError(const std::string& body) {
    std::optional<UploadErrorResponse> parsed;
    try {
        parsed = UploaderJsonContext::Default().Deserialize<UploadErrorResponse>(body);
    } catch (const JsonException&) {
    }
    UploadErrorResponse error = parsed.value_or(UploadErrorResponse{});
    // Without a stated type the failure counts as transient, so the row is kept for another
    // attempt instead of being deleted.
    if (!error.ErrorType) error.ErrorType = "transient";
    return error;
}

std::string ReadAllBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) ThrowErrno("Could not open " + path, errno);
    std::ostringstream bytes;
    // For an empty file this sets the fail bit of `bytes`, not of `file`, so the result is an
    // empty string and no error.
    bytes << file.rdbuf();
    if (file.bad()) throw IOException("Could not read " + path);
    return bytes.str();
}

// Logs why a step failed; every such failure is transient. The caller's own cancellation is rethrown.
void ReportStepFailure(const char* step, const std::string& transfer, const std::exception_ptr& failure,
                       const CancellationToken& token) {
    // Rethrows the stored exception to sort it by type; the specific handlers must stay ahead of
    // the one for std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRequestException& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[AuditUploader] Network error uploading {} for transfer {}", step, transfer), e);
    } catch (const TimeoutException&) {
        spdlog::warn("[AuditUploader] Timeout uploading {} for transfer {}", step, transfer);
    } catch (const OperationCanceledException&) {
        // A cancellation the caller did not ask for is treated as a timeout of the request. The
        // caller's own one goes on up to the upload loop, which then ends.
        if (token.IsCancellationRequested()) throw;
        spdlog::warn("[AuditUploader] Timeout uploading {} for transfer {}", step, transfer);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err,
                     fmt::format("[AuditUploader] Unexpected error uploading {} for transfer {}", step, transfer), e);
    }
}

}  // namespace

AuditUploaderOptions DefaultAuditUploaderOptions() {
    AuditUploaderOptions options;
    options.ConnectionString = DatabaseManager::ConnectionString();
    // Processes that share this data directory compete for the same lock file.
    options.LockFile = std::filesystem::path(AppDataPaths::LocalAppData()) / "audit-upload.lock";
    return options;
}

// The cross-process lock of the loop: taken without waiting, then kept until the loop ends.
class AuditUploader::CycleLock {
public:
    explicit CycleLock(std::filesystem::path path) : m_path(std::move(path)) {}
    ~CycleLock() {
        // Closing the descriptor also releases the lock, which belongs to the open file.
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    CycleLock(const CycleLock&) = delete;
    CycleLock& operator=(const CycleLock&) = delete;

    // True when this loop holds the lock (now or already).
    bool TryHold() {
        if (m_held) return true;
        // The descriptor is kept after a failed attempt, so later cycles only repeat the lock
        // call.
        if (m_fd < 0) {
            // A failure to create the directory shows up in the open call below, which reports it.
            std::error_code ignored;
            std::filesystem::create_directories(m_path.parent_path(), ignored);
            // O_CLOEXEC keeps the descriptor out of programs started by this process, which would
            // otherwise hold the lock after it is closed here.
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (m_fd < 0) ThrowErrno("Could not open the upload lock " + m_path.string(), errno);
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
        } else if (errno != EWOULDBLOCK) {
            ThrowErrno("Could not lock " + m_path.string(), errno);
        }
        return m_held;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_held = false;
};

// `apiKey` and `auditEnabled` are called through RunBlocking, again and again during a cycle, so
// they must tolerate calls from the blocking pool and should return the current value.
AuditUploader::AuditUploader(HttpClient& apiClient, HttpClient& uploadClient,
                             std::function<std::optional<std::string>()> apiKey, std::function<bool()> auditEnabled,
                             AuditUploaderOptions options)
    : m_api(apiClient),
      m_upload(uploadClient),
      m_apiKey(std::move(apiKey)),
      m_auditEnabled(std::move(auditEnabled)),
      m_options(std::move(options)) {}

// Unreadable JSON and an absent or empty hash all give none. The form of the hash is not checked
// here; HexToBytes does that just before the upload.
std::optional<std::string> AuditUploader::GetCsvHashFromEnvelope(std::string_view envelopeJson) {
    try {
        auto envelope = AuditEnvelope::FromJson(envelopeJson);
        if (!envelope || !envelope->CsvHash || envelope->CsvHash->empty()) return std::nullopt;
        return envelope->CsvHash;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs until `token` is cancelled and then returns normally instead of throwing. Failures of a
// single cycle are logged, and the loop goes on.
boost::asio::awaitable<void> AuditUploader::ProcessPendingUploadsAsync(CancellationToken token) {
    // The wake signal: completed by a new row, replaced after each wake-up. The handler shares it, since a raise
    // on another thread may still call the handler after it has been removed.
    struct WakeSignal {
        std::mutex Mutex;
        TaskCompletionSource<void> Source;

        Task<void> Current() {
            // The lock is needed because Renew may replace Source while another thread raises the
            // signal.
            std::lock_guard lock(Mutex);
            return Source.GetTask();
        }
        void Set() {
            std::lock_guard lock(Mutex);
            // Further rows before the next Renew find the source already completed, so many
            // inserts lead to a single wake-up.
            Source.TrySetResult();
        }
        void Renew() {
            std::lock_guard lock(Mutex);
            // A source that is not completed is kept, so a signal nobody has used yet cannot be
            // lost.
            if (Source.GetTask().IsCompleted()) Source = TaskCompletionSource<void>();
        }
    };
    auto signal = std::make_shared<WakeSignal>();
    struct Subscription {
        // Must be declared before Id, whose initialiser copies it into the handler; members are
        // initialised in declaration order.
        std::shared_ptr<WakeSignal> Signal;
        AuditLogManager::Subscription Id = AuditLogManager::AddOnRowInserted([signal = Signal] { signal->Set(); });
        // The last signal is completed, so that no abandoned task is left behind.
        ~Subscription() {
            AuditLogManager::RemoveOnRowInserted(Id);
            Signal->Set();
        }
    } subscription{signal};

    // Lives outside the loop, so a lock once taken is held through the waits between cycles as
    // well.
    CycleLock lock(m_options.LockFile);
    try {
        // The random wait keeps processes that start together from sending their first requests
        // together.
        co_await Delay(RandomWait(m_options.FirstWaitLimit), token);
    } catch (const OperationCanceledException&) {
        co_return;
    }
    while (!token.IsCancellationRequested()) {
        try {
            co_await RunCycleAsync(lock, token);
        } catch (...) {
            if (token.IsCancellationRequested()) break;
            LogException(spdlog::level::err, "[AuditUploader] Unexpected error in upload loop. Waiting for next cycle.",
                         std::current_exception());
        }
        // The cycle wait: a new row or the end of the wait, whichever comes first.
        const Task<void> wake = signal->Current();
        // Cancelled by the caller's token or by the timer, so one wait covers both. The timer
        // fires after CycleWait plus a random part below CycleJitterLimit.
        auto deadline = CancellationSource::CreateLinked(token);
        deadline.CancelAfter(m_options.CycleWait + RandomWait(m_options.CycleJitterLimit),
                             co_await boost::asio::this_coro::executor);
        try {
            co_await wake.WaitAsync(deadline.Token());
        } catch (const OperationCanceledException&) {
        }
        // Renewed before the next cycle queries the table: a row inserted earlier is seen by that
        // query, a later one completes the new source.
        if (wake.IsCompleted()) signal->Renew();
    }
}

// One pass over the stored states. Each query is limited to RowsPerStage rows, and what is left
// waits for a later cycle.
boost::asio::awaitable<void> AuditUploader::RunCycleAsync(CycleLock& lock, const CancellationToken& token) {
    const auto apiKey = co_await ReadApiKeyAsync();
    // Checked before the lock, so an instance that is signed out or has logging disabled does not
    // take it away from another one.
    if (!apiKey || !co_await ReadEnabledAsync()) {
        spdlog::debug("[AuditUploader] Signed out or local audit logging disabled, skipping cycle");
        co_return;
    }
    if (!lock.TryHold()) {
        spdlog::debug("[AuditUploader] Another instance is uploading audit rows, skipping cycle");
        co_return;
    }
    // The order lets a row finish in one cycle: an envelope accepted here moves its row to
    // EnvelopeCompleted, which the next stage queries afresh.
    co_await RunStageAsync(AuditUploadState::EnvelopePending, true, token);
    co_await RunStageAsync(AuditUploadState::EnvelopeCompleted, false, token);
    const auto& cs = m_options.ConnectionString;
    const int limit = m_options.RowsPerStage;
    // Blocking jobs capture by reference: the coroutine waits for each, and by-value captures in a temporary
    // lambda inside co_await are destroyed twice by GCC 12.
    const auto finished = co_await RunBlocking(
        [&] { return AuditLogManager::GetByUploadState(AuditUploadState::ManifestCompleted, limit, cs); });
    for (const auto& row : finished) {
        // Marked before the deletion, so that if the deletion fails the row is still found by the
        // query for Completed rows below, in a later cycle.
        co_await SetStateAsync(row.Id, AuditUploadState::Completed);
        co_await DeleteAsync(row.Id);
    }
    const auto completed =
        co_await RunBlocking([&] { return AuditLogManager::GetByUploadState(AuditUploadState::Completed, limit, cs); });
    // Clears rows whose deletion did not go through in an earlier cycle.
    for (const auto& row : completed) co_await DeleteAsync(row.Id);
}

// Handles the rows of one state in turn and keeps their retry counts. The rows are read once at
// the start, so rows that reach the state later wait for the next query.
boost::asio::awaitable<void> AuditUploader::RunStageAsync(AuditUploadState state, bool envelopeStage,
                                                          const CancellationToken& token) {
    const auto cs = m_options.ConnectionString;
    const int limit = m_options.RowsPerStage;
    const auto rows = co_await RunBlocking([&] { return AuditLogManager::GetByUploadState(state, limit, cs); });
    for (const auto& row : rows) {
        // Cancellation takes effect between rows as well as inside an upload.
        token.ThrowIfCancellationRequested();
        // With a limit of 3, a row is tried at counts 0, 1 and 2 and deleted when it is read with
        // count 3.
        if (row.UploadRetryCount >= m_options.MaxTransientFailures) {
            spdlog::warn("[AuditUploader] Discarding row {} after {} retries (transfer {})", row.Id,
                         row.UploadRetryCount, row.TransferId);
            co_await DeleteAsync(row.Id);
            continue;
        }
        const UploadResult result = envelopeStage ? co_await UploadAuditEnvelopeAsync(row, token)
                                                  : co_await UploadAuditManifestAsync(row, token);
        const std::int32_t id = row.Id;
        // Resetting on success gives the manifest stage a fresh count after the envelope stage.
        // Fatal needs nothing here because the upload method has deleted the row, and Skipped
        // leaves the count as it is.
        if (result == UploadResult::Success) {
            co_await RunBlocking([&] { AuditLogManager::ResetUploadRetryCount(id, cs); });
        } else if (result == UploadResult::Transient) {
            co_await RunBlocking([&] { AuditLogManager::IncrementUploadRetryCount(id, cs); });
        }
    }
}

// Posts the envelope with its two signatures. The row and the token are taken by value, so they
// live in the coroutine's own frame across its suspensions.
boost::asio::awaitable<UploadResult> AuditUploader::UploadAuditEnvelopeAsync(PendingAuditLog row,
                                                                             CancellationToken token) {
    // Read again for each row, because the setting can change while a stage is working through its
    // list. Skipped does not count as an attempt.
    if (!co_await ReadEnabledAsync()) co_return UploadResult::Skipped;
    const auto apiKey = co_await ReadApiKeyAsync();
    // A missing key keeps the row but counts as a failed attempt.
    if (!apiKey) co_return UploadResult::Transient;
    const std::string& transfer = row.TransferId;
    // Null and empty signatures are treated alike. Trying again would not supply one, so the row
    // is deleted.
    if (row.SenderSig.value_or("").empty() || row.ReceiverSig.value_or("").empty()) {
        spdlog::warn("[AuditUploader] Missing signature(s) for transfer {}. Cannot upload.", transfer);
        co_await DeleteAsync(row.Id);
        co_return UploadResult::Fatal;
    }
    try {
        spdlog::debug("[AuditUploader] Uploading envelope for transfer {}", transfer);
        HttpRequestMessage request;
        request.Method = "POST";
        request.Url = "audit-log";
        request.BearerToken = *apiKey;
        request.ContentType = kJsonContentType;
        request.Body = UploaderJsonContext::Default().Serialize(
            EnvelopeUploadRequest{row.EnvelopeJson, row.SenderSig, row.ReceiverSig});
        const HttpResponseMessage response = co_await m_api.SendAsync(std::move(request), token);
        const std::string body = response.ReadAsString();
        if (response.IsSuccessStatusCode()) {
            spdlog::info("[AuditUploader] Envelope uploaded successfully for transfer {}", transfer);
            // If this update fails after the server has accepted the envelope, the handler below
            // reports it and the result is Transient, so a row still in its old state is posted
            // again.
            co_await RunBlocking([&] { AdvanceEnvelopeUploadState(row); });
            co_return UploadResult::Success;
        }
        const UploadErrorResponse error = ReadUploadError(body);
        // Only this exact word deletes the row; any other error type, an unknown one included,
        // leads to another attempt.
        if (error.ErrorType == "fatal") {
            spdlog::warn("[AuditUploader] Fatal error uploading envelope for transfer {}: {} (HTTP {})", transfer,
                         error.Error.value_or(""), response.StatusCode);
            co_await DeleteAsync(row.Id);
            co_return UploadResult::Fatal;
        }
        spdlog::warn("[AuditUploader] Transient error uploading envelope for transfer {}: {} (HTTP {})", transfer,
                     error.Error.value_or(""), response.StatusCode);
        co_return UploadResult::Transient;
    } catch (...) {
        // A plain call, since co_await is not allowed in a handler. It returns for every failure
        // except the caller's own cancellation, and the line after the handler then gives
        // Transient.
        ReportStepFailure("envelope", transfer, std::current_exception(), token);
    }
    co_return UploadResult::Transient;
}

// Sends the CSV file in two steps: the API is asked for an upload URL by the file's hash, then the
// bytes go to that URL. The hash comes from the stored envelope, not from the file on disk.
boost::asio::awaitable<UploadResult> AuditUploader::UploadAuditManifestAsync(PendingAuditLog row,
                                                                             CancellationToken token) {
    if (!co_await ReadEnabledAsync()) co_return UploadResult::Skipped;
    const auto apiKey = co_await ReadApiKeyAsync();
    if (!apiKey) co_return UploadResult::Transient;
    const std::string& transfer = row.TransferId;
    const std::string path = row.CsvFilePath.value_or("");
    // An empty path skips the disk check, and an error during the check counts as no file.
    const bool exists = !path.empty() && co_await RunBlocking([&] {
        std::error_code ignored;
        return std::filesystem::is_regular_file(path, ignored);
    });
    if (!exists) {
        spdlog::warn("[AuditUploader] CSV file missing for transfer {}: {}", transfer, path);
        co_await DeleteAsync(row.Id);
        co_return UploadResult::Fatal;
    }
    const auto hash = GetCsvHashFromEnvelope(row.EnvelopeJson);
    // Without the hash neither the URL request nor the checksum header can be made, so the row is
    // given up.
    if (!hash) {
        spdlog::warn("[AuditUploader] Could not extract CsvHash from envelope for transfer {}", transfer);
        co_await DeleteAsync(row.Id);
        co_return UploadResult::Fatal;
    }
    try {
        spdlog::debug("[AuditUploader] Requesting presigned URL for CSV {} (transfer {})", *hash, transfer);
        HttpRequestMessage request;
        request.Method = "POST";
        request.Url = "audit-log/upload-url";
        request.BearerToken = *apiKey;
        request.ContentType = kJsonContentType;
        request.Body = UploaderJsonContext::Default().Serialize(PresignedUrlRequest{*hash});
        const HttpResponseMessage response = co_await m_api.SendAsync(std::move(request), token);
        const std::string body = response.ReadAsString();
        if (!response.IsSuccessStatusCode()) {
            const UploadErrorResponse error = ReadUploadError(body);
            if (error.ErrorType == "fatal") {
                spdlog::warn("[AuditUploader] Fatal error getting presigned URL for transfer {}: {}", transfer,
                             error.Error.value_or(""));
                co_await DeleteAsync(row.Id);
                co_return UploadResult::Fatal;
            }
            spdlog::warn("[AuditUploader] Transient error getting presigned URL for transfer {}: {}", transfer,
                         error.Error.value_or(""));
            co_return UploadResult::Transient;
        }
        // An absent value becomes an empty response, which matches no known status and ends in the
        // unexpected-response branch.
        const auto presigned =
            UploaderJsonContext::Default().Deserialize<PresignedUrlResponse>(body).value_or(PresignedUrlResponse{});
        // The server already has the content under this hash, so the file is neither read nor
        // sent.
        if (presigned.CsvStatus == "already_exists") {
            spdlog::info("[AuditUploader] CSV already exists on server for transfer {}", transfer);
            co_await SetStateAsync(row.Id, AuditUploadState::ManifestCompleted);
            co_return UploadResult::Success;
        }
        // "upload_required" without a URL is handled like an unknown status, and the row is
        // deleted.
        if (presigned.CsvStatus != "upload_required" || presigned.PresignedUrl.value_or("").empty()) {
            // The body is logged without the URL's query, where a signature would travel.
            spdlog::warn("[AuditUploader] Unexpected presigned URL response for transfer {}: {}", transfer,
                         presigned.PresignedUrl
                             ? UploaderJsonContext::Default().Serialize(PresignedUrlResponse{
                                   presigned.Status, presigned.CsvStatus, LoggableUrl(*presigned.PresignedUrl)})
                             : body);
            co_await DeleteAsync(row.Id);
            co_return UploadResult::Fatal;
        }
        // Checked once more just before the file is read and sent, since the setting may have
        // changed during the request. The row keeps its state, and a later cycle asks for a new
        // URL.
        if (!co_await ReadEnabledAsync()) co_return UploadResult::Skipped;
        std::string bytes;
        // Has its own handler so that a read error gets its own message; the row is kept for
        // another attempt.
        try {
            bytes = co_await RunBlocking([&] { return ReadAllBytes(path); });
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn,
                         fmt::format("[AuditUploader] Failed to read CSV file for transfer {}", transfer), e);
            co_return UploadResult::Transient;
        }
        spdlog::debug("[AuditUploader] Uploading CSV to presigned URL for transfer {}", transfer);
        HttpRequestMessage put;
        put.Method = "PUT";
        // An address chosen by the server, used with the separate upload client. The API key is
        // not set on this request, since a presigned URL carries its own authorisation.
        put.Url = *presigned.PresignedUrl;
        put.Body = std::move(bytes);
        put.ContentType = "text/csv";
        // The header takes the Base64 form of the raw digest, not of its hexadecimal text: 64
        // digits become 32 bytes and then 44 characters. S3 rejects a body whose SHA-256 differs,
        // for example when the file has changed since the envelope was made.
        put.Headers.push_back({"x-amz-checksum-sha256", Base64Encode(HexToBytes(*hash))});
        const HttpResponseMessage uploaded = co_await m_upload.SendAsync(std::move(put), token);
        if (uploaded.IsSuccessStatusCode()) {
            spdlog::info("[AuditUploader] CSV uploaded successfully for transfer {}", transfer);
            co_await SetStateAsync(row.Id, AuditUploadState::ManifestCompleted);
            co_return UploadResult::Success;
        }
        // 503 is the only HTTP status here that leads to another attempt; other failures, such as
        // 403, delete the row below.
        if (uploaded.StatusCode == 503) {
            spdlog::warn("[AuditUploader] S3 temporarily unavailable (Slow Down) for transfer {}", transfer);
            co_return UploadResult::Transient;
        }
        spdlog::warn("[AuditUploader] CSV upload permanently rejected for transfer {}: HTTP {} — {}", transfer,
                     uploaded.StatusCode, uploaded.ReadAsString());
        co_await DeleteAsync(row.Id);
        co_return UploadResult::Fatal;
    } catch (...) {
        ReportStepFailure("manifest", transfer, std::current_exception(), token);
    }
    co_return UploadResult::Transient;
}

// Makes blocking database calls, so it must run inside RunBlocking. A row with a CSV path goes on
// to the manifest stage; one without a path has nothing more to send and is deleted.
void AuditUploader::AdvanceEnvelopeUploadState(const PendingAuditLog& row) {
    if (!row.CsvFilePath.value_or("").empty()) {
        AuditLogManager::UpdateUploadState(row.Id, AuditUploadState::EnvelopeCompleted, m_options.ConnectionString);
    } else {
        AuditLogManager::DeleteById(row.Id, m_options.ConnectionString);
    }
}

boost::asio::awaitable<std::optional<std::string>> AuditUploader::ReadApiKeyAsync() {
    auto key = co_await RunBlocking([&] { return m_apiKey(); });
    // An empty key counts as signed out, so callers need to test only for a value.
    if (key && key->empty()) key.reset();
    co_return key;
}

boost::asio::awaitable<bool> AuditUploader::ReadEnabledAsync() {
    co_return co_await RunBlocking([&] { return m_auditEnabled(); });
}

boost::asio::awaitable<void> AuditUploader::DeleteAsync(std::int32_t id) {
    // The copy lives in the coroutine's frame until the job is done, so the job can capture it by
    // reference.
    const auto cs = m_options.ConnectionString;
    co_await RunBlocking([&] { AuditLogManager::DeleteById(id, cs); });
}

// Stores the new state before the caller goes on, which is what lets a later cycle continue from
// the right step.
boost::asio::awaitable<void> AuditUploader::SetStateAsync(std::int32_t id, AuditUploadState state) {
    const auto cs = m_options.ConnectionString;
    co_await RunBlocking([&] { AuditLogManager::UpdateUploadState(id, state, cs); });
}

}  // namespace brevantix
