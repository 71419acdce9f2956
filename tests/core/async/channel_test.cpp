/*
 * Checks the channel's order, closing, cancellation and teardown, with writes from plain threads
 * or posted tasks and reads awaited by coroutines on a worker pool. Items written before
 * completion are handed out first, and only then does a read report the close. At most one read
 * may be pending. Tests that need a read to be suspended before their next step use a one-thread
 * pool and Drain it.
 */
#include "engine/core/async/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "tests/core/async/async_fixture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using testing::Drain;
using testing::Get;
using testkit::RunAwaitable;

// Several writer threads; the reader sees each writer's items in that writer's order, and all of
// them, then the closed signal.
TEST(Channel, KeepsOrderAcrossConcurrentWritersThenCloses) {
    WorkerPool pool(2);
    Channel<std::pair<int, int>> channel;
    constexpr int kWriters = 4;
    constexpr int kItems = 500;
    // The channel is passed as a parameter, which the coroutine frame keeps. A capture would live
    // in the temporary lambda object, which is gone before the coroutine finishes.
    auto reader = asio::co_spawn(
        pool.GetExecutor(),
        [](Channel<std::pair<int, int>>& channel) -> asio::awaitable<std::vector<int>> {
            std::vector<int> next(kWriters, 0);
            try {
                for (;;) {
                    auto [writer, sequence] = co_await channel.ReadAsync();
                    // next[w] is the sequence number expected from writer w: after 0, 1 and 2 from
                    // writer 2, next[2] is 3. A gap, a repeat or a swap throws instead of being
                    // counted.
                    if (sequence != next[writer]) {
                        throw InvalidDataException("out of order");
                    }
                    ++next[writer];
                }
            } catch (const ChannelClosedException&) {
            }
            co_return next;
        }(channel),
        asio::use_future);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kItems; ++i) {
                EXPECT_TRUE(channel.TryWrite({w, i}));
            }
        });
    }
    // Complete must wait for the writers, since a TryWrite after it returns false and would fail
    // their check.
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_TRUE(channel.Complete());
    EXPECT_FALSE(channel.Complete());
    EXPECT_FALSE(channel.TryWrite({0, 0}));
    EXPECT_EQ(Get(reader), std::vector<int>(kWriters, kItems));
}

TEST(Channel, DrainsBeforeReportingCompletionAndItsError) {
    WorkerPool pool(1);
    Channel<int> channel;
    channel.TryWrite(1);
    channel.TryWrite(2);
    // The error waits behind the two items: 1 and 2 are still delivered. On the emptied channel
    // TryRead returns nullopt, while ReadAsync throws with the error as its cause.
    channel.Complete(std::make_exception_ptr(IOException("peer vanished")));
    EXPECT_EQ(channel.TryRead(), 1);
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), channel.ReadAsync()), 2);
    EXPECT_EQ(channel.TryRead(), std::nullopt);
    try {
        RunAwaitable(pool.GetExecutor(), channel.ReadAsync());
        FAIL();
    } catch (const ChannelClosedException& e) {
        EXPECT_EQ(DescribeException(e), "The channel has been closed.: peer vanished");
    }

    Channel<int> canceled;
    // A completion error that is itself a cancellation reaches the reader as
    // OperationCanceledException.
    canceled.Complete(std::make_exception_ptr(OperationCanceledException("stopped")));
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), canceled.ReadAsync()), OperationCanceledException);
}

TEST(Channel, PendingReadIsWokenByWriteOrCompletion) {
    WorkerPool pool(2);
    Channel<std::string> channel;
    auto read = asio::co_spawn(pool.GetExecutor(), channel.ReadAsync(), asio::use_future);
    // There is no Drain before this write, so it may land before or after the read suspends; both
    // must deliver "hello".
    channel.TryWrite("hello");
    EXPECT_EQ(Get(read), "hello");
    auto closed = asio::co_spawn(pool.GetExecutor(), channel.ReadAsync(), asio::use_future);
    channel.Complete();
    EXPECT_THROW(Get(closed), ChannelClosedException);
}

TEST(Channel, CancelledReadLosesNoItemAndOneReaderOnly) {
    WorkerPool pool(1);
    Channel<int> channel;
    CancellationSource cts;
    auto first = asio::co_spawn(pool.GetExecutor(), channel.ReadAsync(cts.Token()), asio::use_future);
    // Parks the first read, so that it counts as pending when the second one is tried.
    Drain(pool);
    EXPECT_THROW(RunAwaitable(pool.GetExecutor(), channel.ReadAsync()), InvalidOperationException)
        << "a second pending read is refused";
    cts.Cancel();
    EXPECT_THROW(Get(first), OperationCanceledException);
    // The cancelled read must have given up its place as the one reader, or the read below would
    // be refused.
    channel.TryWrite(7);
    EXPECT_EQ(RunAwaitable(pool.GetExecutor(), channel.ReadAsync()), 7);
}

// A read cancelled while an item is being written: the item is either read by that read or left
// in the channel, never dropped.
TEST(Channel, CancellationRacingWriteKeepsTheItem) {
    WorkerPool pool(4);
    Channel<int> channel;
    for (int i = 0; i < 1000; ++i) {
        CancellationSource cts;
        auto read = asio::co_spawn(pool.GetExecutor(), channel.ReadAsync(cts.Token()), asio::use_future);
        // The source is captured by value because this task may still be queued when the iteration
        // ends, after the write has already completed the read.
        asio::post(pool.GetExecutor(), [cts]() mutable { cts.Cancel(); });
        asio::post(pool.GetExecutor(), [&channel, i] { channel.TryWrite(i); });
        std::optional<int> got;
        try {
            got = Get(read);
        } catch (const OperationCanceledException&) {
        }
        // The cancel won, but the write may not have happened yet, so this read without a token
        // waits for it. Finding the channel empty afterwards shows that item i was delivered only
        // once.
        if (!got) {
            got = RunAwaitable(pool.GetExecutor(), channel.ReadAsync());
        }
        ASSERT_EQ(*got, i);
        ASSERT_EQ(channel.TryRead(), std::nullopt);
    }
}

TEST(Channel, DestroyedWhileAReadIsPending) {
    WorkerPool pool(1);
    auto channel = std::make_unique<Channel<int>>();
    auto read = asio::co_spawn(pool.GetExecutor(), channel->ReadAsync(), asio::use_future);
    // Ensures the channel is destroyed under a suspended read and not before the coroutine first
    // runs. The read must then end with an exception instead of hanging.
    Drain(pool);
    channel.reset();
    EXPECT_THROW(Get(read), OperationCanceledException);
}

}  // namespace
}  // namespace brevantix
