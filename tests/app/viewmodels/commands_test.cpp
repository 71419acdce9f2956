/*
 * Checks the UI commands: that an async command runs one body at a time, that a thrown error ends
 * up in the log or in the awaited task, that a predicate gates execution, and that a lazy command
 * is built once. Async bodies run as coroutines on the fixture's Executor(), so tests wait with
 * PumpUntil before they look at what a body did. State that execute calls change at once, such as
 * running, is checked without waiting.
 */
#include "app/viewmodels/commands.hpp"

#include <QSignalSpy>

#include "engine/core/errors.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

class CommandsTest : public testkit::UiTest {};

TEST_F(CommandsTest, AsyncCommandNeverReentersAndSignalsRunningAndCanExecute) {
    // Holds the first body open until TrySetResult, so the later requests are certain to arrive
    // while the command is running.
    TaskCompletionSource<void> release;
    int starts = 0;
    QVariant received;
    AsyncCommand command(
        Executor(),
        [&](QVariant parameter) -> boost::asio::awaitable<void> {
            ++starts;
            received = parameter;
            co_await release.GetTask().WaitAsync();
        },
        {}, "send files");
    QSignalSpy running(&command, &CommandBase::runningChanged);
    QSignalSpy canExecute(&command, &CommandBase::canExecuteChanged);

    ASSERT_TRUE(command.canExecute());
    Task<void> first = command.ExecuteAsync(QStringLiteral("batch-1"));
    EXPECT_TRUE(command.running());
    EXPECT_FALSE(command.canExecute());
    // Both signals have fired by the time ExecuteAsync returns, whether or not the body has
    // started; starts is only waited for further down.
    EXPECT_EQ(running.count(), 1);
    EXPECT_EQ(canExecute.count(), 1);

    // A second request while the first runs (from the view or from code) starts nothing.
    command.execute(QStringLiteral("batch-2"));
    Task<void> second = command.ExecuteAsync(QStringLiteral("batch-3"));
    // The refused request gets its own finished task, so a caller awaiting it neither waits for
    // the first run nor sees an error.
    EXPECT_TRUE(second.IsCompletedSuccessfully());
    ASSERT_TRUE(PumpUntil([&] { return starts == 1; }));

    release.TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return first.IsCompleted(); }));
    EXPECT_TRUE(first.IsCompletedSuccessfully());
    EXPECT_FALSE(command.running());
    EXPECT_TRUE(command.canExecute());
    EXPECT_EQ(running.count(), 2);
    EXPECT_EQ(canExecute.count(), 2);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(received.toString(), QStringLiteral("batch-1"));
}

TEST_F(CommandsTest, AsyncCommandFailureIsLoggedAndTheCommandIsUsableAgain) {
    testkit::LogCapture log;
    int runs = 0;
    {
        AsyncCommand command(
            Executor(),
            [&](QVariant) -> boost::asio::awaitable<void> {
                ++runs;
                throw IOException("disk gone");
                // Never reached, but a co_ keyword is what makes the lambda a coroutine. Without
                // it the throw would leave the plain call and not the awaitable.
                co_return;
            },
            {}, "remove pending transfer");
        // No one holds the task of this call, so its failure can only show up in the log, under
        // the name given to the constructor.
        command.execute();
        ASSERT_TRUE(PumpUntil([&] { return !command.running(); }));
        ASSERT_TRUE(
            log.WaitForLine("[Async] Unobserved failure of task remove pending transfer", std::chrono::seconds(10)));
        EXPECT_NE(
            log.LinesStartingWith("[Async] Unobserved failure of task remove pending transfer")[0].find("disk gone"),
            std::string::npos);

        // Awaited through its task, the failure reaches the caller instead.
        Task<void> task = command.ExecuteAsync();
        ASSERT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        EXPECT_TRUE(task.IsFaulted());
        EXPECT_THROW(std::rethrow_exception(task.Exception()), IOException);
    }
    EXPECT_EQ(runs, 2);
    // Two runs failed but one line was logged: the second failure was observed through its task.
    // Counting after the command is destroyed also covers a report made during destruction.
    EXPECT_EQ(log.LinesStartingWith("[Async] Unobserved failure of task remove pending transfer").size(), 1u);
}

TEST_F(CommandsTest, CanExecutePredicateGatesBothCommandKinds) {
    bool allowed = false;
    int relayRuns = 0;
    int asyncRuns = 0;
    RelayCommand relay([&](const QVariant&) { ++relayRuns; }, [&](const QVariant&) { return allowed; });
    AsyncCommand async(
        Executor(),
        [&](QVariant) -> boost::asio::awaitable<void> {
            ++asyncRuns;
            co_return;
        },
        [&](const QVariant&) { return allowed; }, "join room");
    QSignalSpy changed(&relay, &CommandBase::canExecuteChanged);

    relay.execute();
    async.execute();
    EXPECT_FALSE(relay.canExecute());
    EXPECT_FALSE(async.canExecute());

    // The predicates read this flag by reference when asked. Listeners learn of the change only
    // through RaiseCanExecuteChanged, yet the async command, never raised here, runs as well.
    allowed = true;
    relay.RaiseCanExecuteChanged();
    EXPECT_EQ(changed.count(), 1);
    relay.execute();
    async.execute();
    ASSERT_TRUE(PumpUntil([&] { return asyncRuns == 1 && !async.running(); }));
    EXPECT_EQ(relayRuns, 1);
    EXPECT_FALSE(relay.running());
}

TEST_F(CommandsTest, LazyCommandIsCreatedOnFirstReadOnly) {
    QObject owner;
    // A QPointer turns null when its object is destroyed, so the slot does not own the command;
    // the owner does, as its QObject parent.
    QPointer<CommandBase> slot;
    int made = 0;
    auto read = [&] {
        return LazyCommand(slot, [&] {
            ++made;
            return new RelayCommand([](const QVariant&) {}, {}, &owner);
        });
    };
    EXPECT_EQ(made, 0);
    CommandBase* first = read();
    EXPECT_EQ(read(), first);
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace brevantix
