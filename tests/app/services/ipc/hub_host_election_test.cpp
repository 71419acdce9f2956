/*
 * Checks the election that gives each runtime folder one primary, first with election objects
 * inside this process, then with real child processes. The in-process tests run coroutines on a
 * two-thread pool while the test thread blocks for their results, and state events land in a
 * locked log that the test waits on. The process test sends text commands to instances and reads
 * their output up to an expected prefix. Log captures are installed before the election under test
 * exists, so that no line escapes the counts.
 */
#include "app/services/ipc/hub_host_election.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/services/ipc/user_runtime_folder.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/app/services/ipc/hub_instance_support.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The states an election raised, in order; its subscriber runs on the event loop, the test reads.
class StateLog {
public:
    // The push happens under the mutex that WaitFor holds while it checks, so a state cannot slip
    // in between that check and the sleep and go unnoticed.
    void Add(HubHostElectionState state) {
        std::lock_guard lock(m_mutex);
        m_states.push_back(state);
        m_changed.notify_all();
    }
    // Searches the whole history, not just the newest state, so a state that came before the call
    // or has already passed still counts. Gives false after 30 seconds without it.
    bool WaitFor(HubHostElectionState state) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return std::ranges::find(m_states, state) != m_states.end(); });
    }
    // Returns a copy made under the lock, because the event loop may add states while the caller
    // compares.
    std::vector<HubHostElectionState> States() const {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HubHostElectionState> m_states;
};

// The state changes and election log lines among `lines`, but the follower's first "changed Follower".
std::vector<std::string> ElectionLines(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        // Any "changed Follower" is dropped: the event and the "state" answer are printed by
        // different threads, so it can fall on either side of the answer and would make an exact
        // comparison vary.
        if ((line.starts_with("changed ") && line != "changed Follower") || line.starts_with("log [HubElection]")) {
            kept.push_back(line);
        }
    }
    return kept;
}

// Counts by thread name the lease threads of this process, across all its elections; callers
// therefore compare against an earlier count.
int LeaseThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, so the full constant has to be cut
        // before it can match. A thread that ended after being listed gives an empty name and is
        // not counted.
        count += name == std::string(HubHostElection::LeaseThreadName).substr(0, 15) ? 1 : 0;
    }
    return count;
}

// A joined thread can stay listed under /proc for a moment while the kernel reaps it: the count once it has
// reached `expected`, or after five seconds.
int LeaseThreadsOnceGone(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = LeaseThreads();
    // Stops early on the expected count alone; any other count is returned after the deadline, so
    // the caller's failure shows the real number.
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        count = LeaseThreads();
    }
    return count;
}

class HubHostElectionTest : public ::testing::Test {
protected:
    // Elections on the same folder compete for one lock, those on different folders do not.
    // Nothing starts until StartAsync.
    std::unique_ptr<HubHostElection> Election(const std::filesystem::path& folder) {
        return std::make_unique<HubHostElection>(m_pool.GetExecutor(), folder.string());
    }
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }

    testkit::TempDir m_dir;
    // Declared after the folder and so destroyed before it.
    WorkerPool m_pool{2};
};

