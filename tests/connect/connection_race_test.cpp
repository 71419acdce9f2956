/*
 * Drives a ConnectionRace over attempts whose outcome each test sets by hand, so no real
 * connection is opened. A race hands out two tasks: WinnerTask gives the chosen connection or
 * null, and Completion ends once the losers were closed and the callback ran. The fixture's
 * closing and callback lambdas write to one journal, and the tests compare its order. A test has
 * to await Completion before it reads the final journal, because the winner is known earlier.
 */
#include "engine/connect/connection_race.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

using testkit::RunAwaitable;

struct FakeConnection {
    std::string Name;
};
using Conn = std::shared_ptr<FakeConnection>;
using Race = ConnectionRace<FakeConnection>;

// Records closings and the callback in one ordered journal; a closing can be held on a gate.
class RaceFixture : public ::testing::Test {
protected:
    // Each task shares its state with its source, so a test can settle an attempt before the race
    // starts or while it is running.
    std::vector<Task<Conn>> Attempts(std::vector<TaskCompletionSource<Conn>>& sources) {
        std::vector<Task<Conn>> tasks;
        for (auto& source : sources) tasks.push_back(source.GetTask());
        return tasks;
    }

    // The race works on the fixture's own cancellation source, which lets a test see when the race
    // cancels the remaining attempts.
    std::unique_ptr<Race> Start(std::vector<Task<Conn>> attempts) {
        return std::make_unique<Race>(
            m_pool.GetExecutor(), std::move(attempts), m_cancellation,
            [this](Conn loser) -> boost::asio::awaitable<void> {
                Record("close " + loser->Name);
                // The gate sits between the two entries: a "close x" without its "closed x" means
                // that the closing is still held or has failed.
                if (m_holdClosing) co_await m_closingGate.GetTask().WaitAsync();
                if (m_failClosing) throw IOException("close failed");
                Record("closed " + loser->Name);
            },
            [this](const Conn& winner) { Record("callback " + (winner ? winner->Name : std::string("none"))); });
    }

    // Closings and the callback are recorded from the race's executor while the test body reads
    // the journal, so both sides take the lock and Journal returns a copy.
    void Record(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_journal.push_back(std::move(entry));
    }
    std::vector<std::string> Journal() {
        std::lock_guard lock(m_mutex);
        return m_journal;
    }

    template <class T>
    T Await(Task<T> task) {
        return RunAwaitable(m_pool.GetExecutor(), task.WaitAsync());
    }

    static Conn Make(std::string name) { return std::make_shared<FakeConnection>(FakeConnection{std::move(name)}); }

    WorkerPool m_pool{2};
    CancellationSource m_cancellation;
    bool m_holdClosing = false;
    bool m_failClosing = false;
    TaskCompletionSource<void> m_closingGate;
    std::mutex m_mutex;
    std::vector<std::string> m_journal;
};

TEST_F(RaceFixture, NoAttemptsEndsAtOnceWithoutAWinner) {
    auto race = Start({});
    EXPECT_EQ(Await(race->WinnerTask()), nullptr);
    Await(race->Completion());
    EXPECT_TRUE(m_cancellation.IsCancellationRequested());
    EXPECT_EQ(Journal(), std::vector<std::string>{"callback none"});
}

// The null result is not a failure: of the three attempts, the exception and the cancellation give
// the two log lines, and the null gives none.
TEST_F(RaceFixture, FailedAndEmptyAttemptsGiveNoWinnerAndCloseNothing) {
    testkit::LogCapture log;
    std::vector<TaskCompletionSource<Conn>> sources(3);
    auto race = Start(Attempts(sources));
    sources[1].TrySetResult(nullptr);
    sources[0].TrySetException(std::make_exception_ptr(IOException("unreachable")));
    sources[2].TrySetCanceled();
    EXPECT_EQ(Await(race->WinnerTask()), nullptr);
    Await(race->Completion());
    EXPECT_EQ(Journal(), std::vector<std::string>{"callback none"});
    const auto failures = log.LinesStartingWith("[Client] Connection race attempt failed.");
    ASSERT_EQ(failures.size(), 2u) << "each throwing attempt is logged once";
    EXPECT_NE(failures[0].find("unreachable"), std::string::npos);
}

// All three attempts are settled before the race starts, so timing plays no part: index 0 is null
// and skipped, "b" at index 1 wins, and "c" is a loser to close.
TEST_F(RaceFixture, FirstInListOrderWinsAmongFinishedAttemptsAndTheOtherIsClosed) {
    std::vector<TaskCompletionSource<Conn>> sources(3);
    sources[0].TrySetResult(nullptr);
    const Conn first = Make("b");
    sources[1].TrySetResult(first);
    sources[2].TrySetResult(Make("c"));
    auto race = Start(Attempts(sources));
    EXPECT_EQ(Await(race->WinnerTask()), first);
    Await(race->Completion());
    EXPECT_EQ(Journal(), (std::vector<std::string>{"close c", "closed c", "callback b"}));
}

TEST_F(RaceFixture, LateSuccessIsClosedBeforeTheCompletionCallback) {
    m_holdClosing = true;
    std::vector<TaskCompletionSource<Conn>> sources(3);
    auto race = Start(Attempts(sources));
    const Conn fast = Make("fast");
    sources[1].TrySetResult(fast);
    EXPECT_EQ(Await(race->WinnerTask()), fast) << "the winner is reported while others still run";

    // The losers see the cancellation; one of them still succeeds, one fails.
    TaskCompletionSource<void> cancelled;
    // Waiting for the cancellation ensures that "slow" succeeds after the winner was chosen.
    auto registration = m_cancellation.Token().Register([&] { cancelled.TrySetResult(); });
    Await(cancelled.GetTask());
    sources[2].TrySetException(std::make_exception_ptr(OperationCanceledException()));
    sources[0].TrySetResult(Make("slow"));

    // The 100 ms wait gives up without ending Completion itself, which is awaited again after the
    // gate opens.
    EXPECT_THROW(RunAwaitable(m_pool.GetExecutor(), WaitAsync(race->Completion(), std::chrono::milliseconds(100))),
                 TimeoutException)
        << "cleanup waits for the held closing";
    EXPECT_EQ(Journal(), std::vector<std::string>{"close slow"});
    m_closingGate.TrySetResult();
    Await(race->Completion());
    EXPECT_EQ(Journal(), (std::vector<std::string>{"close slow", "closed slow", "callback fast"}));
}

// The closing throws after "close b", so no "closed b" follows. The callback still runs and the
// winner stays usable; the exception surfaces through Completion alone.
TEST_F(RaceFixture, AFailedClosingFailsOnlyTheCompletion) {
    m_failClosing = true;
    std::vector<TaskCompletionSource<Conn>> sources(2);
    const Conn winner = Make("a");
    sources[0].TrySetResult(winner);
    sources[1].TrySetResult(Make("b"));
    auto race = Start(Attempts(sources));
    EXPECT_EQ(Await(race->WinnerTask()), winner);
    EXPECT_THROW(Await(race->Completion()), IOException);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"close b", "callback a"}));
}

}  // namespace
}  // namespace brevantix
