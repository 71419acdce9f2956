// The member's hub transfers on the hub page over a temporary database with the real store and coordinator and a
// scripted visitor session: attempts, outcomes, webhook notices, the automatic resume, the list and its actions.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "tests/app/services/ipc/hub_instance_support.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_transfer_attempts_test {

using testkit::FakeVisitorSession;
using testkit::kCodeA;
using testkit::kCodeB;
using S = HubTransferItemState;
using Item = HubTransferItemViewModel;
using testkit::PumpUntil;

// Tests drive both ends: the page through its view model, and the owner through the scripted
// session, whose runs stay open until a test finishes them. The usual path is Browse,
// AddHubTransfer, Start, some events, then Finish, which waits until the slot is free. Timers and
// save throttling follow a manual clock, so no test waits for real seconds. Row state is read from
// the item and what survives a restart from the database.
class HubTransferAttemptsTest : public testkit::JoinedHubTest {
protected:
    HubTransferAttemptsTest() {
        // m_clock has its default member initializer and so exists before this body runs, although
        // it is declared at the end of the class.
        Time = m_clock;
        Seed(kCodeA);
        Seed(kCodeB);
    }

    // Selects hub A and reports Browsing.
    void Browse() {
        Select(Row(kCodeA));
        Session().Report(HubVisitorState::Browsing);
        ASSERT_TRUE(PumpUntil([&] { return Hub().ShowJoinedConnectionDetails(); }));
    }
    // The id goes into the last two digits of a fixed guid, so it must lie between 0 and 99: 1
    // gives "...01" and 12 gives "...12". Known ids let a test find a stored row after its item is
    // gone.
    HubTransferSessionRecord Download(int id, std::string code = kCodeA) {
        auto record = HubTransferSessionRecord::Create();
        record.TransferId = Guid::Parse("00000000-0000-0000-0000-0000000000" + std::string(id < 10 ? "0" : "") +
                                        std::to_string(id));
        record.ProjectRef = std::move(code);
        record.Payload.DestinationPath = m_folder.Path().string();
        record.Payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"t1"});
        // With 100 bytes in total, the byte counts in the tests are percentages as well.
        record.TotalBytes = 100;
        return record;
    }
    // Starts from the download record and adds the upload fields. The download's destination path
    // and node tokens stay set.
    HubTransferSessionRecord Upload(int id) {
        auto record = Download(id);
        record.Direction = HubTransferDirection::Upload;
        record.Payload.DestinationToken = "dest";
        record.Payload.SourcePaths =
            std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/src/a"});
        return record;
    }
    // Download `n` transferring, its first `received` bytes in, before an owner that answers nothing more.
    std::shared_ptr<FakeVisitorSession::ScriptedRun> TransferringBeforeASilentOwner(QPointer<Item>& row, int n,
                                                                                    std::int64_t received) {
        // The row goes out through the parameter and the run is the return value, because callers
        // need both.
        row = Hub().MemberTransfers().AddHubTransfer(Download(n));
        auto run = Start(row);
        run->Progress(Bytes(received));
        EXPECT_TRUE(PumpUntil([&] { return row->State() == S::Transferring; }));
        // Set only once the row is transferring, so the start itself is still answered and just
        // the later requests, such as saving for later, meet silence.
        Session().SilentOwner = true;
        return run;
    }
    // Starts an attempt and returns the session run it opened. StartHubTransferAttemptAsync
    // completes while the transfer is still going, so the attempt remains open until Finish.
    // Comparing with the earlier run count keeps LastRun from handing back the run of a previous
    // attempt.
    std::shared_ptr<FakeVisitorSession::ScriptedRun> Start(Item* row, bool resume = false) {
        const std::size_t before = Session().Runs().size();
        Run(Hub().MemberTransfers().StartHubTransferAttemptAsync(row, resume, false));
        EXPECT_TRUE(PumpUntil([&] { return Session().Runs().size() > before; }));
        return Session().LastRun();
    }
    // Ends the run with the given outcome and waits for the page to digest it, so the caller can
    // read the row, the strip and the store directly afterwards.
    void Finish(const std::shared_ptr<FakeVisitorSession::ScriptedRun>& run, HubTransferRunOutcome outcome) {
        run->Finish(std::move(outcome));
        Settled();
    }
    // The attempt ended and the slot is free.
    void Settled() {
        // Both conditions are needed: the attempt task must have ended and the coordinator must
        // have released the slot, or the next start could still be turned away as busy. An invalid
        // task means that no attempt was ever made.
        EXPECT_TRUE(PumpUntil([&] {
            const auto& attempt = Hub().MemberTransfers().RunningHubTransferAttempt();
            return (!attempt.IsValid() || attempt.IsCompleted()) &&
                   Hub().TransferCoordinator().SlotState() == HubSessionTransferState::Idle;
        }));
    }
    // The one failure in these tests that counts as temporary. It leaves a row waiting for a
    // reconnect, where "disk_full" makes it fail for good.
    static HubTransferRunOutcome Lost() {
        return HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "connection_lost", "Lost.");
    }
    // Builds a checkpoint that agrees with itself: the manifest's single 100-byte file matches the
    // count and total beside it. The staging path is the same for any batch name.
    HubTransferCheckpoint Checkpoint(std::string batch) {
        NetworkManifest manifest;
        // The manifest copies the name here because the checkpoint moves it away further down.
        manifest.BatchId = batch;
        NetworkManifestFile file;
        file.RelativePath = "films/a.bin";
        file.Length = 100;
        manifest.Files.push_back(file);
        manifest.TotalVirtualBytes = 100;
        HubTransferCheckpoint checkpoint;
        checkpoint.BatchId = std::move(batch);
        checkpoint.FileCount = 1;
        checkpoint.TotalBytes = 100;
        checkpoint.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
        checkpoint.StagingPath = (m_folder.Path() / ".bx_part_b1").string();
        return checkpoint;
    }
    // Delivers a checkpoint as a session would, from a thread other than the UI thread. The extra
    // thread only spawns the task and is joined at once, so `sent` is set before it is read. The
    // test then pumps instead of blocking, which lets any part of the callback that needs the UI
    // thread go ahead.
    void SendCheckpoint(const std::shared_ptr<FakeVisitorSession::ScriptedRun>& run, HubTransferCheckpoint checkpoint) {
        auto callback = run->Download.Checkpoint;
        Task<void> sent;
        std::thread([&] { sent = SpawnTask(m_pool.get_executor(), callback(checkpoint), "checkpoint"); }).join();
        EXPECT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }));
        EXPECT_FALSE(sent.IsFaulted());
    }
    // Opens its own store on the test database, so it sees what was really written and not what
    // the page holds in memory. Empty when the row does not exist.
    std::optional<HubTransferSessionRecord> StoredRow(const Guid& id) {
        HubTransferStore store(m_db.ConnectionString());
        return m_worker.Run(store.GetAsync(id, HubTransferSide::Client));
    }
    ProgressInfo Bytes(std::int64_t bytes) {
        ProgressInfo report;
        report.BytesTransferred = bytes;
        report.TotalBytes = 100;
        return report;
    }

    // Raises the owner's webhook lines from one thread, then waits until the page took every one of them.
    void Flood(const std::vector<std::pair<std::optional<Guid>, PeerWebhookMessage>>& lines) {
        // The session is looked up on the test's thread, and the worker only raises the event on
        // it.
        FakeVisitorSession& session = Session();
        std::thread([&] {
            for (const auto& [id, message] : lines) {
                session.WebhookStateChanged.Raise(id, message);
            }
        }).join();
        // An empty coroutine sent the same way as the page's work: when it has run, the lines
        // queued before it have been handled.
        Run([]() -> boost::asio::awaitable<void> { co_return; }());
    }
    // Runs `leaving` to its end, passing the manual clock over each bounded wait it starts.
    void PassTheWaits(const Task<void>& leaving) {
        // The clock moves only after a timer has been armed, since an advance made earlier would
        // not count toward that wait. Leaving may go through several bounded waits in a row; five
        // rounds of ten seconds are the limit, after which the final check fails instead of
        // looping forever.
        for (int i = 0; i < 5 && !leaving.IsCompleted(); ++i) {
            ASSERT_TRUE(PumpUntil([&] { return leaving.IsCompleted() || m_clock->WaitingTimers() > 0; }));
            if (!leaving.IsCompleted()) {
                m_clock->Advance(std::chrono::seconds(10));
            }
        }
        ASSERT_TRUE(PumpUntil([&] { return leaving.IsCompleted(); }));
        EXPECT_FALSE(leaving.IsFaulted());
    }

    // Lets the UI thread run what is due, without waiting for anything new.
    static void Pump() {
        // A fixed number of rounds, for tests that show something does not happen and so have no
        // condition to wait for.
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents();
        }
    }

    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    testkit::TempDir m_folder;
    // A single thread on which checkpoint callbacks run, apart from the UI thread.
    boost::asio::thread_pool m_pool{1};
};

