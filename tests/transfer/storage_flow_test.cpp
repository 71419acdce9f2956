// Two sessions over loopback whose storage vanishes mid-transfer: a fake drive stands in for the mount (its probe
// answers the drive's identity, nothing or another drive's; the batch file-system fault layer fails every call
// below its folder while it is away), and a manual clock drives the recovery's retry waits. Where the test may
// mount (root), one case also uses real bind and tmpfs mounts with the system's probe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/flow_fixture.hpp"

namespace brevantix::testing {
namespace {

using namespace std::chrono_literals;
using Duration = TransferStorageRecovery::Duration;
using S = TransferStorageState;

// A removable drive mounted at `root`: present, gone, or replaced by another drive at the same place. Paths
// outside it lie on a fixed system disk.
class FakeDrive final : public ITransferStorageProbe {
public:
    enum class Mount { Present, Gone, Other };

    FakeDrive(fs::path root, std::string device)
        : m_root(batchfs::FullPath(root.string())),
          m_identity{m_root, m_root + "|" + m_root + "|vfat|" + device},
          m_other{m_root, m_root + "|" + m_root + "|exfat|" + device + "9"} {}

    boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path, CancellationToken) override {
        co_return Lookup(path);
    }
    TransferStorageIdentity ReadBlocking(const std::string& path) override { return Lookup(path); }
    TransferStorageIdentity Read(const std::string&, const std::string& path) override { return Lookup(path); }

    void Set(Mount mount, int error = EIO) {
        std::lock_guard lock(m_mutex);
        m_mount = mount;
        m_error = error;
    }
    // Every call below the drive fails with `error` although the drive stays mounted.
    void Fail(int error) { Set(Mount::Present, error); }
    void Restore() { Set(Mount::Present, 0); }

    // The fault layer's answer for a path of the batch data path.
    int Fault(std::string_view path) {
        if (!Below(path)) {
            return 0;
        }
        std::lock_guard lock(m_mutex);
        return m_mount == Mount::Present ? m_error : EIO;
    }

    const TransferStorageIdentity& Identity() const { return m_identity; }

private:
    bool Below(std::string_view path) const {
        return path == m_root ||
               (path.starts_with(m_root) && path.size() > m_root.size() && path[m_root.size()] == '/');
    }

    TransferStorageIdentity Lookup(const std::string& path) {
        if (!Below(batchfs::FullPath(path))) {
            return TransferStorageIdentity{"/", "/|/|ext4|8:1"};
        }
        std::lock_guard lock(m_mutex);
        switch (m_mount) {
            case Mount::Gone:
                throw TransferStorageUnavailableException(m_root);
            case Mount::Other:
                return m_other;
            case Mount::Present:
                break;
        }
        return m_identity;
    }

    const std::string m_root;
    const TransferStorageIdentity m_identity, m_other;
    std::mutex m_mutex;
    Mount m_mount = Mount::Present;
    int m_error = 0;
};

// The recovery's retry clock: every wait is recorded and lasts until Advance.
class ManualClock {
public:
    TransferStorageRecovery::DelayFunction Function() {
        return [this](Duration delay, CancellationToken token) -> boost::asio::awaitable<void> {
            TaskCompletionSource<void> tick("retry tick");
            {
                std::lock_guard lock(m_mutex);
                m_waits.push_back(delay);
                if (m_passAll) {
                    tick.TrySetResult();
                }
                m_pending.push_back(tick);
                m_changed.notify_all();
            }
            try {
                co_await tick.GetTask().WaitAsync(token);
            } catch (const OperationCanceledException&) {
                std::lock_guard lock(m_mutex);
                ++m_cancelled;
                m_changed.notify_all();
                throw;
            }
        };
    }

    // Waits until `count` waits ended by cancellation instead of passing.
    bool WaitForCancelled(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kFlowWait, [&] { return m_cancelled >= count; });
    }
    size_t Cancelled() {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    // Waits until `count` waits were requested.
    bool WaitForWaits(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kFlowWait, [&] { return m_waits.size() >= count; });
    }

    // Lets every pending wait pass, and every later one at once.
    void PassAll() {
        {
            std::lock_guard lock(m_mutex);
            m_passAll = true;
        }
        Advance();
    }

