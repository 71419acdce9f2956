#include "engine/core/wake_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/wake_lock_coordinator.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

// A fake `systemd-inhibit` first on PATH. Each start writes its arguments, one per line, to
// "args.<pid>" (renamed into place when complete), then waits until it is killed; with the file
// "exit-now" present it exits at once instead.
class FakeInhibit {
public:
    FakeInhibit() {
        fs::create_directories(m_dir / "bin");
        fs::create_directories(m_dir / "out");
        const auto script = m_dir / "bin" / "systemd-inhibit";
        const std::string out = (m_dir / "out").string();
        testkit::WriteFile(script,
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > '" +
                               out +
                               "/tmp.'$$\n"
                               "mv '" +
                               out + "/tmp.'$$ '" + out +
                               "/args.'$$\n"
                               "[ -e '" +
                               (m_dir / "exit-now").string() +
                               "' ] && exit 0\n"
                               "exec sleep 600\n");
        fs::permissions(script, fs::perms::owner_all);
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        UsePath((m_dir / "bin").string() + ":" + m_oldPath);
    }
    ~FakeInhibit() {
        UsePath(m_oldPath);
        // Never leave a fake running behind a failed test.
        for (pid_t pid : Starts()) {
            kill(pid, SIGKILL);
        }
    }

    static void UsePath(const std::string& path) { setenv("PATH", path.c_str(), 1); }
    const fs::path& Dir() const { return m_dir.Path(); }
    void ExitAtOnce() { testkit::WriteFile(m_dir / "exit-now", ""); }

    // The pids of every start so far, from the complete argument files.
    std::vector<pid_t> Starts() const {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator(m_dir / "out")) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("args.")) {
                pids.push_back(std::stoi(name.substr(5)));
            }
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    std::vector<std::string> Arguments(pid_t pid) const {
        std::vector<std::string> lines;
        const std::string text = testkit::ReadFile(m_dir / "out" / ("args." + std::to_string(pid)));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    // Waits (on inotify, bounded) until `count` starts have completed their argument files.
    std::vector<pid_t> WaitForStarts(size_t count) const {
        const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(fd, 0);
        inotify_add_watch(fd, (m_dir / "out").c_str(), IN_MOVED_TO);
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        auto pids = Starts();
        while (pids.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 200);
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            pids = Starts();
        }
        close(fd);
        return pids;
    }

private:
    testkit::TempDir m_dir;
    std::string m_oldPath;
};

// True once the process is gone and reaped: a zombie would still accept signal 0.
bool Reaped(pid_t pid) {
    return kill(pid, 0) == -1 && errno == ESRCH;
}

// Waits, bounded, for a process that exits by itself to be reaped by its reaper thread.
bool WaitReaped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!Reaped(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

const std::vector<std::string> kExpectedArguments = {"--what=idle",  "--who=Brevantix", "--why=File Transfer",
                                                     "--mode=block", "sleep",           "infinity"};

TEST(WakeLock, StartsOneChildWithExactArgumentsAndReapsItOnRelease) {
    FakeInhibit fake;
    testkit::LogCapture log;
    WakeLock lock;

    lock.Release();  // not held: nothing happens, nothing is written
    EXPECT_TRUE(log.Entries().empty());

    lock.Lock();
    lock.Lock();  // held: no second child
    const auto pids = fake.WaitForStarts(1);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(fake.Arguments(pids[0]), kExpectedArguments);
    EXPECT_FALSE(Reaped(pids[0]));

    lock.Release();
    EXPECT_TRUE(Reaped(pids[0]));
    lock.Release();
    EXPECT_EQ(fake.Starts().size(), 1u);

    std::vector<std::string> lines;
    for (const auto& e : log.Entries()) {
        EXPECT_EQ(e.Level, spdlog::level::debug) << e.Text;
        lines.push_back(e.Text);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"[WakeLock] Linux sleep prevented.", "[WakeLock] macOS/Linux sleep allowed."}));

    // A new Lock after a release starts a new child; destruction releases it.
    {
        WakeLock second;
        second.Lock();
        const auto again = fake.WaitForStarts(2);
        ASSERT_EQ(again.size(), 2u);
        const pid_t child = again[0] == pids[0] ? again[1] : again[0];
        EXPECT_FALSE(Reaped(child));
        second.Dispose();
        EXPECT_TRUE(Reaped(child));
    }
}

