/*
 * Tests the runner that takes a member's transfer from the rows' thread to the worker and brings
 * its callbacks back. The first tests call the static request builders alone, to see which fields
 * a new and a resumed transfer carry. The others use two pools of one thread each, so a thread id
 * tells where something ran. A scripted session records its request and calls the callbacks in it,
 * and Run blocks until the whole trip is over, so the tests read the records afterwards without
 * locking.
 */
#include "app/services/hub/visitor/hub_member_transfer_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"

namespace brevantix::hub_member_transfer_runner_test {
namespace {

namespace asio = boost::asio;

// A session that records the request it was given and, while it runs, calls the request's checkpoint and batch
// callbacks once each, as the owner's first batch reply and first written range would.
class ScriptedTransfers final : public IHubVisitorTransfers {
public:
    asio::awaitable<HubTransferRunOutcome> RunDownloadAsync(HubDownloadRun request) override {
        // Taken before the first co_await, since the coroutine could go on elsewhere after one.
        RunThread = std::this_thread::get_id();
        // Kept as a copy for the test to inspect. If Download is still empty afterwards, no
        // download was started.
        Download = request;
        // The request is held by value in this coroutine's frame, so the references given to
        // CallBack stay valid while it is suspended.
        co_await CallBack(request.Checkpoint, request.Resolver);
        co_return Outcome;
    }
    asio::awaitable<HubTransferRunOutcome> RunUploadAsync(HubUploadRun request) override {
        RunThread = std::this_thread::get_id();
        Upload = request;
        co_await CallBack(request.Checkpoint, request.Resolver);
        co_return Outcome;
    }
    // From here to the data members the overrides do nothing or answer with a constant; the
    // scripted behaviour is in the two run methods.
    void BindActiveItem(Guid) override {}
    std::optional<PeerState> ActiveTransferState() const override { return std::nullopt; }
    bool PeerCanTransferFiles() const override { return true; }
    asio::awaitable<void> PauseTransferAsync() override { co_return; }
    asio::awaitable<void> ResumeTransferAsync() override { co_return; }
    asio::awaitable<void> RetryStorageAsync() override { co_return; }
    asio::awaitable<void> DeferTransferAsync(Guid) override { co_return; }
    asio::awaitable<void> CancelGatherAsync(Guid, HubTransferDirection) override { co_return; }
    asio::awaitable<void> SendTransferActionAsync(Guid, HubTransferActionKind, std::optional<std::string>,
                                                  std::optional<HubTransferDirection>) override {
        co_return;
    }

    HubTransferRunOutcome Outcome = Succeeded();
    std::optional<HubDownloadRun> Download;
    std::optional<HubUploadRun> Upload;
    // Stays empty if the request has no resolver. The fixture's own resolver always returns a
    // record, so there an empty value means that no binding was offered.
    std::optional<HubTransferSessionRecord> Resolved;
    std::thread::id RunThread;

private:
    static HubTransferRunOutcome Succeeded() {
        HubTransferRunOutcome outcome;
        outcome.Success = true;
        return outcome;
    }
    asio::awaitable<void> CallBack(const HubCheckpointCallback& checkpoint, const HubBatchResolver& resolver) {
        // A callback that is not set is skipped, so a request without a resolver still runs to its
        // end.
        if (checkpoint) {
            HubTransferCheckpoint saved;
            saved.BatchId = "batch-1";
            saved.FileCount = 2;
            // Awaited to its end before the resolver is called, so the fixture records the
            // checkpoint's thread first and the binding's second.
            co_await checkpoint(std::move(saved));
        }
        if (resolver) {
            Resolved = co_await resolver("batch-1", std::nullopt, {});
        }
    }
};

// Fills in the fields for both directions and for new and resumed runs alike. If a request lacks
// one, the builder left it out; the attempt did not lack it.
HubMemberTransferAttempt Attempt(HubTransferDirection direction, bool resume, bool automatic) {
    HubMemberTransferAttempt attempt;
    attempt.TransferId = Guid::NewGuid();
    attempt.Direction = direction;
    attempt.Payload.DestinationPath = "/home/u/Downloads";
    attempt.Payload.DestinationToken = "dest-token";
    attempt.Payload.DestinationDisplay = "Incoming";
    attempt.Payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"n1"});
    attempt.Payload.SourcePaths = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/a"});
    attempt.Payload.StagingPath = "/home/u/Downloads/.staging";
    attempt.Payload.ManifestJson = "{}";
    attempt.BatchId = "batch-0";
    attempt.AuthorizationLease = "lease";
    attempt.Resume = resume;
    attempt.Automatic = automatic;
    return attempt;
}

