/*
 * Checks how storage reads run off the caller's thread, are shared between callers and are retried
 * in the background. Reader tests use a fake storage that blocks on demand, so a read can be kept
 * in flight while other callers join or give up, and further tests read a real temporary directory
 * with links in it. The retry loop tests replace real waiting with a virtual clock and count the
 * calls made on an owner object. In the held tests the order matters: hold, start callers, wait
 * for the read to arrive, then release.
 */
#include "engine/hub/hub_storage_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_storage_retry_loop.hpp"
#include "engine/hub/hub_storage_threads.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_storage_reader_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Storage whose reads are counted per path, can be held until released, and fail for paths named "fail".
class FakeStorage final : public IHubStorageFileSystem {
public:
    // Unlike ListDirectory, this never fails, whatever the path's name. Both count into the same
    // per-path tally.
    std::optional<HubStorageEntry> ReadPath(const std::string& path) override {
        Enter(path);
        return HubStorageEntry{path, path, false, 1, {}, false};
    }
    std::vector<HubStorageEntry> ListDirectory(const std::string& path) override {
        Enter(path);
        if (path.ends_with("fail")) throw IOException("The device is not ready.", EIO);
        return {HubStorageEntry{"child", path + "/child", false, 1, {}, false}};
    }

    // Releasing wakes each read blocked in Enter. A read that arrives while the hold is off passes
    // straight through.
    void Hold(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }
    // Waits for the total over all paths, not for one path. It returns false after 30 seconds, so
    // a read that never starts fails the test instead of hanging it.
    bool WaitForReads(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_total >= count; });
    }
    // Asking for a path that was never read adds a zero entry and returns 0.
    int Reads(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_reads[path];
    }

private:
    // Counts before it blocks, so WaitForReads can see a read that is still held. The wait gives
    // up the mutex, which lets other reads enter and lets Hold change the flag.
    void Enter(const std::string& path) {
        std::unique_lock lock(m_mutex);
        ++m_reads[path];
        ++m_total;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hold; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_reads;
    int m_total = 0;
    bool m_hold = false;
};

using Listing = std::vector<HubStorageEntry>;

// A job held up never holds up the next one, which runs on another thread.
TEST(HubStorageThreadsTest, AHungJobHoldsUpNoOther) {
    HubStorageThreads& threads = HubStorageThreads::Shared();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> hung;
    // The shared future is captured by value, so the job holds its own handle on the state it
    // waits for.
    threads.Run([&, released] {
        hung.set_value(std::this_thread::get_id());
        released.wait();
    });
    // Returns only once the first job is running, so the jobs below start while its thread is
    // certainly taken.
    const std::thread::id hungOn = hung.get_future().get();
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread::id> next;
        threads.Run([&] { next.set_value(std::this_thread::get_id()); });
        auto nextOn = next.get_future();
        ASSERT_EQ(nextOn.wait_for(30s), std::future_status::ready);
        EXPECT_NE(nextOn.get(), hungOn);
    }
    // The threads are shared by the process, so the blocked job has to be let go before the test
    // ends.
    release.set_value();
}

