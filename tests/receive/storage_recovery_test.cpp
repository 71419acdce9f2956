/*
 * Drives TransferStorageRecovery through lost storage, retries, cancellation and state changes
 * without real drives or real waiting. Tests hand RunAsync an operation that fails a scripted
 * number of times, while a fake probe says which storage a path is on and a fake clock records
 * each requested delay. The coroutines run on a small pool, and the outcome is read from the
 * recorded waits, the probe counts, the call counter and the state events. The fakes are set up
 * before a run starts, or changed while it is under way from the clock's wait hook or the
 * operation itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::storage_recovery_test {
namespace {

using namespace std::chrono_literals;
using Duration = TransferStorageRecovery::Duration;
using S = TransferStorageState;
using T = TransferStorageTrigger;

// kUsb and kOtherUsb have the same mount point and differ only at the end of the second string
// (8:17 against 8:33), so a comparison of mount points alone would not tell them apart. kRootFs
// differs in both parts.
const TransferStorageIdentity kUsb{"/mnt/usb", "/mnt/usb|/mnt/usb|vfat|8:17"};
const TransferStorageIdentity kOtherUsb{"/mnt/usb", "/mnt/usb|/mnt/usb|vfat|8:33"};
const TransferStorageIdentity kRootFs{"/", "/|/|ext4|8:1"};

// A probe whose answers the test sets per path; counts the probes of each path.
class FakeProbe final : public ITransferStorageProbe {
public:
    // All three read forms end in Lookup, so the counts and scripted answers hold whichever form
    // the recovery calls. The path is taken by value, so it lives in the coroutine frame.
    boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path, CancellationToken) override {
        co_return Lookup(path);
    }
    TransferStorageIdentity ReadBlocking(const std::string& path) override { return Lookup(path); }
    TransferStorageIdentity Read(const std::string&, const std::string& path) override { return Lookup(path); }

    void Answer(const std::string& path, TransferStorageIdentity identity) {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(identity);
        // Lookup checks failures first, so an earlier Fail for this path would keep hiding the new
        // answer if it were not erased here.
        m_failures.erase(path);
    }
    void Fail(const std::string& path, std::exception_ptr error) {
        std::lock_guard lock(m_mutex);
        m_failures[path] = std::move(error);
    }
    int Count(const std::string& path) {
        std::lock_guard lock(m_mutex);
        // operator[] inserts a zero for a path that was not probed, so asking about such a path
        // yields 0 and not an error.
        return m_counts[path];
    }

private:
    TransferStorageIdentity Lookup(const std::string& path) {
        std::lock_guard lock(m_mutex);
        // Counted before the failure check, so a probe that throws is counted too.
        ++m_counts[path];
        if (auto failure = m_failures.find(path); failure != m_failures.end()) std::rethrow_exception(failure->second);
        if (auto answer = m_answers.find(path); answer != m_answers.end()) return answer->second;
        // Paths without a scripted answer resolve to kUsb, which lets tests use "/p" with no
        // setup.
        return kUsb;
    }

    std::mutex m_mutex;
    std::map<std::string, TransferStorageIdentity> m_answers;
    std::map<std::string, std::exception_ptr> m_failures;
    std::map<std::string, int> m_counts;
};

// The injected clock: records every requested wait; either returns at once (time jumps) or holds
// the wait until it is cancelled. OnWait runs at each wait with its index.
class FakeClock {
public:
    // The returned function captures this, so the clock must outlive every recovery that holds it.
    // In the fixture the clock is a member and the recoveries are locals of the tests.
    TransferStorageRecovery::DelayFunction Function() {
        return [this](Duration delay, CancellationToken token) -> boost::asio::awaitable<void> {
            std::function<void(int)> onWait;
            int index = 0;
            bool hold = false;
            {
                std::lock_guard lock(m_mutex);
                // The index is the size before the push, so the first wait is 0.
                index = static_cast<int>(m_waits.size());
                m_waits.push_back(delay);
                onWait = OnWait;
                hold = Hold;
            }
            // Called after the lock is released, so a hook may call Waits() without deadlocking on
            // the non-recursive mutex.
            if (onWait) onWait(index);
            // The hook has already run here, so a hook that cancels does so before the hold
            // begins. Without Hold the clock ignores the token and returns normally, which leaves
            // it to the recovery to notice the cancellation.
            if (hold) co_await Delay(1h, token);
        };
    }
    std::vector<Duration> Waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

    // Copied under the mutex during a wait, but tests assign OnWait and Hold directly. Set them
    // only while no run is in progress.
    std::function<void(int)> OnWait;
    bool Hold = false;

private:
    std::mutex m_mutex;
    std::vector<Duration> m_waits;
};

// The stock "storage is gone" error: an IOException with ESTALE makes the recovery wait and retry
// even though the probe still answers normally.
std::exception_ptr Stale() {
    return std::make_exception_ptr(IOException("stale file handle", ESTALE));
}

class StorageRecoveryTest : public ::testing::Test {
protected:
    template <class R>
    R Run(boost::asio::awaitable<R> operation) {
        // Blocks the test thread until the coroutine ends and lets its exception through, which is
        // what the EXPECT_THROW checks rely on.
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }

    // An operation that fails with the next error of `errors`, then succeeds with `value`.
    auto FailingThen(std::vector<std::exception_ptr> errors, int value) {
        // The errors are copied into the closure, but the call counter belongs to the fixture. A
        // second run in the same test therefore continues the count unless m_calls is set back to
        // 0. The captures live in the closure and not in the coroutine frame, so the closure must
        // stay alive until the coroutine has finished.
        return [this, errors, value](CancellationToken) -> boost::asio::awaitable<int> {
            const int call = m_calls++;
            if (call < static_cast<int>(errors.size())) std::rethrow_exception(errors[static_cast<size_t>(call)]);
            co_return value;
        };
    }

    std::shared_ptr<FakeProbe> m_probe = std::make_shared<FakeProbe>();
    FakeClock m_clock;
    std::atomic<int> m_calls{0};
    // Declared last so that it is destroyed first, while the counter, clock and probe used by its
    // coroutines still exist.
    WorkerPool m_pool{2};
};

// Five failures give five waits, and the second 30s shows that the last step repeats once the
// schedule is used up. The sixth call returns 42. Further failures while already waiting raise no
// event, so only the first loss and the final return are seen.
TEST_F(StorageRecoveryTest, DefaultScheduleWaitsTwoFiveFifteenThenThirty) {
    testkit::LogCapture log;
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    std::vector<S> states;
    recovery.StateChanged.Add([&](S state) { states.push_back(state); });

    const int result = Run(recovery.RunAsync(FailingThen({Stale(), Stale(), Stale(), Stale(), Stale()}, 42),
                                             {"/mnt/usb/staging"}, CancellationToken{}));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(m_clock.Waits(), (std::vector<Duration>{2s, 5s, 15s, 30s, 30s}));
    EXPECT_EQ(states, (std::vector<S>{S::WaitingForLocal, S::Available}));
    // Warned once when the wait began, not at every retry.
    EXPECT_EQ(log.LinesStartingWith("[Storage] Transfer waiting for storage to reconnect.").size(), 1u);
}

// A configured delay replaces the whole schedule and does not grow: three failures, three waits of
// 7s.
TEST_F(StorageRecoveryTest, SingleDelayIsAlwaysUsed) {
    TransferStorageRecovery recovery(m_probe, Duration(7s), m_clock.Function());
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({Stale(), Stale(), Stale()}, 1), {"/p"}, CancellationToken{})), 1);
    EXPECT_EQ(m_clock.Waits(), (std::vector<Duration>{7s, 7s, 7s}));
}

TEST_F(StorageRecoveryTest, RetryNowWakesTheWait) {
    m_clock.Hold = true;  // the scheduled wait would last an hour
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    std::promise<void> waiting;
    recovery.StateChanged.Add([&](S state) {
        // A promise can be set only once. The single scripted failure enters this state once, so
        // the handler does not set it twice.
        if (state == S::WaitingForLocal) waiting.set_value();
    });
    // Spawned with a future instead of Run, because the test thread must stay free to call
    // RetryNow while the operation waits.
    auto done = boost::asio::co_spawn(m_pool.GetExecutor(),
                                      recovery.RunAsync(FailingThen({Stale()}, 5), {"/p"}, CancellationToken{}),
                                      boost::asio::use_future);
    // The state event may arrive slightly before the clock's wait begins. RetryNow works in either
    // order, since a request made early is kept for the next wait. The 30s limits turn a missed
    // wake-up into a failure instead of an hour's hang.
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
    recovery.RetryNow();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), 5);
    EXPECT_EQ(recovery.State(), S::Available);
}

// The request is made before anything waits. With Hold on, the run could finish promptly only if
// the recovery kept that request and used it up on its first wait.
TEST_F(StorageRecoveryTest, RetryNowBetweenWaitsMakesTheNextWaitReturnAtOnce) {
    m_clock.Hold = true;
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    recovery.RetryNow();
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({Stale()}, 3), {"/p"}, CancellationToken{})), 3);
}

TEST_F(StorageRecoveryTest, CancellationEndsTheWaitAndKeepsTheWaitingState) {
    m_clock.Hold = true;
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    CancellationSource cancel;
    // Cancels from inside the first wait, so the run is certain to be waiting when the token
    // fires. No LocalReady follows, which is why the state stays WaitingForLocal.
    m_clock.OnWait = [&](int) { cancel.Cancel(); };
    EXPECT_THROW(Run(recovery.RunAsync(FailingThen({Stale()}, 3), {"/p"}, cancel.Token())), OperationCanceledException);
    EXPECT_EQ(recovery.State(), S::WaitingForLocal);
}

// A remembered identity is compared before the operation starts, and a mismatch is handled like
// lost storage. The other stick is still found after waits 0 and 1; the hook of wait 2 puts the
// original back, so the next check matches. That makes three waits and a single call.
TEST_F(StorageRecoveryTest, ChangedIdentityKeepsWaitingUntilTheOriginalReturns) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    recovery.RememberIdentity("/mnt/usb/staging", kUsb);
    m_probe->Answer("/mnt/usb/staging", kOtherUsb);  // another stick at the same place
    m_clock.OnWait = [&](int index) {
        if (index == 2) m_probe->Answer("/mnt/usb/staging", kUsb);
    };
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({}, 9), {"/mnt/usb/staging"}, CancellationToken{})), 9);
    EXPECT_EQ(m_calls, 1);  // the operation never ran on the wrong storage
    EXPECT_EQ(m_clock.Waits().size(), 3u);
}

TEST_F(StorageRecoveryTest, PathNowUnderAnotherMountIsUnavailable) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    recovery.RememberIdentity("/mnt/usb/staging", kUsb);
    m_probe->Answer("/mnt/usb/staging", kRootFs);  // unmounted: the path now resolves to "/"
    CancellationSource cancel;
    // The probe would go on answering "/" and the retries would not end by themselves, so the
    // first wait cancels. Hold is off here, so the recovery has to see the cancellation after a
    // wait that returned normally.
    m_clock.OnWait = [&](int) { cancel.Cancel(); };
    EXPECT_THROW(Run(recovery.RunAsync(FailingThen({}, 9), {"/mnt/usb/staging"}, cancel.Token())),
                 OperationCanceledException);
    EXPECT_EQ(m_calls, 0);
    EXPECT_EQ(recovery.State(), S::WaitingForLocal);
    EXPECT_EQ(recovery.GetIdentity("/mnt/usb/staging"), kUsb);  // the wrong mount is not remembered
}

// The exception type outranks the error code: access denied carrying EIO goes straight to the
// caller, while a plain IOException with EIO is waited out in VoidOperationsAndTheStopTokenForm.
TEST_F(StorageRecoveryTest, FailuresThatAreNotLostStorageReachTheCaller) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());

    // Access denied is never retried.
    EXPECT_THROW(
        Run(recovery.RunAsync(FailingThen({std::make_exception_ptr(UnauthorizedAccessException("no", EIO))}, 1), {"/p"},
                              CancellationToken{})),
        UnauthorizedAccessException);
    EXPECT_EQ(m_calls, 1);

    // An I/O error on a healthy drive: the probe matches, so the same error object is rethrown.
    m_calls = 0;
    const std::exception_ptr diskFull = std::make_exception_ptr(IOException("disk full", ENOSPC));
    // Identity is checked by address. This needs diskFull to stay alive and relies on
    // rethrow_exception handing out the stored object and not a copy, which the standard leaves to
    // the implementation.
    const void* original = nullptr;
    try {
        std::rethrow_exception(diskFull);
    } catch (const IOException& e) {
        original = &e;
    }
    try {
        Run(recovery.RunAsync(FailingThen({diskFull}, 1), {"/p"}, CancellationToken{}));
        FAIL() << "expected the I/O error";
    } catch (const IOException& e) {
        EXPECT_EQ(static_cast<const void*>(&e), original);
    }
    EXPECT_TRUE(m_clock.Waits().empty());
    EXPECT_EQ(recovery.State(), S::Available);

    // The same error while the probe itself fails means lost storage: waited out.
    int calls = 0;
    // FailingThen cannot alter the probe in the middle of a run, so this operation does it itself.
    // The first probe of "/q" succeeds with the default identity; the call then breaks the probe
    // and throws the same ENOSPC that was passed on above.
    auto failsWhileTheShareHangs = [&](CancellationToken) -> boost::asio::awaitable<int> {
        if (calls++ == 0) {
            m_probe->Fail("/q", std::make_exception_ptr(TimeoutException("probe")));
            std::rethrow_exception(diskFull);
        }
        co_return 4;
    };
    // Answer also clears the scripted failure, and kUsb equals the identity from the first probe,
    // so the check on the retry passes.
    m_clock.OnWait = [&](int) { m_probe->Answer("/q", kUsb); };
    EXPECT_EQ(Run(recovery.RunAsync(failsWhileTheShareHangs, {"/q"}, CancellationToken{})), 4);
    EXPECT_EQ(calls, 2);
    // The waits add up over the whole test, so 1 also confirms that the two earlier parts asked
    // for none.
    EXPECT_EQ(m_clock.Waits().size(), 1u);
}

// Blank paths are dropped and the duplicate is merged, so the first run probes "/p" once and the
// second not at all. The count then goes to 2 with the retry and to 3 after RememberIdentity.
TEST_F(StorageRecoveryTest, VerifiedPathsAreProbedOnlyOnRetries) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({}, 1), {"/p", "", "  ", "/p"}, CancellationToken{})), 1);
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({}, 1), {"/p"}, CancellationToken{})), 1);
    EXPECT_EQ(m_probe->Count("/p"), 1);
    EXPECT_EQ(m_probe->Count(""), 0);

    // The two runs above left the counter at 2. Without the reset, the next operation would skip
    // its scripted error and succeed at once.
    m_calls = 0;
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({Stale()}, 2), {"/p"}, CancellationToken{})), 2);
    EXPECT_EQ(m_probe->Count("/p"), 2);  // probed again on the retry

    // Remembering an identity makes the next call probe and compare.
    recovery.RememberIdentity("/p", kUsb);
    m_calls = 0;
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({}, 3), {"/p"}, CancellationToken{})), 3);
    EXPECT_EQ(m_probe->Count("/p"), 3);
}

TEST_F(StorageRecoveryTest, PathsDifferingInCaseShareOneProbePerAttempt) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({}, 1), {"/Data/x", "/data/X"}, CancellationToken{})), 1);
    // The sum is checked because it does not matter which spelling is probed. The result must then
    // be found under both spellings.
    EXPECT_EQ(m_probe->Count("/Data/x") + m_probe->Count("/data/X"), 1);
    EXPECT_EQ(recovery.GetIdentity("/Data/x"), kUsb);
    EXPECT_EQ(recovery.GetIdentity("/data/X"), kUsb);
}

// The second call cancels the token and still returns a value. The recovery checks the token after
// the operation and before reporting the storage as ready, so the value is discarded and the state
// stays WaitingForLocal.
TEST_F(StorageRecoveryTest, CancelledWhileTheOperationSucceedsIsCancelledWithoutLocalReady) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    CancellationSource cancel;
    auto operation = [&](CancellationToken) -> boost::asio::awaitable<int> {
        if (m_calls++ == 0) throw IOException("gone", ENODEV);
        cancel.Cancel();
        co_return 1;
    };
    EXPECT_THROW(Run(recovery.RunAsync(operation, {"/p"}, cancel.Token())), OperationCanceledException);
    EXPECT_EQ(recovery.State(), S::WaitingForLocal);
}

// Two failures mean two waits and so two releases. The exception thrown by the callback is logged
// each time and does not replace the result 6.
TEST_F(StorageRecoveryTest, HandleReleaseRunsBeforeEachWaitAndItsFailureIsIgnored) {
    testkit::LogCapture log;
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    int releases = 0;
    EXPECT_EQ(Run(recovery.RunAsync(FailingThen({Stale(), Stale()}, 6), {"/p"}, CancellationToken{},
                                    [&] {
                                        ++releases;
                                        throw IOException("close failed", EIO);
                                    })),
              6);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(log.LinesStartingWith("[Storage] Ignored secondary handle cleanup error.").size(), 2u);
}

TEST_F(StorageRecoveryTest, VoidOperationsAndTheStopTokenForm) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    int runs = 0;
    Run(recovery.RunAsync(
        [&](CancellationToken) -> boost::asio::awaitable<void> {
            if (runs++ == 0) throw IOException("x", EIO);
            co_return;
        },
        {"/p"}, CancellationToken{}));
    EXPECT_EQ(runs, 2);

    std::stop_source stop;
    // The stop_token form is called through the interface. The operation fails on each call, so
    // only the stop requested in the first wait can end the run, and it has to reach the clock's
    // held delay as a cancellation.
    ITransferStorageRecovery& data = recovery;
    m_clock.Hold = true;
    m_clock.OnWait = [&](int) { stop.request_stop(); };
    EXPECT_THROW(Run(data.RunAsync(
                     [](std::stop_token) -> boost::asio::awaitable<void> {
                         throw IOException("x", EIO);
                         // Not reached, but the co_return makes the lambda a coroutine. Without it
                         // the exception would leave the call itself and not the awaited
                         // operation.
                         co_return;
                     },
                     {"/p"}, stop.get_token(), {})),
                 OperationCanceledException);
}

// Covers all 20 pairs of four states and five triggers. The local and peer losses act as two
// independent conditions: from WaitingForBoth, LocalReady clears only the local one and leaves
// WaitingForPeer, while Reset clears both.
TEST_F(StorageRecoveryTest, StateTable) {
    struct Case {
        std::vector<T> setup;
        S from;
        T trigger;
        S to;  // equal to `from` when the trigger is not permitted
    };
    const std::vector<T> local{T::LocalLost}, peer{T::PeerLost}, both{T::LocalLost, T::PeerLost};
    const std::vector<Case> cases = {
        {{}, S::Available, T::LocalLost, S::WaitingForLocal},
        {{}, S::Available, T::LocalReady, S::Available},
        {{}, S::Available, T::PeerLost, S::WaitingForPeer},
        {{}, S::Available, T::PeerReady, S::Available},
        {{}, S::Available, T::Reset, S::Available},
        {local, S::WaitingForLocal, T::LocalLost, S::WaitingForLocal},
        {local, S::WaitingForLocal, T::LocalReady, S::Available},
        {local, S::WaitingForLocal, T::PeerLost, S::WaitingForBoth},
        {local, S::WaitingForLocal, T::PeerReady, S::WaitingForLocal},
        {local, S::WaitingForLocal, T::Reset, S::Available},
        {peer, S::WaitingForPeer, T::LocalLost, S::WaitingForBoth},
        {peer, S::WaitingForPeer, T::LocalReady, S::WaitingForPeer},
        {peer, S::WaitingForPeer, T::PeerLost, S::WaitingForPeer},
        {peer, S::WaitingForPeer, T::PeerReady, S::Available},
        {peer, S::WaitingForPeer, T::Reset, S::Available},
        {both, S::WaitingForBoth, T::LocalLost, S::WaitingForBoth},
        {both, S::WaitingForBoth, T::LocalReady, S::WaitingForPeer},
        {both, S::WaitingForBoth, T::PeerLost, S::WaitingForBoth},
        {both, S::WaitingForBoth, T::PeerReady, S::WaitingForLocal},
        {both, S::WaitingForBoth, T::Reset, S::Available},
    };
    for (const auto& c : cases) {
        TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
        for (T t : c.setup) recovery.Fire(t);
        // Checks that the setup triggers reached the intended state before the pair is tested. The
        // handler is added only afterwards, so events from the setup are not counted.
        ASSERT_EQ(recovery.State(), c.from);
        std::vector<S> events;
        recovery.StateChanged.Add([&](S s) { events.push_back(s); });
        recovery.Fire(c.trigger);
        EXPECT_EQ(recovery.State(), c.to) << EnumName(c.from) << " + " << EnumName(c.trigger);
        // One event is expected when the state changes and none otherwise. PeerLost in
        // WaitingForLocal yields just WaitingForBoth, while LocalLost there yields nothing.
        EXPECT_EQ(events, c.to == c.from ? std::vector<S>{} : std::vector<S>{c.to})
            << EnumName(c.from) << " + " << EnumName(c.trigger);
        EXPECT_EQ(recovery.IsLocalWaiting(), c.to == S::WaitingForLocal || c.to == S::WaitingForBoth);
    }
}

TEST_F(StorageRecoveryTest, ResetForgetsIdentitiesAndWakesWaits) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    recovery.RememberIdentity("/p", kUsb);
    std::vector<S> events;
    recovery.StateChanged.Add([&](S s) { events.push_back(s); });
    recovery.Reset();
    EXPECT_TRUE(events.empty());  // Available stays Available without an event
    EXPECT_FALSE(recovery.GetIdentity("/p"));

    // A reset from a waiting state goes straight to Available and raises one event, unlike the
    // silent reset above.
    recovery.Fire(T::PeerLost);
    recovery.Reset();
    EXPECT_EQ(events, (std::vector<S>{S::WaitingForPeer, S::Available}));
}

// The decision rests on the probed identities and not on the path text. The two directories under
// /mnt/usb both answer kUsb and pass without an exception; /home/u answers kRootFs and is refused.
TEST_F(StorageRecoveryTest, PublicationMustStayOnTheStagingFileSystem) {
    TransferStorageRecovery recovery(m_probe, std::nullopt, m_clock.Function());
    m_probe->Answer("/mnt/usb/.bx_part_1", kUsb);
    m_probe->Answer("/mnt/usb/Downloads", kUsb);
    m_probe->Answer("/home/u", kRootFs);
    Run(recovery.EnsureSameFileSystemAsync("/mnt/usb/.bx_part_1", "/mnt/usb/Downloads", CancellationToken{}));
    try {
        Run(recovery.EnsureSameFileSystemAsync("/mnt/usb/.bx_part_1", "/home/u", CancellationToken{}));
        FAIL() << "expected a conflict";
    } catch (const ReceiveConflictException& e) {
        EXPECT_EQ(e.Status(), 13);
        EXPECT_STREQ(e.what(),
                     "Publication crosses a filesystem boundary. Choose a destination on the staging filesystem.");
    }
}

}  // namespace
}  // namespace brevantix::storage_recovery_test
