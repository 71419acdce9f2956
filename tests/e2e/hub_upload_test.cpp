// A member uploads into the owner's upload folder over loopback: the member's visitor session scans and offers the
// batch, the owner's runtime receives it into a staging folder and publishes it; saved uploads resume.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/services/hub/owner/hub_post_webhook_retry_service.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/e2e/hub_visitor_fixture.hpp"
#include "tests/hub/hub_acl_fixture.hpp"
#include "tests/standin/webhook_endpoint.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_upload_test {
namespace {

namespace fs = std::filesystem;

// Answers the workspace webhook's calls from a script in order, the last answer for every later call, and counts
// them.
class SequencedWebhook final : public standin::IHttpRoute {
public:
    // `answers` must hold at least one entry, because Handle() falls back on the last one. The
    // path and the script stay fixed after construction, so only the call count needs the mutex.
    SequencedWebhook(std::string path, std::vector<standin::WebhookAnswer> answers)
        : m_path(std::move(path)), m_answers(std::move(answers)) {}

    // A request for another path gets no response from here and is not counted, so WaitForCalls()
    // sees hits on `m_path` alone.
    std::optional<standin::HttpExchangeResponse> Handle(const standin::HttpExchangeRequest& request) override {
        if (request.Path != m_path) return std::nullopt;
        std::lock_guard lock(m_mutex);
        // The count of earlier calls is also the index of the answer, capped at the last entry.
        // With two answers, call 1 takes index 0, call 2 index 1, and call 3 min(2, 1) = 1 again.
        const auto& answer = m_answers.at(std::min(m_calls, m_answers.size() - 1));
        // The count rises before the response is built, so a waiter wakes as soon as a call has
        // arrived, even when the answer it gets is one whose body stalls.
        ++m_calls;
        m_called.notify_all();
        return standin::WebhookResponseFor(answer);
    }
    // Calls that came before the wait count too, since the total is compared and not the number of
    // new arrivals. Returns false if `count` is not reached within kWait.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_called.wait_for(lock, kWait, [&] { return m_calls >= count; });
    }

private:
    const std::string m_path;
    const std::vector<standin::WebhookAnswer> m_answers;
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::size_t m_calls = 0;
};

// The log capture comes before the fixture's worker threads: spdlog swaps its default logger without ordering the
// swap against the threads that log through it, so a capture begun mid-test races with them.
struct HubUploadLogFirst {
    testkit::LogCapture m_log;
};

// Bases are constructed in the order written here and destroyed in reverse, so the capture exists
// before HubVisitorEndToEnd sets anything up and outlives its teardown. Swapping the two bases
// would undo that.
class HubUploadEndToEnd : protected HubUploadLogFirst, public HubVisitorEndToEnd {
protected:
    // Saves a project with two root folders, "Big" and "Inbox", and then lays out the files the
    // member sends. The upload policy and the upload rule both concern node 2, the Inbox; "Big"
    // gets neither.
    HubUploadEndToEnd() {
        fs::create_directories(m_dir / "inbox");
        auto inbox = Node(2, std::nullopt, HubNodeKind::Folder, "Inbox", Folder("inbox"), 2);
        // The node is copied into the list handed to SaveProject, so the policy has to be set
        // before that call.
        inbox.UploadPolicy = HubUploadPolicy::Allowed;
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1), inbox},
                    {hub_test::NodeRule(1, hub_test::Id(2), HubPermission::Upload)});
        // Docs holds two files of 5 and 70000 bytes, 70005 in total, plus a folder without files.
        // The tests compare against these numbers, so a change here changes their expectations as
        // well.
        testkit::WriteFile(m_dir / "outgoing" / "Docs" / "a.txt", "alpha");
        testkit::WriteFile(m_dir / "outgoing" / "Docs" / "sub" / "b.txt", std::string(70000, 'b'));
        fs::create_directories(m_dir / "outgoing" / "Docs" / "empty");
    }

    // Looks the token up in the root listing on each call instead of keeping one, so an upload
    // built after the member's session was restarted uses what the new session lists. An empty
    // result means no entry is named "Inbox".
    std::string InboxToken() {
        for (const auto& entry : Root()) {
            if (entry.Name == "Inbox") return *entry.NodeToken;
        }
        return {};
    }

    // Builds a first-time upload with a fresh transfer id. The resuming tests start from the same
    // request, then set Resume, clear the destination token and fill in the batch id and manifest
    // of a checkpoint. `Checkpoint` captures the fixture, so the run has to end before the fixture
    // does.
    HubVisitorSession::UploadRequest Upload(std::vector<std::string> items) {
        HubVisitorSession::UploadRequest request;
        request.TransferId = Guid::NewGuid();
        request.Items = std::move(items);
        request.DestinationToken = InboxToken();
        request.DestinationDisplay = "Inbox";
        request.Checkpoint = [this](HubTransferCheckpoint saved) -> asio::awaitable<void> {
            // The coroutine has no co_await while it holds the lock, so the mutex is taken and
            // released on the same worker thread.
            std::lock_guard lock(m_checkpointMutex);
            m_checkpoints.push_back(std::move(saved));
            co_return;
        };  // awaited by the run, which the test awaits
        return request;
    }

    // The member's 48 MiB folder "outgoing/Large", uploaded at 4 MiB/s on the workers once the member browses;
    // `Sent` follows the bytes the member has sent.
    struct LargeUpload {
        HubVisitorSession::UploadRequest Request;
        // Shared with the progress callback, which goes on storing into the counter from the
        // workers after this struct has been moved or the test has returned to its own work.
        std::shared_ptr<std::atomic<std::int64_t>> Sent = std::make_shared<std::atomic<std::int64_t>>(0);
        Task<HubTransferRunOutcome> Run;
    };
    // At 4 MiB/s the 48 MiB take about twelve seconds. A test that waits for more than 8 MiB sent
    // therefore gets there after about two seconds, with some 40 MiB still to go, and can
    // interrupt the stream without racing against its end.
    LargeUpload StartLargeUpload() {
        fs::create_directories(m_dir / "outgoing" / "Large");
        // resize_file needs an existing file. The temporary stream creates it with one byte and
        // closes it at the end of the statement; the next line then extends it to 48 << 20 =
        // 50331648 bytes, the added part reading as zeros.
        std::ofstream(m_dir / "outgoing" / "Large" / "movie.bin").put('x');
        fs::resize_file(m_dir / "outgoing" / "Large" / "movie.bin", 48 << 20);
        Browse();
        m_session->CurrentPeer()->SetUploadLimitBytesPerSecond(4 << 20);
        LargeUpload upload;
        upload.Request = Upload({(m_dir / "outgoing" / "Large").string()});
        // Both captures are shared pointers held by value, so the callback depends on neither the
        // local `upload` nor the fixture. The count is stored before the signal is raised, so a
        // waiter that wakes reads the new value.
        upload.Request.Progress = [sent = upload.Sent, seen = m_seen](const ProgressInfo& progress) {
            sent->store(progress.BytesTransferred);
            seen->Notify();
        };
        upload.Run = SpawnTask(m_workers.GetExecutor(), m_session->RunUploadAsync(upload.Request), "test upload");
        return upload;
    }

    // Reads the owner's side of the transfer table through a store of its own, so the tests see
    // what was persisted rather than what the runtime holds in memory.
    std::vector<HubTransferSessionRecord> OwnerRows() {
        HubTransferStore store(m_db.ConnectionString());
        return Run(store.LoadProjectAsync(HubTransferSide::Owner, m_projectId.ToString(), {}));
    }

    // The owner's slot is free again.
    bool WaitForIdleSlot() {
        // The state is read under the session's SyncRoot, as the runtime changes it on other
        // threads. Without a session the condition stays false, so this suits tests whose member
        // is still connected; those whose member left wait for the session list to empty instead.
        return WaitForMonitoring([&] {
            auto session = OnlySession();
            if (!session) return false;
            std::lock_guard lock(session->SyncRoot());
            return session->TransferMachine.State() == HubOwnerTransferState::Idle;
        });
    }

    static std::string Describe(const HubTransferRunOutcome& outcome) {
        return outcome.ErrorCode.value_or("") + ": " + outcome.DisplayMessage.value_or("");
    }

    // The workspace webhook at the stand-in, in the owner's account record.
    std::string UseWorkspaceWebhook(std::shared_ptr<standin::IHttpRoute> route = nullptr) {
        // Without a route of its own a test gets `m_webhooks`, answered through ScriptWebhook(). A
        // test that passes a route scripts that one itself, and `m_webhooks` then sees none of the
        // calls.
        m_standIn->AddRoute(route ? std::move(route) : m_webhooks);
        const std::string url = m_standIn->HttpBase() + kHookPath;
        // Replaces the whole account record, so whatever the record held before is gone and the
        // JSON here has to carry all that the owner needs for the workspace webhook.
        m_db.Exec("INSERT OR REPLACE INTO KeyValueStore VALUES ('AccountRecord', '{\"workspace\": {\"id\": 3, "
                  "\"settings\": {\"webhook_url\": \"" + url + "\"}}, \"cached_email\": \"owner@example.test\"}');");
        return url;
    }
    // Sets the answer for the calls from here on. A test that wants different answers for the
    // pre-transfer and the post-transfer call has to switch between the two, or use a
    // SequencedWebhook, which needs no timing.
    void ScriptWebhook(standin::WebhookAnswer answer) { m_webhooks->Script(kHookPath, std::move(answer)); }

    static constexpr const char* kHookPath = "/webhooks/hub";
    std::shared_ptr<standin::WebhookEndpoint> m_webhooks = std::make_shared<standin::WebhookEndpoint>();
    std::mutex m_checkpointMutex;
    // Filled from the worker threads in the order the checkpoints were saved, hence the mutex.
    // back() is the latest, and the resuming tests take their batch id and manifest from it.
    std::vector<HubTransferCheckpoint> m_checkpoints;
};

