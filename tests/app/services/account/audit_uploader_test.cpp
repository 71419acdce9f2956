#include "app/services/account/audit_uploader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "app/services/http/http_client.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/account_api.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

// The upper bound for a log line to appear. It stays far below the ten-minute cycle wait in
// Options, so a second cycle seen within it was woken by a new row and not by the timer.
constexpr auto kWait = std::chrono::seconds(30);
const std::string kEmail = "owner@studio.test";

std::string LowerHexSha256(const std::string& bytes) { return ToLowerInvariant(Sha256Hex::Of(bytes)); }

// What Find reports about a row. State is the stage whose query returned the row, not the text in
// its UploadState field.
struct StoredRow {
    std::int32_t Id;
    AuditUploadState State;
    std::int32_t Retries;
};

class AuditUploaderTest : public ::testing::Test {
protected:
    // The account's key equals the initial m_key, so a test begins signed in. Only the API client
    // is given the /api/ address; the manifest upload goes through the other client.
    AuditUploaderTest()
        : m_api(std::make_shared<standin::AccountApi>(
              std::vector<standin::StandInAccount>{{kEmail, "pw", "", "key-owner", ""}})),
          m_server(std::vector<std::shared_ptr<standin::IHttpRoute>>{m_api}),
          m_apiClient(m_server.ClientOptions(m_server.Origin() + "/api/")),
          m_uploadClient(m_server.ClientOptions()),
          m_cs(testkit::CopyTemplateDatabase(m_dir / "data" / "app.db")) {}

    // The first wait and the jitter are cut to a millisecond so that a loop starts its first cycle
    // at once. Uploaders made by one fixture get the same database and lock file, which lets two
    // of them compete as two running instances would.
    AuditUploaderOptions Options() const {
        AuditUploaderOptions options;
        options.ConnectionString = m_cs;
        options.LockFile = m_dir / "data" / "audit-upload.lock";
        options.FirstWaitLimit = std::chrono::milliseconds(1);
        options.CycleWait = std::chrono::minutes(10);  // only a new row starts the next cycle
        options.CycleJitterLimit = std::chrono::milliseconds(1);
        return options;
    }

    // The key and the switch are read through callbacks at the time of use, so SetKey and
    // m_enabled also affect an uploader that already exists. The callbacks capture the fixture,
    // which must therefore outlive the uploader. A null client selects the fixture's own.
    std::unique_ptr<AuditUploader> MakeUploader(HttpClient* apiClient = nullptr) {
        return std::make_unique<AuditUploader>(
            apiClient ? *apiClient : m_apiClient, m_uploadClient,
            [this]() -> std::optional<std::string> {
                std::lock_guard lock(m_keyMutex);
                return m_key;
            },
            [this] { return m_enabled.load(); }, Options());
    }

    // A row with signatures and, when `csv` is given, a manifest file whose hash the envelope carries.
    PendingAuditLog Row(const std::string& transferId, std::optional<std::string> csv = std::nullopt) {
        // Without a CSV the envelope has no hash and the row no path; such a row is finished, and
        // deleted, once its envelope is accepted. With one, it still has the manifest stage ahead.
        AuditEnvelope envelope;
        envelope.TransferId = transferId;
        PendingAuditLog row;
        row.TransferId = transferId;
        row.SenderSig = "sender-sig";
        row.ReceiverSig = "receiver-sig";
        if (csv) {
            // The hash has to be set before the envelope is turned into JSON below, or the row
            // would name a file its envelope knows nothing of.
            envelope.CsvHash = LowerHexSha256(*csv);
            const auto path = m_dir / "AuditLogs" / (*envelope.CsvHash + ".csv");
            testkit::WriteFile(path, *csv);
            row.CsvFilePath = path.string();
        }
        row.EnvelopeJson = envelope.ToCanonicalJson();
        return row;
    }

    // Inserts the row and returns it as stored (with its id).
    PendingAuditLog Insert(const PendingAuditLog& row) {
        AuditLogManager::Insert(row, m_cs);
        // The search runs through the stages because a test may store a row directly in a later
        // one. It matches by transfer id, so ids must be unique within a test or an earlier row is
        // returned.
        for (auto state : {AuditUploadState::EnvelopePending, AuditUploadState::EnvelopeCompleted,
                           AuditUploadState::ManifestCompleted, AuditUploadState::Completed}) {
            for (const auto& stored : AuditLogManager::GetByUploadState(state, 1000, m_cs)) {
                if (stored.TransferId == row.TransferId) return stored;
            }
        }
        // Also reached when a running loop has uploaded and deleted the row before the lookup.
        // Where that can happen, insert through AuditLogManager directly.
        throw std::runtime_error("row not stored");
    }