// Success takes the row out of the list and the store at once. The strip goes on showing it until
// it is dismissed, and from then on nothing keeps the item alive.
TEST_F(HubTransferAttemptsTest, ASuccessfulDownloadLeavesTheListAndTheStoreButStaysOnTheStrip) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), row.data());
    EXPECT_EQ(Hub().SelectedJoinedTab(), HubViewModel::JoinedHubTab::Files);
    EXPECT_FALSE(Hub().MemberTransfers().CanStartHubTransfer());
    EXPECT_EQ(Hub().ClientTransferWakeDirection(), HubTransferDirection::Download);
    // A first attempt is no resume, even though the session is already given the means to look for
    // resumable transfers.
    EXPECT_FALSE(run->Resume());
    EXPECT_TRUE(run->Download.ResumeTransfers.has_value());
    run->Progress(Bytes(40));
    EXPECT_TRUE(PumpUntil([&] { return row->BytesTransferred() == 40; }));
    EXPECT_EQ(row->State(), S::Transferring);
    EXPECT_TRUE(Hub().MemberTransfers().ShowActiveHubTransferStrip());

    HubTransferRunOutcome done;
    done.Success = true;
    done.CompletedPath = (m_folder.Path() / "films").string();
    Finish(run, done);
    // The row must still exist here: it has left the list, and the strip alone holds it.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State(), S::Completed);
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), row.data());
    EXPECT_FALSE(StoredRow(row->TransferId()));
    EXPECT_FALSE(Hub().ClientTransferWakeDirection());
    EXPECT_TRUE(Hub().MemberTransfers().CanStartHubTransfer());
    Hub().MemberTransfers().DismissCompletedHubTransferCommand()->execute();
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    // A QObject released with deleteLater goes away only when its deferred delete event is
    // delivered, so the test sends those events itself before checking the pointer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row.isNull()) << "the strip's last holder lets it go";
}

// Follows one download through a lost connection, an automatic resume and a save for later. What
// the first run left behind, its batch, staging folder and lease, has to reach the second one.
TEST_F(HubTransferAttemptsTest, ALostConnectionWaitsAndResumesWithItsLeaseWhenBrowsingAgain) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    // The checkpoint brings the batch id, which a later resume depends on. It is checked in the
    // item and in the store, because a restart has only the stored copy.
    SendCheckpoint(run, Checkpoint("b1"));
    EXPECT_EQ(row->BatchId(), "b1");
    EXPECT_EQ(StoredRow(row->TransferId())->BatchId, "b1");
    run->Progress(Bytes(30));
    auto lost = Lost();
    lost.AuthorizationLease = "lease-1";
    // Reported before the run ends. Were the page still browsing when the slot turned idle, it
    // would begin a timed resume, whereas this test wants the resume that a new connection
    // triggers.
    Session().Report(HubVisitorState::Reconnecting);
    Finish(run, lost);
    EXPECT_EQ(row->State(), S::WaitingForReconnect);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), row.data()) << "a waiting row stays on the strip";
    EXPECT_TRUE(Hub().MemberTransfers().ShowActiveHubTransferStrip());
    // The two states differ on purpose: the item waits for the connection, while the store says
    // ready to resume, so a restart at this point offers the transfer again.
    EXPECT_EQ(StoredRow(row->TransferId())->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_FALSE(row->IsPending());

    Session().Report(HubVisitorState::Browsing);
    ASSERT_TRUE(PumpUntil([&] { return Session().Runs().size() == 2; }));
    const auto resumed = Session().LastRun();
    EXPECT_TRUE(resumed->Resume());
    EXPECT_EQ(resumed->Download.ExpectedBatchId, "b1");
    // The lease came with the lost outcome and is handed back to the session on the automatic
    // resume.
    EXPECT_EQ(resumed->Lease(), "lease-1");
    EXPECT_EQ(resumed->Download.SavedStagingPath, (m_folder.Path() / ".bx_part_b1").string());
    EXPECT_EQ(Toasts.back(), "Reconnected|Resuming transfer...|0|5");

    // Saved for later: ready, off the strip, no automatic resume.
    HubTransferRunOutcome deferred;
    // A deferred outcome is no failure: the row becomes pending and leaves the strip, which frees
    // it for another transfer.
    deferred.Status = FileTransferStatus::Deferred;
    Finish(resumed, deferred);
    EXPECT_EQ(row->State(), S::ReadyToResume);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    EXPECT_TRUE(row->IsPending());
    EXPECT_EQ(Hub().MemberTransfers().pendingHubTransfersTabHeader().toStdString(), "Pending transfers (1)");
}