    // Lets every pending wait pass.
    void Advance() {
        std::vector<TaskCompletionSource<void>> pending;
        {
            std::lock_guard lock(m_mutex);
            pending.swap(m_pending);
        }
        for (auto& tick : pending) {
            tick.TrySetResult();
        }
    }

    std::vector<Duration> Waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    // The waits asked for, then how many ticks no Advance has passed yet.
    std::string Describe() {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (const Duration wait : m_waits) {
            text += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s, ";
        }
        return text + std::to_string(m_pending.size()) + " not advanced";
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Duration> m_waits;
    std::vector<TaskCompletionSource<void>> m_pending;
    size_t m_cancelled = 0;
    bool m_passAll = false;
};

// The storage states one session raised, waited on through the shared flow signal.
struct StateTrail {
    std::shared_ptr<PeerLog> Log;
    std::vector<S> States;

    void Track(QuicPeer& peer, std::shared_ptr<PeerLog> log) {
        Log = std::move(log);
        peer.OnStorageStateChanged.Add([this](S state) {
            std::lock_guard lock(Log->Mutex);
            States.push_back(state);
            Log->Changed.notify_all();
        });
    }
    bool WaitFor(S state) {
        return Log->WaitFor([&] { return !States.empty() && States.back() == state; });
    }
    std::vector<S> Snapshot() {
        std::lock_guard lock(Log->Mutex);
        return States;
    }
};

constexpr std::int64_t kBatchBytes = 48 << 20;

class StorageFlowTest : public FlowPairTest {
protected:
    void TearDown() override {
        FlowPairTest::TearDown();
        batchfs::SetFaultInjector({});
        for (const auto& point : m_mounts) {
            ::umount2(point.c_str(), MNT_DETACH);
        }
    }

    // Mounts for the real-mount test; every one is detached at the end.
    bool Mount(const fs::path& source, const fs::path& target, const char* type, unsigned long flags) {
        if (::mount(source.c_str(), target.c_str(), type, flags, nullptr) != 0) {
            return false;
        }
        m_mounts.push_back(target);
        return true;
    }
    void Unmount(const fs::path& target) { ASSERT_EQ(::umount2(target.c_str(), MNT_DETACH), 0) << errno; }

    // Sessions whose storage at `drive` (the receiver's save folder or the sender's source folder) is the fake
    // drive; both run on manual clocks.
    void ConnectWithDrive(const std::shared_ptr<FakeDrive>& drive, bool receiverSide) {
        if (drive) {
            (receiverSide ? m_receiverProbe : m_senderProbe) = drive;
            batchfs::SetFaultInjector([drive](std::string_view path) { return drive->Fault(path); });
        }
        m_senderRetryDelay = m_senderClock.Function();
        m_receiverRetryDelay = m_receiverClock.Function();
        Connect();
        m_senderStates.Track(*m_sender, m_senderLog);
        m_receiverStates.Track(*m_receiver, m_receiverLog);
    }

    // A 48 MiB batch offered and accepted; returns once the receiver got `received` bytes, with the sender slowed
    // down so that the rest is still on its way. Past 16 MiB the receiver starts saving its first checkpoint; the
    // sender reads ahead of the receiver by the stream's window, so a test that needs its reads stops it early.
    std::pair<TaskCompletionSource<FileTransferStatus>, TaskCompletionSource<FileTransferStatus>> StartBatch(
        std::int64_t received = 18 << 20) {
        WriteFile(SourceRoot() / "big.bin", RandomBytes(kBatchBytes - 1000, 21));
        WriteFile(SourceRoot() / "notes" / "small.txt", RandomBytes(1000, 22));
        m_sender->SetUploadLimitBytesPerSecond(8 << 20);
        auto sent = Offer({SourceRoot().string()});
        auto accepted = WaitForOffer();
        Accept();
        EXPECT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress >= received; }));
        return {sent, accepted};
    }

    fs::path SourceRoot() { return m_dir / "src" / "tree"; }

    // Waits until the receiver's recorded checkpoint covers `offset` bytes: progress counts bytes once they
    // arrive, while the checkpoint is saved by a background flush that a busy machine delays.
    bool WaitForReceiverCheckpoint(std::int64_t offset) {
        const auto deadline = std::chrono::steady_clock::now() + kFlowWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto map = m_receiver->GetReceiverMap()) {
                const std::string staging =
                    batchfs::Join(SaveFolder().string(), ManifestIntake::GetStagingFolderName(map->BatchId));
                const auto checkpoint = m_receiverStore->Load(map->BatchId, staging);
                if (checkpoint && checkpoint->SafeOffset >= offset) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    std::string StallDetail() override {
        return "; sender storage " + std::string(EnumName(m_sender->StorageRecovery().State())) + ", waits " +
               m_senderClock.Describe() + "; receiver storage " +
               std::string(EnumName(m_receiver->StorageRecovery().State())) + ", waits " + m_receiverClock.Describe();
    }

    ManualClock m_senderClock, m_receiverClock;
    StateTrail m_senderStates, m_receiverStates;
    std::vector<fs::path> m_mounts;
};

