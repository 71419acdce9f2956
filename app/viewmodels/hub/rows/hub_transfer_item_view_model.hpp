/*
 * Joins a stored record with live values, such as speed, remaining time and pause initiator, and
 * offers both as the texts and flags that QML binds to. The stored getters read m_record directly,
 * while the live values sit in fields of their own outside it. Changes come in through the setters
 * and transition methods, and the changed signals tell QML bindings to read again. User choices go
 * the other way: a command yields a HubTransferUiAction for the handler installed with
 * SetActionHandler, and the owner answers by calling back into the row.
 */
#pragma once
// HubTransferItemViewModel: one member-side hub transfer row (a download from or an upload to a joined hub), made
// from its stored record. A HubTransferItemMachine holds its state; the hub page drives it through the Mark* and
// Update* operations, and its seven commands hand the chosen action back to the page. ToRecord gives the record
// for the store.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_transfer_machines.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/transfer/pause_initiator.hpp"

namespace brevantix {

// The header names these three types only through pointers, references and QPointer, so forward
// declarations are enough. Code that uses their members has to include their own headers.
class AppRuntime;
class CommandBase;
struct HubTransferCheckpoint;

// The actions a row's commands hand to the hub page.
enum class HubTransferUiAction : std::int32_t {
    // The numbers are explicit, so reordering the list does not change them. Each action pairs
    // with a command and a Can method: Pause goes with PauseCommand and CanPause, for instance.
    // CanDismiss has no action or command in this class.
    Pause = 0,
    Resume = 1,
    Cancel = 2,
    OpenFolder = 3,
    DeletePending = 4,
    RetryStorage = 5,
    SaveForLater = 6
};

// Thread-safety: UI thread only.
class HubTransferItemViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)
    Q_PROPERTY(QString directionLabel READ directionLabel CONSTANT)
    Q_PROPERTY(QString summary READ summaryText NOTIFY summaryChanged)
    Q_PROPERTY(QString itemPreview READ itemPreviewText NOTIFY itemPreviewChanged)
    Q_PROPERTY(QString destinationText READ destinationText NOTIFY destinationTextChanged)
    Q_PROPERTY(QString openLocationPath READ openLocationPathText NOTIFY openLocationPathChanged)
    Q_PROPERTY(QString stateText READ stateText NOTIFY stateTextChanged)
    Q_PROPERTY(bool showStateText READ ShowStateText NOTIFY showStateTextChanged)
    Q_PROPERTY(bool isBusy READ IsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool isTerminal READ IsTerminal NOTIFY isTerminalChanged)
    Q_PROPERTY(bool isPending READ IsPending NOTIFY isPendingChanged)
    Q_PROPERTY(bool isCompletedResult READ IsCompletedResult NOTIFY isCompletedResultChanged)
    Q_PROPERTY(bool isFailedResult READ IsFailedResult NOTIFY isFailedResultChanged)
    Q_PROPERTY(bool isActiveElsewhere READ IsActiveElsewhere NOTIFY isActiveElsewhereChanged)
    Q_PROPERTY(bool showWaitIndicator READ ShowWaitIndicator NOTIFY showWaitIndicatorChanged)
    Q_PROPERTY(bool showProgress READ ShowProgress NOTIFY showProgressChanged)
    Q_PROPERTY(double progressPercent READ ProgressPercent NOTIFY progressPercentChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressTextChanged)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY bytesTextChanged)
    Q_PROPERTY(QString speedText READ speedText NOTIFY speedTextChanged)
    Q_PROPERTY(QString etaText READ etaText NOTIFY etaTextChanged)
    Q_PROPERTY(QString finalStatsText READ finalStatsText NOTIFY finalStatsTextChanged)
    Q_PROPERTY(bool hasError READ HasError NOTIFY hasErrorChanged)
    Q_PROPERTY(QString errorDetail READ errorDetailText NOTIFY errorDetailChanged)
    Q_PROPERTY(QString outcomeBrush READ outcomeBrush NOTIFY outcomeBrushChanged)
    Q_PROPERTY(bool canDismiss READ CanDismiss NOTIFY canDismissChanged)
    Q_PROPERTY(bool canPause READ CanPause NOTIFY canPauseChanged)
    Q_PROPERTY(bool canResume READ CanResume NOTIFY canResumeChanged)
    Q_PROPERTY(QString resumeButtonText READ resumeButtonText NOTIFY resumeButtonTextChanged)
    Q_PROPERTY(bool canCancel READ CanCancel NOTIFY canCancelChanged)
    Q_PROPERTY(bool canRetryStorage READ CanRetryStorage NOTIFY canRetryStorageChanged)
    Q_PROPERTY(bool canSaveForLater READ CanSaveForLater NOTIFY canSaveForLaterChanged)
    Q_PROPERTY(bool canOpenFolder READ CanOpenFolder NOTIFY canOpenFolderChanged)
    Q_PROPERTY(bool canDeletePending READ CanDeletePending NOTIFY canDeletePendingChanged)
    Q_PROPERTY(bool showActions READ ShowActions NOTIFY showActionsChanged)
    Q_PROPERTY(bool showFooter READ ShowFooter NOTIFY showFooterChanged)
    Q_PROPERTY(brevantix::CommandBase* pauseCommand READ PauseCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* resumeCommand READ ResumeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelCommand READ CancelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openFolderCommand READ OpenFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* deletePendingCommand READ DeletePendingCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* retryStorageCommand READ RetryStorageCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveForLaterCommand READ SaveForLaterCommand CONSTANT)