TEST_F(HubTransferAttemptsTest, StartsThatCannotRun) {
    // Not browsing: the row fails as offline and shows on the strip.
    Select(Row(kCodeA));
    // The hub is selected but never reported Browsing, so the start fails before any run is
    // opened. The row still goes on the strip, where the member can read the reason.
    QPointer<Item> offline = Hub().MemberTransfers().AddHubTransfer(Download(1));
    Run(Hub().MemberTransfers().StartHubTransferAttemptAsync(offline, false, false));
    EXPECT_EQ(offline->State(), S::Failed);
    EXPECT_EQ(offline->ErrorCode(), "project_offline");
    EXPECT_EQ(offline->ErrorDetail(), "The project is offline. Reconnect, then start the transfer again.");
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), offline.data());

    // A busy slot: the toast, and the second row stays queued.
    Session().Report(HubVisitorState::Browsing);
    ASSERT_TRUE(PumpUntil([&] { return Hub().ShowJoinedConnectionDetails(); }));
    QPointer<Item> first = Hub().MemberTransfers().AddHubTransfer(Download(2));
    auto run = Start(first);
    QPointer<Item> second = Hub().MemberTransfers().AddHubTransfer(Download(3));
    // Drops earlier toasts so that the exact comparison below sees only what the refused start
    // shows.
    Toasts.clear();
    Run(Hub().MemberTransfers().StartHubTransferAttemptAsync(second, false, false));
    // A refused start leaves the row as it was, and it can be started once the slot is free.
    EXPECT_EQ(second->State(), S::Queued);
    EXPECT_EQ(Toasts, (std::vector<std::string>{
                          "Transfer already active|Finish, cancel, or save the current transfer for later before "
                          "starting another one.|2|5"}));
    Finish(run, Lost());
}

TEST_F(HubTransferAttemptsTest, AnotherWindowsRowStartsSilently) {
    Browse();
    const auto record = Download(1);
    // Seeded under id 1, the same transfer id as the record above, so the lease taken next falls
    // on this row.
    SeedTransfer(kCodeA, HubTransferLifecycle::ReadyToResume, 1);
    // Another app window holds the lease on the saved row.
    HubTransferStore store(m_db.ConnectionString());
    ASSERT_TRUE(m_worker.Run(store.TryAcquireLeaseAsync(record.TransferId, HubTransferSide::Client, "other-window",
                                                        std::chrono::minutes(5))));
    Run(Hub().MemberTransfers().LoadHubTransfersAsync(kCodeA));
    ASSERT_EQ(Hub().MemberTransfers().HubTransfers().count(), 1);
    QPointer<Item> row = Hub().MemberTransfers().HubTransfers().At(0);
    Toasts.clear();
    // The foreign lease stops the start, and the row itself says why. No toast appears, unlike for
    // a slot that is busy in this window.
    Run(Hub().MemberTransfers().StartHubTransferAttemptAsync(row, false, false));
    EXPECT_TRUE(row->IsActiveElsewhere());
    EXPECT_EQ(row->StateText(), "Active in another app window");
    EXPECT_TRUE(Toasts.empty());
}

// Compares a refusal that a retry cannot cure with a webhook rejection, whose error code has to
// survive whatever the run reports afterwards.
TEST_F(HubTransferAttemptsTest, FailuresMapToRetryKindsAndAWebhookRejectionSticks) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    auto conflict =
        HubTransferRunOutcome::Failed(FileTransferStatus::RejectedDestinationConflict, "", "The files exist.");
    // The notice at the offer stage is what marks the row as blocked by policy. Such a row has no
    // retry kind and does not count as pending, since repeating it would meet the same conflict.
    conflict.ReceivePolicyNotice = ReceivePolicyNotice{};
    conflict.ReceivePolicyNotice->Stage = ReceivePolicyNoticeStage::Offer;
    Finish(run, conflict);
    EXPECT_EQ(row->State(), S::Failed);
    EXPECT_EQ(row->RetryKind(), HubTransferRetryKind::None);
    EXPECT_TRUE(row->IsPolicyBlocked());
    EXPECT_FALSE(row->IsPending());

    // An upload the owner's webhook rejects keeps "webhook_rejected" through later outcomes.
    QPointer<Item> upload = Hub().MemberTransfers().AddHubTransfer(Upload(2));
    auto uploading = Start(upload);
    // The rejection arrives while the run is still open, and the row takes its error code right
    // away, before there is an outcome.
    Session().RaiseWebhook(upload->TransferId(), PeerWebhookState::PreRejected, "## No\n\nNot today.");
    ASSERT_TRUE(PumpUntil([&] { return upload->ErrorCode() == std::optional<std::string>("webhook_rejected"); }));
    EXPECT_EQ(Dialogs.Markdown.back(),
              "Transfer rejected|The transfer was not approved.|## No\n\nNot today.|0");
    // A lost connection would normally leave the row waiting for a reconnect. After the rejection
    // it has to end as Failed, or the page would resume an upload the owner has refused.
    Finish(uploading, Lost());
    EXPECT_EQ(upload->ErrorCode(), "webhook_rejected");
    EXPECT_EQ(upload->State(), S::Failed);
    EXPECT_EQ(StoredRow(upload->TransferId())->ErrorCode, "webhook_rejected");
    EXPECT_EQ(Dialogs.Markdown.size(), 1u) << "the rejection is shown once";
}

TEST_F(HubTransferAttemptsTest, ThePartialNoticeShowsOnceAndLiveEventsDriveTheRow) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    // A webhook line without a transfer id applies to the transfer that is running.
    Session().RaiseWebhook(std::nullopt, PeerWebhookState::PreChecking, std::nullopt);
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::PreChecking; }));
    Session().RaiseWebhook(std::nullopt, PeerWebhookState::PrePartiallyAccepted, "Two were refused.");
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Transferring; }));
    Session().RaiseTransferState(PeerState::Paused, PauseInitiator::Remote);
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Paused; }));
    EXPECT_EQ(row->StateText(), "Paused by project owner");
    // Progress on a paused row changes nothing.
    run->Progress(Bytes(70));
    // The storage event also serves as a marker: it is raised after the progress report, so once
    // it shows on the row, that report has been dealt with. The zero bytes below then mean it was
    // ignored, not that it is still on its way.
    Session().RaiseStorageState(TransferStorageState::WaitingForLocal);
    ASSERT_TRUE(PumpUntil([&] { return row->StorageState() == TransferStorageState::WaitingForLocal; }));
    EXPECT_EQ(row->BytesTransferred(), 0);
    Session().RaiseTransferState(PeerState::Transferring, PauseInitiator::None);
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Transferring; }));

    auto partial = Lost();
    // The outcome repeats the notice that was already raised live, so exactly one window must have
    // opened for the two of them.
    partial.WebhookState = PeerWebhookState::PrePartiallyAccepted;
    partial.WebhookMarkdown = "Two were refused.";
    Finish(run, partial);
    EXPECT_EQ(std::count_if(Dialogs.Markdown.begin(), Dialogs.Markdown.end(),
                            [](const std::string& shown) { return shown.starts_with("Some items were rejected"); }),
              1);
    EXPECT_EQ(row->StorageState(), TransferStorageState::Available) << "the attempt's end clears the storage wait";
}

