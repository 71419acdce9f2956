/*
 * Checks the handshake between a TaskCompletionSource, the Task handles it gives out and the
 * coroutines parked in WaitAsync, then the two helpers that start a coroutine nobody awaits
 * directly. Coroutines run on pool threads while the test thread mostly plays setter, canceller or
 * blocking reader, so outcomes come back through futures read with Get or RunAwaitable. Lifetimes
 * matter throughout: dropping the last copy of a source cancels its waiters, and a pool may be
 * destroyed while coroutines are still parked.
 */
#include "engine/core/async/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "engine/core/async/spawn.hpp"
#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Get;
using testing::kWait;
using testkit::RunAwaitable;

TEST(Task, SetOnceAndStatus) {
    TaskCompletionSource<int> source;
    Task<int> task = source.GetTask();
    EXPECT_FALSE(task.IsCompleted());
    // The first setter decides the outcome. The three attempts after it return false instead of
    // throwing and leave the task successful with no exception.
    EXPECT_TRUE(source.TrySetResult(7));
    EXPECT_FALSE(source.TrySetResult(8));
    EXPECT_FALSE(source.TrySetException(std::make_exception_ptr(IOException("late"))));
    EXPECT_FALSE(source.TrySetCanceled());
    EXPECT_TRUE(task.IsCompletedSuccessfully());
    EXPECT_EQ(task.Exception(), nullptr);

    TaskCompletionSource<void> failing;
    EXPECT_TRUE(failing.TrySetException(std::make_exception_ptr(IOException("broken", EIO))));
    EXPECT_TRUE(failing.GetTask().IsFaulted());

    // The cancellation kind completes a task as canceled, whichever setter delivers it.
    TaskCompletionSource<void> canceled;
    EXPECT_TRUE(canceled.TrySetException(std::make_exception_ptr(OperationCanceledException())));
    EXPECT_TRUE(canceled.GetTask().IsCanceled());

    // A null exception pointer is refused by throwing, unlike a second completion, which only
    // returns false.
    EXPECT_THROW(TaskCompletionSource<int>().TrySetException(nullptr), ArgumentException);
}

TEST(Task, WaiterAddedAfterCompletionGetsTheResultAndFailure) {
    WorkerPool pool(2);
    TaskCompletionSource<std::string> source;
    // The source is completed before any coroutine starts, so these waits must pick up a stored
    // outcome instead of being woken by the setter.
    source.TrySetResult("done");
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), source.GetTask().WaitAsync()), "done");
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), source.GetTask().WaitAsync()), "done") << "awaitable many times";

    TaskCompletionSource<int> failing;
    failing.TrySetException(std::make_exception_ptr(IOException("disk", EIO)));
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), failing.GetTask().WaitAsync()), IOException);

    TaskCompletionSource<int> canceled;
    CancellationSource cts;
    cts.Cancel("stopped");
    // Passing the token along carries its reason into the task: the waiter sees "stopped" although
    // its own WaitAsync call was given no token.
    canceled.TrySetCanceled(cts.Token());
    try {
        RunAwaitable(pool.GetExecutor(), canceled.GetTask().WaitAsync());
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "stopped");
    }
}

TEST(Task, InvalidTaskThrows) {
    Task<int> empty;
    EXPECT_FALSE(empty.IsValid());
    // The throw comes from the call to WaitAsync itself, not from awaiting what it returns, so a
    // default-constructed Task fails before any coroutine is involved.
    EXPECT_THROW(static_cast<void>(empty.WaitAsync()), InvalidOperationException);
}

