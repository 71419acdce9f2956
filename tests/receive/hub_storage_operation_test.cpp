/*
 * Checks how a shared storage read treats its callers when a run hangs and when a run throws.
 * HungRead blocks the thread that runs it until the test releases it, and counts its runs, so a
 * test can tell a joined run from a new one. Each ReadAsync is awaited to its end before the next
 * one starts.
 */
#include "engine/receive/hub_storage_operation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix::hub_storage_operation_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A read that hangs until released.
class HungRead {
public:
    int Run() {
        std::unique_lock lock(m_mutex);
        // Counted before the wait, so a run that is still blocked already shows in Runs().
        ++m_runs;
        m_changed.notify_all();
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        m_changed.wait(lock, [&] { return m_released; });
        return 7;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    int Runs() {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_runs = 0;
    bool m_released = false;
};

class HubStorageOperationTest : public ::testing::Test {
protected:
    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }
    WorkerPool m_pool{2};
};

TEST_F(HubStorageOperationTest, LaterCallerWaitsForTheHungRunWithItsOwnTimeout) {
    auto read = std::make_shared<HungRead>();
    HubStorageOperation<int> operation([read] { return read->Run(); }, 200ms);

    const auto firstStart = Clock::now();
    EXPECT_THROW(Run(operation.ReadAsync()), TimeoutException);
    const auto secondStart = Clock::now();
    EXPECT_GE(secondStart - firstStart, 200ms);
    // The run still hangs; the next caller joins it and gets the whole time-out of its own, not an instant failure.
    EXPECT_THROW(Run(operation.ReadAsync()), TimeoutException);
    EXPECT_GE(Clock::now() - secondStart, 200ms);
    EXPECT_EQ(read->Runs(), 1);
    // Ends the wait inside Run(); without it the blocked thread would never return.
    read->Release();
}

TEST_F(HubStorageOperationTest, FaultedRunIsReplacedByTheNextRead) {
    std::atomic<int> runs{0};
    HubStorageOperation<int> operation(
        [&runs] {
            // Only the first run throws, so a result of 5 after two runs shows that the failure
            // was not kept.
            if (++runs == 1) throw IOException("The device is not ready.", EIO);
            return 5;
        },
        30s);
    EXPECT_THROW(Run(operation.ReadAsync()), IOException);
    EXPECT_EQ(Run(operation.ReadAsync()), 5);
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace brevantix::hub_storage_operation_test