// True once no one holds the file's lock (the receive loop let go of its staging file).
bool WaitUntilUnlocked(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + kFlowWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::yield();
    }
    return false;
}

// The drive vanishes under one side while bytes flow: that side waits for its storage, the other for its peer,
// the retries follow the schedule, and once the same drive is back both carry on and the copy is exact.
class StorageVanishesTest : public StorageFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StorageVanishesTest, BothSidesWaitAndCarryOnWhenTheSameDriveReturns) {
    const bool receiverSide = GetParam();
    auto drive = std::make_shared<FakeDrive>(receiverSide ? SaveFolder() : SourceRoot(), "8:17");
    ConnectWithDrive(drive, receiverSide);
    auto [sent, received] = StartBatch(receiverSide ? 18 << 20 : 2 << 20);
    StateTrail& local = receiverSide ? m_receiverStates : m_senderStates;
    StateTrail& remote = receiverSide ? m_senderStates : m_receiverStates;
    ManualClock& clock = receiverSide ? m_receiverClock : m_senderClock;

    drive->Set(FakeDrive::Mount::Gone);
    ASSERT_TRUE(local.WaitFor(S::WaitingForLocal));
    ASSERT_TRUE(remote.WaitFor(S::WaitingForPeer));
    ASSERT_TRUE(clock.WaitForWaits(1));
    clock.Advance();  // still gone: the next wait is longer
    ASSERT_TRUE(clock.WaitForWaits(2));
    EXPECT_EQ(clock.Cancelled(), 0u);  // neither wait ended early (the reset at the offer left no retry behind)
    EXPECT_FALSE(sent.GetTask().IsCompleted());
    EXPECT_FALSE(received.GetTask().IsCompleted());
    EXPECT_EQ(m_sender->State(), PeerState::Transferring);
    EXPECT_EQ(m_receiver->State(), PeerState::Transferring);

    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    drive->Restore();
    clock.Advance();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(SourceRoot()));
    // The waits follow the schedule; the batch completed above without another Advance. (A background flush that
    // failed while the drive was gone is collected once it is back without another wait.)
    const std::vector<Duration> waits = clock.Waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_LE(waits.size(), 3u);
    EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + 2), (std::vector<Duration>{2s, 5s}));
    // Each side went back to available once the drive was back (the per-batch reset may follow).
    for (StateTrail* trail : {&local, &remote}) {
        const auto states = trail->Snapshot();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states[0], trail == &local ? S::WaitingForLocal : S::WaitingForPeer);
        EXPECT_EQ(states[1], S::Available);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, StorageVanishesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ReceiverDrive" : "SenderDrive"; });

