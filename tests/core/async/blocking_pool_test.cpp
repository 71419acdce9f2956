#include "engine/core/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Get;
using testkit::RunAwaitable;

TEST(BlockingPool, RunsOffTheWorkerAndResumesOnTheCaller) {
    WorkerPool workers(2);
    auto strand = asio::make_strand(workers.GetExecutor());
    auto result = RunAwaitable(strand, [](asio::strand<asio::any_io_executor> strand) -> asio::awaitable<bool> {
        auto caller = std::this_thread::get_id();
        auto ranOn = co_await RunBlocking([] { return std::this_thread::get_id(); });
        co_return ranOn != caller && strand.running_in_this_thread();
    }(strand));
    EXPECT_TRUE(result);

    auto moved = RunAwaitable(workers.GetExecutor(), RunBlocking([] { return std::make_unique<int>(5); }));
    EXPECT_EQ(*moved, 5) << "move-only results work";
    RunAwaitable(workers.GetExecutor(), RunBlocking([] {}));
    EXPECT_THROW(RunAwaitable(workers.GetExecutor(), RunBlocking([]() -> int { ThrowErrno("open x", ENOENT); })),
                 FileNotFoundException);
}

// The caller owns a job's failure: it reads the message while the pool's thread drops the finished job, and the
// exception (a library one, whose message lives in the library's own allocation) is released on the caller's side.
TEST(BlockingPool, AFailureIsReadByTheCallerWhileThePoolDropsTheJob) {
    WorkerPool workers(2);
    for (int i = 0; i < 50; ++i) {
        auto message = RunAwaitable(workers.GetExecutor(), []() -> asio::awaitable<std::string> {
            std::exception_ptr failure;
            try {
                co_await RunBlocking([]() -> int {
                    throw std::filesystem::filesystem_error("check", "/no/such/folder",
                                                            std::make_error_code(std::errc::permission_denied));
                });
            } catch (...) {
                failure = std::current_exception();
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::filesystem::filesystem_error& e) {
                co_return std::string(e.what());
            }
        }());
        ASSERT_NE(message.find("/no/such/folder"), std::string::npos) << message;
    }
}

// Hung jobs do not starve the others: the pool starts threads up to its limit.
TEST(BlockingPool, GrowsWhenJobsBlock) {
    WorkerPool workers(1);
    BlockingPool pool(3);
    std::promise<void> unblock;
    auto gate = unblock.get_future().share();
    auto first = asio::co_spawn(workers.GetExecutor(), pool.RunAsync([gate] { gate.wait(); }), asio::use_future);
    auto second = asio::co_spawn(workers.GetExecutor(), pool.RunAsync([gate] { gate.wait(); }), asio::use_future);
    EXPECT_EQ(RunAwaitable(workers.GetExecutor(), pool.RunAsync([] { return 1; })), 1);
    EXPECT_EQ(pool.ThreadCount(), 3u);
    unblock.set_value();
    Get(first);
    Get(second);
}

TEST(BlockingPool, DestroyedPoolCancelsJobsThatNeverRan) {
    WorkerPool workers(1);
    auto pool = std::make_unique<BlockingPool>(1);
    std::promise<void> entered;
    std::promise<void> unblock;
    auto gate = unblock.get_future().share();
    auto running = asio::co_spawn(workers.GetExecutor(), pool->RunAsync([&entered, gate] {
        entered.set_value();
        gate.wait();
        return 1;
    }), asio::use_future);
    auto enteredFuture = entered.get_future();
    Get(enteredFuture);
    auto queued = asio::co_spawn(workers.GetExecutor(), pool->RunAsync([] { return 2; }), asio::use_future);
    // The second job waits behind the running one (or arrives while the pool stops); either way it
    // never runs. The pool's destructor joins the running job, so let it finish afterwards.
    std::thread destroyer([&] { pool.reset(); });
    EXPECT_THROW(Get(queued), OperationCanceledException);
    unblock.set_value();
    destroyer.join();
    EXPECT_EQ(Get(running), 1);
}