TEST_F(HubUploadEndToEnd, AMemberUploadsAFolderIntoTheUploadFolder) {
    Browse();
    const auto request = Upload({(m_dir / "outgoing" / "Docs").string()});
    // An empty token would mean that the Inbox was not listed for the member; stopping here keeps
    // that from showing up as a puzzling upload error.
    ASSERT_FALSE(request.DestinationToken.empty());
    const auto outcome = Run(m_session->RunUploadAsync(request));
    ASSERT_TRUE(outcome.Success) << Describe(outcome);
    EXPECT_EQ(outcome.FileCount, 2);
    // 5 bytes of a.txt and 70000 of b.txt. The empty folder adds neither to the bytes nor to the
    // file count of 2.
    EXPECT_EQ(outcome.TotalBytes, 70005);
    EXPECT_TRUE(outcome.AuthorizationLease);
    EXPECT_EQ(testkit::Snapshot(m_dir / "inbox" / "Docs"), testkit::Snapshot(m_dir / "outgoing" / "Docs"));
    EXPECT_TRUE(fs::is_directory(m_dir / "inbox" / "Docs" / "empty"));
    // Staging folders carry ".bx_part_" in their names. None may remain beside the published files
    // once the member has been told of success.
    for (const auto& entry : fs::directory_iterator(m_dir / "inbox")) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        EXPECT_EQ(m_checkpoints.back().BatchId, outcome.BatchId);
    }
    // The owner's row is gone once the upload is published.
    ASSERT_TRUE(WaitForIdleSlot());
    // Read after the slot is idle, because the member's run can return while the owner is still
    // settling the transfer.
    EXPECT_TRUE(OwnerRows().empty());
}