// A new transfer carries what the owner needs to make a batch; a resume names the batch it continues, and only the
// reconnect's resume presents the lease of the run it continues.
TEST(HubMemberTransferRunnerRequest, NewAndResumedTransfersCarryTheirOwnFields) {
    // Six of the eight combinations are listed; an automatic transfer that is not a resume is left
    // out for both directions.
    struct Case {
        HubTransferDirection Direction;
        bool Resume;
        bool Automatic;
        // True only where Resume and Automatic both hold. An upload with Resume true and Automatic
        // false, for example, must name "batch-0" but carry no lease.
        bool ExpectLease;
    };
    for (const Case c : {Case{HubTransferDirection::Download, false, false, false},
                         Case{HubTransferDirection::Download, true, false, false},
                         Case{HubTransferDirection::Download, true, true, true},
                         Case{HubTransferDirection::Upload, false, false, false},
                         Case{HubTransferDirection::Upload, true, false, false},
                         Case{HubTransferDirection::Upload, true, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "upload " << (c.Direction == HubTransferDirection::Upload) << " resume "
                                          << c.Resume << " automatic " << c.Automatic);
        const HubMemberTransferAttempt attempt = Attempt(c.Direction, c.Resume, c.Automatic);
        const std::optional<std::string> lease =
            c.ExpectLease ? std::optional<std::string>("lease") : std::optional<std::string>();
        const std::optional<std::string> batch =
            c.Resume ? std::optional<std::string>("batch-0") : std::optional<std::string>();
        if (c.Direction == HubTransferDirection::Download) {
            // Handed to resumes as well, so its absence from their request shows that the builder
            // drops it.
            HubResumeTransferMap saved{{"old-batch", {Guid::NewGuid()}}};
            const HubDownloadRun request = HubMemberTransferRunner::DownloadRequest(attempt, saved);
            EXPECT_EQ(request.TransferId, attempt.TransferId);
            EXPECT_EQ(request.SaveFolder, "/home/u/Downloads");
            EXPECT_EQ(request.Resume, c.Resume);
            EXPECT_EQ(request.ExpectedBatchId, batch);
            EXPECT_EQ(request.AuthorizationLease, lease);
            // A resume sends no node tokens although the attempt has "n1": it names its batch
            // instead.
            EXPECT_EQ(request.NodeTokens, c.Resume ? std::vector<std::string>{} : std::vector<std::string>{"n1"});
            EXPECT_EQ(request.ResumeTransfers.has_value(), !c.Resume) << "only a new download may continue a saved one";
            EXPECT_EQ(request.SavedStagingPath,
                      c.Resume ? std::optional<std::string>("/home/u/Downloads/.staging") : std::nullopt);
        } else {
            const HubUploadRun request = HubMemberTransferRunner::UploadRequest(attempt);
            EXPECT_EQ(request.TransferId, attempt.TransferId);
            EXPECT_EQ(request.Items, std::vector<std::string>{"/a"});
            EXPECT_EQ(request.DestinationDisplay, "Incoming");
            EXPECT_EQ(request.Resume, c.Resume);
            EXPECT_EQ(request.ExpectedBatchId, batch);
            EXPECT_EQ(request.AuthorizationLease, lease);
            // The destination token goes only with a new upload, whereas the items and the display
            // name go with a resume too.
            EXPECT_EQ(request.DestinationToken, c.Resume ? "" : "dest-token");
            EXPECT_EQ(request.SavedManifest, c.Resume ? std::optional<std::string>("{}") : std::nullopt);
        }
    }
}

// A row that lacks what its run needs fails before anything is sent.
TEST(HubMemberTransferRunnerRequest, ARowWithoutItsBatchOrDestinationIsRefused) {
    // Each row starts complete and loses one field, so the exception can only come from that
    // field.
    HubMemberTransferAttempt resumedDownload = Attempt(HubTransferDirection::Download, true, false);
    resumedDownload.BatchId.reset();
    EXPECT_THROW(HubMemberTransferRunner::DownloadRequest(resumedDownload, std::nullopt), InvalidOperationException);
    HubMemberTransferAttempt homelessDownload = Attempt(HubTransferDirection::Download, false, false);
    // A path of blanks counts as missing, just like one that is not set.
    homelessDownload.Payload.DestinationPath = "  ";
    EXPECT_THROW(HubMemberTransferRunner::DownloadRequest(homelessDownload, std::nullopt), InvalidOperationException);
    HubMemberTransferAttempt resumedUpload = Attempt(HubTransferDirection::Upload, true, false);
    resumedUpload.BatchId.reset();
    EXPECT_THROW(HubMemberTransferRunner::UploadRequest(resumedUpload), InvalidOperationException);
    HubMemberTransferAttempt homelessUpload = Attempt(HubTransferDirection::Upload, false, false);
    homelessUpload.Payload.DestinationToken.reset();
    EXPECT_THROW(HubMemberTransferRunner::UploadRequest(homelessUpload), InvalidOperationException);
    HubMemberTransferAttempt unnamed = Attempt(HubTransferDirection::Upload, false, false);
    unnamed.Payload.DestinationDisplay.reset();
    // A missing display name is no error: the builder puts a fixed text in its place.
    EXPECT_EQ(HubMemberTransferRunner::UploadRequest(unnamed).DestinationDisplay, "Hub folder");
}

// The run goes to the worker; the checkpoint and the batch binding come back to the rows' thread, and the row the
// binding chose is what the session goes on with.
class HubMemberTransferRunnerTest : public ::testing::Test {
protected:
    // Joins both threads before any member is destroyed. The pools are declared first and would
    // otherwise go last, after the mutex and the lists their callbacks write to.
    ~HubMemberTransferRunnerTest() override {
        m_rows.Stop();
        m_worker.Stop();
    }

    // The pool has one thread, so the id found by running a coroutine there is the id of whatever
    // else runs on it. Calling this from that thread would deadlock, because get() blocks it.
    std::thread::id RowsThread() {
        return asio::co_spawn(m_rows.GetExecutor(), []() -> asio::awaitable<std::thread::id> {
                   co_return std::this_thread::get_id();
               }(), asio::use_future).get();
    }

    std::thread::id WorkerThread() {
        return asio::co_spawn(m_worker.GetExecutor(), []() -> asio::awaitable<std::thread::id> {
                   co_return std::this_thread::get_id();
               }(), asio::use_future).get();
    }

    // Starts the run on the rows' thread and blocks the test thread until it ends, so a runner
    // local to the test outlives its run. The result is empty if the runner decided not to run at
    // all.
    std::optional<HubTransferRunOutcome> Run(HubMemberTransferRunner& runner, HubMemberTransferAttempt attempt) {
        return asio::co_spawn(m_rows.GetExecutor(), runner.RunAsync(std::move(attempt)), asio::use_future).get();
    }

    HubMemberTransferEvents RecordingEvents() {
        HubMemberTransferEvents events;
        events.SaveCheckpoint = [this](HubTransferCheckpoint checkpoint) {
            // Record, Bind and ReadSaved are static coroutines that take the fixture as a
            // parameter. Their frames hold their own copies of the arguments and do not depend on
            // the lambda that called them, as a coroutine lambda with captures would.
            return Record(this, std::move(checkpoint));
        };
        events.ResolveBatch = [this](std::string batchId, std::optional<Guid>) { return Bind(this, batchId); };
        events.ReadResumeTransfers = [this] { return ReadSaved(this); };
        return events;
    }

    static asio::awaitable<void> Record(HubMemberTransferRunnerTest* test, HubTransferCheckpoint checkpoint) {
        // The body has no co_await, so the lock is never held over a suspension.
        std::lock_guard lock(test->m_mutex);
        test->m_checkpoints.push_back(checkpoint);
        test->m_callbackThreads.push_back(std::this_thread::get_id());
        co_return;
    }
    static asio::awaitable<std::optional<HubTransferSessionRecord>> Bind(HubMemberTransferRunnerTest* test,
                                                                         std::string batchId) {
        std::lock_guard lock(test->m_mutex);
        test->m_callbackThreads.push_back(std::this_thread::get_id());
        HubTransferSessionRecord record;
        // An id unlike the attempt's own, so the test can tell that the row chosen here is what
        // the session got back.
        record.TransferId = test->m_bound;
        record.BatchId = batchId;
        co_return record;
    }
    static asio::awaitable<HubResumeTransferMap> ReadSaved(HubMemberTransferRunnerTest* test) {
        // Does not enter its thread in m_callbackThreads, so a new download leaves two entries
        // there, not three.
        ++test->m_reads;
        co_return HubResumeTransferMap{{"old-batch", {test->m_bound}}};
    }

    // One thread in each pool is what makes comparing thread ids meaningful; with more, the same
    // pool could show different ids.
    WorkerPool m_worker{1};
    WorkerPool m_rows{1};
    ScriptedTransfers m_transfers;
    std::mutex m_mutex;
    std::vector<HubTransferCheckpoint> m_checkpoints;
    std::vector<std::thread::id> m_callbackThreads;
    Guid m_bound = Guid::NewGuid();
    int m_reads = 0;
};

TEST_F(HubMemberTransferRunnerTest, ANewDownloadOffersTheSavedDownloadsAndBindsTheOwnersBatchOnTheRowsThread) {
    HubMemberTransferRunner runner(m_transfers, m_worker.GetExecutor(), m_rows.GetExecutor(), RecordingEvents());
    const std::optional<HubTransferRunOutcome> outcome = Run(runner, Attempt(HubTransferDirection::Download, false, false));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->Success);
    EXPECT_EQ(m_reads, 1);
    ASSERT_TRUE(m_transfers.Download);
    ASSERT_TRUE(m_transfers.Download->ResumeTransfers);
    // The saved download read through the events reached the session's request unchanged.
    EXPECT_EQ(m_transfers.Download->ResumeTransfers->at("old-batch"), std::vector<Guid>{m_bound});
    ASSERT_EQ(m_checkpoints.size(), 1u);
    EXPECT_EQ(m_checkpoints.front().FileCount, 2);
    ASSERT_TRUE(m_transfers.Resolved);
    EXPECT_EQ(m_transfers.Resolved->TransferId, m_bound);
    const std::thread::id rows = RowsThread();
    EXPECT_EQ(m_transfers.RunThread, WorkerThread());
    EXPECT_NE(m_transfers.RunThread, rows);
    // First the checkpoint, then the binding. Had either stayed on the worker, its entry would be
    // the id in RunThread.
    EXPECT_EQ(m_callbackThreads, (std::vector<std::thread::id>{rows, rows}));
}