// Many awaiters on several executors; each resumes on its own executor, none inline in the setter.
TEST(Task, ManyConcurrentAwaitersResumeOnTheirOwnExecutors) {
    WorkerPool pool(4);
    WorkerPool other(1);
    TaskCompletionSource<int> source;
    constexpr int kWaiters = 300;
    std::atomic<int> wrongExecutor{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter has its own strand, so running_in_this_thread tells whether this very
        // coroutine came back through its executor. Indexes divisible by 3 use the one-thread
        // pool: 100 of the 300 waiters there, 200 on the other.
        auto strand = asio::make_strand(i % 3 == 0 ? other.GetExecutor() : pool.GetExecutor());
        // The coroutine takes its state as parameters because those are stored in its frame.
        // Captures would live in the temporary lambda object, which is gone before the coroutine
        // resumes.
        results.push_back(asio::co_spawn(
            strand,
            [](Task<int> task, asio::strand<asio::any_io_executor> strand, std::atomic<int>& wrong) -> asio::awaitable<int> {
                int value = co_await task.WaitAsync();
                if (!strand.running_in_this_thread()) {
                    ++wrong;
                }
                co_return value;
            }(source.GetTask(), strand, wrongExecutor),
            asio::use_future));
    }
    // Let every waiter park before completing (they may also race the setter; both are valid).
    std::promise<void> marker;
    // The marker passes through the four-thread pool only and may overtake waiters, so it makes
    // parking likely without guaranteeing it.
    asio::post(pool.GetExecutor(), [&] { marker.set_value(); });
    auto markerFuture = marker.get_future();
    Get(markerFuture);

    source.TrySetResult(42);
    for (auto& result : results) {
        EXPECT_EQ(Get(result), 42);
    }
    // Read only after each future has delivered. The increment comes before co_return, so no
    // waiter can still be about to add to the count.
    EXPECT_EQ(wrongExecutor.load(), 0);
}

TEST(Task, ContinuationIsNeverInlineInTheSetter) {
    // A single-threaded context whose only thread is the setter: an inline resumption would run
    // the continuation inside TrySetResult.
    asio::io_context context;
    TaskCompletionSource<int> source;
    // Plain bools are enough because poll, run and the posted handler all execute on the test
    // thread.
    bool settingNow = false;
    bool resumedDuringSet = false;
    bool resumed = false;
    // The lambda is handed over uncalled, so co_spawn keeps it alive with the coroutine and the
    // reference captures stay usable after the first suspension.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await source.GetTask().WaitAsync();
            resumedDuringSet = settingNow;
            resumed = true;
        },
        asio::detached);
    context.poll();  // parks the waiter
    asio::post(context, [&] {
        settingNow = true;
        source.TrySetResult(1);
        settingNow = false;
    });
    // The handler runs first and the queued continuation after it, when settingNow is false again.
    // An inline resumption would have copied true into resumedDuringSet.
    context.run();
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(resumedDuringSet);
}

TEST(Task, CancelledWaitLeavesTheTaskAndOtherWaitersAlone) {
    WorkerPool pool(2);
    TaskCompletionSource<int> source;
    CancellationSource cts;
    auto cancelled = asio::co_spawn(pool.GetExecutor(), source.GetTask().WaitAsync(cts.Token()), asio::use_future);
    auto other = asio::co_spawn(pool.GetExecutor(), source.GetTask().WaitAsync(), asio::use_future);
    // This may land before or after the first wait has parked; in both cases that wait must end
    // with the token's reason.
    cts.Cancel("no longer needed");
    try {
        Get(cancelled);
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "no longer needed");
    }
    EXPECT_FALSE(source.GetTask().IsCompleted());
    source.TrySetResult(5);
    EXPECT_EQ(Get(other), 5);
}

TEST(Task, AbandonedSourceCancelsItsWaiters) {
    WorkerPool pool(1);
    auto source = std::make_unique<TaskCompletionSource<int>>();
    // The copy shares its state with the original, so resetting the original leaves one owner. The
    // source is gone only when the local named last dies at the end of its block.
    auto copy = *source;
    // A Task handle does not count as a source: this one outlives both and still turns canceled.
    Task<int> task = source->GetTask();
    auto waiting = asio::co_spawn(pool.GetExecutor(), task.WaitAsync(), asio::use_future);
    source.reset();
    EXPECT_FALSE(task.IsCompleted()) << "a copy of the source is still alive";
    { auto last = std::move(copy); }
    EXPECT_THROW(Get(waiting), OperationCanceledException);
    EXPECT_TRUE(task.IsCanceled());
}

// Cancellation of a wait racing completion of the task, across threads: each wait ends exactly
// once, with the value or with OperationCanceledException, and never hangs.
TEST(Task, CancellationRacingCompletion) {
    WorkerPool pool(4);
    int values = 0;
    int cancels = 0;
    for (int i = 0; i < 2000; ++i) {
        TaskCompletionSource<int> source;
        CancellationSource cts;
        auto wait = asio::co_spawn(pool.GetExecutor(), source.GetTask().WaitAsync(cts.Token()), asio::use_future);
        // The setter and the canceller run on two other pool threads, at the same time as the wait.
        asio::post(pool.GetExecutor(), [source, i]() mutable { source.TrySetResult(i); });
        asio::post(pool.GetExecutor(), [cts]() mutable { cts.Cancel(); });
        try {
            ASSERT_EQ(Get(wait), i);
            ++values;
        } catch (const OperationCanceledException&) {
            ++cancels;
        }
    }
    // Only the sum is fixed. Scheduling decides how many rounds go to the setter and how many to
    // the canceller.
    EXPECT_EQ(values + cancels, 2000);
}

