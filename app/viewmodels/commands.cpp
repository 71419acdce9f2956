/*
 * Implements the commands that views trigger, one kind running a plain function and the other a
 * coroutine. Both ask canExecuteWith before they act, so a disabled command ignores the call. The
 * asynchronous kind marks itself as running, spawns the coroutine on its executor and clears the
 * mark when the action ends, whether it succeeded or threw.
 */
#include "app/viewmodels/commands.hpp"

#include "engine/core/async/spawn.hpp"
#include "app/viewmodels/start_if_alive.hpp"

namespace brevantix {

CommandBase::CommandBase(Predicate canExecute, QObject* parent)
    : QObject(parent), m_canExecute(std::move(canExecute)) {}

// An empty predicate means the command is allowed for any parameter.
bool CommandBase::canExecuteWith(const QVariant& parameter) const {
    return !m_canExecute || m_canExecute(parameter);
}

RelayCommand::RelayCommand(Action execute, Predicate canExecute, QObject* parent)
    : CommandBase(std::move(canExecute), parent), m_execute(std::move(execute)) {}

void RelayCommand::execute(const QVariant& parameter) {
    if (canExecuteWith(parameter)) {
        m_execute(parameter);
    }
}

AsyncCommand::AsyncCommand(UiExecutor executor, Action execute, Predicate canExecute, std::string description,
                           QObject* parent)
    : CommandBase(std::move(canExecute), parent),
      m_executor(executor),
      m_execute(std::move(execute)),
      m_description(std::move(description)) {}

// The running flag is tested first, so the predicate is not consulted during a run.
bool AsyncCommand::canExecuteWith(const QVariant& parameter) const {
    return !m_running && CommandBase::canExecuteWith(parameter);
}

void AsyncCommand::execute(const QVariant& parameter) {
    // The task logs its failure when nobody awaited it.
    (void)ExecuteAsync(parameter);
}

Task<void> AsyncCommand::ExecuteAsync(const QVariant& parameter) {
    if (!canExecuteWith(parameter)) {
        // The caller gets a task that is already complete, so awaiting a refused call returns
        // instead of hanging.
        TaskCompletionSource<void> none;
        none.TrySetResult();
        return none.GetTask();
    }
    // Set before the coroutine is spawned, so a second call is refused even if the first has not
    // yet begun its action.
    SetRunning(true);
    return SpawnTask(m_executor, StartIfAlive(this, RunAsync(QPointer<AsyncCommand>(this), m_execute, parameter)),
                     m_description);
}

// The action and parameter are taken by value and live in the coroutine frame, so the action's
// captures outlast a command destroyed during the run.
boost::asio::awaitable<void> AsyncCommand::RunAsync(QPointer<AsyncCommand> self, Action action, QVariant parameter) {
    std::exception_ptr failure;
    try {
        co_await action(std::move(parameter));
    } catch (...) {
        // The failure is kept so that the running flag falls back before the exception goes on to
        // the task.
        failure = std::current_exception();
    }
    if (self) {
        self->SetRunning(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void AsyncCommand::SetRunning(bool running) {
    if (m_running == running) {
        return;
    }
    // The flag changes before the signals, so handlers that read it back see the new state.
    m_running = running;
    emit runningChanged();
    emit canExecuteChanged();
}

}  // namespace brevantix