TEST(WakeLock, ChildThatExitsByItselfIsReapedAndReleaseKillsNothing) {
    FakeInhibit fake;
    fake.ExitAtOnce();
    testkit::LogCapture log;
    WakeLock lock;
    lock.Lock();
    const auto pids = fake.WaitForStarts(1);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(WaitReaped(pids[0])) << "the exited child stays a zombie";

    lock.Release();
    EXPECT_EQ(log.LinesStartingWith("[WakeLock] macOS/Linux sleep allowed.").size(), 1u);
    EXPECT_TRUE(log.LinesStartingWith("[WakeLock] Failed").empty());
}

TEST(WakeLock, MissingProgramIsAWarningAndLeavesItNotHeld) {
    testkit::TempDir empty;
    const std::string oldPath = std::getenv("PATH");
    FakeInhibit::UsePath(empty.Path().string());
    testkit::LogCapture log;
    {
        WakeLock lock;
        lock.Lock();
        lock.Release();  // not held: writes nothing
    }
    FakeInhibit::UsePath(oldPath);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, spdlog::level::warn);
    EXPECT_TRUE(entries[0].Text.starts_with("[WakeLock] Failed to acquire OS wake lock.")) << entries[0].Text;
}

struct StateRecorder {
    std::mutex mutex;
    std::vector<HubWakeLockState> states;
    void Attach(WakeLockCoordinator& c) {
        c.StateChanged().Add([this](HubWakeLockState s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
        });
    }
    std::vector<HubWakeLockState> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(states, {});
    }
};

TEST(WakeLockCoordinator, HoldsOneChildWhileAnyRequirementIsRegistered) {
    using S = HubWakeLockState;
    FakeInhibit fake;
    WakeLockCoordinator coordinator;
    StateRecorder rec;
    rec.Attach(coordinator);
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep");

    coordinator.SetRequirement("quick-transfer", true, "Quick Transfer");
    coordinator.SetRequirement("hub", true, "1 active Hub");
    const auto pids = fake.WaitForStarts(1);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(fake.Arguments(pids[0]), kExpectedArguments);
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: Quick Transfer + 1 active Hub");

    coordinator.SetRequirement("quick-transfer", false);
    EXPECT_FALSE(Reaped(pids[0]));
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: 1 active Hub");

    coordinator.SetRequirement("hub", false);
    EXPECT_TRUE(Reaped(pids[0]));
    EXPECT_EQ(rec.Take(), (std::vector<S>{S::Held, S::Held, S::Held, S::Released}));
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep");
    EXPECT_EQ(fake.Starts().size(), 1u);

    // A new first requirement takes it again.
    coordinator.SetRequirement("hub", true, "2 active Hubs");
    EXPECT_EQ(fake.WaitForStarts(2).size(), 2u);
    EXPECT_EQ(rec.Take(), (std::vector<S>{S::Held}));
}

TEST(WakeLockCoordinator, TooltipOrderAndDescriptions) {
    FakeInhibit fake;
    WakeLockCoordinator coordinator;
    coordinator.SetRequirement("a", true, "A");
    coordinator.SetRequirement("b", true, "B");
    coordinator.SetRequirement("c", true, "C");
    coordinator.SetRequirement("b", false);
    coordinator.SetRequirement("d", true, "D");   // takes b's place
    coordinator.SetRequirement("a", true, "A2");  // keeps its place, new description
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: A2 + D + C");

    coordinator.SetRequirement("a", false);
    coordinator.SetRequirement("c", false);
    coordinator.SetRequirement("e", true, "E");  // most recently freed place: c's
    coordinator.SetRequirement("f", true);       // then a's; no description shows the key
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: f + D + E");

    // Keys compare case-sensitively.
    coordinator.SetRequirement("hub", true, "1 active Hub");
    coordinator.SetRequirement("Hub", true);
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: f + D + E + 1 active Hub + Hub");
    coordinator.SetRequirement("HUB", false);
    EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: f + D + E + 1 active Hub + Hub");
    EXPECT_EQ(fake.WaitForStarts(1).size(), 1u);
}

