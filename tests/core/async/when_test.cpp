/*
 * Checks the combinators built on tasks and tokens: waiting for one or all of several tasks,
 * bounding a wait by a duration, sleeping, and tying an Asio operation to a cancellation token.
 * The test thread completes or cancels the sources while the combined wait runs on a WorkerPool,
 * and the outcome is read back through a future. Ending a combined wait leaves the underlying
 * tasks as they were, so several tests look at them again after a win, a timeout or a
 * cancellation. Durations of minutes or hours are not meant to elapse; something else has to end
 * those waits.
 */
#include "engine/core/async/when.hpp"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/core/async/cancellable.hpp"
#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Get;
using testkit::RunAwaitable;

TEST(WhenAny, FirstCompletedInListOrderWins) {
    WorkerPool pool(2);
    TaskCompletionSource<int> a, b, c;
    c.TrySetResult(3);
    b.TrySetException(std::make_exception_ptr(IOException("b failed")));
    // a is open, b faulted and c successful, so the answer is index 1 even though c was completed
    // before b. Only the index is returned; b's exception is not rethrown.
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), WhenAny(std::vector{a.GetTask(), b.GetTask(), c.GetTask()})), 1u)
        << "a faulted task counts as completed, and list order decides among completed ones";
    EXPECT_FALSE(a.GetTask().IsCompleted());

    TaskCompletionSource<std::string> text;
    TaskCompletionSource<void> signal;
    signal.TrySetResult();
    // The tasks may have different result types because the answer is a position, not a value.
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), WhenAny(text.GetTask(), signal.GetTask())), 1u);
    // An empty list has no index to return, so the call fails with ArgumentException instead of
    // waiting.
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), WhenAny(std::vector<Task<int>>{})), ArgumentException);
}

TEST(WhenAny, WaitsForTheFirstAndDoesNotCancelTheOthers) {
    WorkerPool pool(2);
    TaskCompletionSource<int> a, b, c;
    auto any = asio::co_spawn(pool.GetExecutor(), WhenAny(std::vector{a.GetTask(), b.GetTask(), c.GetTask()}),
                              asio::use_future);
    // This may happen before the coroutine has looked at the list or after it has parked. The
    // answer is 2 either way, because c is the only completed task.
    c.TrySetResult(30);
    EXPECT_EQ(Get(any), 2u);
    EXPECT_FALSE(a.GetTask().IsCompleted());
    EXPECT_FALSE(b.GetTask().IsCompleted());
    // Losing did not cut a off from its source: it still completes and gives 10 to a later wait.
    a.TrySetResult(10);
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), a.GetTask().WaitAsync()), 10);

    CancellationSource cts;
    auto cancelled = asio::co_spawn(pool.GetExecutor(), WhenAny(std::vector{b.GetTask()}, cts.Token()), asio::use_future);
    cts.Cancel();
    EXPECT_THROW(Get(cancelled), OperationCanceledException);
    EXPECT_FALSE(b.GetTask().IsCompleted());
}

// WhenAny(work, shutdown) in a loop is the usual shape: the long-lived task must not collect a
// link per call, whether the call ended by a win or by its token.
TEST(WhenAny, LeavesNoLinkOnALongLivedTask) {
    WorkerPool pool(1);
    TaskCompletionSource<void> shutdown;
    // The task's core reports how many waiters are linked to it, which makes leftovers visible.
    auto shutdownCore = TaskCoreOf(shutdown.GetTask());
    for (int i = 0; i < 20; ++i) {
        TaskCompletionSource<int> work;
        auto any = asio::co_spawn(pool.GetExecutor(), WhenAny(work.GetTask(), shutdown.GetTask()), asio::use_future);
        work.TrySetResult(i);
        EXPECT_EQ(Get(any), 0u);
    }
    CancellationSource cts;
    auto pending =
        asio::co_spawn(pool.GetExecutor(), WhenAny(std::vector{shutdown.GetTask()}, cts.Token()), asio::use_future);
    cts.Cancel();
    EXPECT_THROW(Get(pending), OperationCanceledException);
    // Twenty wins by work and one cancelled wait came before this, so links that stayed behind
    // would add up to as many as 21. The count is read right after Get, which means a wait must
    // unlink itself before it reports its outcome, not some time later.
    EXPECT_EQ(shutdownCore->WaiterCount(), 0u);
}

