// The owner's commands from the server monitor on a member's running download over loopback (pause, resume, stop
// and save for later), the resume of the saved download from its staged bytes, and the removal of a pending one.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/e2e/hub_visitor_fixture.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_owner_commands_test {
namespace {

namespace fs = std::filesystem;

// The project holds a single folder over one 48 MiB file, large enough that a throttled download
// is still running while a test sends its commands. A test calls Browse, then StartDownload, and
// then acts as the owner through Command and Execute; OwnerRow shows what the owner's database
// kept.
class HubOwnerCommandsEndToEnd : public HubVisitorEndToEnd {
protected:
    HubOwnerCommandsEndToEnd() {
        fs::create_directories(m_dir / "large");
        // resize_file needs an existing file, so one byte is written first. The temporary stream
        // closes at the end of this statement, before the file is extended, and the rest of the
        // file reads as zeros.
        std::ofstream(m_dir / "large" / "movie.bin").put('x');
        fs::resize_file(m_dir / "large" / "movie.bin", 48 << 20);
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Large", Folder("large"), 1)});
    }

    // Starts the download, throttled, and returns once a good part of it was received.
    Task<HubTransferRunOutcome> StartDownload(HubVisitorSession::DownloadRequest& request) {
        const auto root = Root();
        EXPECT_EQ(root.size(), 1u);
        // At 4 MiB a second the 48 MiB take about twelve seconds. The wait below ends after a
        // little more than 8 MiB, roughly two seconds in, which leaves about ten seconds for the
        // owner's commands.
        m_session->CurrentPeer()->SetDownloadLimitBytesPerSecond(4 << 20);
        request.TransferId = Guid::NewGuid();
        request.NodeTokens = {*root[0].NodeToken};
        request.SaveFolder = (m_dir / "received").string();
        // The list is captured as a shared pointer, so it outlives the request. The body never
        // suspends while it holds the lock.
        request.Checkpoint = [checkpoints = m_checkpoints](HubTransferCheckpoint saved) -> asio::awaitable<void> {
            std::lock_guard lock(checkpoints->Mutex);
            checkpoints->Saved.push_back(std::move(saved));
            co_return;
        };
        // Progress is stored by the download's callback and read by the waiting test, hence the
        // atomic; Notify prompts the wait to look at it again.
        const auto received = std::make_shared<std::atomic<std::int64_t>>(0);
        request.Progress = [received, seen = m_seen](const ProgressInfo& progress) {
            received->store(progress.BytesTransferred);
            seen->Notify();
        };
        auto run = SpawnTask(m_workers.GetExecutor(), m_session->RunDownloadAsync(request), "test download");
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a result. After a timeout the caller still gets the task.
        EXPECT_TRUE(WaitForState([&] { return received->load() > (8 << 20); }));
        return run;
    }