// A resume continues its own batch: no saved downloads are read and no batch binding is offered.
TEST_F(HubMemberTransferRunnerTest, AResumeNeitherReadsSavedDownloadsNorBindsABatch) {
    for (const HubTransferDirection direction : {HubTransferDirection::Download, HubTransferDirection::Upload}) {
        // Cleared in each round, so a record from the download cannot hide or fake the result of
        // the upload.
        m_transfers.Resolved.reset();
        HubMemberTransferRunner runner(m_transfers, m_worker.GetExecutor(), m_rows.GetExecutor(), RecordingEvents());
        ASSERT_TRUE(Run(runner, Attempt(direction, true, true)));
        EXPECT_FALSE(m_transfers.Resolved);
    }
    EXPECT_EQ(m_reads, 0);
    // One checkpoint for each of the two directions.
    EXPECT_EQ(m_checkpoints.size(), 2u) << "a resume still saves its checkpoints";
}

// A download stopped while the saved downloads were read is not started.
TEST_F(HubMemberTransferRunnerTest, ADownloadNoLongerWantedAfterTheReadIsNotRun) {
    HubMemberTransferEvents events = RecordingEvents();
    // The other tests leave this event unset and their downloads run, so without it a download
    // counts as wanted.
    events.DownloadStillWanted = [] { return false; };
    HubMemberTransferRunner runner(m_transfers, m_worker.GetExecutor(), m_rows.GetExecutor(), std::move(events));
    // No outcome at all, as opposed to an outcome that reports a failure.
    EXPECT_FALSE(Run(runner, Attempt(HubTransferDirection::Download, false, false)));
    // The read took place, so the question whether the download is still wanted is asked after it
    // and not before.
    EXPECT_EQ(m_reads, 1);
    EXPECT_FALSE(m_transfers.Download);
}