public:
    using ActionHandler =
        std::function<boost::asio::awaitable<void>(QPointer<HubTransferItemViewModel> row, HubTransferUiAction action)>;

    static constexpr const char* ActiveElsewhereText = "Active in another app window";
    static constexpr const char* EmptyCheckpointText = "The transfer checkpoint has no manifest.";

    // With `restoring`, a transient stored state (Gathering to PostProcessing, Deferring, Cancelling) starts the
    // row in ReadyToResume. `runtime` none: the application's.
    HubTransferItemViewModel(HubTransferSessionRecord record, bool restoring,
                             std::shared_ptr<Clock> clock = Clock::System(), QObject* parent = nullptr,
                             const AppRuntime* runtime = nullptr);
    ~HubTransferItemViewModel() override;

    // ---- Stored data ----
    const Guid& TransferId() const { return m_record.TransferId; }
    // Getters that return a const reference point into m_record. Copy the value if it must survive
    // a later setter or update, because the referenced text changes along with the record.
    const std::string& ProjectRef() const { return m_record.ProjectRef; }
    // Reads the same field as ProjectRef, so the two names cannot give different answers.
    const std::string& HubReference() const { return m_record.ProjectRef; }
    // There is no setter for the direction, and the directionLabel property is CONSTANT, so QML
    // does not watch it for changes. A direction that could change would need a NOTIFY signal on
    // that property.
    HubTransferDirection Direction() const { return m_record.Direction; }
    const std::optional<std::string>& BatchId() const { return m_record.BatchId; }
    void SetBatchId(std::optional<std::string> batchId);
    const HubTransferPayload& Payload() const { return m_record.Payload; }
    // Byte counts are 64-bit because ordinary transfers exceed 32 bits: 3 GiB is 3,221,225,472
    // bytes, above the int32_t limit of 2,147,483,647. Keep the wide type in any arithmetic on
    // them.
    std::int64_t TotalBytes() const { return m_record.TotalBytes; }
    void SetTotalBytes(std::int64_t value);
    std::int64_t BytesTransferred() const { return m_record.BytesTransferred; }
    void SetBytesTransferred(std::int64_t value);
    std::int32_t FileCount() const { return m_record.FileCount; }
    void SetFileCount(std::int32_t value);
    const std::optional<std::string>& ErrorCode() const { return m_record.ErrorCode; }
    void SetErrorCode(std::optional<std::string> value);
    const std::optional<std::string>& ErrorDetail() const { return m_record.ErrorDetail; }
    void SetErrorDetail(std::optional<std::string> value);
    // Comes from its own field, unlike the error code and detail, which are read from the record.
    // Writing to m_record alone therefore does not change what this returns.
    HubTransferRetryKind RetryKind() const { return m_retryKind; }
    void SetRetryKind(HubTransferRetryKind value);
    const DateTimeOffset& CreatedAtUtc() const { return m_record.CreatedAtUtc; }
    const DateTimeOffset& UpdatedAtUtc() const { return m_record.UpdatedAtUtc; }
    const std::optional<DateTimeOffset>& CompletedAtUtc() const { return m_record.CompletedAtUtc; }
    // This figure and TotalSeconds live inside the payload, so replacing the payload replaces them
    // too. An empty optional means that no figure is stored, which is not the same as 0.
    std::optional<double> AverageSpeedBytesPerSecond() const { return m_record.Payload.AverageSpeedBytesPerSecond; }
    std::optional<double> TotalSeconds() const { return m_record.Payload.TotalSeconds; }

    // ---- Live data ----
    double SpeedBytesPerSecond() const { return m_speed; }
    // No value means that there is no estimate. Zero nanoseconds would instead be an estimate that
    // says no time is left, so test the optional before reading it.
    const std::optional<std::chrono::nanoseconds>& EstimatedRemaining() const { return m_remaining; }
    // Inside the class this method's name hides the type of the same name, which is why the type
    // is written with its namespace here, in the setter, in MarkPaused and at the field.
    brevantix::PauseInitiator PauseInitiator() const { return m_pauseInitiator; }
    void SetPauseInitiator(brevantix::PauseInitiator value);
    TransferStorageState StorageState() const { return m_storageState; }
    void SetStorageState(TransferStorageState value);
    brevantix::ReceiveApprovalState ReceiveApproval() const { return m_receiveApproval; }
    void SetReceiveApproval(brevantix::ReceiveApprovalState value);
    bool IsActiveElsewhere() const { return m_activeElsewhere; }
    void SetIsActiveElsewhere(bool value);
    // The owner's authorization of the last run (a credential: never log it); handed back only on an automatic
    // resume.
    const std::optional<std::string>& AuthorizationLease() const { return m_authorizationLease; }
    // Moves the lease in without emitting a signal, and no property exposes it, so QML can neither
    // read it nor learn that it changed. Passing nullopt has the same effect as
    // ClearAuthorizationLease.
    void SetAuthorizationLease(std::optional<std::string> lease) { m_authorizationLease = std::move(lease); }
    void ClearAuthorizationLease() { m_authorizationLease.reset(); }
    // There is no setter for the state. It changes through triggers and the transition methods,
    // which keeps the machine's rules about permitted moves in one place.
    HubTransferItemState State() const;
    HubTransferLifecycle Lifecycle() const;

    // The page's handler of the commands, and the executor they run on.
    void SetActionHandler(ActionHandler handler, std::optional<UiExecutor> ui = std::nullopt);
    // Empty until a handler is set, and calling an empty std::function throws
    // std::bad_function_call, so test it first. A call only creates the coroutine; its body runs
    // once the awaitable is awaited or spawned. The row travels as a QPointer, which turns null
    // when the row is destroyed, so a handler must check it again after each co_await.
    const ActionHandler& Handler() const { return m_handler; }

    // ---- Derived ----
    std::string DirectionLabel() const;
    // The std::string getters serve C++ callers, and the camelCase QString getters further down
    // feed the QML properties. Some pairs differ only in the case of the first letter, such as
    // StateText and stateText, so a slip there selects the other string type.
    std::string Summary() const;
    std::string ItemPreview() const;
    std::string DestinationText() const;
    // An empty optional tells C++ callers that there is no path. The matching QML property is a
    // plain QString, where a missing path and an empty one look alike.
    std::optional<std::string> OpenLocationPath() const;
    std::string StateText() const;
    bool ShowStateText() const;
    // A bool needs no conversion for QML, so the isBusy property reads this method directly. The
    // other bool properties work the same way, which makes a change to such a method change the
    // page as well.
    bool IsBusy() const;
    bool IsTerminal() const;
    // No QML property reads this method, nor IsPreparing, IsActionable or ResumeAfterReconnect.
    // Each has a changed signal that C++ code can connect to.
    bool IsPolicyBlocked() const;
    // A saved transfer that this window may start: not active elsewhere, not waiting for a reconnect, and Queued,
    // ReadyToResume, or Failed (a failure that a receive policy refused only when it can be retried).
    bool IsPending() const;
    bool IsCompletedResult() const;
    bool IsFailedResult() const;
    bool IsPreparing() const;
    bool IsActionable() const;
    bool ResumeAfterReconnect() const;
    bool ShowWaitIndicator() const;
    bool ShowProgress() const;
    double ProgressPercent() const;
    std::string ProgressText() const;
    std::string BytesText() const;
    std::optional<std::string> SpeedText() const;
    std::optional<std::string> EtaText() const;
    std::optional<std::string> FinalStatsText() const;
    bool HasError() const;
    // A solid brush of this colour (#AARRGGBB), always.
    std::string OutcomeBrush() const;
    bool CanDismiss() const;
    // The Can methods that guard commands have to stay const, return bool and take no arguments,
    // because MakeCommand accepts its test as a pointer to a member function of exactly that
    // shape.
    bool CanPause() const;
    bool CanResume() const;
    std::string ResumeButtonText() const;
    bool CanCancel() const;
    bool CanRetryStorage() const;
    bool CanSaveForLater() const;
    bool CanOpenFolder() const;
    bool CanDeletePending() const;
    bool ShowActions() const;
    bool ShowFooter() const;

    // Negative values count as 0; "0" for bytes, "0.#" for the larger units up to TB, in the UI locale.
    static QString FormatSize(std::int64_t bytes);

    // ---- Commands ----
    CommandBase* PauseCommand();
    // The command properties are CONSTANT, so QML may read a command once and keep the pointer.
    // The same object must therefore stay valid for as long as the row is in use.
    CommandBase* ResumeCommand();
    CommandBase* CancelCommand();
    CommandBase* OpenFolderCommand();
    CommandBase* DeletePendingCommand();
    CommandBase* RetryStorageCommand();
    CommandBase* SaveForLaterCommand();
    // Re-evaluates the seven commands: Pause, RetryStorage, SaveForLater, Resume, Cancel, OpenFolder, DeletePending.
    void NotifyCommands();

    // ---- Transitions and updates ----
    // Fires `trigger` when the state permits it and stamps the update time; whether it fired.
    bool Fire(HubTransferItemTrigger trigger);
    // Unlike Fire, this method and the Mark methods return nothing. A caller that depends on the
    // new state has to read State() afterwards.
    void BeginAttempt();
    void MarkTransferring();
    void MarkPaused(brevantix::PauseInitiator initiator);
    void MarkLiveResumed();
    void MarkPostProcessing();
    void MarkCompleted();
    // The code and the detail are both std::string, so swapped arguments still compile. The same
    // goes for token and display in UpdateUploadDestination.
    void MarkFailed(std::string code, std::string detail, HubTransferRetryKind retryKind);
    // The two flags are neighbouring bools, and the compiler cannot notice a swap: (true, false)
    // means deferred without automatic resume, while (false, true) means the opposite.
    void MarkReadyToResume(bool deferred, bool automaticResume);
    void ClearAutoResume();
    void UpdateProgress(const ProgressInfo& progress);
    // InvalidDataException EmptyCheckpointText for a checkpoint without a manifest.
    void UpdateCheckpoint(const HubTransferCheckpoint& checkpoint);
    // The bytes on disk (0 when negative), stamped now.
    void ApplyDiskProgress(std::int64_t bytes);
    void ChangeRetryKind(HubTransferRetryKind kind);
    void UpdateUploadDestination(std::string token, std::string display);
    void UpdateSourcePaths(const std::vector<std::string>& paths);
    void SetCompletedPath(const std::optional<std::string>& path);
    void SetFinalizationResult(const std::optional<TransferFinalizationResult>& result);
    // Stamps the update time.
    void Touch();

    // Derived values such as isPending have no field of their own, and QML reads them again only
    // when their NOTIFY signal fires. A new derived property needs its signal emitted wherever one
    // of its inputs changes, or the page keeps showing the old value.
    void NotifyStateChanged();
    void NotifyProgressChanged();

    // The stored lifecycle of a row state.
    static HubTransferLifecycle ToLifecycle(HubTransferItemState state);
    // The record for the store: Side Client, the row's state, progress, payload and time stamps; no runner lease
    // (the store keeps the stored one).
    HubTransferSessionRecord ToRecord() const;

    // QML.
    int stateValue() const { return static_cast<int>(State()); }
    QString directionLabel() const;
    QString summaryText() const;
    QString itemPreviewText() const;
    QString destinationText() const;
    QString openLocationPathText() const;
    QString stateText() const;
    QString progressText() const;
    QString bytesText() const;
    QString speedText() const;
    QString etaText() const;
    QString finalStatsText() const;
    QString errorDetailText() const;
    QString resumeButtonText() const;
    QString outcomeBrush() const;

