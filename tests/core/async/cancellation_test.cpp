/*
 * Drives cancellation sources, their tokens and registrations through direct cancels, linked
 * parents and deadlines set on an executor. The outcome is read back from the callbacks registered
 * on a token, from the cancelled flag and from the exception that ThrowIfCancellationRequested
 * raises. Where threads take part, promises fix the order of the steps, and waiting on them
 * through Get turns a hang into a failure. Callbacks capture test locals by reference, so helper
 * threads are joined before those locals go.
 */
#include "engine/core/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "engine/core/errors.hpp"
#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

using testing::Get;

TEST(Cancellation, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
    CancellationSource source;
    std::vector<int> order;
    auto first = source.Token().Register([&] { order.push_back(1); });
    auto second = source.Token().Register([&] { order.push_back(2); });
    auto removed = source.Token().Register([&] { order.push_back(99); });
    // Disposed before the cancel, so 99 must not show up. The second Cancel below must add nothing
    // either, which leaves exactly {1, 2}.
    removed.Dispose();
    EXPECT_FALSE(source.Token().IsCancellationRequested());
    source.Cancel();
    source.Cancel();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    bool late = false;
    // The callback runs inside Register on this thread, so `late` can be checked straight away
    // without waiting.
    auto lateRegistration = source.Token().Register([&] { late = true; });
    EXPECT_TRUE(late) << "a callback registered after cancellation runs at once";
}

