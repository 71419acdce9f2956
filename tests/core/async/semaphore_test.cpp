#include "engine/core/async/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "engine/core/errors.hpp"
#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Drain;
using testing::Get;
using testkit::RunAwaitable;

struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    void Add(int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
    }
};

asio::awaitable<void> TakeAndRecord(AsyncSemaphore& semaphore, int id, Recorder& recorder, CancellationToken token) {
    auto slot = co_await semaphore.WaitAsync(token);
    recorder.Add(id);
}

TEST(AsyncSemaphore, LockHeldAcrossAwaitsAndTryWait) {
    WorkerPool pool(2);
    AsyncSemaphore semaphore;
    auto held = RunAwaitable(pool.GetExecutor(), semaphore.WaitAsync());
    EXPECT_TRUE(held.OwnsSlot());
    EXPECT_EQ(semaphore.CurrentCount(), 0u);
    EXPECT_FALSE(semaphore.TryWait().has_value());
    held.Release();
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
    {
        auto quick = semaphore.TryWait();
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(semaphore.CurrentCount(), 0u);
    }
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

TEST(AsyncSemaphore, WaitersGetSlotsInFifoOrderAndACancelledWaiterLeavesCleanly) {
    WorkerPool single(1);
    WorkerPool others(3);
    AsyncSemaphore semaphore;
    Recorder recorder;
    auto held = semaphore.TryWait();
    ASSERT_TRUE(held.has_value());

    CancellationSource cancelThird;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 6; ++i) {
        waits.push_back(asio::co_spawn(single.GetExecutor(),
                                       TakeAndRecord(semaphore, i, recorder,
                                                     i == 3 ? cancelThird.Token() : CancellationToken()),
                                       asio::use_future));
        Drain(single);  // waiter i is parked before waiter i + 1 starts
    }
    cancelThird.Cancel();
    EXPECT_THROW(Get(waits[3]), OperationCanceledException);
    held->Release();
    for (int i = 0; i < 6; ++i) {
        if (i != 3) {
            Get(waits[i]);
        }
    }
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 2, 4, 5}));
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

// A waiter's cancellation racing the release that would grant it a slot: either it gets the slot
// (and releases it) or it is cancelled; no slot is ever lost or duplicated.
TEST(AsyncSemaphore, CancellationRacingReleaseNeverLosesASlot) {
    WorkerPool pool(4);
    AsyncSemaphore semaphore;
    for (int i = 0; i < 1000; ++i) {
        auto held = semaphore.TryWait();
        ASSERT_TRUE(held.has_value());
        CancellationSource cts;
        auto wait = asio::co_spawn(
            pool.GetExecutor(),
            [](AsyncSemaphore& semaphore, CancellationToken token) -> asio::awaitable<void> {
                auto slot = co_await semaphore.WaitAsync(token);
            }(semaphore, cts.Token()),
            asio::use_future);
        asio::post(pool.GetExecutor(), [cts]() mutable { cts.Cancel(); });
        asio::post(pool.GetExecutor(), [h = std::make_shared<AsyncSemaphore::Releaser>(std::move(*held))] {
            h->Release();
        });
        try {
            Get(wait);
        } catch (const OperationCanceledException&) {
        }
        // The released slot is back whichever way the race went.
        auto again = RunAwaitable(pool.GetExecutor(), semaphore.WaitAsync());
        ASSERT_TRUE(again.OwnsSlot());
        ASSERT_EQ(semaphore.CurrentCount(), 0u);
    }
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

TEST(AsyncSemaphore, DestroyedWhileWaitersArePending) {
    WorkerPool pool(1);
    auto semaphore = std::make_unique<AsyncSemaphore>();
    auto held = semaphore->TryWait();
    auto wait = asio::co_spawn(pool.GetExecutor(), semaphore->WaitAsync(), asio::use_future);
    Drain(pool);
    semaphore.reset();
    EXPECT_THROW(Get(wait), OperationCanceledException);
    held.reset();  // releasing into the shared state after the semaphore is gone is harmless
}

// The context dies with a coroutine parked on the semaphore and another that was just granted a
// slot; the slot must come back.
TEST(AsyncSemaphore, SlotOfADestroyedWaiterIsPassedOn) {
    AsyncSemaphore semaphore;
    auto held = semaphore.TryWait();
    {
        WorkerPool pool(1);
        asio::co_spawn(pool.GetExecutor(), semaphore.WaitAsync(), [](std::exception_ptr, AsyncSemaphore::Releaser) {});
        Drain(pool);
        pool.Stop();
        held.reset();  // grants the slot to a coroutine that will never run again
    }
    EXPECT_EQ(semaphore.CurrentCount(), 1u);
}

}  // namespace
}  // namespace brevantix