TEST_F(HubHostElectionTest, NamesCarryTheUserHash) {
    const auto hash = UserRuntimeFolder::UserHash();
    // Stops here on a wrong length, since the names below are built from this hash.
    ASSERT_EQ(hash.size(), 12u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(HubHostElection::BuildMutexName(), "Global\\Brevantix-HubHost-" + hash);
    EXPECT_EQ(HubHostElection::BuildLockFileName(), "Brevantix-HubHost-" + hash + ".lock");
}

TEST_F(HubHostElectionTest, TwoRuntimeFoldersAreTwoUsersWithAPrimaryEach) {
    std::filesystem::create_directories(m_dir / "a");
    std::filesystem::create_directories(m_dir / "b");
    auto first = Election(m_dir / "a");
    auto second = Election(m_dir / "b");
    EXPECT_EQ(Run(first->StartAsync()), HubHostElectionState::Primary);
    // The first is still running, so a lock shared between the folders would make this one a
    // Follower.
    EXPECT_EQ(Run(second->StartAsync()), HubHostElectionState::Primary);
    Run(first->StopAsync());
    Run(second->StopAsync());
}

TEST_F(HubHostElectionTest, StartTwiceKeepsOneLeaseThreadAndStopRaisesNothing) {
    testkit::LogCapture log;
    const int before = LeaseThreads();
    auto election = Election(m_dir.Path());
    StateLog states;
    election->StateChanged().Add([&](HubHostElectionState state) { states.Add(state); });
    EXPECT_EQ(Run(election->StartAsync()), HubHostElectionState::Primary);
    EXPECT_EQ(Run(election->StartAsync()), HubHostElectionState::Primary);
    // The count is relative to the one taken before the election existed: a second thread from the
    // second start would give before + 2.
    EXPECT_EQ(LeaseThreads(), before + 1);
    // The event is raised on the pool and may arrive after StartAsync has returned.
    ASSERT_TRUE(states.WaitFor(HubHostElectionState::Primary));
    Run(election->StopAsync());
    EXPECT_EQ(election->State(), HubHostElectionState::Stopped);
    EXPECT_EQ(LeaseThreadsOnceGone(before), before);
    EXPECT_EQ(states.States(), std::vector{HubHostElectionState::Primary}) << "no event for Stopping or Stopped";
    EXPECT_EQ(log.LinesStartingWith("[HubElection] Stopped as Stopped.").size(), 1u);
    Run(election->StopAsync());
    EXPECT_EQ(log.LinesStartingWith("[HubElection]").size(), 1u) << "a second stop does nothing";
}

TEST_F(HubHostElectionTest, StopNeverStartedLogsNothing) {
    testkit::LogCapture log;
    auto election = Election(m_dir.Path());
    Run(election->StopAsync());
    // An election that never ran keeps its initial state instead of moving to Stopped.
    EXPECT_EQ(election->State(), HubHostElectionState::Electing);
    EXPECT_TRUE(log.Entries().empty()) << log.Text();
}

TEST_F(HubHostElectionTest, UnusableFolderFailsStart) {
    testkit::LogCapture log;
    // The folder is never created, so no lock file can be opened in it.
    auto election = Election(m_dir / "missing");
    EXPECT_THROW(Run(election->StartAsync()), IOException);
    EXPECT_EQ(log.LinesStartingWith("[HubElection] Lease loop failed.").size(), 1u);
    EXPECT_EQ(election->State(), HubHostElectionState::Electing);
    // Stopping after a failed start must still complete.
    Run(election->StopAsync());
}

// A follower whose first subscriber always throws still sees the take-over, runs its became-primary handler, and the
// primary's losing-primary handler runs while the lock is still held.
TEST_F(HubHostElectionTest, HandlersAndAThrowingSubscriberAcrossATakeOver) {
    testkit::LogCapture log;
    auto primary = Election(m_dir.Path());
    auto follower = Election(m_dir.Path());
    std::atomic<bool> lockHeldWhileLosing = false;
    primary->SetLosingPrimaryHandler([&]() -> asio::awaitable<void> {
        const auto path = m_dir / HubHostElection::BuildLockFileName();
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // A flock belongs to the open file description, so this second descriptor conflicts with
        // the primary's even within one process. LOCK_NB turns a held lock into an immediate error
        // instead of a wait.
        lockHeldWhileLosing = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        throw IOException("the farewell failed");
        // Not reached, but it makes the lambda a coroutine, so the exception surfaces when the
        // handler is awaited.
        co_return;
    });
    StateLog states;
    std::atomic<int> becamePrimary = 0;
    // Added before the recording subscriber, so its throw keeps Follower from reaching the record.
    follower->StateChanged().Add([](HubHostElectionState state) {
        if (state == HubHostElectionState::Follower) throw InvalidOperationException("subscriber");
    });
    follower->StateChanged().Add([&](HubHostElectionState state) { states.Add(state); });
    follower->SetBecamePrimaryHandler([&]() -> asio::awaitable<void> {
        ++becamePrimary;
        states.Add(HubHostElectionState::Stopped);  // marks the handler's run in the order of events
        co_return;
    });
    // Started first and awaited, so the roles are fixed.
    ASSERT_EQ(Run(primary->StartAsync()), HubHostElectionState::Primary);
    ASSERT_EQ(Run(follower->StartAsync()), HubHostElectionState::Follower);
    Run(primary->StopAsync());
    EXPECT_TRUE(lockHeldWhileLosing);
    EXPECT_EQ(log.LinesStartingWith("[HubElection] Losing-primary callback failed.").size(), 1u);
    // The marker is added last, so once it is there the list is complete and can be compared
    // exactly.
    ASSERT_TRUE(states.WaitFor(HubHostElectionState::Stopped));
    EXPECT_EQ(states.States(), (std::vector{HubHostElectionState::Electing, HubHostElectionState::Primary,
                                            HubHostElectionState::Stopped}))
        << "the failing raise of Follower ended there, the later ones reached every subscriber";
    EXPECT_EQ(follower->State(), HubHostElectionState::Primary);
    EXPECT_EQ(becamePrimary, 1);
    EXPECT_EQ(log.LinesStartingWith("[HubElection] StateChanged subscriber failed.").size(), 1u);
    EXPECT_TRUE(log.LinesStartingWith("[HubElection] Previous primary abandoned").empty()) << "an orderly stop";
    Run(follower->StopAsync());
}

// Real instances of one user: one primary; a killed primary is replaced within about one poll, with the abandoned
// line; an orderly stop hands over without it.
TEST(HubHostElectionProcesses, OnePrimaryTakeOverAfterKillAndAfterStop) {
    // Declared before the children, so the folders they share outlive them.
    HubInstanceWorld world;
    auto a = world.Start();
    auto b = world.Start();
    ASSERT_TRUE(a->WriteLine("start"));
    ASSERT_TRUE(b->WriteLine("start"));
    const auto stateA = ReadUntil(*a, "state ");
    const auto stateB = ReadUntil(*b, "state ");
    ASSERT_FALSE(stateA.empty());
    ASSERT_FALSE(stateB.empty());
    // Both start at about the same time and either may win; a set accepts both outcomes but not
    // two primaries.
    std::set<std::string> decisions{stateA.back(), stateB.back()};
    ASSERT_EQ(decisions, (std::set<std::string>{"state Primary", "state Follower"}));
    auto& primary = stateA.back() == "state Primary" ? a : b;
    auto& follower = stateA.back() == "state Primary" ? b : a;

    // Taken before the kill, so the measured time includes ending and reaping the process.
    const auto killed = std::chrono::steady_clock::now();
    // The kernel releases a flock when the process holding it dies, which is what lets the
    // follower in.
    primary->Kill();
    primary->Wait();
    const auto lines = ElectionLines(ReadUntil(*follower, "changed Primary"));
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(lines, (std::vector<std::string>{"log [HubElection] Previous primary abandoned the host lease; taking over.",
                                               "changed Electing", "changed Primary"}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "[take-over after kill] " << ms << " ms" << std::endl;
    ::testing::Test::RecordProperty("TakeOverMs", static_cast<int>(ms));
    EXPECT_LT(ms, 1000) << "about one poll of 100 ms";

    // From here the variable named follower refers to the current primary, and this new instance
    // is its follower.
    auto c = world.Start();
    ASSERT_TRUE(c->WriteLine("start"));
    EXPECT_EQ(ReadUntil(*c, "state ").back(), "state Follower");
    ASSERT_TRUE(follower->WriteLine("stop"));
    const auto stopLines = ReadUntil(*follower, "stopped");
    EXPECT_NE(std::ranges::find(stopLines, "log [HubElection] Stopped as Stopped."), stopLines.end());
    const auto handOver = ReadUntil(*c, "changed Primary");
    ASSERT_FALSE(handOver.empty());
    for (const auto& line : handOver) {
        EXPECT_FALSE(line.starts_with("log [HubElection] Previous primary abandoned")) << "an orderly release";
    }
    EXPECT_NE(std::ranges::find(handOver, "changed Electing"), handOver.end());
}

}  // namespace
}  // namespace brevantix::testing