signals:
    // Announces the state property, which hands QML the enum value as an int. QML that compares it
    // with literal numbers depends on the numbering of HubTransferItemState, so inserting a state
    // in the middle would shift those meanings.
    void stateChanged();
    // No Q_PROPERTY uses this signal as its NOTIFY, so emitting it refreshes no binding on this
    // class's properties; it serves code that connects to it.
    void resumeAfterReconnectChanged();
    void progressPercentChanged();
    void progressTextChanged();
    void lifecycleChanged();
    void stateTextChanged();
    void showStateTextChanged();
    void isBusyChanged();
    void isActionableChanged();
    void isTerminalChanged();
    void isPendingChanged();
    void isPreparingChanged();
    void isCompletedResultChanged();
    void isFailedResultChanged();
    void canDismissChanged();
    void showWaitIndicatorChanged();
    void showProgressChanged();
    void hasErrorChanged();
    void isPolicyBlockedChanged();
    void outcomeBrushChanged();
    void canPauseChanged();
    void canRetryStorageChanged();
    void canSaveForLaterChanged();
    void canResumeChanged();
    void resumeButtonTextChanged();
    void canCancelChanged();
    void canOpenFolderChanged();
    void showActionsChanged();
    void showFooterChanged();
    void openLocationPathChanged();
    void canDeletePendingChanged();
    void finalStatsTextChanged();
    void bytesTextChanged();
    void speedTextChanged();
    void etaTextChanged();
    // QML has no property for the raw totals. Texts built from them, such as bytesText and
    // progressText, have their own signals, and emitting this one alone does not refresh their
    // bindings.
    void totalBytesChanged();
    void bytesTransferredChanged();
    void fileCountChanged();
    void summaryChanged();
    void itemPreviewChanged();
    void destinationTextChanged();
    void payloadChanged();
    void batchIdChanged();
    void storageStateChanged();
    void receiveApprovalChanged();
    void errorCodeChanged();
    void errorDetailChanged();
    void retryKindChanged();
    void pauseInitiatorChanged();
    void isActiveElsewhereChanged();