// Three calls reach the webhook in this test: the pre-transfer check, which turns down one of
// three items, the post-transfer call, which fails, and the retry started by hand, which succeeds.
TEST_F(HubUploadEndToEnd, TheWebhookApprovesPartOfAnUploadAndAFailedPostCallIsRetriedByHand) {
    UseWorkspaceWebhook();
    testkit::WriteFile(m_dir / "outgoing" / "Photos" / "p.jpg", "photo");
    fs::create_directories(m_dir / "outgoing" / "Large");
    std::ofstream(m_dir / "outgoing" / "Large" / "big.bin").put('x');
    fs::resize_file(m_dir / "outgoing" / "Large" / "big.bin", 2 << 20);
    standin::WebhookAnswer partly;
    // The rejection names the selected top-level item, not the files below it, so the whole Photos
    // folder drops out of the upload.
    partly.RejectedItems = std::vector<std::optional<std::string>>{"Photos"};
    ScriptWebhook(partly);
    Browse();
    // The 2 MiB file now needs about a second. That is the time in which the test swaps the
    // webhook's answer after the first call; at full speed the post-transfer call could arrive
    // first and still get the old answer.
    m_session->CurrentPeer()->SetUploadLimitBytesPerSecond(2 << 20);
    auto request = Upload({(m_dir / "outgoing" / "Docs").string(), (m_dir / "outgoing" / "Photos").string(),
                           (m_dir / "outgoing" / "Large").string()});
    auto run = SpawnTask(m_workers.GetExecutor(), m_session->RunUploadAsync(request), "test upload");
    // The post-transfer call, once the data is in, is answered 500.
    ASSERT_TRUE(m_webhooks->WaitForRequests(kHookPath, 1, 30s));
    standin::WebhookAnswer down;
    down.Kind = standin::WebhookAnswerKind::ErrorJson;
    down.Error = "unavailable";
    ScriptWebhook(down);
    const auto outcome = Run(run.WaitAsync());
    ASSERT_TRUE(outcome.Success) << Describe(outcome);
    // Only the approved items were published, and the member was told how many came through.
    EXPECT_TRUE(fs::exists(m_dir / "inbox" / "Docs" / "a.txt"));
    EXPECT_TRUE(fs::exists(m_dir / "inbox" / "Large" / "big.bin"));
    EXPECT_FALSE(fs::exists(m_dir / "inbox" / "Photos"));
    // a.txt, b.txt and big.bin. The member offered four files, and p.jpg went with the rejected
    // Photos item. The last checkpoint has to carry the same reduced count, since a resume would
    // start from it.
    EXPECT_EQ(outcome.FileCount, 3);
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        EXPECT_EQ(m_checkpoints.back().FileCount, 3);
    }
    // The number of requests is cumulative: the second one is the post-transfer call that is
    // answered with the error.
    ASSERT_TRUE(m_webhooks->WaitForRequests(kHookPath, 2, 30s));
    ASSERT_TRUE(WaitForIdleSlot());
    // Waits until the monitoring entries are written, so that the kept call can be read from the
    // database below.
    Run(m_runtime->FlushMonitoringAsync().WaitAsync());

    // The kept call goes out again by hand and is recorded as a child of the failed call's entry.
    const std::string failedKey = m_db.Scalar("SELECT EventKey FROM HubPostWebhookRetries;");
    ASSERT_FALSE(failedKey.empty());
    ScriptWebhook(standin::WebhookAnswer{});
    // The retry service gets nothing but the database, which shows that a kept call can be
    // repeated from its stored record without the runtime that first made it.
    HubPostWebhookRetryService::Dependencies deps;
    deps.ConnectionString = m_db.ConnectionString();
    HubPostWebhookRetryService retries(deps);
    const auto retried = Run(retries.RetryAsync(m_projectId, failedKey, {}));
    EXPECT_TRUE(retried.Succeeded) << retried.Error.value_or("");
    // The retry's activity key is the failed key followed by "/retry/" and a suffix, so the
    // pattern matches children of this one entry. Exactly one shows that the single retry was
    // recorded once.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE '" + failedKey + "/retry/%';"), "1");
    EXPECT_EQ(m_webhooks->Requests(kHookPath).size(), 3u);
}

// The offsets the member's peer sent batches from, in order ("[Transfer] Sending batch ... from offset N of T.").
std::vector<std::int64_t> SentOffsets(testkit::LogCapture& log) {
    std::vector<std::int64_t> offsets;
    for (const auto& line : log.LinesStartingWith("[Transfer] Sending batch ")) {
        const auto at = line.find(" from offset ");
        // The searched text is 13 characters long, so the substring starts at the number, and
        // stoll stops at the first character that is not a digit. "... from offset 8388608 of
        // 50331648." gives 8388608.
        if (at != std::string::npos) offsets.push_back(std::stoll(line.substr(at + 13)));
    }
    return offsets;
}

// Covers a deliberate stop: the member defers the transfer, the owner keeps the row, the staging
// folder and the lease, and a second run with the same transfer id finishes the batch.
TEST_F(HubUploadEndToEnd, AnUploadStoppedMidStreamResumesFromItsStagedBytesWithTheIssuedLease) {
    auto upload = StartLargeUpload();
    auto& log = m_log;
    const auto peer = m_session->CurrentPeer();
    auto& request = upload.Request;
    const auto sent = upload.Sent;
    auto& run = upload.Run;
    // Stopped once a good part is staged on the owner's side.
    ASSERT_TRUE(WaitForState([&] { return sent->load() > (8 << 20); }));
    Run(m_session->DeferTransferAsync(request.TransferId));
    const auto stopped = Run(run.WaitAsync());
    ASSERT_EQ(stopped.Status, FileTransferStatus::Deferred) << Describe(stopped);
    ASSERT_TRUE(stopped.AuthorizationLease);
    // The member's run ends on its own side first; the owner's row has its final state once the
    // slot is idle.
    ASSERT_TRUE(WaitForIdleSlot());
    auto rows = OwnerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].State, HubTransferLifecycle::ReadyToResume);
    ASSERT_TRUE(rows[0].Payload.StagingPath);
    EXPECT_TRUE(fs::is_directory(*rows[0].Payload.StagingPath));
    const auto issuedLease = rows[0].Payload.AuthorizationLease;
    // The lease the member got back has to be the one on the owner's row, as the resume below
    // presents the member's copy.
    EXPECT_EQ(issuedLease, stopped.AuthorizationLease);
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        saved = m_checkpoints.back();
    }

    // A resume with the issued lease keeps it and goes on from the staged bytes.
    peer->SetUploadLimitBytesPerSecond(std::nullopt);
    auto resume = Upload(request.Items);
    resume.Progress = {};
    // The owner finds its saved row by this id, so the fresh one from Upload() is replaced. The
    // destination token is cleared for the same reason: the destination comes from the saved row,
    // not from the request.
    resume.TransferId = request.TransferId;
    resume.Resume = true;
    resume.DestinationToken.clear();
    // The batch id and manifest describe what was selected when the upload was saved. The run
    // holds the current files against them before it asks the owner for anything.
    resume.ExpectedBatchId = saved.BatchId;
    resume.SavedManifest = saved.ManifestJson;
    resume.AuthorizationLease = stopped.AuthorizationLease;
    const auto resumed = Run(m_session->RunUploadAsync(resume));
    ASSERT_TRUE(resumed.Success) << Describe(resumed);
    EXPECT_EQ(resumed.BatchId, saved.BatchId);
    EXPECT_EQ(resumed.AuthorizationLease, issuedLease);
    const auto offsets = SentOffsets(log);
    // One line per batch sent: the first run starts at 0, the resumed one beyond it. A second 0
    // would mean that the staged bytes were thrown away and sent again.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_GT(offsets[1], 0);
    EXPECT_EQ(testkit::Snapshot(m_dir / "inbox" / "Large"), testkit::Snapshot(m_dir / "outgoing" / "Large"));
    ASSERT_TRUE(WaitForIdleSlot());
    EXPECT_TRUE(OwnerRows().empty());
}

