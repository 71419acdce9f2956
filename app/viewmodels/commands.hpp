#pragma once
// Command objects bound by the views: `execute(parameter)`, `canExecute` and `running` with their change signals.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

// Thread-safety: UI thread only.
class CommandBase : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a command belongs to its view model")
    Q_PROPERTY(bool canExecute READ canExecute NOTIFY canExecuteChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    using Predicate = std::function<bool(const QVariant&)>;

    explicit CommandBase(Predicate canExecute, QObject* parent);

    // Whether `execute` would run with `parameter`.
    Q_INVOKABLE virtual bool canExecuteWith(const QVariant& parameter) const;
    bool canExecute() const { return canExecuteWith({}); }
    virtual bool running() const { return false; }
    Q_INVOKABLE virtual void execute(const QVariant& parameter = {}) = 0;

    // Tells the views to read canExecute again.
    void RaiseCanExecuteChanged() { emit canExecuteChanged(); }

signals:
    void canExecuteChanged();
    void runningChanged();

private:
    Predicate m_canExecute;
};

// A command that runs a synchronous action.
class RelayCommand final : public CommandBase {
    Q_OBJECT
    QML_ANONYMOUS

public:
    using Action = std::function<void(const QVariant&)>;

    explicit RelayCommand(Action execute, Predicate canExecute = {}, QObject* parent = nullptr);

    void execute(const QVariant& parameter = {}) override;

private:
    Action m_execute;
};

// A command that runs a coroutine on the UI executor. While it runs, `running` is true and `canExecute` false, and
// a second execute does nothing. A failure is logged with the description unless a caller of ExecuteAsync
// observes it; `running` falls back either way.
class AsyncCommand final : public CommandBase {
    Q_OBJECT
    QML_ANONYMOUS

public:
    using Action = std::function<boost::asio::awaitable<void>(QVariant)>;

    AsyncCommand(UiExecutor executor, Action execute, Predicate canExecute, std::string description,
                 QObject* parent = nullptr);

    bool canExecuteWith(const QVariant& parameter) const override;
    bool running() const override { return m_running; }
    void execute(const QVariant& parameter = {}) override;

    // Starts the action unless it runs already or cannot execute; the task of the started run, or a completed
    // task when nothing was started.
    Task<void> ExecuteAsync(const QVariant& parameter = {});

private:
    static boost::asio::awaitable<void> RunAsync(QPointer<AsyncCommand> self, Action action, QVariant parameter);
    void SetRunning(bool running);

    UiExecutor m_executor;
    Action m_execute;
    std::string m_description;
    bool m_running = false;
};

// A command property that creates its command on first read: `return LazyCommand(m_save, [&] { return new ...; });`
template <class Make>
CommandBase* LazyCommand(QPointer<CommandBase>& slot, Make make) {
    if (slot.isNull()) {
        slot = make();
    }
    return slot.data();
}

}  // namespace brevantix