// Progress reaches the row at once but the store at most once per second. The second half checks
// that such a delayed write cannot replace the failure that ends the transfer.
TEST_F(HubTransferAttemptsTest, ProgressIsSavedAtMostOncePerSecondAndNeverOverAFinalFailure) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    const Guid id = row->TransferId();
    run->Progress(Bytes(10));
    // The first report is written straight away and opens the one-second window. 20 bytes then
    // fall inside it and stay in memory, and 30 bytes after the clock has moved are written again.
    ASSERT_TRUE(PumpUntil([&] { return StoredRow(id)->BytesTransferred == 10; }));
    run->Progress(Bytes(20));
    ASSERT_TRUE(PumpUntil([&] { return row->BytesTransferred() == 20; }));
    EXPECT_EQ(StoredRow(id)->BytesTransferred, 10) << "within the second";
    m_clock->Advance(std::chrono::seconds(1));
    run->Progress(Bytes(30));
    ASSERT_TRUE(PumpUntil([&] { return StoredRow(id)->BytesTransferred == 30; }));

    // A throttled write and the final failure in one turn of the UI thread: the failure stays stored.
    m_clock->Advance(std::chrono::seconds(1));
    auto failed = HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "disk_full", "The disk is full.");
    auto sink = run->Download.Progress;
    // Both calls come from one thread with no UI turn in between, so a progress write that is now
    // due and the final failure are handled back to back. If the progress write landed last, the
    // store would show a running transfer.
    std::thread([&] {
        sink(Bytes(40));
        run->Finish(failed);
    }).join();
    Settled();
    EXPECT_EQ(row->State(), S::Failed);
    // A restart reads what is stored.
    Hub().SetSelectedJoinedHub(nullptr);
    Settle();
    const auto stored = StoredRow(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, HubTransferLifecycle::Failed);
    // The item may have been deleted when the hub was deselected, hence the check on the pointer
    // before its error code is read.
    EXPECT_EQ(stored->ErrorCode, row ? row->ErrorCode() : std::optional<std::string>("disk_full"));
}

TEST_F(HubTransferAttemptsTest, AnUploadWithoutItsBatchCannotResumeByItself) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Upload(1));
    // No checkpoint is sent, so the row never learns a batch id, and the owner's side has nothing
    // to match a resumed upload against.
    auto run = Start(row);
    Finish(run, Lost());
    EXPECT_EQ(row->State(), S::WaitingForReconnect);
    // Going from Reconnecting to Browsing triggers the automatic resume. Lacking the batch id, it
    // turns into a failure that offers a restart from the beginning.
    Session().Report(HubVisitorState::Reconnecting);
    Session().Report(HubVisitorState::Browsing);
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Failed; }));
    EXPECT_EQ(row->ErrorCode(), "resume_metadata_missing");
    EXPECT_EQ(row->RetryKind(), HubTransferRetryKind::Restart);
    // Still the first run alone: the resume was given up before it reached the session.
    EXPECT_EQ(Session().Runs().size(), 1u);
}

// Two triggers resume a waiting row. A slot turning idle while still browsing does so after a
// growing delay and a limited number of tries; a new connection does so without delay.
TEST_F(HubTransferAttemptsTest, ResumesTheSlotStartsBackOffAndGiveUpAfterFiveFruitlessAttempts) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    // Gives the row a batch id, without which the first resume would fail for missing metadata.
    SendCheckpoint(run, Checkpoint("b1"));
    Finish(run, Lost());
    // Still browsing: the slot turning idle resumes, after 2, 5, 15, 30, 30 s.
    for (const int seconds : {2, 5, 15, 30, 30}) {
        // One round per delay: the clock stops a millisecond short and no run may appear, then the
        // last millisecond starts it. For the first delay that is 1999 ms, nothing, then 1 ms and
        // run two. No progress is ever reported, so each attempt is fruitless and the next delay
        // applies.
        SCOPED_TRACE(seconds);
        const std::size_t runs = Session().Runs().size();
        ASSERT_EQ(row->State(), S::WaitingForReconnect);
        ASSERT_TRUE(PumpUntil([&] { return m_clock->WaitingTimers() > 0; }));
        m_clock->Advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
        Pump();
        EXPECT_EQ(Session().Runs().size(), runs) << "not before the back-off";
        m_clock->Advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(PumpUntil([&] { return Session().Runs().size() == runs + 1; }));
        Finish(Session().LastRun(), Lost());
    }
    // The original run and five resumes have all been lost. The row stops trying, becomes pending
    // and leaves the strip, and the next step is up to the member.
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::ReadyToResume; }));
    EXPECT_TRUE(row->IsPending());
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    // A new connection resumes at once.
    row->MarkReadyToResume(false, true);
    // The clock is not advanced from here on, so a resume that still waited out a back-off could
    // not start and the wait below would fail.
    Session().Report(HubVisitorState::Reconnecting);
    const std::size_t runs = Session().Runs().size();
    Session().Report(HubVisitorState::Browsing);
    ASSERT_TRUE(PumpUntil([&] { return Session().Runs().size() == runs + 1; }));
    Finish(Session().LastRun(), HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "cancelled", "Stopped."));
}