// Covers an abrupt end: nothing is deferred and no lease is kept by the member, yet the owner
// still saves the row on its own once the connection is gone.
TEST_F(HubUploadEndToEnd, AMemberThatEndsMidStreamResumesAfterItsRestartFromTheOwnersStagedBytes) {
    auto upload = StartLargeUpload();
    auto& log = m_log;
    auto& request = upload.Request;
    const auto sent = upload.Sent;
    auto& run = upload.Run;
    ASSERT_TRUE(WaitForState([&] { return sent->load() > (8 << 20); }));

    // The member's application goes away in the middle of the stream, with nothing said.
    EndSession();
    const auto cut = Run(run.WaitAsync());
    EXPECT_FALSE(cut.Success);
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 0; }));
    // The session goes before its transfer has ended and settled the row.
    std::vector<HubTransferSessionRecord> rows;
    // The row is assigned inside the condition, so the checks that follow look at the very read
    // that ended the wait and not at a later one.
    ASSERT_TRUE(WaitForMonitoring([&] {
        rows = OwnerRows();
        return rows.size() == 1 && rows[0].State != HubTransferLifecycle::Transferring;
    }));
    EXPECT_EQ(rows[0].State, HubTransferLifecycle::ReadyToResume);
    ASSERT_TRUE(rows[0].Payload.StagingPath);
    EXPECT_TRUE(fs::is_directory(*rows[0].Payload.StagingPath));
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        saved = m_checkpoints.back();
    }

    // Its next start resumes from what it saved, without a lease: the owner checks access again.
    StartSession();
    Browse();
    // Upload() comes after the new session is browsing, because it takes the Inbox token from that
    // session's listing.
    auto resume = Upload(request.Items);
    resume.TransferId = request.TransferId;
    resume.Resume = true;
    resume.DestinationToken.clear();
    resume.ExpectedBatchId = saved.BatchId;
    resume.SavedManifest = saved.ManifestJson;
    const auto resumed = Run(m_session->RunUploadAsync(resume));
    ASSERT_TRUE(resumed.Success) << Describe(resumed);
    EXPECT_TRUE(resumed.AuthorizationLease);
    // The owner issued a new lease for the resume instead of handing out the stored one, which
    // `rows` still holds as it was read before the restart.
    EXPECT_NE(resumed.AuthorizationLease, rows[0].Payload.AuthorizationLease);
    const auto offsets = SentOffsets(log);
    // The log capture spans both sessions of the member, so the first offset belongs to the run
    // that was cut and the second to the resumed one.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_GT(offsets[1], 0);
    EXPECT_EQ(testkit::Snapshot(m_dir / "inbox" / "Large"), testkit::Snapshot(m_dir / "outgoing" / "Large"));
}

TEST_F(HubUploadEndToEnd, AResumeIntoAVanishedDestinationIsRefusedNamingItAsTheMemberSawIt) {
    auto upload = StartLargeUpload();
    auto& request = upload.Request;
    const auto sent = upload.Sent;
    auto& run = upload.Run;
    ASSERT_TRUE(WaitForState([&] { return sent->load() > (8 << 20); }));
    Run(m_session->DeferTransferAsync(request.TransferId));
    const auto stopped = Run(run.WaitAsync());
    ASSERT_TRUE(WaitForIdleSlot());
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpointMutex);
        saved = m_checkpoints.back();
    }
    // Done once the slot is idle, so that the owner is no longer writing when its destination
    // folder disappears.
    fs::remove_all(m_dir / "inbox");

    auto resume = Upload(request.Items);
    resume.Progress = {};
    resume.TransferId = request.TransferId;
    resume.Resume = true;
    resume.DestinationToken.clear();
    resume.ExpectedBatchId = saved.BatchId;
    resume.SavedManifest = saved.ManifestJson;
    resume.AuthorizationLease = stopped.AuthorizationLease;
    const auto refused = Run(m_session->RunUploadAsync(resume));
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorCode, "upload_destination_unavailable");
    // The message uses the folder's name in the Hub, "Inbox", while the directory on disk is
    // called "inbox"; the member must not be shown the owner's path.
    EXPECT_EQ(refused.DisplayMessage, "The upload destination 'Inbox' is no longer available.");
}

// Uses one resume request twice. With unchanged files it gets as far as the owner, which refuses
// it; after a.txt has changed it ends on the member's side with another code, although the owner
// would still refuse it.
TEST_F(HubUploadEndToEnd, AResumeOfAChangedSelectionStopsBeforeAskingAndOneWithoutARowIsRefused) {
    Browse();
    const auto first = Run(m_session->RunUploadAsync(Upload({(m_dir / "outgoing" / "Docs").string()})));
    ASSERT_TRUE(first.Success) << Describe(first);
    ASSERT_TRUE(WaitForIdleSlot());
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpointMutex);
        saved = m_checkpoints.back();
    }
    auto resume = Upload({(m_dir / "outgoing" / "Docs").string()});
    resume.Resume = true;
    resume.DestinationToken.clear();
    resume.ExpectedBatchId = saved.BatchId;
    resume.SavedManifest = saved.ManifestJson;

    // The owner has no row of that transfer any more (it completed).
    const auto gone = Run(m_session->RunUploadAsync(resume));
    EXPECT_FALSE(gone.Success);
    EXPECT_EQ(gone.ErrorCode, "resume_not_found") << Describe(gone);

    // A resized file: the run ends before anything is asked of the owner.
    testkit::WriteFile(m_dir / "outgoing" / "Docs" / "a.txt", "alpha, longer");
    // a.txt now has 13 bytes instead of the 5 in the saved manifest. The error names the file, and
    // the outcome keeps the saved batch id rather than one made from the new contents.
    const auto changed = Run(m_session->RunUploadAsync(resume));
    EXPECT_EQ(changed.Status, FileTransferStatus::CancelledFilesChanged);
    EXPECT_EQ(changed.ErrorCode, "files_changed");
    EXPECT_NE(changed.DisplayMessage.value_or("").find("a.txt"), std::string::npos) << Describe(changed);
    EXPECT_EQ(changed.BatchId, saved.BatchId);
}