    // Addresses one attempt of one transfer in the session connected at the time of the call, so
    // it needs exactly that session to be present.
    HubServerCommand Command(HubServerCommandKind kind, const HubServerTransferInfo& info) {
        HubServerCommand command;
        command.ProjectId = m_projectId;
        command.TransferId = info.TransferId;
        command.AttemptId = info.AttemptId;
        command.SessionId = OnlySession()->SessionId();
        command.Kind = kind;
        return command;
    }
    HubServerCommandResult Execute(HubServerCommand command) {
        return Run(m_runtime->ExecuteTransferCommandAsync(std::move(command), {}));
    }
    // Reads the owner's side of the transfer straight from the database, and is empty once the row
    // has been removed.
    std::optional<HubTransferSessionRecord> OwnerRow(Guid id) {
        HubTransferStore store(m_db.ConnectionString());
        return Run(store.GetAsync(id, HubTransferSide::Owner, {}));
    }
    // Checkpoints in the order they were saved; the last one is what a resume starts from. Take
    // the mutex for every access.
    struct Checkpoints {
        std::mutex Mutex;
        std::vector<HubTransferCheckpoint> Saved;
    };
    std::shared_ptr<Checkpoints> m_checkpoints = std::make_shared<Checkpoints>();
};

// The offset each batch send started from, in log order. The 13 is the length of " from offset ",
// so a line ending in " from offset 1048576" gives 1048576.
std::vector<std::int64_t> SentOffsets(testkit::LogCapture& log) {
    std::vector<std::int64_t> offsets;
    for (const auto& line : log.LinesStartingWith("[Transfer] Sending batch ")) {
        const auto at = line.find(" from offset ");
        if (at != std::string::npos) offsets.push_back(std::stoll(line.substr(at + 13)));
    }
    return offsets;
}

TEST_F(HubOwnerCommandsEndToEnd, TheOwnerPausesResumesAndDefersADownloadThatThenResumesFromItsStagedBytes) {
    // Must exist before the download starts, or the first send would be missing from the offsets
    // counted at the end.
    testkit::LogCapture log;
    Browse();
    HubVisitorSession::DownloadRequest request;
    auto run = StartDownload(request);
    const auto active = m_runtime->ActiveTransfers();
    ASSERT_EQ(active.size(), 1u);
    // A copy, since its ids are still needed after the list of active transfers has emptied.
    const auto info = active[0];

    // A view of an earlier attempt is refused; the current one acts.
    auto stale = Command(HubServerCommandKind::Pause, info);
    stale.AttemptId = Guid::NewGuid();
    EXPECT_EQ(Execute(stale).Error, "This transfer changed. Refresh and try again.");
    EXPECT_TRUE(Execute(Command(HubServerCommandKind::Pause, info)).Succeeded);
    EXPECT_EQ(Execute(Command(HubServerCommandKind::Pause, info)).Error,
              "This action is unavailable during the current transfer phase.");
    EXPECT_TRUE(Execute(Command(HubServerCommandKind::Resume, info)).Succeeded);
    // A pause of the member's own is the member's to resume.
    Run(m_session->PauseTransferAsync());
    // The member's pause reaches the owner's view with a delay. A resume sent too early could be
    // refused for the phase rather than for who paused.
    ASSERT_TRUE(WaitForMonitoring([&] {
        const auto now = m_runtime->ActiveTransfers();
        return !now.empty() && now[0].State == HubTransferItemState::Paused;
    }));
    EXPECT_EQ(Execute(Command(HubServerCommandKind::Resume, info)).Error,
              "Only the peer that paused this transfer can resume it.");
    Run(m_session->ResumeTransferAsync());

    // Stop and save for later: the member's run ends deferred, the row is kept resumable.
    EXPECT_TRUE(Execute(Command(HubServerCommandKind::Defer, info)).Succeeded);
    const auto stopped = Run(run.WaitAsync());
    EXPECT_EQ(stopped.Status, FileTransferStatus::Deferred);
    // The member's run can end before the owner has finished with the transfer, so the row is read
    // only once the active list is empty.
    ASSERT_TRUE(WaitForMonitoring([&] { return m_runtime->ActiveTransfers().empty(); }));
    const auto row = OwnerRow(info.TransferId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_EQ(row->ErrorDetail, "Stopped by creator");

    // The member resumes with the lease it was issued, from what it has staged.
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpoints->Mutex);
        ASSERT_FALSE(m_checkpoints->Saved.empty());
        saved = m_checkpoints->Saved.back();
    }
    // Without the limit the remaining data is not held to 4 MiB a second.
    m_session->CurrentPeer()->SetDownloadLimitBytesPerSecond(std::nullopt);
    HubVisitorSession::DownloadRequest resume;
    resume.TransferId = info.TransferId;
    resume.SaveFolder = request.SaveFolder;
    resume.Resume = true;
    resume.ExpectedBatchId = saved.BatchId;
    resume.AuthorizationLease = stopped.AuthorizationLease;
    resume.SavedStagingPath = saved.StagingPath;
    const auto resumed = Run(m_session->RunDownloadAsync(resume));
    ASSERT_TRUE(resumed.Success) << resumed.ErrorCode.value_or("") << ": " << resumed.DisplayMessage.value_or("");
    EXPECT_EQ(resumed.AuthorizationLease, stopped.AuthorizationLease);
    const auto offsets = SentOffsets(log);
    // One send for the first run and one for the resume: pausing and continuing within a run
    // starts no new send. A second offset above zero shows that staged bytes were reused.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_GT(offsets[1], 0);
    // The received folder takes the node's name "Large", while the source directory is "large".
    EXPECT_EQ(testkit::Snapshot(m_dir / "received" / "Large"), testkit::Snapshot(m_dir / "large"));
}