TEST(Cancellation, NoneTokenNeverCancels) {
    CancellationToken none = CancellationToken::None();
    EXPECT_FALSE(none.CanBeCanceled());
    EXPECT_FALSE(none.IsCancellationRequested());
    EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
    bool ran = false;
    // Registering on a token that can't be cancelled is allowed; the callback is simply not
    // called.
    auto registration = none.Register([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(Cancellation, ReasonTravelsInTheException) {
    CancellationSource plain;
    plain.Cancel();
    EXPECT_THROW(plain.Token().ThrowIfCancellationRequested(), OperationCanceledException);

    CancellationSource withText;
    withText.Cancel("Session closed");
    try {
        withText.Token().ThrowIfCancellationRequested();
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "Session closed");
    }

    CancellationSource withCause;
    // The cause is carried inside the cancellation exception. DescribeException joins both
    // messages with ": ", so "The operation was canceled." and "disk gone" give the text expected
    // below.
    withCause.Cancel(std::make_exception_ptr(IOException("disk gone", EIO)));
    EXPECT_EQ(withCause.Token().ReasonException() != nullptr, true);
    try {
        withCause.Token().ThrowIfCancellationRequested();
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_EQ(DescribeException(e), "The operation was canceled.: disk gone");
    }
}

TEST(Cancellation, LinkedSourceFollowsAnyParentButNotTheOtherWay) {
    CancellationSource parentA;
    CancellationSource parentB;
    // A None token may stand among the parents and contributes no cancellation.
    auto linked = CancellationSource::CreateLinked(parentA.Token(), parentB.Token(), CancellationToken::None());
    linked.Cancel();
    EXPECT_FALSE(parentA.IsCancellationRequested());

    // A fresh link is needed because the first one is already cancelled and could not show a
    // parent's cancel arriving.
    auto second = CancellationSource::CreateLinked(parentA.Token(), parentB.Token());
    bool notified = false;
    auto registration = second.Token().Register([&] { notified = true; });
    parentB.Cancel("parent stopped");
    EXPECT_TRUE(notified);
    EXPECT_TRUE(second.IsCancellationRequested());
    EXPECT_EQ(second.Token().ReasonText(), "parent stopped");
    EXPECT_FALSE(parentA.IsCancellationRequested());

    // parentB was cancelled above, so the new source is cancelled as soon as it is created.
    auto fromCancelled = CancellationSource::CreateLinked(parentB.Token());
    EXPECT_TRUE(fromCancelled.IsCancellationRequested());
}

TEST(Cancellation, DeadLinkedSourceLeavesNothingOnTheParent) {
    CancellationSource parent;
    std::weak_ptr<int> watch;
    bool childCallbackRan = false;
    CancellationRegistration outlivesTheSource;  // holds the child's state only weakly
    {
        auto linked = CancellationSource::CreateLinked(parent.Token());
        auto sentinel = std::make_shared<int>(0);
        watch = sentinel;
        // Once the block ends, the callback's copy of `sentinel` is the only one that could
        // remain. `watch` therefore expires only if the child's state and its callbacks were
        // destroyed, even though the registration is still around.
        outlivesTheSource = linked.Token().Register([sentinel, &childCallbackRan] { childCallbackRan = true; });
    }
    EXPECT_TRUE(watch.expired()) << "the parent must not keep a dead linked source alive";
    parent.Cancel();
    EXPECT_FALSE(childCallbackRan);
}

TEST(Cancellation, CancelAfterFiresAndCanBeShortened) {
    WorkerPool pool(1);
    std::promise<std::thread::id> poolThread;
    auto poolThreadFuture = poolThread.get_future();
    // The pool has a single thread, so its id identifies any callback that ran on this executor.
    boost::asio::post(pool.GetExecutor(), [&] { poolThread.set_value(std::this_thread::get_id()); });
    CancellationSource source;
    std::promise<std::thread::id> fired;
    auto future = fired.get_future();
    auto registration = source.Token().Register([&] { fired.set_value(std::this_thread::get_id()); });
    source.CancelAfter(std::chrono::hours(1), pool.GetExecutor());
    // The later deadline replaces the earlier one. If the hour still counted, Get below would give
    // up after its 30 seconds.
    source.CancelAfter(std::chrono::milliseconds(5), pool.GetExecutor());
    EXPECT_EQ(Get(future), Get(poolThreadFuture)) << "CancelAfter runs callbacks on the executor it was given";
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, DeadSourceWithPendingDeadlineIsForgotten) {
    WorkerPool pool(1);
    std::weak_ptr<int> watch;
    {
        CancellationSource source;
        auto sentinel = std::make_shared<int>(0);
        watch = sentinel;
        auto registration = source.Token().Register([sentinel] {});
        source.CancelAfter(std::chrono::hours(1), pool.GetExecutor());
        // Leaves the callback holding the last reference, so `watch` tells whether the pending
        // one-hour timer still keeps that callback alive.
        sentinel.reset();
    }
    EXPECT_TRUE(watch.expired());
}

// A pending deadline is work of its executor only while it can still matter: a source that is cancelled or
// gone lets the context run out of work, and a source may outlive the context its deadline was set on.
TEST(Cancellation, PendingDeadlineEndsWithItsSourceAndMayOutliveItsContext) {
    // run() returns by itself only when the context has no work left, and a live one-hour timer
    // would hold it past kWait. stop() is still needed when the wait times out: the future from
    // std::async blocks in its destructor until run() returns.
    const auto runsOut = [](boost::asio::io_context& io) {
        auto ran = std::async(std::launch::async, [&io] { io.run(); });
        const bool ranOut = ran.wait_for(testing::kWait) == std::future_status::ready;
        io.stop();
        return ranOut;
    };
    {
        boost::asio::io_context io;
        CancellationSource cancelled;
        cancelled.CancelAfter(std::chrono::hours(1), io.get_executor());
        cancelled.Cancel();
        {
            CancellationSource gone;
            gone.CancelAfter(std::chrono::hours(1), io.get_executor());
        }
        CancellationSource replaced;
        replaced.CancelAfter(std::chrono::hours(1), io.get_executor());
        // Replaces the hour with 1 ms, so run() has to fire this deadline before it ends, and the
        // flag checked after it must be set.
        replaced.CancelAfter(std::chrono::milliseconds(1), io.get_executor());
        EXPECT_TRUE(runsOut(io));
        EXPECT_TRUE(replaced.IsCancellationRequested());
    }
    // Declared outside the block so that its one-hour deadline is still pending when the context
    // is destroyed.
    CancellationSource outlives;
    {
        boost::asio::io_context io;
        outlives.CancelAfter(std::chrono::hours(1), io.get_executor());
    }
    // Replaces a deadline whose context is already gone. The temporary context dies at the end of
    // this statement, so Cancel then meets a second deadline in the same state.
    outlives.CancelAfter(std::chrono::hours(1), boost::asio::io_context().get_executor());
    outlives.Cancel();
    EXPECT_TRUE(outlives.IsCancellationRequested());
}

// Dispose must not return while the callback is running on another thread.
TEST(Cancellation, DisposeWaitsForARunningCallback) {
    CancellationSource source;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> finished{false};
    auto registration = source.Token().Register([&] {
        entered.set_value();
        releaseFuture.wait();
        finished = true;
    });
    std::thread canceller([&] { source.Cancel(); });
    auto enteredFuture = entered.get_future();
    // The callback must have started before Dispose is called. Otherwise Dispose could remove it
    // first, it would not run, and `finished` would stay false.
    Get(enteredFuture);
    std::atomic<bool> disposed{false};
    std::thread disposer([&] {
        registration.Dispose();
        disposed = true;
        EXPECT_TRUE(finished.load());
    });
    // The callback is still parked on `release`, so Dispose can't have returned, however far the
    // disposer thread has got.
    EXPECT_FALSE(disposed.load());
    release.set_value();
    disposer.join();
    canceller.join();
    EXPECT_TRUE(disposed.load());
}

TEST(Cancellation, DisposeFromInsideTheCallbackDoesNotDeadlock) {
    CancellationSource source;
    // Declared ahead of Register so the callback can capture it by reference. Dispose is then
    // called on the thread running that very callback, where waiting for it to finish would mean
    // waiting for itself.
    CancellationRegistration registration;
    int runs = 0;
    registration = source.Token().Register([&] {
        ++runs;
        registration.Dispose();
    });
    source.Cancel();
    EXPECT_EQ(runs, 1);
}

// Registration racing cancellation on two threads: a callback that was registered and not
// disposed runs exactly once; one that was disposed first never runs.
TEST(Cancellation, RegistrationRacingCancelRunsEachCallbackAtMostOnce) {
    for (int i = 0; i < 2000; ++i) {
        CancellationSource source;
        std::atomic<int> kept{0};
        std::atomic<int> disposedRuns{0};
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // Spins instead of blocking, so that Cancel starts as close as possible to the
            // registrations below.
            while (!go) {
            }
            source.Cancel();
        });
        go = true;
        // Whether Cancel finds this callback or Register sees the source already cancelled and
        // runs it at once, the count must be 1 after the join.
        auto keep = source.Token().Register([&] { ++kept; });
        std::atomic<bool> disposed{false};
        auto drop = source.Token().Register([&] {
            // A run before Dispose returns is legitimate and not counted. Dispose waits for a
            // running callback, so only a run that starts too late can see `disposed` set.
            if (disposed) {
                ++disposedRuns;
            }
        });
        drop.Dispose();
        disposed = true;
        canceller.join();
        ASSERT_EQ(kept.load(), 1);
        ASSERT_EQ(disposedRuns.load(), 0);
    }
}

}  // namespace
}  // namespace brevantix