TEST(WhenAll, ResultsInOrderAndFirstFailureInListOrder) {
    WorkerPool pool(2);
    TaskCompletionSource<int> a, b;
    auto all = asio::co_spawn(pool.GetExecutor(), WhenAll(std::vector{a.GetTask(), b.GetTask()}), asio::use_future);
    // Completed in reverse on purpose: results follow list position, so the answer is {1, 2} and
    // not {2, 1}.
    b.TrySetResult(2);
    a.TrySetResult(1);
    EXPECT_EQ(Get(all), (std::vector<int>{1, 2}));

    TaskCompletionSource<void> x, y, z;
    auto failing =
        asio::co_spawn(pool.GetExecutor(), WhenAll(std::vector{x.GetTask(), y.GetTask(), z.GetTask()}), asio::use_future);
    z.TrySetException(std::make_exception_ptr(IOException("z failed")));
    x.TrySetCanceled();
    // z has faulted and x is canceled, but y is still open. The zero timeout only polls, so the
    // check itself cannot block.
    EXPECT_NE(failing.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "WhenAll waits for every task";
    // Completion order was z, x, y while list order is x, y, z. The canceled x is passed over, and
    // y stands before z, so y's FormatException is thrown although z failed first.
    y.TrySetException(std::make_exception_ptr(FormatException("y failed")));
    try {
        Get(failing);
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_STREQ(e.what(), "y failed") << "a fault wins over a cancellation; the first in list order";
    }
}

TEST(WaitAsyncTimeout, TimesOutWithoutTouchingTheTask) {
    WorkerPool pool(2);
    TaskCompletionSource<int> source;
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), WaitAsync(source.GetTask(), std::chrono::milliseconds(20))),
                 TimeoutException);
    EXPECT_FALSE(source.GetTask().IsCompleted());
    source.TrySetResult(4);
    // A completed task wins over an expired limit: even a timeout of zero returns the value 4.
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), WaitAsync(source.GetTask(), std::chrono::milliseconds(0))), 4);

    TaskCompletionSource<int> later;
    auto waiting =
        asio::co_spawn(pool.GetExecutor(), WaitAsync(later.GetTask(), std::chrono::minutes(5)), asio::use_future);
    later.TrySetResult(9);
    // Getting 9 here shows that completion ends the wait without the five minutes running out.
    EXPECT_EQ(Get(waiting), 9);

    CancellationSource cts;
    TaskCompletionSource<int> pending;
    auto cancelled = asio::co_spawn(pool.GetExecutor(),
                                    WaitAsync(pending.GetTask(), std::chrono::minutes(5), cts.Token()), asio::use_future);
    cts.Cancel();
    // Cancellation by token stays distinct from an expired limit, which gives TimeoutException as
    // in the first check.
    EXPECT_THROW(Get(cancelled), OperationCanceledException);
}

TEST(Bridge, TokenCancelsAnAsioOperationAsOperationCanceled) {
    WorkerPool pool(3);
    CancellationSource cts;
    std::promise<void> started;
    auto wait = asio::co_spawn(
        pool.GetExecutor(),
        [](CancellationToken token, std::promise<void>& started) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            started.set_value();
            // Asio reports an aborted timer with its own error. The bridge has to turn that into
            // OperationCanceledException carrying the token's reason when the token was the cause.
            co_await RunCancellableAsync(timer.async_wait(asio::use_awaitable), token);
        }(cts.Token(), started),
        asio::use_future);
    auto startedFuture = started.get_future();
    // Once this returns, the coroutine is running and its timer exists, but the timer wait may not
    // have begun. The cancellation must work on both sides of that point.
    Get(startedFuture);
    cts.Cancel("shutting down");
    try {
        Get(wait);
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "shutting down");
    }
}