    // Nothing is returned when the row is in none of the four stages, which the tests read as
    // deleted.
    std::optional<StoredRow> Find(const std::string& transferId) const {
        for (auto state : {AuditUploadState::EnvelopePending, AuditUploadState::EnvelopeCompleted,
                           AuditUploadState::ManifestCompleted, AuditUploadState::Completed}) {
            for (const auto& stored : AuditLogManager::GetByUploadState(state, 1000, m_cs)) {
                if (stored.TransferId == transferId) return StoredRow{stored.Id, state, stored.UploadRetryCount};
            }
        }
        return std::nullopt;
    }

    void SetKey(std::optional<std::string> key) {
        // Pairs with the lock in the key callback, which a running loop calls while the test
        // changes the key.
        std::lock_guard lock(m_keyMutex);
        m_key = std::move(key);
    }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return m_server.Run(std::move(operation));
    }

    // Starts the loop; the returned source stops it (StopLoop waits for its end).
    std::pair<CancellationSource, Task<void>> StartLoop(AuditUploader& uploader) {
        // The task runs a member coroutine of the uploader, so the uploader must stay alive until
        // StopLoop has returned.
        CancellationSource source;
        auto task = SpawnTask(m_server.Executor(), uploader.ProcessPendingUploadsAsync(source.Token()), "uploader");
        return {source, task};
    }
    void StopLoop(std::pair<CancellationSource, Task<void>>& loop) {
        loop.first.Cancel();
        // A cancelled loop must end normally; an exception escaping through the task fails the
        // test here.
        EXPECT_NO_THROW(m_server.Run(loop.second.WaitAsync()));
    }

    testkit::LogCapture m_log;
    testkit::TempDir m_dir;
    std::shared_ptr<standin::AccountApi> m_api;
    testing::HttpsStandIn m_server;
    HttpClient m_apiClient;
    HttpClient m_uploadClient;
    std::string m_cs;
    std::mutex m_keyMutex;
    // No value means signed out.
    std::optional<std::string> m_key = "key-owner";
    std::atomic<bool> m_enabled{true};
};

TEST_F(AuditUploaderTest, EnvelopeAnswersDecideBetweenDeletingAndRetrying) {
    // Change alters the row before it is stored. Requests counts calls to the envelope endpoint,
    // so 0 means the uploader refused the row without asking the service.
    struct Case {
        std::string Name;
        std::optional<standin::EndpointFault> Fault;
        std::function<void(PendingAuditLog&)> Change;
        UploadResult Expected;
        bool RowKept;
        size_t Requests;
    };
    auto fault = [](int status, std::optional<std::string> body, bool html = false) {
        standin::EndpointFault f;
        f.Status = status;
        f.Body = std::move(body);
        f.HtmlBody = html;
        return f;
    };
    // The two answers with status 400 differ only in error_type, and that decides: "fatal" deletes
    // the row, "retry" keeps it. Without a type, the 500 and the 502 page count as transient. A
    // missing or empty signature is fatal before anything is sent.
    const std::vector<Case> cases = {
        {"accepted, no manifest: done", std::nullopt, nullptr, UploadResult::Success, false, 1},
        {"fatal", fault(400, R"({"error":"bad envelope","error_type":"fatal"})"), nullptr, UploadResult::Fatal, false,
         1},
        {"retry type", fault(400, R"({"error":"later","error_type":"retry"})"), nullptr, UploadResult::Transient, true,
         1},
        {"500 without type", fault(500, std::nullopt), nullptr, UploadResult::Transient, true, 1},
        {"HTML error page", fault(502, std::nullopt, true), nullptr, UploadResult::Transient, true, 1},
        {"missing receiver signature", std::nullopt, [](PendingAuditLog& r) { r.ReceiverSig.reset(); },
         UploadResult::Fatal, false, 0},
        {"empty sender signature", std::nullopt, [](PendingAuditLog& r) { r.SenderSig = ""; }, UploadResult::Fatal,
         false, 0},
    };
    auto uploader = MakeUploader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fault stays set until it is cleared, so the previous case's answer would otherwise
        // leak into this one.
        m_api->ClearFaults();
        if (c.Fault) m_api->SetFault("audit-log", *c.Fault);
        auto row = Row("t-" + c.Name);
        if (c.Change) c.Change(row);
        const size_t before = m_api->CountRequests("audit-log");
        const auto stored = Insert(row);
        EXPECT_EQ(Run(uploader->UploadAuditEnvelopeAsync(stored)), c.Expected);
        EXPECT_EQ(Find(row.TransferId).has_value(), c.RowKept);
        EXPECT_EQ(m_api->CountRequests("audit-log") - before, c.Requests);
    }
    // A proxy's HTML page is no error body: the ordinary transient line, nothing unexpected.
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn,
                               "[AuditUploader] Transient error uploading envelope for transfer t-HTML error page:  "
                               "(HTTP 502)"));
    EXPECT_TRUE(m_log.LinesStartingWith("[AuditUploader] Unexpected error").empty());
    // What the service received: the envelope text and both signatures, under the Bearer key.
    const auto envelopes = m_api->Envelopes();
    // Of the seven cases only the first is accepted; answers forced by a fault and rows refused
    // locally leave no envelope at the service.
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].EnvelopeJson, Row("t-accepted, no manifest: done").EnvelopeJson);
    EXPECT_EQ(envelopes[0].SenderSig, "sender-sig");
    EXPECT_EQ(m_api->Requests().front().Headers.at("authorization"), "Bearer key-owner");
}