TEST_F(HubOwnerCommandsEndToEnd, APendingTransferIsRemovedOnlyAtItsExactUpdateTimeAndTheMemberIsToldOnReturn) {
    Browse();
    HubVisitorSession::DownloadRequest request;
    auto run = StartDownload(request);
    const auto info = m_runtime->ActiveTransfers().at(0);
    // Built by hand without attempt or session, because a pending transfer is identified by its
    // project, id and update time.
    HubServerCommand remove;
    remove.ProjectId = m_projectId;
    remove.TransferId = info.TransferId;
    remove.Kind = HubServerCommandKind::RemovePending;
    EXPECT_EQ(Execute(remove).Error, "This transfer is active. Stop it before removing it.");
    ASSERT_TRUE(Execute(Command(HubServerCommandKind::Defer, info)).Succeeded);
    Run(run.WaitAsync());
    ASSERT_TRUE(WaitForMonitoring([&] { return m_runtime->ActiveTransfers().empty(); }));
    const auto row = OwnerRow(info.TransferId);
    ASSERT_TRUE(row);

    // The member is away while the owner removes it.
    Run(m_session->DeselectAsync());
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 0; }));
    // One tick later than the stored time is enough to be refused, and the row stays for the exact
    // attempt below.
    remove.ExpectedUpdatedAtUtc = DateTimeOffset{row->UpdatedAtUtc.UtcTicks() + 1, 0};
    EXPECT_EQ(Execute(remove).Error, "This pending transfer changed. Refresh and try again.");
    remove.ExpectedUpdatedAtUtc = row->UpdatedAtUtc;
    EXPECT_TRUE(Execute(remove).Succeeded);
    EXPECT_FALSE(OwnerRow(info.TransferId));
    // Exactly one activity entry, keyed by project, member and transfer, so the refused attempts
    // left none.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey = 'removed/" + m_projectId.ToString() +
                          "/" + m_memberId.ToString() + "/" + info.TransferId.ToString() + "';"),
              "1");

    // Back again, it hears of the removal with its root listing.
    Browse();
    Root();
    ASSERT_TRUE(WaitForState([&] {
        std::lock_guard lock(m_seen->Mutex);
        return std::find(m_seen->RemovedSeen.begin(), m_seen->RemovedSeen.end(), info.TransferId) !=
               m_seen->RemovedSeen.end();
    }));
}

TEST_F(HubOwnerCommandsEndToEnd, ADownloadWhoseSourceChangedWhileSavedIsRefusedAndItsRowFailed) {
    Browse();
    HubVisitorSession::DownloadRequest request;
    auto run = StartDownload(request);
    const auto info = m_runtime->ActiveTransfers().at(0);
    ASSERT_TRUE(Execute(Command(HubServerCommandKind::Defer, info)).Succeeded);
    const auto stopped = Run(run.WaitAsync());
    ASSERT_TRUE(WaitForMonitoring([&] { return m_runtime->ActiveTransfers().empty(); }));
    HubTransferCheckpoint saved;
    {
        std::lock_guard lock(m_checkpoints->Mutex);
        ASSERT_FALSE(m_checkpoints->Saved.empty());
        saved = m_checkpoints->Saved.back();
    }
    // Shrinks the source by 1 MiB, from 48 to 47, only after the owner's transfer has ended, so
    // the change falls between the two runs.
    fs::resize_file(m_dir / "large" / "movie.bin", 47 << 20);

    HubVisitorSession::DownloadRequest resume;
    resume.TransferId = info.TransferId;
    resume.SaveFolder = request.SaveFolder;
    resume.Resume = true;
    resume.ExpectedBatchId = saved.BatchId;
    resume.AuthorizationLease = stopped.AuthorizationLease;
    resume.SavedStagingPath = saved.StagingPath;
    const auto refused = Run(m_session->RunDownloadAsync(resume));
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorCode, "source_changed");
    EXPECT_NE(refused.DisplayMessage.value_or("").find("movie.bin"), std::string::npos)
        << refused.DisplayMessage.value_or("");
    // Read without waiting: the row must already be failed when the member receives the refusal.
    const auto row = OwnerRow(info.TransferId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, HubTransferLifecycle::Failed);
    EXPECT_EQ(row->ErrorCode, "source_changed");
}

}  // namespace
}  // namespace brevantix::e2e::hub_owner_commands_test