TEST(HubStorageReaderTest, ConcurrentReadsOfOnePathShareOneRead) {
    auto storage = std::make_shared<FakeStorage>();
    HubStorageReader reader(storage);
    asio::io_context io;
    // Held before any caller starts; otherwise the first read could finish before the second
    // caller arrives, and there would be nothing to join.
    storage->Hold(true);
    auto first = asio::co_spawn(io, reader.ReadDirectoryAsync("/share/a"), asio::use_future);
    auto second = asio::co_spawn(io, reader.ReadDirectoryAsync("/share/a"), asio::use_future);
    auto otherCase = asio::co_spawn(io, reader.ReadDirectoryAsync("/share/A"), asio::use_future);
    io.poll();  // every caller has joined or started its path's read
    // Three callers give two storage reads, one for /share/a and one for /share/A, because paths
    // are matched by exact case.
    ASSERT_TRUE(storage->WaitForReads(2));
    storage->Hold(false);

    // The guard keeps run from returning when the first three callers are done, so the coroutines
    // spawned later still find a running context.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    for (auto* result : {&first, &second, &otherCase}) ASSERT_EQ(result->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(storage->Reads("/share/a"), 1);
    EXPECT_EQ(storage->Reads("/share/A"), 1);

    // Nothing is kept once a read has ended: the next request reads again.
    EXPECT_EQ(asio::co_spawn(io, reader.ReadDirectoryAsync("/share/a"), asio::use_future).get().size(), 1u);
    EXPECT_EQ(storage->Reads("/share/a"), 2);

    // A failed read is each caller's failure and is not kept either.
    EXPECT_THROW(asio::co_spawn(io, reader.ReadDirectoryAsync("/share/fail"), asio::use_future).get(), IOException);
    EXPECT_THROW(asio::co_spawn(io, reader.ReadDirectoryAsync("/share/fail"), asio::use_future).get(), IOException);
    EXPECT_EQ(storage->Reads("/share/fail"), 2);
    // Path reads and listings are separate keys.
    EXPECT_TRUE(asio::co_spawn(io, reader.ReadPathAsync("/share/a"), asio::use_future).get());
    // The tally was 2 after the listings and the path read adds one.
    EXPECT_EQ(storage->Reads("/share/a"), 3);
    // Without the guard, run returns once its work is finished, and the join can end.
    work.reset();
    runner.join();
}

TEST(HubStorageReaderTest, CancelledWaitLeavesThePendingReadToBeJoined) {
    auto storage = std::make_shared<FakeStorage>();
    HubStorageReader reader(storage);
    asio::io_context io;
    storage->Hold(true);
    asio::cancellation_signal cancel;
    auto abandoned = asio::co_spawn(io, reader.ReadDirectoryAsync("/share/hung"),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    io.poll();
    ASSERT_TRUE(storage->WaitForReads(1));
    // Cancels the waiting caller only. The storage thread is still blocked in Enter and the read
    // stays registered for its path.
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    // A zero wait is enough, because the cancellation has been carried out by the poll above and
    // does not depend on the held read.
    ASSERT_EQ(abandoned.wait_for(0s), std::future_status::ready);
    EXPECT_ANY_THROW(abandoned.get());

    // The hung read is still the path's read: a new caller joins it rather than piling up a second one. (The
    // read runs on a thread of its own, so the context ran out of work and stopped.)
    io.restart();
    auto joined = asio::co_spawn(io, reader.ReadDirectoryAsync("/share/hung"), asio::use_future);
    io.poll();
    storage->Hold(false);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(joined.get().size(), 1u);
    // One read served both callers: it was begun by the one that gave up and finished for the one
    // that joined.
    EXPECT_EQ(storage->Reads("/share/hung"), 1);
    work.reset();
    runner.join();
}

TEST(HubStorageReaderTest, ReadsTheRealDiskWithoutFollowingLinks) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "folder/file.bin", "12345");
    fs::create_directory(dir / "empty");
    // This directory holds nothing but a link, which separates having children from having
    // children that a listing would show.
    fs::create_directory(dir / "only-link");
    fs::create_symlink(dir / "folder/file.bin", dir / "only-link/to-file");
    fs::create_directory_symlink(dir / "folder", dir / "folder/to-folder");
    fs::create_symlink(dir / "folder/file.bin", dir / "folder/to-file");

    WorkerPool pool(1);
    HubStorageReader& reader = HubStorageReader::Shared();
    auto run = [&](auto operation) { return testkit::RunAwaitable(pool.GetExecutor(), std::move(operation)); };

    // For a single path, being missing is an answer and not an error, and so is a path that runs
    // below a regular file. Listing a missing directory throws instead.
    EXPECT_FALSE(run(reader.ReadPathAsync((dir / "missing").string())));
    EXPECT_FALSE(run(reader.ReadPathAsync((dir / "folder/file.bin/below").string())));
    const auto file = run(reader.ReadPathAsync((dir / "folder/file.bin").string()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Name, "file.bin");
    EXPECT_EQ(file->Length, 5);
    EXPECT_EQ(file->LastWriteTimeUtc.OffsetMinutes, 0);
    EXPECT_FALSE(file->IsDirectory);
    EXPECT_FALSE(run(reader.ReadPathAsync((dir / "empty").string()))->HasChildren);
    // The trailing slash is dropped from the name, and the link inside counts as a child although
    // listings leave links out.
    const auto holder = run(reader.ReadPathAsync((dir / "only-link/").string()));
    EXPECT_TRUE(holder->IsDirectory && holder->HasChildren);
    EXPECT_EQ(holder->Name, "only-link");

    fs::create_directory(dir / "folder/sub");
    const Listing listing = run(reader.ReadDirectoryAsync((dir / "folder").string()));
    ASSERT_EQ(listing.size(), 2u);  // file.bin and sub; both links left out
    for (const HubStorageEntry& entry : listing) {
        // The new folder "sub" is empty, yet its listed entry says it has children: a listing
        // reports that for a directory without looking inside. Reading the single path, as for
        // "empty" above, gives the exact answer.
        EXPECT_EQ(entry.HasChildren, entry.IsDirectory) << entry;
        EXPECT_EQ(entry.FullPath, (dir / "folder" / entry.Name).string());
        if (entry.IsDirectory) {
            EXPECT_EQ(entry.Length, 0);
        }
    }
    EXPECT_THROW(run(reader.ReadDirectoryAsync((dir / "missing").string())), FileNotFoundException);
    EXPECT_THROW(run(reader.ReadPathAsync("")), ArgumentException);
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a".
    EXPECT_THROW(run(reader.ReadDirectoryAsync(std::string("a\0b", 3))), ArgumentException);
}