// A stalled answer and an unreachable service are transient, each with its own line.
TEST_F(AuditUploaderTest, TimeOutsAndNetworkFailuresAreTransientWithTheirLines) {
    auto slowOptions = m_server.ClientOptions(m_server.Origin() + "/api/");
    slowOptions.Timeout = std::chrono::milliseconds(300);
    HttpClient slow(slowOptions);
    standin::EndpointFault stall;
    stall.Delay = std::chrono::milliseconds(2000);
    m_api->SetFault("audit-log", stall);
    const auto stalled = Insert(Row("t-slow"));
    EXPECT_EQ(Run(MakeUploader(&slow)->UploadAuditEnvelopeAsync(stalled)), UploadResult::Transient);
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn, "[AuditUploader] Timeout uploading envelope for transfer t-slow"));
    m_api->ClearFaults();

    // A port nobody listens on (bound, then let go).
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port. The number has to be read while the acceptor
        // is open; the end of the block closes it, and a connection to that port is then refused.
        boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = closed.local_endpoint().port();
    }
    HttpClient down(m_server.ClientOptions("https://127.0.0.1:" + std::to_string(port) + "/api/"));
    const auto unreachable = Insert(Row("t-down"));
    EXPECT_EQ(Run(MakeUploader(&down)->UploadAuditEnvelopeAsync(unreachable)), UploadResult::Transient);
    EXPECT_TRUE(
        m_log.Contains(spdlog::level::warn, "[AuditUploader] Network error uploading envelope for transfer t-down"));
    // A transient failure keeps the row for a later attempt, whichever way the request failed.
    EXPECT_TRUE(Find("t-slow") && Find("t-down"));
    EXPECT_TRUE(m_log.LinesStartingWith("[AuditUploader] Unexpected error").empty());
}

TEST_F(AuditUploaderTest, AnAcceptedEnvelopeWithAManifestWaitsForTheManifest) {
    auto uploader = MakeUploader();
    const auto stored = Insert(Row("with-csv", "Path,Size\r\na.txt,1\r\n"));
    EXPECT_EQ(Run(uploader->UploadAuditEnvelopeAsync(stored)), UploadResult::Success);
    // The row must survive the accepted envelope, because it still holds the path of the CSV to
    // send. Compare the case without a manifest above, where success deletes it.
    EXPECT_EQ(Find("with-csv")->State, AuditUploadState::EnvelopeCompleted);
}