// The same button acts differently by state: a running transfer is deferred with the owner,
// gathering is called off, a row waiting for a reconnect is settled locally, and a pre-check
// cannot be interrupted.
TEST_F(HubTransferAttemptsTest, SaveForLaterAndCancelByState) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    SendCheckpoint(run, Checkpoint("b1"));
    run->Progress(Bytes(10));
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Transferring; }));
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(row, HubTransferUiAction::SaveForLater));
    Settled();
    // The owner is asked to defer exactly once, and the row is ready once the run has ended.
    EXPECT_EQ(Session().TransferCalls(), (std::vector<std::string>{"defer " + row->TransferId().ToString()}));
    EXPECT_EQ(row->State(), S::ReadyToResume);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);

    // Waiting for a reconnect: Cancel makes it ready without the owner.
    auto again = Start(row, true);
    Finish(again, Lost());
    ASSERT_EQ(row->State(), S::WaitingForReconnect);
    // Keeps the page from resuming by itself while the test cancels the waiting row.
    Session().Report(HubVisitorState::Reconnecting);
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(row, HubTransferUiAction::Cancel));
    EXPECT_EQ(row->State(), S::ReadyToResume);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    // Still only the first defer request: with the connection gone there is nobody to ask, so the
    // row is changed locally.
    EXPECT_EQ(Session().TransferCalls().size(), 1u);

    // Gathering: the owner is asked to stop gathering.
    Session().Report(HubVisitorState::Browsing);
    QPointer<Item> gathering = Hub().MemberTransfers().AddHubTransfer(Download(2));
    auto gather = Start(gathering);
    // A run that has reported no progress yet is still gathering, which makes Cancel send a gather
    // cancel instead of a defer.
    ASSERT_EQ(gathering->State(), S::Gathering);
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(gathering, HubTransferUiAction::Cancel));
    Settled();
    EXPECT_EQ(Session().TransferCalls().back(), "gather cancel " + gathering->TransferId().ToString());
    EXPECT_EQ(gathering->State(), S::ReadyToResume);

    // During the owner's pre-check Cancel does nothing.
    auto checking = Start(gathering, false);
    Session().RaiseWebhook(std::nullopt, PeerWebhookState::PreChecking, std::nullopt);
    ASSERT_TRUE(PumpUntil([&] { return gathering->State() == S::PreChecking; }));
    // Remembers the number of calls, so that a request sent to the owner during the pre-check
    // would show even if the row's state stayed the same.
    const auto calls = Session().TransferCalls().size();
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(gathering, HubTransferUiAction::Cancel));
    EXPECT_EQ(gathering->State(), S::PreChecking);
    EXPECT_EQ(Session().TransferCalls().size(), calls);
    Finish(checking, Lost());

    // Another hub's row is ignored.
    auto foreign = std::make_unique<Item>(Download(9, kCodeB), false);
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(foreign.get(), HubTransferUiAction::DeletePending));
    EXPECT_TRUE(Dialogs.Questions.empty());
}

TEST_F(HubTransferAttemptsTest, ASilentOwnerStopsTheSaveWithinTenSeconds) {
    Browse();
    QPointer<Item> row;
    auto run = TransferringBeforeASilentOwner(row, 1, 10);
    ASSERT_EQ(row->State(), S::Transferring);
    // Spawned instead of awaited, because the save now hangs on a timer that only this test can
    // move forward.
    const Task<void> saving =
        SpawnTask(Executor(), Hub().MemberTransfers().HandleHubTransferActionAsync(row, HubTransferUiAction::SaveForLater), "save");
    ASSERT_TRUE(PumpUntil([&] { return m_clock->WaitingTimers() > 0; }));
    EXPECT_FALSE(saving.IsCompleted());
    // At ten seconds the page stops waiting for the owner's answer and saves the row on its own.
    m_clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(PumpUntil([&] { return saving.IsCompleted(); }));
    EXPECT_EQ(row->State(), S::ReadyToResume);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    EXPECT_EQ(StoredRow(row->TransferId())->State, HubTransferLifecycle::ReadyToResume);
    // The run ends as the connection closes; the row stays ready and the slot is free.
    Finish(run, Lost());
    EXPECT_EQ(row->State(), S::ReadyToResume);
}

// Leaving (as on quit) while the owner never answers: a transfer it did not confirm saving is not asked about again,
// and the closing connection ends its attempt; one still running is asked once, at most ten seconds. Either way the
// session closes, the row is stored ready to resume and the slot is free for the next connection.
TEST_F(HubTransferAttemptsTest, LeavingDoesNotWaitForASilentOwner) {
    Browse();
    QPointer<Item> row;
    auto run = TransferringBeforeASilentOwner(row, 1, 10);
    ASSERT_EQ(row->State(), S::Transferring);
    // Makes the scripted run end when the hub is left, as a closing connection would. Without it
    // the attempt would outlive the session, which another test covers.
    Session().EndRunOnDeselect = true;
    const Task<void> saving =
        SpawnTask(Executor(), Hub().MemberTransfers().HandleHubTransferActionAsync(row, HubTransferUiAction::SaveForLater), "save");
    ASSERT_TRUE(PumpUntil([&] { return m_clock->WaitingTimers() > 0; }));
    m_clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(PumpUntil([&] { return saving.IsCompleted(); }));
    ASSERT_EQ(row->State(), S::ReadyToResume);
    // This is the state under test: the row is already saved, yet its attempt still occupies the
    // slot because the owner never confirmed.
    ASSERT_FALSE(Hub().MemberTransfers().RunningHubTransferAttempt().IsCompleted());
    const Guid id = row->TransferId();

    const Task<void> leaving = SpawnTask(Executor(), Hub().DeactivateJoinedHubAsync(), "leave");
    // The clock stands still here, so leaving may not start another bounded wait. The single
    // request counted below is the one the save had made.
    ASSERT_TRUE(PumpUntil([&] { return leaving.IsCompleted(); })) << "leaving waited for the silent owner";
    EXPECT_FALSE(leaving.IsFaulted());
    EXPECT_EQ(Session().TransferCalls().size(), 1u);
    EXPECT_EQ(Calls->back(), "dispose " + kCodeA);
    Settled();
    EXPECT_EQ(StoredRow(id)->State, HubTransferLifecycle::ReadyToResume);

    // A transfer still running: the owner is asked once, for at most ten seconds.
    Browse();
    QPointer<Item> second;
    auto secondRun = TransferringBeforeASilentOwner(second, 2, 20);
    ASSERT_EQ(second->State(), S::Transferring);
    // Set anew because leaving disposed of the first session. The exact list of calls below also
    // belongs to this second one, which is why the first defer is missing from it.
    Session().EndRunOnDeselect = true;
    const Guid secondId = second->TransferId();
    const Task<void> quitting = SpawnTask(Executor(), Hub().DeactivateJoinedHubAsync(), "leave again");
    ASSERT_TRUE(PumpUntil([&] { return m_clock->WaitingTimers() > 0; }));
    EXPECT_FALSE(quitting.IsCompleted());
    // This row was never asked to be saved, so leaving sends the request itself and gives up after
    // the full ten seconds.
    m_clock->Advance(std::chrono::seconds(10));
    ASSERT_TRUE(PumpUntil([&] { return quitting.IsCompleted(); })) << "leaving waited for the silent owner";
    EXPECT_EQ(Session().TransferCalls(), (std::vector<std::string>{"defer " + secondId.ToString()}));
    Settled();
    EXPECT_EQ(StoredRow(secondId)->State, HubTransferLifecycle::ReadyToResume);
}