// The receiver's drive vanishes and the user pauses; on resume the receiver waits for its storage before it
// answers and refuses another drive mounted at the same place; a second pause ends that wait unanswered; the next
// resume starts from the checkpoint once the original drive is back.
TEST_F(StorageFlowTest, ResumeWaitsForTheSameDriveAndStartsFromTheCheckpoint) {
    testkit::LogCapture log;
    auto drive = std::make_shared<FakeDrive>(SaveFolder(), "8:17");
    ConnectWithDrive(drive, true);
    auto [sent, received] = StartBatch();
    ASSERT_TRUE(WaitForReceiverCheckpoint(16 << 20));
    drive->Set(FakeDrive::Mount::Gone);
    ASSERT_TRUE(m_receiverStates.WaitFor(S::WaitingForLocal));
    ASSERT_TRUE(m_senderStates.WaitFor(S::WaitingForPeer));
    ASSERT_TRUE(m_receiverClock.WaitForWaits(1));  // the receive loop waits for its drive

    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Paused; }));
    const auto map = m_receiver->GetReceiverMap();
    ASSERT_TRUE(map);
    const std::string staging =
        batchfs::Join(SaveFolder().string(), ManifestIntake::GetStagingFolderName(map->BatchId));
    std::optional<TransferStorageCheckpoint> checkpoint;
    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    ASSERT_TRUE(m_receiverClock.WaitForCancelled(1));  // the pause ended the receive loop's wait
    const size_t waitsBefore = m_receiverClock.Waits().size();
    AwaitOn(Executor(), m_sender->ResumeTransfer());

    // The resume request waits for the drive: gone, then another drive at the same place.
    ASSERT_TRUE(m_receiverClock.WaitForWaits(waitsBefore + 1));
    drive->Set(FakeDrive::Mount::Other);
    m_receiverClock.Advance();
    ASSERT_TRUE(m_receiverClock.WaitForWaits(waitsBefore + 2));
    m_receiverClock.Advance();
    ASSERT_TRUE(m_receiverClock.WaitForWaits(waitsBefore + 3));
    EXPECT_EQ(m_receiver->State(), PeerState::Paused);
    EXPECT_EQ(m_receiver->StorageRecovery().State(), S::WaitingForLocal);
    EXPECT_EQ(m_sender->StorageRecovery().State(), S::WaitingForPeer);
    EXPECT_TRUE(log.LinesStartingWith("[Transfer] Sending batch ").size() == 1u);

    checkpoint = m_receiverStore->Load(map->BatchId, staging);
    ASSERT_TRUE(checkpoint);
    ASSERT_TRUE(checkpoint->StorageIdentity);
    EXPECT_EQ(*checkpoint->StorageIdentity, drive->Identity());
    EXPECT_GE(checkpoint->SafeOffset, 16 << 20);
    EXPECT_LT(checkpoint->SafeOffset, kBatchBytes);

    // Paused again while the resume waits: the wait ends at once and the request stays unanswered even after the
    // drive returned.
    const size_t cancelled = m_receiverClock.Cancelled();
    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_receiverClock.WaitForCancelled(cancelled + 1));
    drive->Restore();
    m_receiverClock.Advance();
    EXPECT_EQ(m_receiver->State(), PeerState::Paused);

    AwaitOn(Executor(), m_sender->ResumeTransfer());
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(SourceRoot()));
    EXPECT_EQ(m_receiverClock.Waits().size(), waitsBefore + 3);  // the last resume found the drive at once
    EXPECT_EQ(m_receiverStates.Snapshot().back(), S::Available);
    EXPECT_EQ(m_senderStates.Snapshot().back(), S::Available);
    const auto runs = log.LinesStartingWith("[Transfer] Sending batch ");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1].find(" from offset " + std::to_string(checkpoint->SafeOffset) + " of "), std::string::npos)
        << runs[1];
}

// The sender's source drive vanishes and the user pauses; the resume checks the sources under storage recovery,
// so it waits for the drive instead of reporting changed files, and the batch continues from the staged offset.
TEST_F(StorageFlowTest, SenderResumeWaitsForItsSourceDrive) {
    testkit::LogCapture log;
    auto drive = std::make_shared<FakeDrive>(SourceRoot(), "8:33");
    ConnectWithDrive(drive, false);
    auto [sent, received] = StartBatch(2 << 20);
    drive->Set(FakeDrive::Mount::Gone);
    ASSERT_TRUE(m_senderStates.WaitFor(S::WaitingForLocal));
    ASSERT_TRUE(m_receiverStates.WaitFor(S::WaitingForPeer));
    ASSERT_TRUE(m_senderClock.WaitForWaits(1));
    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_senderClock.WaitForCancelled(1));
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Paused; }));

    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    auto resumed = asio::co_spawn(Executor(), m_sender->ResumeTransfer(), asio::use_future);
    ASSERT_TRUE(m_senderClock.WaitForWaits(2));
    EXPECT_EQ(m_sender->State(), PeerState::Paused);
    EXPECT_EQ(m_receiver->StorageRecovery().State(), S::WaitingForPeer);

    drive->Restore();
    m_senderClock.Advance();
    ASSERT_EQ(resumed.wait_for(kFlowWait), std::future_status::ready);
    resumed.get();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(SourceRoot()));
    EXPECT_TRUE(log.LinesStartingWith("[Peer] Resume aborted").empty());
    const auto runs = log.LinesStartingWith("[Transfer] Sending batch ");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].find(" from offset 0 of "), std::string::npos) << runs[1];
}