TEST_F(AuditUploaderTest, ManifestAnswersAndTheChecksumTheStorageVerifies) {
    // An empty Endpoint goes with cases that set no fault. Puts counts requests to the storage
    // endpoint, not those asking for the upload URL.
    struct Case {
        std::string Name;
        std::string Endpoint;  // where the fault goes
        std::optional<standin::EndpointFault> Fault;
        std::function<void(PendingAuditLog&)> Change;
        bool AlreadyStored;
        UploadResult Expected;
        std::optional<AuditUploadState> StateAfter;  // none: deleted
        size_t Puts;
    };
    auto status = [](int code, std::optional<std::string> body = std::nullopt) {
        standin::EndpointFault f;
        f.Status = code;
        f.Body = std::move(body);
        return f;
    };
    // A fatal result deletes the row, while a transient one leaves it at EnvelopeCompleted, so a
    // later attempt repeats the manifest step without sending the envelope again. For example, a
    // PUT answered 403 ends in deletion and one answered 503 keeps the row, each after one PUT.
    // Cases with a missing file, path or hash fail before any PUT.
    const std::vector<Case> cases = {
        {"uploaded", "", std::nullopt, nullptr, false, UploadResult::Success, AuditUploadState::ManifestCompleted, 1},
        {"already stored: no PUT", "", std::nullopt, nullptr, true, UploadResult::Success,
         AuditUploadState::ManifestCompleted, 0},
        {"PUT 403", "upload", status(403, "<Error/>"), nullptr, false, UploadResult::Fatal, std::nullopt, 1},
        {"PUT 503", "upload", status(503, "<Error/>"), nullptr, false, UploadResult::Transient,
         AuditUploadState::EnvelopeCompleted, 1},
        {"upload-url fatal", "audit-log/upload-url", status(400, R"({"error":"no","error_type":"fatal"})"), nullptr,
         false, UploadResult::Fatal, std::nullopt, 0},
        {"upload-url 500", "audit-log/upload-url", status(500), nullptr, false, UploadResult::Transient,
         AuditUploadState::EnvelopeCompleted, 0},
        {"unexpected csv_status", "audit-log/upload-url", status(200, R"({"status":"ok","csv_status":"weird"})"),
         nullptr, false, UploadResult::Fatal, std::nullopt, 0},
        {"upload_required without URL", "audit-log/upload-url",
         status(200, R"({"status":"ok","csv_status":"upload_required","presigned_url":""})"), nullptr, false,
         UploadResult::Fatal, std::nullopt, 0},
        // The file changed after its hash went into the envelope: the storage refuses the checksum.
        {"file differs from its hash", "", std::nullopt,
         [](PendingAuditLog& r) { testkit::WriteFile(*r.CsvFilePath, "tampered"); }, false, UploadResult::Fatal,
         std::nullopt, 1},
        {"CSV file missing", "", std::nullopt, [](PendingAuditLog& r) { std::filesystem::remove(*r.CsvFilePath); },
         false, UploadResult::Fatal, std::nullopt, 0},
        {"no CSV path", "", std::nullopt, [](PendingAuditLog& r) { r.CsvFilePath.reset(); }, false, UploadResult::Fatal,
         std::nullopt, 0},
        {"envelope without hash", "", std::nullopt,
         [](PendingAuditLog& r) { r.EnvelopeJson = AuditEnvelope{}.ToCanonicalJson(); }, false, UploadResult::Fatal,
         std::nullopt, 0},
        {"envelope not JSON", "", std::nullopt, [](PendingAuditLog& r) { r.EnvelopeJson = "{oops"; }, false,
         UploadResult::Fatal, std::nullopt, 0},
    };
    auto uploader = MakeUploader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        m_api->ClearFaults();
        if (c.Fault) m_api->SetFault(c.Endpoint, *c.Fault);
        // The case name makes each CSV, and so each hash, different. With equal content, the
        // manifest stored by the first case could make later ones look already uploaded.
        const std::string csv = "Path,Size\r\n" + c.Name + ",1\r\n";
        auto row = Row("m-" + c.Name, csv);
        if (c.AlreadyStored) m_api->AddManifest(LowerHexSha256(csv), csv);
        // Runs after Row has written the file and fixed the hash in the envelope, and before the
        // row is stored. That is how the "tampered" bytes end up beside a hash of the old ones.
        if (c.Change) c.Change(row);
        // Puts the row where an accepted envelope would have left it, so the manifest step can be
        // tested without the envelope step.
        row.UploadState = "EnvelopeCompleted";
        const auto stored = Insert(row);
        const size_t puts = m_api->CountRequests("upload");
        EXPECT_EQ(Run(uploader->UploadAuditManifestAsync(stored)), c.Expected);
        const auto after = Find(row.TransferId);
        // Turns a missing row into an empty optional, so deletion and a remaining stage compare
        // against the same expected field.
        EXPECT_EQ(after ? std::optional(after->State) : std::nullopt, c.StateAfter);
        EXPECT_EQ(m_api->CountRequests("upload") - puts, c.Puts);
    }
    // The accepted upload: exact bytes, "text/csv", no Authorization, and the checksum the storage checked.
    const std::string csv = "Path,Size\r\nuploaded,1\r\n";
    // Rebuilds the content of the case named "uploaded" from the pattern used in the loop above.
    EXPECT_EQ(m_api->Manifests().at(LowerHexSha256(csv)), csv);
    for (const auto& request : m_api->Requests()) {
        // The other endpoints belong to the account API, where the Bearer key is expected; it must
        // not travel along to the storage.
        if (request.Endpoint != "upload") continue;
        EXPECT_FALSE(request.Headers.count("authorization"));
        EXPECT_EQ(request.Headers.at("content-type"), "text/csv");
    }
}