TEST_F(HubUploadEndToEnd, TheMemberRefusesWhatItCannotSendAndASavedBatchGoesOnUnderItsSavedTransfer) {
    // A saved upload: stopped for later once part of it is staged on the owner's side.
    fs::create_directories(m_dir / "outgoing" / "Hollow" / "inner");
    auto upload = StartLargeUpload();
    auto& log = m_log;
    const auto peer = m_session->CurrentPeer();
    auto& first = upload.Request;
    const auto sent = upload.Sent;
    auto& run = upload.Run;
    ASSERT_TRUE(WaitForState([&] { return sent->load() > (8 << 20); }));
    Run(m_session->DeferTransferAsync(first.TransferId));
    ASSERT_EQ(Run(run.WaitAsync()).Status, FileTransferStatus::Deferred);
    ASSERT_TRUE(WaitForIdleSlot());
    peer->SetUploadLimitBytesPerSecond(std::nullopt);
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        saved = m_checkpoints.back();
    }

    // Captured by reference in the last case's check and set anew before each run, so the check
    // counts just the batches sent by its own case.
    std::size_t offsetsBefore = 0;  // batches sent before the current case
    struct Case {
        std::string Name;
        std::vector<std::string> Items;
        std::optional<std::string> Destination;  // none: the Inbox's token
        bool Success;
        std::string Code;
        std::string Text;
        // Extra checks for a case, run after the outcome has been compared. It may be empty and is
        // tested before it is called.
        std::function<void(const HubTransferRunOutcome&)> Check;
    };
    // The cases share one session and run in this order. The first two are refused on the member's
    // side, and the last one uses up the saved row, which is why the owner's table can be expected
    // to be empty after the loop.
    const std::vector<Case> cases{
        {"no items", {}, std::nullopt, false, "no_files", "Choose at least one file or folder to upload.", {}},
        {"a blank destination",
         {(m_dir / "outgoing" / "Docs").string()},
         " \t",
         false,
         "upload_destination_missing",
         "Choose an upload-enabled Hub folder.",
         {}},
        // Empty folders are sent as markers.
        {"empty folders only",
         {(m_dir / "outgoing" / "Hollow").string()},
         std::nullopt,
         true,
         "",
         "",
         [&](const HubTransferRunOutcome&) { EXPECT_TRUE(fs::is_directory(m_dir / "inbox" / "Hollow" / "inner")); }},
        // A new upload of the saved batch resumes it under the saved transfer, from the staged bytes.
        {"the saved batch again",
         {(m_dir / "outgoing" / "Large").string()},
         std::nullopt,
         true,
         "",
         "",
         [&](const HubTransferRunOutcome& outcome) {
             EXPECT_EQ(outcome.BatchId, saved.BatchId);
             const auto offsets = SentOffsets(log);
             // Exactly one more batch was sent than before the case, and its offset above 0 shows
             // that it continued from the staged bytes.
             ASSERT_EQ(offsets.size(), offsetsBefore + 1);
             EXPECT_GT(offsets.back(), 0);
             EXPECT_EQ(testkit::Snapshot(m_dir / "inbox" / "Large"), testkit::Snapshot(m_dir / "outgoing" / "Large"));
             Run(m_runtime->FlushMonitoringAsync().WaitAsync());
             // Looks for the completed outcome under the first transfer's id, not the new id of
             // this request, which proves that the upload went on as the saved transfer. Both
             // sides are lowered because the stored id may differ in case from ToString().
             EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE '%/outcome' AND "
                                   "lower(json_extract(PayloadJson, '$.TransferId')) = lower('" +
                                   first.TransferId.ToString() +
                                   "') AND json_extract(PayloadJson, '$.Summary') "
                                   "LIKE 'Upload completed%';"),
                       "1");
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        offsetsBefore = SentOffsets(log).size();
        auto request = Upload(test.Items);
        // Without a destination in the case the request keeps the Inbox's token from Upload().
        if (test.Destination) request.DestinationToken = *test.Destination;
        std::vector<std::string> resolved;
        // Called with the batch id of the scanned selection. A returned row turns the new upload
        // into a continuation of that saved transfer; nothing returned means a fresh upload, as
        // for the Hollow folder. The references stay valid because the run is awaited within this
        // iteration.
        request.Resolver = [&](std::string batchId, std::optional<Guid> savedId,
                               CancellationToken) -> asio::awaitable<std::optional<HubTransferSessionRecord>> {
            // None of these requests is marked as a resume, so no saved transfer id may be passed
            // along.
            EXPECT_FALSE(savedId);
            resolved.push_back(batchId);
            if (batchId != saved.BatchId) co_return std::nullopt;
            HubTransferSessionRecord row;
            row.TransferId = first.TransferId;
            row.BatchId = saved.BatchId;
            row.Payload.ManifestJson = saved.ManifestJson;
            row.Payload.DestinationDisplay = "Inbox";
            co_return row;
        };
        const auto outcome = Run(m_session->RunUploadAsync(request));
        EXPECT_EQ(outcome.Success, test.Success) << Describe(outcome);
        if (!test.Success) {
            EXPECT_EQ(outcome.ErrorCode, test.Code);
            EXPECT_EQ(outcome.DisplayMessage, test.Text);
            EXPECT_TRUE(resolved.empty());  // refused before anything was scanned or asked
        } else {
            // The batch is looked up once per run, after the scan has given it an id.
            EXPECT_EQ(resolved.size(), 1u);
        }
        if (test.Check) test.Check(outcome);
        // The owner serves one transfer per session at a time, so the next case has to wait for
        // the slot or it could be refused as busy.
        ASSERT_TRUE(WaitForIdleSlot());
    }
    EXPECT_TRUE(OwnerRows().empty());
}

TEST_F(HubUploadEndToEnd, AnUploadTheWorkspaceWebhookRejectsFailsItsOwnerRowAndReceivesNothing) {
    UseWorkspaceWebhook();
    standin::WebhookAnswer rejected;
    rejected.Kind = standin::WebhookAnswerKind::Reject;
    ScriptWebhook(rejected);
    Browse();
    const auto request = Upload({(m_dir / "outgoing" / "Docs").string()});
    const auto outcome = Run(m_session->RunUploadAsync(request));
    EXPECT_FALSE(outcome.Success);
    EXPECT_EQ(outcome.Status, FileTransferStatus::RejectedWebhook) << Describe(outcome);
    ASSERT_TRUE(WaitForIdleSlot());
    const auto rows = OwnerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].TransferId, request.TransferId);
    // Unlike a completed upload, whose row is deleted, a rejected one stays with its reason, and
    // as Failed rather than ReadyToResume.
    EXPECT_EQ(rows[0].State, HubTransferLifecycle::Failed);
    EXPECT_EQ(rows[0].ErrorCode, "webhook_rejected");
    EXPECT_EQ(rows[0].ErrorDetail, "The transfer was not approved.");
    EXPECT_FALSE(fs::exists(m_dir / "inbox" / "Docs"));
    for (const auto& entry : fs::directory_iterator(m_dir / "inbox")) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    EXPECT_EQ(m_webhooks->Requests(kHookPath).size(), 1u);  // no post-transfer call
}