// The worker pool (and its context) goes away while coroutines are parked on primitives that
// outlive it; completing the primitives afterwards must not touch the dead context.
TEST(Task, ContextDestroyedWhileWaitsArePending) {
    TaskCompletionSource<int> source;
    CancellationSource cts;
    std::atomic<int> started{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 20; ++i) {
            // Odd indexes wait with a real token and even ones with a default token, so Cancel can
            // reach ten of the waits and the other ten depend on the setter alone.
            asio::co_spawn(
                pool.GetExecutor(),
                [](Task<int> task, CancellationToken token, std::atomic<int>& count) -> asio::awaitable<void> {
                    ++count;
                    co_await task.WaitAsync(token);
                }(source.GetTask(), i % 2 ? cts.Token() : CancellationToken(), started),
                asio::detached);
        }
        std::promise<void> marker;
        asio::post(pool.GetExecutor(), [&] { marker.set_value(); });
        auto future = marker.get_future();
        Get(future);
    }
    cts.Cancel();
    // Still the first completion: cancelling the token ended waits, not the task itself.
    EXPECT_TRUE(source.TrySetResult(1));
}

TEST(Spawn, FailureIsLoggedWithDescriptionAndCancellationIsNot) {
    testing::LogCapture log;
    WorkerPool pool(1);
    Spawn(pool.GetExecutor(), []() -> asio::awaitable<void> {
        co_return;
    }(), "quiet task");
    Spawn(pool.GetExecutor(), []() -> asio::awaitable<void> {
        throw OperationCanceledException();
        // Never reached, but needed: a lambda body is a coroutine only if it contains a co_
        // keyword.
        co_return;
    }(), "canceled task");
    Spawn(pool.GetExecutor(), []() -> asio::awaitable<int> {
        try {
            throw IOException("disk full", ENOSPC);
        } catch (...) {
            // Must be called inside the handler, where the IOException is the current exception
            // and becomes the nested one. The expected log line joins outer and inner text as
            // "upload failed: disk full".
            std::throw_with_nested(InvalidOperationException("upload failed"));
        }
        co_return 1;
    }(), "upload worker");
    EXPECT_TRUE(log.WaitFor(spdlog::level::err, "[Async] upload worker failed: upload failed: disk full"));
    EXPECT_TRUE(log.WaitFor(spdlog::level::debug, "canceled task"));
    pool.Stop();
    // The single entry is the upload failure; the quiet and the canceled coroutine must add
    // nothing at warn or above.
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 1u);
}

TEST(Spawn, SpawnTaskGivesResultAndLogsUnobservedFailure) {
    testing::LogCapture log;
    WorkerPool pool(2);
    Task<int> ok = SpawnTask(pool.GetExecutor(), []() -> asio::awaitable<int> { co_return 3; }(), "adder");
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), ok.WaitAsync()), 3);

    Task<void> observed = SpawnTask(pool.GetExecutor(), []() -> asio::awaitable<void> {
        throw IOException("seen");
        co_return;
    }(), "observed");
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), observed.WaitAsync()), IOException);
    // The wait above has observed the failure, so letting go of the handle here must not log it.
    // The last check of this test relies on that.
    observed = {};

    // Declared outside the block because the coroutine sets it from a pool thread, possibly after
    // the dropped handle is gone.
    std::promise<void> failed;
    {
        Task<void> dropped = SpawnTask(pool.GetExecutor(), [](std::promise<void>& done) -> asio::awaitable<void> {
            done.set_value();
            throw IOException("nobody looked");
            co_return;
        }(failed), "forgotten job");
        (void)dropped;
    }
    EXPECT_TRUE(log.WaitFor(spdlog::level::err, "Unobserved failure of task forgotten job: nobody looked"));
    // The fragment names the task, since the forgotten job's own line also reports an unobserved
    // failure.
    EXPECT_FALSE(log.Contains(spdlog::level::err, "of task observed"));
}

}  // namespace
}  // namespace brevantix