TEST(HubStorageReaderTest, ReadsSeveralPathsAsOneReadEachWithItsOwnOutcome) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "a.txt", "123");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    WorkerPool pool(1);
    HubStorageReader& reader = HubStorageReader::Shared();
    // Results come back in the order of the request, one for each path. An entry means found, a
    // failure means the read was refused or broke, and neither of the two means the path does not
    // exist.
    const std::vector<HubStorageReader::PathRead> reads =
        testkit::RunAwaitable(pool.GetExecutor(), reader.ReadPathsAsync({(dir / "a.txt").string(), "",
                                                                          (dir / "missing").string(),
                                                                          (dir / "folder").string(),
                                                                          (dir / "link.txt").string()}));
    ASSERT_EQ(reads.size(), 5u);
    ASSERT_TRUE(reads[0].Entry);
    EXPECT_EQ(reads[0].Entry->Length, 3);
    EXPECT_FALSE(reads[0].Failure);
    // A refused path fails alone; the paths after it are still read.
    EXPECT_FALSE(reads[1].Entry);
    EXPECT_THROW(std::rethrow_exception(reads[1].Failure), ArgumentException);
    EXPECT_FALSE(reads[2].Entry);
    EXPECT_FALSE(reads[2].Failure);
    ASSERT_TRUE(reads[3].Entry);
    EXPECT_TRUE(reads[3].Entry->IsDirectory);
    // As for one path, a link at the path itself is followed.
    ASSERT_TRUE(reads[4].Entry);
    // Three bytes is the length of a.txt, the link's target.
    EXPECT_EQ(reads[4].Entry->Length, 3);
    // Once the answer is out, no finished read may stay registered, or a later request would join
    // it and get old data.
    EXPECT_EQ(reader.PendingReadCount(), 0u);
    EXPECT_TRUE(testkit::RunAwaitable(pool.GetExecutor(), reader.ReadPathsAsync({})).empty());
}

TEST(HubStorageOptionsTest, DefaultsAndTextForm) {
    EXPECT_EQ(ToString(HubStorageOptions{}), "HubStorageOptions { ReadTimeout = 00:00:15, RetryInterval = 00:03:00 }");
    // Fifty hours are 2 days and 2 hours, and 1500 ms give 01.5000000. The day part and the seven
    // fraction digits appear only when they are not zero, as the other values here show.
    EXPECT_EQ(FormatTimeSpan(std::chrono::hours(50) + 1500ms), "2.02:00:01.5000000");
    EXPECT_EQ(FormatTimeSpan(-90s), "-00:01:30");
}

// The loop's owner: counts its retries and fails the ones it is told to.
struct RetryOwner {
    int Calls = 0;
    // The default does nothing, so Retry can call it without checking for an empty function.
    std::function<void(int call)> OnCall = [](int) {};
};