// Finished and cancelled rows are cleared from the store on loading, not merely hidden: five rows
// are seeded and three remain in both places. The newest comes first.
TEST_F(HubTransferAttemptsTest, LoadingPurgesTerminalRowsAndOrdersByTimeThenIdDescending) {
    SeedTransfer(kCodeA, HubTransferLifecycle::Completed, 1);
    SeedTransfer(kCodeA, HubTransferLifecycle::CancelledByUser, 2);
    SeedTransfer(kCodeA, HubTransferLifecycle::Transferring, 3);
    SeedTransfer(kCodeA, HubTransferLifecycle::Failed, 4);
    SeedTransfer(kCodeA, HubTransferLifecycle::ReadyToResume, 5);
    // The testers are attached before the hub is opened, so they check the model signals of the
    // first load as well, and any inconsistent insert, move or removal aborts the test.
    QAbstractItemModelTester tester(qobject_cast<QAbstractItemModel*>(Hub().MemberTransfers().hubTransfersModel()),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester pendingTester(qobject_cast<QAbstractItemModel*>(Hub().MemberTransfers().pendingHubTransfersModel()),
                                           QAbstractItemModelTester::FailureReportingMode::Fatal);
    Browse();
    ASSERT_EQ(Hub().MemberTransfers().HubTransfers().count(), 3);
    EXPECT_EQ(StoredTransfers(kCodeA), 3u);
    std::vector<std::string> ids;
    for (int i = 0; i < Hub().MemberTransfers().HubTransfers().count(); ++i) {
        // A guid prints as 36 characters, so position 35 is the last digit, which equals the
        // seeded number.
        ids.push_back(Hub().MemberTransfers().HubTransfers().At(i)->TransferId().ToString().substr(35));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"5", "4", "3"}));
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().At(2)->State(), S::ReadyToResume) << "a transient row is restored as ready";
    // A new row goes first; sorting moves it into place without removing anything.
    auto older = Download(6);
    // One tick older than the oldest loaded row, so the added row belongs at the very end, index
    // 3, although it is inserted at the front.
    older.CreatedAtUtc = DateTimeOffset{Hub().MemberTransfers().HubTransfers().At(2)->CreatedAtUtc().UtcTicks() - 1, 0};
    Hub().MemberTransfers().AddHubTransfer(older);
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().At(3)->TransferId(), older.TransferId);
    EXPECT_EQ(Hub().MemberTransfers().PendingHubTransfers().size(), 4u);
    EXPECT_EQ(Hub().MemberTransfers().pendingHubTransfersTabHeader().toStdString(), "Pending transfers (4)");
}

TEST_F(HubTransferAttemptsTest, DeletingAndDismissing) {
    Browse();
    // A pending download asks with the download text and removes its partial files.
    auto record = Download(1);
    const auto staging = m_folder.Path() / ".bx_part_1";
    std::filesystem::create_directories(staging);
    record.Payload.StagingPath = staging.string();
    record.State = HubTransferLifecycle::ReadyToResume;
    QPointer<Item> pending = Hub().MemberTransfers().AddHubTransfer(record);
    // Stores the row first, because the check at the end that it is gone would otherwise pass
    // without any deletion.
    Run(Hub().TransferCoordinator().PersistAsync(pending));
    // The first answer is no: the question is asked, and folder and row stay. The second answer is
    // yes and removes the partial files, the list entry and the stored row together.
    Dialogs.ConfirmAnswer = false;
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(pending, HubTransferUiAction::DeletePending));
    ASSERT_EQ(Dialogs.Questions.size(), 1u);
    EXPECT_EQ(Dialogs.Questions[0].Title, "Delete pending transfer");
    EXPECT_EQ(Dialogs.Questions[0].Text,
              "Remove this pending download? All partially downloaded files will be deleted.");
    EXPECT_TRUE(std::filesystem::exists(staging));
    Dialogs.ConfirmAnswer = true;
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(pending, HubTransferUiAction::DeletePending));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
    EXPECT_FALSE(StoredRow(record.TransferId));

    // The active row is never deleted.
    QPointer<Item> active = Hub().MemberTransfers().AddHubTransfer(Download(2));
    auto run = Start(active);
    Run(Hub().MemberTransfers().DeletePendingHubTransferAsync(active));
    // Two questions were asked for the pending row above. The count stays at two, so the running
    // row was refused before any question came up.
    EXPECT_EQ(Dialogs.Questions.size(), 2u);
    // A failed row dismissed from the strip leaves the list too; the stored row stays.
    Finish(run, HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "disk_full", "Full."));
    ASSERT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), active.data());
    // Dismissing only tidies the screen: strip and list let go of the failed row, but its record
    // remains in the database.
    Hub().MemberTransfers().DismissCompletedHubTransfer();
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), nullptr);
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
    EXPECT_TRUE(StoredRow(Guid::Parse("00000000-0000-0000-0000-000000000002")));
}