// Access denied is no lost storage: the receive fails at once, nothing waits and no retry is scheduled.
TEST_F(StorageFlowTest, AccessDeniedIsNeverRetried) {
    auto drive = std::make_shared<FakeDrive>(SaveFolder(), "8:17");
    ConnectWithDrive(drive, true);
    auto [sent, received] = StartBatch();
    drive->Fail(EACCES);
    EXPECT_NE(Result(received), FileTransferStatus::Completed);
    EXPECT_NE(Result(sent), FileTransferStatus::Completed);
    EXPECT_TRUE(m_receiverClock.Waits().empty());
    EXPECT_TRUE(m_senderClock.Waits().empty());
    for (StateTrail* trail : {&m_senderStates, &m_receiverStates}) {
        for (const S state : trail->Snapshot()) {
            EXPECT_EQ(state, S::Available);
        }
    }
}

// The same with real mounts and the system's probe, where the test may mount: the save folder is a bind mount of
// a folder (the "drive"); after a pause it is unmounted, then a fresh tmpfs (another drive) is mounted there, and
// finally the original drive is bound again.
TEST_F(StorageFlowTest, RealMountsResumeOnlyOnTheOriginalDrive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    testkit::LogCapture log;
    const fs::path drive = m_dir / "drive";
    fs::create_directories(drive);
    if (!Mount(drive, SaveFolder(), nullptr, MS_BIND)) {
        GTEST_SKIP() << "mount refused: " << std::strerror(errno);
    }
    ConnectWithDrive(nullptr, true);
    auto [sent, received] = StartBatch();
    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Paused; }));
    const auto map = m_receiver->GetReceiverMap();
    ASSERT_TRUE(map);
    const std::string staging =
        batchfs::Join(SaveFolder().string(), ManifestIntake::GetStagingFolderName(map->BatchId));
    ASSERT_TRUE(WaitUntilUnlocked(fs::path(staging) / "tree" / "big.bin"));
    const auto checkpoint = m_receiverStore->Load(map->BatchId, staging);
    ASSERT_TRUE(checkpoint && checkpoint->StorageIdentity);
    EXPECT_EQ(checkpoint->StorageIdentity->Root, SaveFolder().string());

    // The drive is gone: the staging path now falls under the enclosing mount.
    Unmount(SaveFolder());
    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    AwaitOn(Executor(), m_sender->ResumeTransfer());
    ASSERT_TRUE(m_receiverClock.WaitForWaits(1));
    ASSERT_TRUE(m_receiverStates.WaitFor(S::WaitingForLocal));
    ASSERT_TRUE(m_senderStates.WaitFor(S::WaitingForPeer));

    // Another drive at the same place is refused.
    ASSERT_TRUE(Mount("none", SaveFolder(), "tmpfs", 0));
    m_receiverClock.Advance();
    ASSERT_TRUE(m_receiverClock.WaitForWaits(2));
    EXPECT_EQ(m_receiver->State(), PeerState::Paused);
    EXPECT_EQ(m_receiver->StorageRecovery().State(), S::WaitingForLocal);

    // The original drive is back: the batch resumes from the checkpoint.
    Unmount(SaveFolder());
    ASSERT_TRUE(Mount(drive, SaveFolder(), nullptr, MS_BIND));
    // A check of the real drive that runs past the probe's time limit under load counts as absent and schedules
    // another retry: from here on every retry passes at once.
    m_receiverClock.PassAll();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(SourceRoot()));
    const auto runs = log.LinesStartingWith("[Transfer] Sending batch ");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1].find(" from offset " + std::to_string(checkpoint->SafeOffset) + " of "), std::string::npos)
        << runs[1];
}

}  // namespace
}  // namespace brevantix::testing