// At exit the default pool stops this way: queued jobs are cancelled, a running job is waited for
// within the grace, and a stuck one no longer holds the caller past it.
TEST(BlockingPool, StopWaitsForRunningJobsOnlyWithinTheGrace) {
    WorkerPool workers(1);
    auto pool = std::make_unique<BlockingPool>(1);
    std::promise<void> entered;
    std::promise<void> unblock;
    auto gate = unblock.get_future().share();
    std::atomic<bool> finished = false;
    auto running = asio::co_spawn(workers.GetExecutor(), pool->RunAsync([&entered, &finished, gate] {
        entered.set_value();
        gate.wait();
        finished = true;
    }), asio::use_future);
    auto enteredFuture = entered.get_future();
    Get(enteredFuture);
    auto queued = asio::co_spawn(workers.GetExecutor(), pool->RunAsync([] { return 2; }), asio::use_future);
    EXPECT_FALSE(pool->Stop(std::chrono::milliseconds(50)));
    EXPECT_THROW(Get(queued), OperationCanceledException);
    EXPECT_THROW(RunAwaitable(workers.GetExecutor(), pool->RunAsync([] { return 3; })), OperationCanceledException);
    unblock.set_value();
    Get(running);
    EXPECT_TRUE(finished);

    BlockingPool second(1);
    std::promise<void> secondEntered;
    std::promise<void> release;
    auto releaseGate = release.get_future().share();
    auto slow = asio::co_spawn(workers.GetExecutor(), second.RunAsync([&secondEntered, releaseGate] {
        secondEntered.set_value();
        releaseGate.wait();
        return 4;
    }), asio::use_future);
    auto secondEnteredFuture = secondEntered.get_future();
    Get(secondEnteredFuture);
    std::thread releaser([&] { release.set_value(); });
    EXPECT_TRUE(second.Stop(std::chrono::seconds(30))) << "a job that ends within the grace is waited for";
    releaser.join();
    EXPECT_EQ(Get(slow), 4);
}

// A job may use its caller's locals: when the waiting frame is destroyed unresumed (its executor shuts
// down), a queued job never runs and a running one finishes before the frame's locals go.
TEST(BlockingPool, AJobNeverOutlivesTheFrameThatWaitsForIt) {
    WorkerPool workers(1);
    BlockingPool pool(1);

    // Queued behind a blocked job, then its frame goes: it never runs.
    std::promise<void> unblock;
    auto gate = unblock.get_future().share();
    std::promise<void> blocking;
    auto blocker = asio::co_spawn(workers.GetExecutor(), pool.RunAsync([gate, &blocking] {
        blocking.set_value();
        gate.wait();
    }), asio::use_future);
    auto blockingFuture = blocking.get_future();
    Get(blockingFuture);  // the pool's one thread is taken: the next job queues
    std::atomic<bool> ran = false;
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, [&]() -> asio::awaitable<void> { co_await pool.RunAsync([&ran] { ran = true; }); },
                   asio::detached);
    io->poll();  // runs the coroutine until it waits
    io.reset();
    unblock.set_value();
    Get(blocker);
    RunAwaitable(workers.GetExecutor(), pool.RunAsync([] {}));  // the queue is behind us
    EXPECT_FALSE(ran);

    // Running when its frame goes: the frame's locals outlive the job.
    std::atomic<bool> frameAlive = true;
    std::atomic<bool> aliveWhenTheJobEnded = false;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseGate = release.get_future().share();
    struct Sentinel {
        std::atomic<bool>& Alive;
        ~Sentinel() { Alive = false; }
    };
    io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
            Sentinel sentinel{frameAlive};
            co_await pool.RunAsync([&] {
                entered.set_value();
                releaseGate.wait();
                aliveWhenTheJobEnded = sentinel.Alive.load();
            });
        },
        asio::detached);
    io->poll();
    auto enteredFuture = entered.get_future();
    Get(enteredFuture);
    std::thread destroyer([&] { io.reset(); });
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(aliveWhenTheJobEnded);
    EXPECT_FALSE(frameAlive);
}

}  // namespace
}  // namespace brevantix