boost::asio::awaitable<void> Retry(RetryOwner& owner, CancellationToken) {
    // The count goes up before the call, so OnCall sees numbers from 1 and a call that throws is
    // counted too.
    owner.OnCall(++owner.Calls);
    co_return;
}

// Runs the loop on virtual time, so hours pass at once and a tick comes exactly when the test
// moves the clock. The fixture holds the only lasting reference to the owner, which lets a test
// end the owner's life by resetting it.
class HubStorageRetryLoopTest : public ::testing::Test {
protected:
    std::unique_ptr<HubStorageRetryLoop> Start(HubStorageRetryLoop::Callback<RetryOwner> callback = &Retry) {
        return HubStorageRetryLoop::Start<RetryOwner>(m_time.Executor(), m_owner, kInterval, std::move(callback),
                                                      m_time.Clock);
    }
    // True when the loop still waits for a tick.
    bool LoopPending() { return m_time.Clock->AdvanceToNext(); }

    static constexpr auto kInterval = std::chrono::minutes(3);
    testkit::VirtualTime m_time;
    std::shared_ptr<RetryOwner> m_owner = std::make_shared<RetryOwner>();
};

TEST_F(HubStorageRetryLoopTest, TicksEachIntervalAndStopsOnceTheOwnerIsGone) {
    const auto loop = Start();
    // The first call comes after a whole interval, not at the start: none at 2:59, one at 3:00,
    // and three at 9:00.
    m_time.RunFor(kInterval - 1s);
    EXPECT_EQ(m_owner->Calls, 0);
    m_time.RunFor(1s);
    EXPECT_EQ(m_owner->Calls, 1);
    m_time.RunFor(2 * kInterval);
    EXPECT_EQ(m_owner->Calls, 3);

    const std::weak_ptr<RetryOwner> weak = m_owner;
    m_owner.reset();
    EXPECT_TRUE(weak.expired());  // the loop holds no reference between ticks
    // The loop finds out that its owner is gone at the next tick, so one more interval has to pass
    // before it ends.
    m_time.RunFor(kInterval);
    m_time.Settle();
    EXPECT_FALSE(LoopPending());
    // Disposing is allowed after the loop has ended by itself, and more than once.
    loop->Dispose();
    loop->Dispose();
}

TEST_F(HubStorageRetryLoopTest, FailingCallbackIsLoggedAndCalledAgain) {
    testkit::LogCapture log;
    m_owner->OnCall = [](int call) {
        if (call == 1) throw IOException("The share is asleep.");
        // A cancellation thrown while the loop's own token is not cancelled counts as a failure:
        // it is logged and the loop goes on.
        if (call == 2) throw OperationCanceledException();  // not the loop's own cancellation
    };
    const auto loop = Start();
    m_time.RunFor(kInterval);
    ASSERT_EQ(m_owner->Calls, 1);
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[HubStorage] Background retry failed."));
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "The share is asleep."));
    m_time.RunFor(2 * kInterval);
    EXPECT_EQ(m_owner->Calls, 3);
    // Calls 1 and 2 each leave one warning, and call 3 succeeds.
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 2u);
}

TEST_F(HubStorageRetryLoopTest, DisposeEndsTheLoopQuietlyEvenDuringACallback) {
    testkit::LogCapture log;
    auto clock = m_time.Clock;
    // The callback waits an hour on the token it is given, so Dispose reaches it in the middle of
    // a call. The coroutine reads the captured clock from the closure, which therefore has to live
    // as long as the call.
    const auto loop = Start([clock](RetryOwner& owner, CancellationToken token) -> boost::asio::awaitable<void> {
        ++owner.Calls;
        co_await clock->DelayAsync(std::chrono::hours(1), token);
    });
    m_time.RunFor(kInterval);
    ASSERT_EQ(m_owner->Calls, 1);
    loop->Dispose();
    m_time.Settle();
    EXPECT_FALSE(LoopPending());
    // Nine more minutes would bring three ticks if the loop were still alive.
    m_time.RunFor(3 * kInterval);
    EXPECT_EQ(m_owner->Calls, 1);
    // Here the cancellation comes from the loop's own Dispose, so unlike the one a callback throws
    // by itself it leaves no warning.
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 0u);
    loop->Dispose();
}

}  // namespace
}  // namespace brevantix::hub_storage_reader_test