TEST_F(HubUploadEndToEnd, HostingThatStopsMidStreamReturnsWithTheUploadSavedToResume) {
    auto upload = StartLargeUpload();
    const auto sent = upload.Sent;
    auto& run = upload.Run;
    // 4 MiB of 48 is enough here: the stop has to fall within the stream, with bytes already
    // received that the saved row can report.
    ASSERT_TRUE(WaitForState([&] { return sent->load() > (4 << 20); }));

    // The owner stops hosting: once that has returned, the row is saved and nothing is left running.
    Run(m_runtime->StopAsync());
    // Read without waiting for the slot or for monitoring: StopAsync() must have saved the row by
    // the time it returns, and a wait here would hide it if that were no longer so.
    const auto rows = OwnerRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].State, HubTransferLifecycle::ReadyToResume);
    EXPECT_EQ(rows[0].ErrorDetail, "Interrupted");
    EXPECT_GT(rows[0].BytesTransferred, 0);  // what had come, not what the row held when the data began
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    // A single summary: stopping the host and ending the transfer must not each record an outcome.
    EXPECT_EQ(OutcomeSummaries(), std::vector<std::string>{"Transfer interrupted; available to resume"});
    EXPECT_FALSE(Run(run.WaitAsync()).Success);
}

TEST_F(HubUploadEndToEnd, AnUploadPublishedAsItsMemberLeavesAndHostingStopsIsSettledOnceAsCompleted) {
    // The pre-transfer check approves; the post-transfer call then never answers.
    standin::WebhookAnswer stalled;
    stalled.StallBody = true;
    // The first, default answer approves the upload; the second stalls, and would be repeated for
    // later calls.
    const auto hook = std::make_shared<SequencedWebhook>(kHookPath, std::vector<standin::WebhookAnswer>{{}, stalled});
    UseWorkspaceWebhook(hook);
    Browse();
    auto run = SpawnTask(m_workers.GetExecutor(),
                         m_session->RunUploadAsync(Upload({(m_dir / "outgoing" / "Docs").string()})), "test upload");
    // The second call is the post-transfer one, which is made after publishing. Its arrival
    // therefore means that the files are already in the Inbox, while the transfer itself has not
    // been settled.
    ASSERT_TRUE(hook->WaitForCalls(2));
    EXPECT_TRUE(fs::exists(m_dir / "inbox" / "Docs" / "a.txt"));

    // The member closes its application while the owner is still post-processing the published upload.
    EndSession();
    try {
        (void)Run(run.WaitAsync());
    } catch (const std::exception&) {
        // how the member's run ends is not this test's matter
    }
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->Sessions().empty(); }));
    // The row may still be there at this point, since the post-transfer call is pending. What it
    // must not say is that the upload can be resumed, because its files are already published.
    for (const auto& row : OwnerRows()) {
        EXPECT_NE(row.State, HubTransferLifecycle::ReadyToResume) << "a published upload offered for resuming";
    }

    // The owner stops hosting: the post call ends with the run, and the upload is settled once, as completed.
    Run(m_runtime->StopAsync());
    EXPECT_TRUE(OwnerRows().empty());
    const auto outcomes = OutcomeSummaries();
    // Both the member's leaving and the stop of hosting could settle the transfer; one entry shows
    // that just one of them did.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].starts_with("Upload completed")) << outcomes[0];
}

// A member peer speaking the upload messages itself, for what a well-behaved visitor session never sends.
class HubUploadRequestsEndToEnd : public HubRuntimeEndToEnd {
protected:
    // The Inbox is the project's one root folder here, which is what lets Request() take the first
    // listed entry as the destination.
    HubUploadRequestsEndToEnd() {
        fs::create_directories(m_dir / "inbox");
        auto inbox = Node(2, std::nullopt, HubNodeKind::Folder, "Inbox", Folder("inbox"), 2);
        inbox.UploadPolicy = HubUploadPolicy::Allowed;
        SaveProject(HubAccessMode::Permissive, {inbox}, {hub_test::NodeRule(1, hub_test::Id(2), HubPermission::Upload)});
        testkit::WriteFile(m_dir / "outgoing" / "a.txt", "alpha");
    }

    // Sends one request and returns the response to it. Responses are matched by position, not by
    // id: with two received before, it waits for three and reads index 2. So there must be no
    // other upload request waiting for its answer.
    HubUploadResponse Ask(HubUploadRequest request) {
        const auto before = m_inbox.WithPrefix("HUB_UPLOAD_RESPONSE:").size();
        Run(m_memberTransport->Peer()->SendHubControlMessageAsync(FormatHubControlMessage(request)).WaitAsync());
        EXPECT_TRUE(m_inbox.WaitFor("HUB_UPLOAD_RESPONSE:", before + 1));
        return *ReadHubControlMessage<HubUploadResponse>(m_inbox.WithPrefix("HUB_UPLOAD_RESPONSE:").at(before));
    }
    // The batch id, file count and size are what the member announces and need not match real
    // files. Each call lists the root again for the token, so the member has to have joined.
    HubUploadRequest Request(std::string batchId, std::int32_t files, std::int64_t bytes) {
        HubUploadRequest request;
        request.RequestId = Guid::NewGuid();
        request.TransferId = Guid::NewGuid();
        request.DestFolderToken = *List(std::nullopt).Entries->at(0).NodeToken;
        request.BatchId = std::move(batchId);
        request.FileCount = files;
        request.TotalBytes = bytes;
        return request;
    }
    // The member's peer offers the batch of `paths`, as a visitor session's run does.
    std::shared_ptr<const VirtualBatchMap> MapOf(const std::vector<std::string>& paths) {
        // The batch id and the map are made from one scan, so the id the peer offers belongs to
        // the contents of the map.
        const auto items = VirtualBatchScanner::ScanSelection(paths);
        return std::make_shared<const VirtualBatchMap>(
            VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items));
    }
    // The paths, the map and the sending flag have to be in place before StartSending(), which is
    // given no more than the batch id. To be taken by the owner, that id must be the one announced
    // in the upload request.
    void Offer(const std::vector<std::string>& paths, const std::shared_ptr<const VirtualBatchMap>& map) {
        const auto peer = m_memberTransport->Peer();
        peer->SetHubCapabilities(7);  // what a visitor session gives its peer
        peer->SetSendPaths(paths);
        peer->SetSenderMap(map);
        peer->SetIsSending(true);
        Run(peer->StartSending(map->BatchId));
    }
    // Empty once the owner has deleted the row, which is how a cancelled upload is told from a
    // saved one.
    std::optional<HubTransferSessionRecord> Row(Guid id) {
        HubTransferStore store(m_db.ConnectionString());
        return Run(store.GetAsync(id, HubTransferSide::Owner, {}));
    }
    bool WaitForIdleSlot() {
        return WaitForMonitoring([&] {
            auto session = OnlySession();
            if (!session) return false;
            std::lock_guard lock(session->SyncRoot());
            return session->TransferMachine.State() == HubOwnerTransferState::Idle;
        });
    }
    bool WaitForRow(Guid id, const std::function<bool(const std::optional<HubTransferSessionRecord>&)>& done) {
        const auto signal = std::make_shared<ChangeSignal>();
        // Subscribed before the first look at the row, so a change between that look and the wait
        // is not missed. The handler shares ownership of the signal, so the signal lasts as long
        // as the handler does.
        const auto handler = m_runtime->MonitoringChanged().Add([signal] { signal->Notify(); });
        HubTransferStore store(m_db.ConnectionString());
        bool ok = false;
        {
            std::unique_lock lock(signal->Mutex);
            ok = signal->Changed.wait_for(lock, kWait, [&] {
                return done(Run(store.GetAsync(id, HubTransferSide::Owner, {})));
            });
        }
        // Removed on success and on timeout alike, so that handlers do not pile up over several
        // waits.
        m_runtime->MonitoringChanged().Remove(handler);
        return ok;
    }
};

