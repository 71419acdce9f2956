/*
 * Holds the data behind two kinds of list rows and exposes it to the view as Qt properties. A
 * toast stays editable: its setters store a value and signal only when it differs. All toast
 * properties share one signal, so a single change makes bindings read them again, including the
 * two that are computed rather than stored. A pending-transfer row instead receives its data in
 * the constructor, and only its removing flag changes afterwards.
 */
#pragma once
// Rows of the main window's lists: one toast, and one pending (resumable) transfer.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

// One toast. The view model sets its fields before showing it; each setter signals `changed`.
class AppToast final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE SetTitle NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE SetMessage NOTIFY changed)
    Q_PROPERTY(QString timestamp READ timestamp WRITE SetTimestamp NOTIFY changed)
    Q_PROPERTY(QString actionText READ actionText WRITE SetActionText NOTIFY changed)
    Q_PROPERTY(brevantix::CommandBase* actionCommand READ actionCommand NOTIFY changed)
    Q_PROPERTY(int kind READ kind WRITE SetKind NOTIFY changed)
    Q_PROPERTY(bool isPersistent READ isPersistent WRITE SetPersistent NOTIFY changed)
    Q_PROPERTY(bool hasAction READ hasAction NOTIFY changed)
    Q_PROPERTY(QString indicatorColor READ indicatorColor NOTIFY changed)

public:
    explicit AppToast(QObject* parent = nullptr) : QObject(parent) {}

    // Information "#3B82F6", Success "#22C55E", Warning "#F2C94C", Error "#EF4444"; any other kind the first.
    static QString IndicatorColorFor(int kind);

    QString title() const { return m_title; }
    QString message() const { return m_message; }
    QString timestamp() const { return m_timestamp; }
    QString actionText() const { return m_actionText; }
    // Gives null, not a dangling pointer, after the command's owner has destroyed it.
    CommandBase* actionCommand() const { return m_actionCommand.data(); }
    int kind() const { return m_kind; }
    bool isPersistent() const { return m_persistent; }
    // Derived from the command alone; the action text plays no part.
    bool hasAction() const { return !m_actionCommand.isNull(); }
    // Computed on each read, so it cannot drift from the kind: after SetKind(3) it gives
    // "#EF4444", and the signal sent by that setter covers it too.
    QString indicatorColor() const { return IndicatorColorFor(m_kind); }

    void SetTitle(const QString& value) { Set(m_title, value); }
    void SetMessage(const QString& value) { Set(m_message, value); }
    void SetTimestamp(const QString& value) { Set(m_timestamp, value); }
    void SetActionText(const QString& value) { Set(m_actionText, value); }
    // The toast does not own the command.
    void SetActionCommand(CommandBase* value);
    void SetKind(int value) { Set(m_kind, value); }
    void SetPersistent(bool value) { Set(m_persistent, value); }

signals:
    void changed();

private:
    // Comparing first keeps a repeated value from waking the bindings; SetKind(0) on a new toast
    // emits nothing. The field is stored before the signal, so slots read the new value. T is
    // deduced from both arguments, so a field and its value must have the same type.
    template <class T>
    void Set(T& field, const T& value) {
        if (field != value) {
            field = value;
            emit changed();
        }
    }

    QString m_title;
    QString m_message;
    QString m_timestamp;
    // This text is present even when no command is set, so hasAction is what tells whether there
    // is anything to run.
    QString m_actionText = QStringLiteral("View details");
    // A weak reference: it never deletes the command and clears itself when the command goes away.
    QPointer<CommandBase> m_actionCommand;
    int m_kind = 0;
    bool m_persistent = false;
};

// One row of the pending transfers. Every property but isRemoving is fixed when the row is made.
class PendingTransferDisplay final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QString batchId READ batchId CONSTANT)
    Q_PROPERTY(QString summary READ summary CONSTANT)
    Q_PROPERTY(QString timestamp READ timestamp CONSTANT)
    Q_PROPERTY(QString directionLabel READ directionLabel CONSTANT)
    Q_PROPERTY(QString removeTooltip READ removeTooltip CONSTANT)
    Q_PROPERTY(bool isReceiving READ isReceiving CONSTANT)
    Q_PROPERTY(bool isSending READ isSending CONSTANT)
    Q_PROPERTY(bool isRemoving READ isRemoving WRITE SetRemoving NOTIFY isRemovingChanged)

public:
    // Collects the row's data so that it can be handed over in one piece. Without IsReceiving set,
    // the row counts as a send.
    struct Fields {
        QString BatchId{};
        QString Summary{};
        QString Timestamp{};
        QString DirectionLabel{};
        QString RemoveTooltip{};
        bool IsReceiving = false;
        // A send's paths to send again; none for a receive.
        QStringList SourcePaths{};
    };

    // The fields are taken by value and moved into the row, so the row has its own data and later
    // changes to the caller's object don't reach it.
    explicit PendingTransferDisplay(Fields fields, QObject* parent = nullptr)
        : ViewModelBase(parent), m_fields(std::move(fields)) {}

    QString batchId() const { return m_fields.BatchId; }
    QString summary() const { return m_fields.Summary; }
    QString timestamp() const { return m_fields.Timestamp; }
    QString directionLabel() const { return m_fields.DirectionLabel; }
    QString removeTooltip() const { return m_fields.RemoveTooltip; }
    bool isReceiving() const { return m_fields.IsReceiving; }
    // The exact opposite of isReceiving, so a row has one direction and no third state.
    bool isSending() const { return !m_fields.IsReceiving; }
    // This has no Q_PROPERTY, unlike the other fields, so it is reached from C++ and not through a
    // property binding.
    QStringList SourcePaths() const { return m_fields.SourcePaths; }
    bool isRemoving() const { return m_removing; }
    // The only setter of the row. The other properties are declared CONSTANT and have no change
    // signal, so adding a setter for one of them would also need a NOTIFY signal for its bindings
    // to update.
    void SetRemoving(bool value) { SetField(m_removing, value, &PendingTransferDisplay::isRemovingChanged); }

signals:
    void isRemovingChanged();

private:
    Fields m_fields;
    bool m_removing = false;
};

}  // namespace brevantix