// The owner's message deletes a row only if it is saved and not running, and removes files only
// from a real staging folder. The stored path alone must not decide what gets deleted from the
// member's disk.
TEST_F(HubTransferAttemptsTest, TheOwnersRemovalDeletesOnlySavedRowsAndOnlyTheirStaging) {
    Browse();
    const auto outside = m_folder.Path() / "keep";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "file.txt") << "mine";
    // The name has the staging prefix but the entry is a link to the member's own folder.
    // Following it on deletion would remove files that are no part of the transfer.
    const auto linked = m_folder.Path() / ".bx_part_link";
    std::filesystem::create_directory_symlink(outside, linked);
    struct Case {
        const char* Name;
        int Id;
        HubTransferLifecycle State;
        std::filesystem::path Staging;
        bool Deleted;
    };
    // In the first two cases the row goes while its path is left alone, once because the folder
    // does not have a staging name and once because it is a link. In the third the row itself must
    // stay.
    const std::vector<Case> cases = {
        {"not a staging folder", 1, HubTransferLifecycle::ReadyToResume, outside, true},
        {"a link named like staging", 2, HubTransferLifecycle::Failed, linked, true},
        {"a running row", 3, HubTransferLifecycle::Transferring, m_folder.Path() / ".bx_part_3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto record = Download(c.Id);
        record.State = c.State;
        record.Payload.StagingPath = c.Staging.string();
        HubTransferStore store(m_db.ConnectionString());
        // Written to the store alone and never added to the page's list, so the removal has to
        // work from the stored record.
        m_worker.Run(store.UpsertAsync(record));
        Session().RaisePendingRemoved(record.TransferId);
        if (c.Deleted) {
            ASSERT_TRUE(PumpUntil([&] { return !StoredRow(record.TransferId); }));
        } else {
            Pump();
            // Nothing visible marks the end of a refused removal, so the same step is run again to
            // completion. That way the row's survival is not just an event that has yet to be
            // handled.
            Run(Hub().MemberTransfers().ReconcileOwnerRemovedTransferAsync(record.TransferId, kCodeA));
            EXPECT_TRUE(StoredRow(record.TransferId));
        }
    }
    // Checked after all cases: the member's file and the link have both outlived the removal of
    // their rows.
    EXPECT_TRUE(std::filesystem::exists(outside / "file.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

// The question on leaving concerns the transfer as it stands when the member answers, not as it
// was when the dialog opened.
TEST_F(HubTransferAttemptsTest, LeavingAsksOnlyAboutTheTransferThatRuns) {
    Browse();
    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    run->Progress(Bytes(10));
    ASSERT_TRUE(PumpUntil([&] { return row->State() == S::Transferring; }));
    // Quit, "Stay": the window stays.
    Dialogs.CustomAnswer = "Stay";
    bool quit = false;
    // The continuation runs only if the departure goes ahead, so `quit` tells a real departure
    // from a mere return value.
    HubViewModel::Continuation action = [&]() -> boost::asio::awaitable<void> {
        quit = true;
        co_return;
    };
    EXPECT_FALSE(Run(Hub().RequestDepartureAsync(action, true)));
    EXPECT_FALSE(quit);
    // "Leave" after the transfer ended: departs.
    Dialogs.HeldCustom.emplace("held");
    const Task<bool> leaving = SpawnTask(Executor(), Hub().RequestDepartureAsync(action, false), "leave");
    // The "Stay" dialog was the first, so a count of two means that the second question is now
    // showing.
    ASSERT_TRUE(PumpUntil([&] { return Dialogs.Custom.size() == 2; }));
    Finish(run, HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "disk_full", "Full."));
    Dialogs.HeldCustom->TrySetResult(std::string("Leave"));
    ASSERT_TRUE(PumpUntil([&] { return leaving.IsCompleted(); }));
    EXPECT_TRUE(*leaving.TryGetResult());
    EXPECT_TRUE(quit);
}

// Another process runs the member's download and is killed while it holds the lease and the row is stored as
// transferring with partial bytes on disk: the page restores the row as ready to resume, and resuming it hands the
// saved batch and staging folder to the session.
TEST_F(HubTransferAttemptsTest, ARowOfAKilledRunnerComesBackReadyAndResumesFromItsStaging) {
    auto record = Download(1);
    record.BatchId = "b1";
    const auto checkpoint = Checkpoint("b1");
    record.Payload.ManifestJson = checkpoint.ManifestJson;
    record.Payload.StagingPath = checkpoint.StagingPath;
    std::filesystem::create_directories(*checkpoint.StagingPath);
    // 40 bytes on disk match the 40 recorded as transferred further down.
    std::ofstream(std::filesystem::path(*checkpoint.StagingPath) / "part") << std::string(40, 'x');
    HubTransferStore store(m_db.ConnectionString());
    // Stored before the other process loads the hub, which is why it reports exactly one loaded
    // row.
    m_worker.Run(store.UpsertAsync(record));

    testing::HubInstanceWorld world;
    auto runner = world.Start();
    ASSERT_TRUE(runner->WriteLine("coordinator " + m_db.ConnectionString()));
    ASSERT_FALSE(testing::ReadUntil(*runner, "coordinator ").empty());
    ASSERT_TRUE(runner->WriteLine("load " + kCodeA));
    ASSERT_FALSE(testing::ReadUntil(*runner, "loaded 1").empty());
    ASSERT_TRUE(runner->WriteLine("acquire " + record.TransferId.ToString()));
    ASSERT_EQ(testing::ReadUntil(*runner, "acquired ").back(), "acquired true");
    // Read again after the runner took its lease, so that the write starts from the current stored
    // row and not from the record made before.
    auto running = *StoredRow(record.TransferId);
    running.State = HubTransferLifecycle::Transferring;
    running.BytesTransferred = 40;
    m_worker.Run(store.UpsertAsync(running));
    // Killed, not closed, so the runner gets no chance to release its lease or set the row back to
    // ready.
    runner->Kill();
    runner->Wait();

    Browse();
    ASSERT_EQ(Hub().MemberTransfers().HubTransfers().count(), 1);
    QPointer<Item> row = Hub().MemberTransfers().HubTransfers().At(0);
    // The dead process must not block the row: the page shows it as free and pending although it
    // was last stored as transferring.
    EXPECT_FALSE(row->IsActiveElsewhere());
    EXPECT_EQ(row->StateText(), "Ready to resume");
    EXPECT_TRUE(row->IsPending());
    EXPECT_EQ(StoredRow(record.TransferId)->State, HubTransferLifecycle::ReadyToResume);
    Run(Hub().MemberTransfers().HandleHubTransferActionAsync(row, HubTransferUiAction::Resume));
    ASSERT_TRUE(PumpUntil([&] { return !Session().Runs().empty(); }));
    const auto resumed = Session().LastRun();
    EXPECT_TRUE(resumed->Resume());
    EXPECT_EQ(resumed->Download.ExpectedBatchId, "b1");
    // The session receives the folder that holds the partial bytes, so the transfer can continue
    // there instead of starting over.
    EXPECT_EQ(resumed->Download.SavedStagingPath, checkpoint.StagingPath);
    EXPECT_FALSE(resumed->Lease()) << "a manual resume hands no lease back";
    HubTransferRunOutcome done;
    done.Success = true;
    Finish(resumed, done);
    EXPECT_FALSE(StoredRow(record.TransferId));
}

// An owner's webhook lines open windows only for the transfer this window runs with it: a flood while the member is
// idle shows and flashes nothing; during a transfer each notice shows once, one at a time, and flashes once.
TEST_F(HubTransferAttemptsTest, AnOwnersWebhookFloodOpensNoWindowWhileIdleAndOneNoticeAtATimeDuringATransfer) {
    Browse();
    const std::string flash = "[TaskbarAttention] Requesting user attention.";
    testkit::LogCapture log;
    std::vector<std::pair<std::optional<Guid>, PeerWebhookMessage>> lines;
    // Cycles through seven webhook states, half of the lines with an unknown transfer id and half
    // with none, so neither form may open a window while nothing runs.
    for (int i = 0; i < 1000; ++i) {
        const auto state = static_cast<PeerWebhookState>(i % 7);
        std::optional<Guid> id;
        if (i % 2 == 0) {
            id = Guid::NewGuid();
        }
        lines.emplace_back(id, PeerWebhookMessage{state, "## Look\n\nNotice " + std::to_string(i)});
    }
    Flood(lines);
    EXPECT_TRUE(Dialogs.Markdown.empty()) << Dialogs.Markdown.size() << " windows while idle";
    EXPECT_TRUE(log.LinesStartingWith(flash).empty());

    // A saved row of this hub that does not run is no target either.
    auto saved = Download(2);
    saved.State = HubTransferLifecycle::ReadyToResume;
    QPointer<Item> waiting = Hub().MemberTransfers().AddHubTransfer(saved);
    // The id does match a row of this hub, but the row is not running. Neither notice may open a
    // window, and the rejection must not change its state.
    Flood({{waiting->TransferId(), PeerWebhookMessage{PeerWebhookState::PostRejected, "## Bad"}},
           {waiting->TransferId(), PeerWebhookMessage{PeerWebhookState::PreRejected, "## No"}}});
    EXPECT_TRUE(Dialogs.Markdown.empty());
    EXPECT_EQ(waiting->State(), S::ReadyToResume);

    QPointer<Item> row = Hub().MemberTransfers().AddHubTransfer(Download(1));
    auto run = Start(row);
    // Keeps the first notice open while the rest of the flood arrives. If it closed at once, the
    // test could not tell one window at a time from many.
    Dialogs.HeldMarkdown.emplace("held notice");
    std::vector<std::pair<std::optional<Guid>, PeerWebhookMessage>> during;
    // 800 lines for one transfer: a rejection without id, two notices with the right id and one
    // with a foreign id. The first rejection opens the window, and nothing else may open a second
    // one beside it.
    for (int i = 0; i < 200; ++i) {
        during.emplace_back(std::nullopt, PeerWebhookMessage{PeerWebhookState::PreRejected, "## No"});
        during.emplace_back(row->TransferId(), PeerWebhookMessage{PeerWebhookState::PostRejected, std::nullopt});
        during.emplace_back(row->TransferId(), PeerWebhookMessage{PeerWebhookState::PostAccepted, "## Thanks"});
        during.emplace_back(Guid::NewGuid(), PeerWebhookMessage{PeerWebhookState::PreApprovalFailed, std::nullopt});
    }
    Flood(during);
    ASSERT_EQ(Dialogs.Markdown.size(), 1u) << "one open notice per transfer";
    EXPECT_EQ(Dialogs.Markdown[0], "Transfer rejected|The transfer was not approved.|## No|0");
    EXPECT_EQ(log.LinesStartingWith(flash).size(), 1u);

    // Closed, the next new notice of the transfer shows, once.
    Dialogs.HeldMarkdown->TrySetResult();
    Pump();
    Run([]() -> boost::asio::awaitable<void> { co_return; }());
    Dialogs.HeldMarkdown.reset();
    // The new notice comes twice and the old rejection once more. Only the first of the three
    // opens a window, making two in total, because a kind already shown for this transfer is not
    // repeated.
    Flood({{row->TransferId(), PeerWebhookMessage{PeerWebhookState::PostRejected, std::nullopt}},
           {row->TransferId(), PeerWebhookMessage{PeerWebhookState::PostRejected, std::nullopt}},
           {std::nullopt, PeerWebhookMessage{PeerWebhookState::PreRejected, "## No"}}});
    ASSERT_EQ(Dialogs.Markdown.size(), 2u);
    EXPECT_EQ(Dialogs.Markdown[1].substr(0, Dialogs.Markdown[1].find('|')), "Review needed");
    // The taskbar flash keeps pace with the windows: two shown, two flashes, however many lines
    // came in.
    EXPECT_EQ(log.LinesStartingWith(flash).size(), 2u);
    Finish(run, Lost());
}

// Leaving while the owner stays silent and the run ignores the deselect: after the bounded waits the page lets go,
// but the running row lives on until its attempt ends, which stores it and frees the slot for the next transfer.
TEST_F(HubTransferAttemptsTest, AnAttemptThatOutlivesLeavingKeepsItsRowAndFreesTheSlotWhenItEnds) {
    Browse();
    QPointer<Item> row;
    auto run = TransferringBeforeASilentOwner(row, 1, 10);
    const Guid id = row->TransferId();
    // States the premise: here the scripted run does not end when the hub is left, so the attempt
    // outlasts the page's wait.
    ASSERT_FALSE(Session().EndRunOnDeselect);
    PassTheWaits(SpawnTask(Executor(), Hub().DeactivateJoinedHubAsync(), "leave"));
    // The list has been emptied while the attempt still uses its row, so the row's lifetime has to
    // depend on the attempt and not on the list.
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
    ASSERT_FALSE(Hub().MemberTransfers().RunningHubTransferAttempt().IsCompleted());
    ASSERT_FALSE(row.isNull()) << "the running row was deleted under its attempt";

    // Only now does the attempt end. It still stores the row as ready to resume, and the item may
    // be deleted after that.
    Finish(run, Lost());
    EXPECT_EQ(StoredRow(id)->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_TRUE(PumpUntil([&] { return row.isNull(); })) << "the row outlived its attempt";

    // The slot is free: the saved transfer starts again in this window.
    Browse();
    // A new item loaded from the store under the same id, as the earlier one has been deleted.
    QPointer<Item> again = Hub().MemberTransfers().HubTransfers().Find([&](const Item& item) { return item.TransferId() == id; });
    ASSERT_NE(again, nullptr);
    // Resumes only if a batch id was saved and otherwise starts afresh, since a resume without one
    // would have nothing to continue.
    auto resumed = Start(again, again->BatchId().has_value());
    ASSERT_NE(resumed, nullptr);
    EXPECT_TRUE(std::none_of(Toasts.begin(), Toasts.end(),
                             [](const std::string& toast) { return toast.starts_with("Transfer already active"); }));
    Finish(resumed, Lost());
}

// Removing the hub while such an attempt still runs: when it ends, nothing is written back for the removed hub.
TEST_F(HubTransferAttemptsTest, RemovingAHubWhoseAttemptOutlivesTheWaitStoresNothingForItAfterwards) {
    Browse();
    QPointer<Item> row;
    auto run = TransferringBeforeASilentOwner(row, 1, 10);
    // Removal goes through the same bounded waits as leaving, but the hub's stored transfers are
    // deleted as well.
    PassTheWaits(SpawnTask(Executor(), Hub().RemoveJoinedHub(Row(kCodeA)), "remove"));
    ASSERT_EQ(Row(kCodeA), nullptr);
    EXPECT_EQ(StoredTransfers(kCodeA), 0u);
    Finish(run, Lost());
    // Gives the UI executor one more turn after the attempt has ended, so a late write would have
    // had its chance before the rows are counted.
    Run([]() -> boost::asio::awaitable<void> { co_return; }());
    EXPECT_EQ(StoredTransfers(kCodeA), 0u) << "a late write brought a removed hub's transfer back";
}

}  // namespace brevantix::hub_transfer_attempts_test