TEST(WakeLockCoordinator, RemovingUnknownKeyWhenEmptyWritesOnlyTheRefusal) {
    FakeInhibit fake;
    testkit::LogCapture log;
    WakeLockCoordinator coordinator;
    StateRecorder rec;
    rec.Attach(coordinator);
    coordinator.SetRequirement("quick-transfer", false);
    EXPECT_EQ(rec.Take(), (std::vector<HubWakeLockState>{HubWakeLockState::Released}));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, spdlog::level::debug);
    EXPECT_EQ(entries[0].Text,
              "[HubMachine] Ignored invalid transition machine=HubWakeLockMachine state=Released trigger=Release");
    EXPECT_TRUE(fake.Starts().empty());
}

TEST(WakeLockCoordinator, DisposeWhileHeldKillsTheChildWithoutStateChanged) {
    FakeInhibit fake;
    pid_t child = 0;
    {
        WakeLockCoordinator coordinator;
        StateRecorder rec;
        rec.Attach(coordinator);
        coordinator.SetRequirement("quick-transfer", true, "Quick Transfer");
        const auto pids = fake.WaitForStarts(1);
        ASSERT_EQ(pids.size(), 1u);
        child = pids[0];
        rec.Take();

        coordinator.Dispose();
        EXPECT_TRUE(Reaped(child));
        EXPECT_TRUE(rec.Take().empty());
        EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep");
    }
    // Destroying without Dispose releases too.
    {
        WakeLockCoordinator coordinator;
        coordinator.SetRequirement("hub", true, "1 active Hub");
        const auto pids = fake.WaitForStarts(2);
        ASSERT_EQ(pids.size(), 2u);
        child = pids[0] == child ? pids[1] : pids[0];
        EXPECT_FALSE(Reaped(child));
    }
    EXPECT_TRUE(Reaped(child));
}

TEST(WakeLockCoordinator, MissingProgramStillReportsHeld) {
    testkit::TempDir empty;
    const std::string oldPath = std::getenv("PATH");
    FakeInhibit::UsePath(empty.Path().string());
    testkit::LogCapture log;
    {
        WakeLockCoordinator coordinator;
        StateRecorder rec;
        rec.Attach(coordinator);
        coordinator.SetRequirement("quick-transfer", true, "Quick Transfer");
        coordinator.SetRequirement("quick-transfer", true, "Quick Transfer");  // no retry while held
        EXPECT_EQ(rec.Take(), (std::vector<HubWakeLockState>{HubWakeLockState::Held, HubWakeLockState::Held}));
        EXPECT_EQ(coordinator.Tooltip(), "Preventing device sleep: Quick Transfer");
        coordinator.SetRequirement("quick-transfer", false);
        EXPECT_EQ(rec.Take(), (std::vector<HubWakeLockState>{HubWakeLockState::Released}));
    }
    FakeInhibit::UsePath(oldPath);
    EXPECT_EQ(log.LinesStartingWith("[WakeLock] Failed to acquire OS wake lock.").size(), 1u);
    EXPECT_TRUE(log.LinesStartingWith("[WakeLock] macOS/Linux sleep allowed.").empty());
}

TEST(WakeLockCoordinator, ConcurrentRequirementsStartOneChild) {
    FakeInhibit fake;
    WakeLockCoordinator coordinator;
    StateRecorder rec;
    rec.Attach(coordinator);
    auto run = [&](bool required) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 20; ++k) {
                    coordinator.SetRequirement("key-" + std::to_string(i) + "-" + std::to_string(k), required);
                    (void)coordinator.Tooltip();
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    };
    run(true);
    const auto pids = fake.WaitForStarts(1);
    ASSERT_EQ(pids.size(), 1u);
    run(false);
    EXPECT_TRUE(Reaped(pids[0]));
    const auto states = rec.Take();
    ASSERT_EQ(states.size(), 160u);
    EXPECT_EQ(std::count(states.begin(), states.end(), HubWakeLockState::Released), 1);
    EXPECT_EQ(fake.Starts().size(), 1u);
}

}  // namespace
}  // namespace brevantix