TEST(Bridge, ResultPassesThroughAndCallerCancellationIsForwarded) {
    using namespace asio::experimental::awaitable_operators;
    WorkerPool pool(2);
    CancellationSource cts;
    auto value = RunAwaitable(pool.GetExecutor(), RunCancellableAsync([]() -> asio::awaitable<int> { co_return 8; }(),
                                                                      cts.Token()));
    EXPECT_EQ(value, 8);

    // A parallel group cancels the losing branch through its slot; the bridge must pass that on
    // to the inner operation even though the token never fires.
    auto raced = RunAwaitable(pool.GetExecutor(), []() -> asio::awaitable<int> {
        CancellationSource never;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer slow(executor, std::chrono::hours(1));
        // The || operator cancels the losing branch but resumes only after both branches have
        // finished. If the cancellation stopped at the bridge, this line would sit for the full
        // hour. Index 1 is the Delay branch.
        auto result = co_await (RunCancellableAsync(slow.async_wait(asio::use_awaitable), never.Token()) ||
                                Delay(std::chrono::milliseconds(1)));
        co_return static_cast<int>(result.index());
    }());
    EXPECT_EQ(raced, 1);
}

// An Asio async operation runs in the caller's coroutine on a slot of its own: it completes normally, the
// token ends it with its reason, the caller's own cancellation reaches it, and a token cancelled while the
// operation is being started still ends it (never a lost cancellation and a hang).
TEST(Bridge, AsyncOperationsAreCancelledWithoutACoroutineOfTheirOwn) {
    using namespace asio::experimental::awaitable_operators;
    WorkerPool pool(3);
    // Shared by the cases below. State comes in as parameters, and started is null where the
    // caller does not need to know that the coroutine has begun.
    const auto wait = [](std::chrono::milliseconds duration, CancellationToken token,
                         std::promise<void>* started) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        if (started) started->set_value();
        // With asio::deferred the operation is packaged but not started, so the bridge starts it
        // itself; use_awaitable in the tests above hands over an awaitable instead.
        co_await RunCancellableAsync(timer.async_wait(asio::deferred), token);
    };
    CancellationSource quiet;
    RunAwaitable(pool.GetExecutor(), wait(std::chrono::milliseconds(1), quiet.Token(), nullptr));

    CancellationSource cts;
    std::promise<void> started;
    auto pending = asio::co_spawn(pool.GetExecutor(), wait(std::chrono::hours(1), cts.Token(), &started),
                                  asio::use_future);
    auto startedFuture = started.get_future();
    Get(startedFuture);
    cts.Cancel("shutting down");
    try {
        Get(pending);
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "shutting down");
    }

    // quiet is never cancelled, so its token cannot end the slow timer; only the parallel group's
    // own cancellation can.
    auto raced = RunAwaitable(pool.GetExecutor(), [](CancellationToken never) -> asio::awaitable<int> {
        asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto result = co_await (RunCancellableAsync(slow.async_wait(asio::deferred), never) ||
                                Delay(std::chrono::milliseconds(1)));
        co_return static_cast<int>(result.index());
    }(quiet.Token()));
    EXPECT_EQ(raced, 1);

    // Nothing signals that the coroutine has started, so the cancel can fall before, during or
    // after the start of the timer. Many rounds sample these overlaps, and each must throw.
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        CancellationSource early;
        auto racing =
            asio::co_spawn(pool.GetExecutor(), wait(std::chrono::hours(1), early.Token(), nullptr), asio::use_future);
        early.Cancel();
        EXPECT_THROW(Get(racing), OperationCanceledException);
    }
}

TEST(Delay, CompletesOrIsCancelled) {
    WorkerPool pool(2);
    RunAwaitable(pool.GetExecutor(), Delay(std::chrono::milliseconds(1)));

    CancellationSource cts;
    auto delayed = asio::co_spawn(pool.GetExecutor(), Delay(std::chrono::hours(1), cts.Token()), asio::use_future);
    cts.Cancel();
    EXPECT_THROW(Get(delayed), OperationCanceledException);

    CancellationSource already;
    already.Cancel();
    // The token is cancelled before the delay begins, so no later event will arrive to end it; the
    // delay has to notice the state it starts with.
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), Delay(std::chrono::hours(1), already.Token())),
                 OperationCanceledException);
}

}  // namespace
}  // namespace brevantix