TEST_F(AuditUploaderTest, SignedOutOrAuditOffSendsNothing) {
    auto uploader = MakeUploader();
    // One row waits in each stage, so both upload methods have something they could send.
    const auto envelopeRow = Insert(Row("off-envelope"));
    auto manifestRow = Row("off-manifest", "x");
    manifestRow.UploadState = "EnvelopeCompleted";
    const auto storedManifestRow = Insert(manifestRow);

    m_enabled = false;
    // With auditing off the step reports Skipped; without a key, further down, it reports
    // Transient. Neither result deletes the row or sends a request.
    EXPECT_EQ(Run(uploader->UploadAuditEnvelopeAsync(envelopeRow)), UploadResult::Skipped);
    EXPECT_EQ(Run(uploader->UploadAuditManifestAsync(storedManifestRow)), UploadResult::Skipped);
    m_enabled = true;
    SetKey(std::nullopt);
    EXPECT_EQ(Run(uploader->UploadAuditEnvelopeAsync(envelopeRow)), UploadResult::Transient);
    EXPECT_EQ(Run(uploader->UploadAuditManifestAsync(storedManifestRow)), UploadResult::Transient);
    EXPECT_TRUE(m_api->Requests().empty());
    EXPECT_TRUE(Find("off-envelope") && Find("off-manifest"));

    // The loop with audit logging off: cycles pass, rows stay, the service hears nothing.
    SetKey("key-owner");
    // The key is back by now, so the switch alone holds the loop from sending.
    m_enabled = false;
    auto loop = StartLoop(*uploader);
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Signed out or local audit logging disabled", kWait));
    // Without this the second wait would be satisfied by the first cycle's line and prove nothing
    // about the wake-up.
    m_log.Clear();
    Insert(Row("off-woken"));  // wakes the loop for another skipped cycle
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Signed out or local audit logging disabled", kWait));
    StopLoop(loop);
    EXPECT_TRUE(m_api->Requests().empty());
    EXPECT_TRUE(Find("off-envelope") && Find("off-manifest") && Find("off-woken"));
}

TEST_F(AuditUploaderTest, TheLoopCarriesRowsThroughEveryStageAndANewRowWakesIt) {
    auto uploader = MakeUploader();
    // One failure first: the row is retried at the next cycle with its count raised, then reset by the success.
    standin::EndpointFault once;
    once.Status = 500;
    // The fault answers a single request with 500; the next envelope request is accepted.
    once.Times = 1;
    m_api->SetFault("audit-log", once);
    const std::string csv = "Path,Size\r\nfirst.txt,4\r\n";
    // Stored before the loop starts, so the first cycle meets this row and the failure.
    Insert(Row("first", csv));
    auto loop = StartLoop(*uploader);
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Transient error uploading envelope for transfer first", kWait));

    // The loop now waits ten minutes; a new row wakes it at once (and may have uploaded and removed it before a
    // lookup here could find it).
    AuditLogManager::Insert(Row("second"), m_cs);
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Envelope uploaded successfully for transfer second", kWait));
    // Reaching this line takes "first" through its retried envelope and then its manifest, all
    // after the wake-up by "second".
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] CSV uploaded successfully for transfer first", kWait));
    StopLoop(loop);
    EXPECT_FALSE(Find("first"));
    EXPECT_FALSE(Find("second"));
    EXPECT_EQ(m_api->Manifests().at(LowerHexSha256(csv)), csv);
    // Three envelope requests: the failed one for "first", its retry, and the one for "second".
    EXPECT_EQ(m_api->CountRequests("audit-log"), 3u);
}