TEST_F(HubUploadRequestsEndToEnd, ABlankBatchIsRefusedAfterTheSlotAndAnOfferOfAnotherBatchFailsTheRow) {
    JoinAsMember();
    const std::vector<std::string> paths{(m_dir / "outgoing" / "a.txt").string()};
    const auto map = std::make_shared<const VirtualBatchMap>(
        VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection(paths)),
                                 VirtualBatchScanner::ScanSelection(paths)));

    const auto blank = Ask(Request("", 1, 5));
    EXPECT_FALSE(blank.Accepted);
    EXPECT_EQ(blank.ReasonCode, "invalid_batch");
    EXPECT_EQ(blank.DisplayMessage, "The upload did not include a valid batch identity.");
    EXPECT_TRUE(blank.SupportsStopAcknowledgement);

    // The slot was freed: the next request is taken, announcing one batch; the peer then offers another.
    const auto announced = Request(std::string(64, 'a'), 1, 5);
    // The announced id is 64 letters "a" with the right count and size for a.txt. The map carries
    // the id generated from the file, so the batch identity is what differs when the peer makes
    // its offer.
    const auto accepted = Ask(announced);
    ASSERT_TRUE(accepted.Accepted) << accepted.ReasonCode.value_or("") << ": " << accepted.DisplayMessage.value_or("");
    EXPECT_TRUE(accepted.AuthorizationLease);
    const auto peer = m_memberTransport->Peer();
    peer->SetHubCapabilities(7);  // what a visitor session gives its peer
    peer->SetSendPaths(paths);
    peer->SetSenderMap(map);
    peer->SetIsSending(true);
    Run(peer->StartSending(map->BatchId));
    // The member gets no upload response for a failed offer, so the row is what shows that the
    // owner has turned it down.
    ASSERT_TRUE(WaitForRow(announced.TransferId, [](const std::optional<HubTransferSessionRecord>& row) {
        return row && row->State == HubTransferLifecycle::Failed;
    }));
    HubTransferStore store(m_db.ConnectionString());
    const auto row = Run(store.GetAsync(announced.TransferId, HubTransferSide::Owner, {}));
    EXPECT_EQ(row->ErrorCode, "batch_mismatch");
    EXPECT_EQ(row->ErrorDetail,
              "The upload contents do not match transfer " + announced.TransferId.ToString() + ". Restart the upload.");
    EXPECT_FALSE(fs::exists(m_dir / "inbox" / "a.txt"));
}

TEST_F(HubUploadRequestsEndToEnd, AMemberThatLeavesBeforeOfferingItsAcceptedUploadLeavesItToResumeAndOffTheMonitor) {
    JoinAsMember();
    const auto announced = Request(std::string(64, 'a'), 1, 5);
    ASSERT_TRUE(Ask(announced).Accepted);
    // An accepted upload counts as active before a single byte or even an offer has arrived, so
    // leaving now must take it off the list again.
    ASSERT_EQ(m_runtime->ActiveTransfers().size(), 1u);

    // The member goes away before it offers the batch.
    m_catalogClient.reset();
    Run(m_memberTransport->DisposeAsync());
    m_memberTransport.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->Sessions().empty(); }));
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    const auto row = Row(announced.TransferId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_EQ(row->ErrorDetail, "Interrupted");
    Run(m_runtime->FlushMonitoringAsync().WaitAsync());
    EXPECT_EQ(OutcomeSummaries(), std::vector<std::string>{"Transfer interrupted; available to resume"});
}

TEST_F(HubUploadRequestsEndToEnd, AStoreErrorDuringAnOfferDeclinesItAndFreesTheSlotForTheNextRequest) {
    JoinAsMember();
    const std::vector<std::string> paths{(m_dir / "outgoing" / "a.txt").string()};
    const auto map = MapOf(paths);
    // Announces the real batch id, one file and 5 bytes, so that nothing but the unreadable table
    // stands in the way of the offer.
    const auto first = Request(map->BatchId, 1, 5);
    ASSERT_TRUE(Ask(first).Accepted);

    // The owner's transfer rows cannot be read while the offer is decided.
    m_db.Exec("ALTER TABLE HubTransferSessions RENAME TO HubTransferSessionsAway;");
    Offer(paths, map);
    // Works while the table is renamed, because the slot's state is read from the session in
    // memory and not from the database.
    ASSERT_TRUE(WaitForIdleSlot());
    // Restored before the second request, which needs the table to save its own row.
    m_db.Exec("ALTER TABLE HubTransferSessionsAway RENAME TO HubTransferSessions;");
    EXPECT_FALSE(fs::exists(m_dir / "inbox" / "a.txt"));
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());

    // The member is not told "busy" when it asks again.
    const auto again = Ask(Request(map->BatchId, 1, 5));
    EXPECT_TRUE(again.Accepted) << again.ReasonCode.value_or("") << ": " << again.DisplayMessage.value_or("");
}