private:
    // Taking the slot by reference lets the method keep the command in the matching field. The
    // test arrives as a pointer to member, so it needs a row to be called on and can look at that
    // row's current state.
    CommandBase* MakeCommand(QPointer<CommandBase>& slot, HubTransferUiAction action, bool (HubTransferItemViewModel::*can)() const);
    // Payload() gives outside code read access only and this setter is private, so other classes
    // change parts of the payload through the public Set and Update methods.
    void SetPayload(HubTransferPayload payload);

    HubTransferSessionRecord m_record;
    std::shared_ptr<Clock> m_clock;
    // A plain pointer that keeps nothing alive, so the runtime has to outlive every use the row
    // makes of it. The shared_ptr above, by contrast, keeps the clock alive.
    const AppRuntime* m_runtime;
    // Declared after the record and the clock, so both already exist when the machine is
    // initialized, and the machine is destroyed before them. Keep this order if its construction
    // uses either one.
    std::unique_ptr<HubTransferItemMachine> m_machine;
    HubTransferRetryKind m_retryKind = HubTransferRetryKind::None;
    double m_speed = 0;
    std::optional<std::chrono::nanoseconds> m_remaining;
    brevantix::PauseInitiator m_pauseInitiator = brevantix::PauseInitiator::None;
    TransferStorageState m_storageState = TransferStorageState::Available;
    brevantix::ReceiveApprovalState m_receiveApproval = brevantix::ReceiveApprovalState::None;
    bool m_activeElsewhere = false;
    std::optional<std::string> m_authorizationLease;
    ActionHandler m_handler;
    std::optional<UiExecutor> m_ui;
    // A QPointer does not own its command and becomes null when that command is destroyed. Check a
    // slot before using it; clearing a slot frees nothing.
    QPointer<CommandBase> m_pause;
    QPointer<CommandBase> m_resume;
    QPointer<CommandBase> m_cancel;
    QPointer<CommandBase> m_openFolder;
    QPointer<CommandBase> m_deletePending;
    QPointer<CommandBase> m_retryStorage;
    QPointer<CommandBase> m_saveForLater;
};

}  // namespace brevantix
