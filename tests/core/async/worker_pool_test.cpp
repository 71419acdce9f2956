#include "engine/core/async/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/core/async/task.hpp"
#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Get;

// A continuation is posted from a foreign thread (a blocking job, a storage thread) into a worker
// pool that is torn down right after it ran. The post must be ordered before the destruction of the
// pool's context: ThreadSanitizer saw the post's wake-up of the pool's threads race it. The
// completing thread is held inside its completion (a second, inline waiter) until the pool is gone,
// so nothing but the async kit itself can order the two.
TEST(WorkerPool, TornDownRightAfterAForeignThreadPostedToIt) {
    for (int round = 0; round < 5; ++round) {
        TaskCompletionSource<int> source;
        auto task = source.GetTask();
        auto workers = std::make_unique<WorkerPool>(2);
        std::promise<void> waiting;
        std::promise<int> resumed;
        asio::co_spawn(
            workers->GetExecutor(),
            [](Task<int> task, std::promise<void>& waiting, std::promise<int>& resumed) -> asio::awaitable<void> {
                waiting.set_value();
                int value = co_await task.WaitAsync();
                resumed.set_value(value);
            }(task, waiting, resumed),
            asio::detached);
        auto waitingFuture = waiting.get_future();
        Get(waitingFuture);
        auto core = TaskCoreOf(task);
        auto deadline = std::chrono::steady_clock::now() + testing::kWait;
        while (core->WaiterCount() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(core->WaiterCount(), 1u);

        std::promise<void> poolGone;
        auto poolGoneFuture = poolGone.get_future().share();
        core->Park(std::make_shared<detail::CallbackWaiter>([poolGoneFuture](std::exception_ptr) {
            poolGoneFuture.wait();
        }));
        std::thread completer([&source] { source.TrySetResult(7); });
        auto resumedFuture = resumed.get_future();
        EXPECT_EQ(Get(resumedFuture), 7);
        workers.reset();
        poolGone.set_value();
        completer.join();
    }
}

}  // namespace
}  // namespace brevantix