TEST_F(HubUploadRequestsEndToEnd, AnUploadRequestOnAHungShareHoldsUpNoOtherMembersDownload) {
    testkit::WriteFile(m_dir / "inbox" / "ready.txt", "ready");
    AddMember(m_projectId, "stranger@example.com");
    JoinAsMember();

    // Another member joins and finds a file to download.
    auto other = Knock("stranger-tok");
    ASSERT_TRUE(Run(other->JoinOutcomeTask().WaitAsync()).Accepted);
    auto ladder = testkit::MakeLoopbackLadder(m_dir / "leases-other");
    const auto joined = Run(ladder->RunAsync(HubTransportRole::Client, other, "", {}, {}));
    ASSERT_TRUE(joined.Connected) << joined;
    const auto otherPeer = joined.Transport->Peer();
    const auto otherInbox = std::make_shared<Inbox>();
    otherPeer->OnHubControlMessage.Add([otherInbox](const std::string& message) { otherInbox->Add(message); });
    // Both sessions listen to their members (the owner's peer drops hub messages until then).
    ASSERT_TRUE(WaitUntil([&] {
        // The handler id is read under each session's lock and becomes non-zero once the session
        // has subscribed. Sending before that could lose the request, and the test would then time
        // out for the wrong reason.
        const auto sessions = m_runtime->Sessions();
        return sessions.size() == 2 && std::all_of(sessions.begin(), sessions.end(), [](const auto& session) {
                   std::lock_guard lock(session->SyncRoot());
                   return session->HubMessageHandler != 0;
               });
    }));
    auto otherCatalog = std::make_unique<HubFileCatalogClient>(otherPeer);
    const auto root = Run(otherCatalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {}));
    // The root's first entry is the Inbox. Listing it gives the token of ready.txt and the
    // revision that the download request has to quote.
    const auto folder = Run(otherCatalog->ListAsync(*root.Entries->at(0).NodeToken, std::nullopt, false, 30s, {}, {}));
    ASSERT_EQ(folder.Entries->size(), 1u);

    // The first member's upload finds its destination's share hung.
    m_probes->Hold("resolve");
    // Sent directly and not through Ask(), which would block for a response that cannot come while
    // the share is held.
    Run(m_memberTransport->Peer()
            ->SendHubControlMessageAsync(FormatHubControlMessage(Request(std::string(64, 'a'), 1, 5)))
            .WaitAsync());
    // Makes sure that the upload request is stuck before the download is asked for; otherwise the
    // download could be answered before the hang began and prove nothing.
    ASSERT_TRUE(m_probes->WaitUntilHeld());

    // The other member's download is answered all the same.
    auto download = HubDownloadRequest::Create();
    download.RequestId = Guid::NewGuid();
    download.TransferId = Guid::NewGuid();
    download.NodeTokens =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{*folder.Entries->at(0).NodeToken});
    download.Revision = folder.Revision;
    Run(otherPeer->SendHubControlMessageAsync(FormatHubControlMessage(download)).WaitAsync());
    ASSERT_TRUE(otherInbox->WaitFor("HUB_DOWNLOAD_RESPONSE:", 1));
    const auto answer =
        *ReadHubControlMessage<HubDownloadResponse>(otherInbox->WithPrefix("HUB_DOWNLOAD_RESPONSE:").at(0));
    EXPECT_TRUE(answer.Accepted) << answer.ReasonCode.value_or("") << ": " << answer.DisplayMessage.value_or("");

    // Once the share answers, so is the upload.
    m_probes->Release();
    // No earlier upload was requested in this test, so the first response in the inbox belongs to
    // the held request.
    ASSERT_TRUE(m_inbox.WaitFor("HUB_UPLOAD_RESPONSE:", 1));
    EXPECT_TRUE(ReadHubControlMessage<HubUploadResponse>(m_inbox.WithPrefix("HUB_UPLOAD_RESPONSE:").at(0))->Accepted);
    // The catalog client uses the transport's peer, so it goes before the transport is disposed.
    otherCatalog.reset();
    Run(joined.Transport->DisposeAsync());
}

TEST_F(HubUploadRequestsEndToEnd, CancellingAnAcceptedUploadBeforeItsOfferFreesTheSlotAtOnce) {
    JoinAsMember();
    const auto announced = Request(std::string(64, 'a'), 1, 5);
    ASSERT_TRUE(Ask(announced).Accepted);
    const auto started = std::chrono::steady_clock::now();
    // The cancelled upload's row is deleted, then the pending list is told.
    const auto deleted = std::make_shared<ChangeSignal>();
    // Registered before the cancel is sent, so the notice that follows the deletion cannot slip
    // by.
    const auto pendingHandler = m_runtime->PendingChanged().Add([deleted] { deleted->Notify(); });
    HubTransferAction cancel;
    cancel.TransferId = announced.TransferId;
    cancel.Action = HubTransferActionKind::Cancel;
    cancel.Direction = HubTransferDirection::Upload;
    cancel.BatchId = announced.BatchId;
    Run(m_memberTransport->Peer()->SendHubControlMessageAsync(FormatHubControlMessage(cancel)).WaitAsync());
    ASSERT_TRUE(WaitForIdleSlot());
    // Without a flow to read the Cancel, only the offer watch would free the slot, after a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    // The slot can become idle before the row is deleted, so the deletion is waited for
    // separately, with the row read again at each notice.
    EXPECT_TRUE(deleted->WaitFor([&] { return !Row(announced.TransferId); }));  // cancelled, not saved
    m_runtime->PendingChanged().Remove(pendingHandler);
    // Another batch id, to show that the slot takes an unrelated upload and not merely the same
    // one again.
    EXPECT_TRUE(Ask(Request(std::string(64, 'b'), 1, 5)).Accepted);
}

TEST_F(HubUploadRequestsEndToEnd, AnOfferRefusedAsItArrivesFreesItsUploadsSlotAtOnce) {
    JoinAsMember();
    // The JSON breaks off where the value should be, so the offer carries the right prefix but
    // cannot be parsed.
    const std::string malformed = "BATCH_OFFER:{\"BatchId\":|t|d";
    // Larger than one announced file allows: refused before it is read.
    const std::string oversize = "BATCH_OFFER:" + std::string(2 << 20, ' ');
    // Each round announces a new upload before it sends its bad offer. The second round's
    // acceptance thus also shows that the first bad offer left the slot usable.
    for (const std::string* offer : {&malformed, &oversize}) {
        SCOPED_TRACE(offer->size());
        const auto announced = Request(std::string(64, 'a'), 1, 5);
        ASSERT_TRUE(Ask(announced).Accepted);
        const auto started = std::chrono::steady_clock::now();
        // Queues the raw text as it stands, since the peer's regular way of sending builds a
        // well-formed offer from its map.
        Run(m_memberTransport->Peer()->QueueControlMessage(*offer).WaitAsync());
        ASSERT_TRUE(WaitForIdleSlot());
        // Only the offer watch would free the slot otherwise, after a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    }
}

}  // namespace
}  // namespace brevantix::e2e::hub_upload_test