TEST_F(AuditUploaderTest, ARowPastItsRetriesIsDiscardedWithoutARequest) {
    auto uploader = MakeUploader();
    auto row = Row("worn");
    // The row enters the table with its retries already used up, so the first cycle discards it
    // instead of uploading; no failing requests have to be played through.
    row.UploadRetryCount = 500;
    Insert(row);
    auto loop = StartLoop(*uploader);
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Discarding row", kWait));
    StopLoop(loop);
    EXPECT_FALSE(Find("worn"));
    EXPECT_EQ(m_api->CountRequests("audit-log"), 0u);
    const auto lines = m_log.LinesStartingWith("[AuditUploader] Discarding row");
    // Exactly one line, so the row was not met again by a later cycle.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after 500 retries (transfer worn)"), std::string::npos) << lines[0];
}

TEST_F(AuditUploaderTest, ASecondInstanceDoesNotUploadTheSameRows) {
    // Slow answers make the two loops overlap.
    standin::EndpointFault slow;
    slow.Delay = std::chrono::milliseconds(200);
    m_api->SetFault("audit-log", slow);
    // The second uploader gets its own API client, but takes the same database and lock file from
    // Options.
    HttpClient secondClient(m_server.ClientOptions(m_server.Origin() + "/api/"));
    auto first = MakeUploader();
    auto second = MakeUploader(&secondClient);
    // All three rows are stored before either loop starts, so both loops have the same work in
    // front of them.
    for (int i = 0; i < 3; ++i) Insert(Row("shared-" + std::to_string(i)));
    auto loopA = StartLoop(*first);
    auto loopB = StartLoop(*second);
    // Logged by whichever loop finds the lock taken; the test does not depend on which one that
    // is.
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Another instance is uploading audit rows", kWait));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_log.WaitForLine(
            "[AuditUploader] Envelope uploaded successfully for transfer shared-" + std::to_string(i), kWait));
    }
    StopLoop(loopA);
    StopLoop(loopB);
    // One request per row. Had both loops uploaded them, the count would be higher, up to six.
    EXPECT_EQ(m_api->CountRequests("audit-log"), 3u);
}

TEST_F(AuditUploaderTest, CancellingTheLoopEndsItDuringARequest) {
    standin::EndpointFault stalled;
    // The answer's body stalls, which keeps the request open until the loop is cancelled.
    stalled.StallBody = true;
    m_api->SetFault("audit-log", stalled);
    auto uploader = MakeUploader();
    Insert(Row("stalled"));
    auto loop = StartLoop(*uploader);
    // The line announces the upload, so the cancellation below comes after the loop has taken up
    // the row and not during its first wait.
    ASSERT_TRUE(m_log.WaitForLine("[AuditUploader] Uploading envelope for transfer stalled", kWait));
    StopLoop(loop);
    EXPECT_EQ(Find("stalled")->Retries, 0);  // a cancelled request is no failure of the row
}

TEST(AuditUploaderCsvHash, ReadsTheEnvelopesHashOrNothing) {
    AuditEnvelope envelope;
    envelope.CsvHash = "ab";
    EXPECT_EQ(AuditUploader::GetCsvHashFromEnvelope(envelope.ToCanonicalJson()), "ab");
    // An empty hash counts as no hash, so a caller has one absent value to test for.
    envelope.CsvHash = "";
    EXPECT_EQ(AuditUploader::GetCsvHashFromEnvelope(envelope.ToCanonicalJson()), std::nullopt);
    envelope.CsvHash.reset();
    EXPECT_EQ(AuditUploader::GetCsvHashFromEnvelope(envelope.ToCanonicalJson()), std::nullopt);
    // Valid JSON that is no object, and below it JSON that breaks off, both give nothing instead
    // of an exception.
    EXPECT_EQ(AuditUploader::GetCsvHashFromEnvelope("null"), std::nullopt);
    EXPECT_EQ(AuditUploader::GetCsvHashFromEnvelope("[1"), std::nullopt);
}

}  // namespace
}  // namespace brevantix