// The session's live events reach the owner while the runner lives, and none after.
TEST_F(HubMemberTransferRunnerTest, LiveEventsAreForwardedOnlyWhileTheRunnerLives) {
    int states = 0;
    int approvals = 0;
    int storage = 0;
    {
        // The three run events stay unset because no transfer is run here; only the session's live
        // events are raised.
        HubMemberTransferEvents events;
        events.PeerStateChanged = [&](PeerState state, PauseInitiator initiator) {
            EXPECT_EQ(state, PeerState::Paused);
            EXPECT_EQ(initiator, PauseInitiator::Remote);
            ++states;
        };
        events.ReceiveApprovalChanged = [&](ReceiveApprovalState) { ++approvals; };
        events.StorageChanged = [&](TransferStorageState) { ++storage; };
        HubMemberTransferRunner runner(m_transfers, m_worker.GetExecutor(), m_rows.GetExecutor(), std::move(events));
        // Raised directly on the session, with no run in progress: the runner forwards from its
        // construction on. The counts are read without any wait, so the forwarding has to be done
        // by the time Raise returns.
        m_transfers.TransferStateChanged.Raise(PeerState::Paused, PauseInitiator::Remote);
        m_transfers.ReceiveApprovalStateChanged.Raise(ReceiveApprovalState{});
        m_transfers.StorageStateChanged.Raise(TransferStorageState::Available);
    }
    // The session outlives the runner, whose end must have detached it from all three events. A
    // handler left behind would raise a count to 2 or call into a destroyed runner.
    m_transfers.TransferStateChanged.Raise(PeerState::Paused, PauseInitiator::Remote);
    m_transfers.ReceiveApprovalStateChanged.Raise(ReceiveApprovalState{});
    m_transfers.StorageStateChanged.Raise(TransferStorageState::Available);
    EXPECT_EQ(states, 1);
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(storage, 1);
}

}  // namespace
}  // namespace brevantix::hub_member_transfer_runner_test
