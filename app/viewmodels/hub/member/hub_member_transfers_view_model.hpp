#pragma once
// HubMemberTransfersViewModel: the member's transfers of the selected joined hub. The download folders and the
// download of the tree's selection, the upload wizard, the transfer rows with their projections (the active transfer
// strip and the pending list), one attempt at a time through the coordinator's slot, the row actions, the webhook
// notices and the automatic resume after a reconnect.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QList>
#include <QString>
#include <QUrl>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machines/hub_view_machines.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/utils/toast_kind.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "app/viewmodels/view_model_timeouts.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

class QStringListModel;

namespace brevantix {

class AppRuntime;
class Clock;
class CommandBase;
class HubClientTransferCoordinator;
class HubRemoteNodeViewModel;
class HubRemoteTreeViewModel;
class HubTransferItemViewModel;
class IDialogs;
class JoinedHubDisplay;
class StagedItem;
class UploadPickerViewModel;
struct HubTransferRunOutcome;
struct PeerWebhookMessage;
struct ProgressInfo;
enum class HubTransferUiAction : std::int32_t;
enum class PeerWebhookState : std::int32_t;
template <class T>
class ObjectListModel;

// Thread-safety: UI thread only.
class HubMemberTransfersViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the hub page's model")
    Q_MOC_INCLUDE("app/viewmodels/commands.hpp")
    // The download folders and the download of the selection.
    Q_PROPERTY(QObject* downloadFolderOptions READ downloadFolderOptionsModel CONSTANT)
    Q_PROPERTY(QString selectedDownloadFolder READ selectedDownloadFolderText WRITE setSelectedDownloadFolderText
                   NOTIFY selectedDownloadFolderChanged)
    Q_PROPERTY(QString downloadFolder READ downloadFolderText NOTIFY downloadFolderChanged)
    Q_PROPERTY(bool canDownloadSelection READ CanDownloadSelection NOTIFY canDownloadSelectionChanged)
    Q_PROPERTY(bool showDownloadDestinationRow READ ShowDownloadDestinationRow NOTIFY
                   showDownloadDestinationRowChanged)
    Q_PROPERTY(bool showRemoteTreeCard READ ShowRemoteTreeCard NOTIFY showRemoteTreeCardChanged)
    Q_PROPERTY(brevantix::CommandBase* selectDownloadFolderCommand READ SelectDownloadFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* downloadSelectionCommand READ DownloadSelectionCommand CONSTANT)
    // The upload wizard.
    Q_PROPERTY(bool isUploadWizardOpen READ IsUploadWizardOpen NOTIFY isUploadWizardOpenChanged)
    Q_PROPERTY(QObject* uploadStagedItems READ uploadStagedItemsModel CONSTANT)
    Q_PROPERTY(int uploadStagedCount READ UploadStagedCount NOTIFY uploadStagedCountChanged)
    Q_PROPERTY(bool hasUploadStagedItems READ HasUploadStagedItems NOTIFY hasUploadStagedItemsChanged)
    Q_PROPERTY(QObject* uploadPicker READ uploadPickerObject CONSTANT)
    Q_PROPERTY(bool canUploadToSelection READ CanUploadToSelection NOTIFY canUploadToSelectionChanged)
    Q_PROPERTY(bool showUploadDestinationWarning READ ShowUploadDestinationWarning NOTIFY
                   showUploadDestinationWarningChanged)
    Q_PROPERTY(QString uploadDestinationWarningText READ uploadDestinationWarningText NOTIFY
                   uploadDestinationWarningTextChanged)
    Q_PROPERTY(QString uploadWizardDestinationText READ uploadWizardDestinationText NOTIFY
                   uploadWizardDestinationTextChanged)
    Q_PROPERTY(brevantix::CommandBase* openUploadWizardCommand READ OpenUploadWizardCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeUploadWizardCommand READ CloseUploadWizardCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* submitUploadCommand READ SubmitUploadCommand CONSTANT)
    // The transfer rows.
    Q_PROPERTY(QObject* hubTransfers READ hubTransfersModel CONSTANT)
    Q_PROPERTY(QObject* pendingHubTransfers READ pendingHubTransfersModel CONSTANT)
    Q_PROPERTY(QString pendingHubTransfersTabHeader READ pendingHubTransfersTabHeader NOTIFY
                   pendingHubTransfersTabHeaderChanged)
    Q_PROPERTY(bool hasHubTransfers READ HasHubTransfers NOTIFY hasHubTransfersChanged)
    Q_PROPERTY(bool hasNoHubTransfers READ HasNoHubTransfers NOTIFY hasNoHubTransfersChanged)
    Q_PROPERTY(QObject* currentHubTransfer READ currentHubTransferObject NOTIFY currentHubTransferChanged)
    Q_PROPERTY(QObject* activeHubTransfer READ activeHubTransferObject NOTIFY activeHubTransferChanged)
    Q_PROPERTY(bool hasActiveHubTransfer READ HasActiveHubTransfer NOTIFY hasActiveHubTransferChanged)
    Q_PROPERTY(bool showActiveHubTransferStrip READ ShowActiveHubTransferStrip NOTIFY
                   showActiveHubTransferStripChanged)
    Q_PROPERTY(bool canStartHubTransfer READ CanStartHubTransfer NOTIFY canStartHubTransferChanged)
    Q_PROPERTY(brevantix::CommandBase* dismissCompletedHubTransferCommand READ DismissCompletedHubTransferCommand
                   CONSTANT)

public:
    // What the transfers read of the page and of its joined hub, each asked afresh when needed.
    struct Context {
        // The selected joined hub's visitor session; none while none is connected.
        std::function<std::shared_ptr<IHubVisitorSession>()> Session;
        // The stored transfers of the joined hubs, made on first use.
        std::function<HubClientTransferCoordinator&()> Coordinator;
        // The same when it was made; none before the first use.
        std::function<HubClientTransferCoordinator*()> ExistingCoordinator;
        // The joined hub's worker thread (store reads, session calls).
        std::function<boost::asio::any_io_executor()> Worker;
        std::function<JoinedHubDisplay*()> SelectedHub;
        // The selected hub's remote tree; none while not browsing.
        std::function<HubRemoteTreeViewModel*()> RemoteTree;
        std::function<HubDepartureState()> DepartureState;
        // Brings the joined hub's Files tab forward.
        std::function<void()> ShowFilesTab;
        std::function<void(const std::string& title, const std::string& message, ToastKind kind, int seconds)>
            ShowToast;
    };

    struct Options {
        // The database of the stores; empty: the application database.
        std::string Database;
        // The application's prompts; none: nothing can be asked (SetDialogs may give them later).
        IDialogs* Dialogs = nullptr;
        // The UI thread's executor; none: the current UI context's.
        std::optional<UiExecutor> Ui;
        // Delays; none: the system clock.
        std::shared_ptr<Clock> Time;
        ViewModelTimeouts Timeouts;
    };

    HubMemberTransfersViewModel(Context context, Options options, QObject* parent = nullptr);
    ~HubMemberTransfersViewModel() override;

    void SetDialogs(IDialogs* dialogs) { m_dialogs = dialogs; }

    // ---- Download folders ----
    static constexpr const char* kUploadDestinationWarning = "The project owner has not configured an upload folder.";

    // The download folders offered for the selected joined hub: its last-used folder, the save-folder history
    // (newest first), the global receive folder and the default folder, each mapped through the runtime; blanks
    // skipped, a path equal to an earlier one ignoring case dropped (the first spelling stays). Never empty.
    static std::vector<std::string> BuildDownloadFolderOptions(const std::optional<std::string>& projectFolder,
                                                               const std::optional<std::string>& globalFolder,
                                                               const std::string& defaultFolder,
                                                               const std::vector<std::string>& history,
                                                               const AppRuntime& runtime);
    // The presentation the folders are mapped for; the process's own until set.
    void SetAppRuntime(const AppRuntime& runtime);
    const AppRuntime& Runtime() const;

    QStringListModel& DownloadFolderOptions() const;
    QObject* downloadFolderOptionsModel() const;
    std::vector<std::string> DownloadFolderOptionList() const;
    // None while nothing is chosen.
    std::optional<std::string> SelectedDownloadFolder() const;
    // A blank value (from a list control clearing its selection) snaps back to the first option, unless the options
    // are being rebuilt.
    void SetSelectedDownloadFolder(std::optional<std::string> folder);
    QString selectedDownloadFolderText() const;
    void setSelectedDownloadFolderText(const QString& folder);
    // The chosen folder when it is not blank, else the first option, else the runtime's default folder.
    std::string DownloadFolder() const;
    QString downloadFolderText() const;
    bool CanDownloadSelection() const;
    bool ShowDownloadDestinationRow() const;
    bool ShowRemoteTreeCard() const { return ShowDownloadDestinationRow(); }
    // Reads the stored folders off the UI thread (each read failing softly) and refills the options; the first
    // becomes the choice. A refresh that a newer one outran is dropped.
    boost::asio::awaitable<void> RefreshDownloadFolderOptionsAsync();
    void RefreshDownloadFolderOptions();
    const Task<void>& DownloadFolderRefreshTask() const;
    // Stores the folder for the selected joined hub and puts it first in the save-folder history; a blank path
    // does nothing. Failures are logged.
    boost::asio::awaitable<void> RememberDownloadFolderAsync(std::string path);
    // The folder picker over `window` (none: the main window's); a chosen folder is remembered and selected.
    boost::asio::awaitable<void> SelectDownloadFolder(QObject* window);
    // Records a new download of the tree's selection into DownloadFolder and starts it.
    boost::asio::awaitable<void> DownloadSelection();
    CommandBase* SelectDownloadFolderCommand();
    CommandBase* DownloadSelectionCommand();

    // ---- The upload wizard ----
    bool IsUploadWizardOpen() const;
    ObjectListModel<StagedItem>& UploadStagedItems() const;
    QObject* uploadStagedItemsModel() const;
    std::vector<std::string> UploadStagedPaths() const;
    int UploadStagedCount() const;
    bool HasUploadStagedItems() const { return UploadStagedCount() > 0; }
    UploadPickerViewModel& UploadPicker() const;
    QObject* uploadPickerObject() const;
    bool CanUploadToSelection() const;
    bool ShowUploadDestinationWarning() const;
    QString uploadDestinationWarningText() const { return QString::fromUtf8(kUploadDestinationWarning); }
    std::string UploadWizardDestinationText() const;
    QString uploadWizardDestinationText() const;
    bool CanSubmitUpload() const;
    void NotifyUploadWizardChanged();
    // Opens only while an upload is possible; closing keeps the staged items.
    void OpenUploadWizard();
    void CloseUploadWizard();
    // Appends the absolute local paths not yet staged, after dropping those inside another of them (anything else
    // is left out); staged paths stay as they are.
    void AddUploadStagedItems(const std::vector<std::string>& paths);
    boost::asio::awaitable<void> BrowseUploadFilesAsync();
    boost::asio::awaitable<void> BrowseUploadFoldersAsync();
    // Whether local items may be dropped on this row as an upload into it.
    bool CanStageUploadDrop(const HubRemoteNodeViewModel* node) const;
    // A drop on a row: the row becomes the destination, the paths replace the staged items and the wizard opens.
    // False when the drop was refused.
    bool StageUploadDrop(HubRemoteNodeViewModel* node, const std::vector<std::string>& paths);
    Q_INVOKABLE bool canStageUploadDrop(QObject* node) const;
    // Dropped URLs; those naming no local file are left out.
    Q_INVOKABLE bool stageUploadDrop(QObject* node, const QList<QUrl>& urls);
    boost::asio::awaitable<void> SubmitUpload();
    boost::asio::awaitable<void> ConfirmAndStartUploadAsync(std::vector<std::string> paths);
    // The file name of a staged path, trailing slashes trimmed ("/a/dir/" gives "dir").
    static std::string UploadItemName(const std::string& path);
    CommandBase* OpenUploadWizardCommand();
    CommandBase* CloseUploadWizardCommand();
    CommandBase* SubmitUploadCommand();

    // ---- The transfer rows ----
    // The rows of the selected joined hub in coordinator order (terminal rows are purged at load).
    ObjectListModel<HubTransferItemViewModel>& HubTransfers() const;
    QObject* hubTransfersModel() const;
    // The rows whose IsPending holds, in coordinator order.
    std::vector<HubTransferItemViewModel*> PendingHubTransfers() const;
    QObject* pendingHubTransfersModel() const;
    QString pendingHubTransfersTabHeader() const;
    bool HasHubTransfers() const;
    bool HasNoHubTransfers() const { return !HasHubTransfers(); }
    HubTransferItemViewModel* CurrentHubTransfer() const;
    void SetCurrentHubTransfer(HubTransferItemViewModel* row);
    QObject* currentHubTransferObject() const;
    // CurrentHubTransfer, else the coordinator's active row.
    HubTransferItemViewModel* ActiveHubTransfer() const;
    QObject* activeHubTransferObject() const;
    bool HasActiveHubTransfer() const { return ActiveHubTransfer() != nullptr; }
    bool ShowActiveHubTransferStrip() const;
    // The departure guard is idle and the coordinator's slot is free.
    bool CanStartHubTransfer() const;
    // The direction of the row that keeps the machine awake: CurrentHubTransfer, else the coordinator's active row,
    // while it is busy here (not active elsewhere, not finished); none otherwise.
    std::optional<HubTransferDirection> ClientTransferWakeDirection() const;
    // The attempt started last; invalid while none runs.
    const Task<void>& RunningHubTransferAttempt() const;

    // Makes a row for a new transfer, wires it and puts it first; the row.
    HubTransferItemViewModel* AddHubTransfer(HubTransferSessionRecord record);
    // Starts one attempt of the row (`resume`: the row has a batch id; `automatic`: the reconnect resume).
    boost::asio::awaitable<void> StartHubTransferAttemptAsync(QPointer<HubTransferItemViewModel> row, bool resume,
                                                              bool automatic);
    void ApplyHubTransferProgress(QPointer<HubTransferItemViewModel> row, const ProgressInfo& progress);
    void ApplyHubTransferOutcome(HubTransferItemViewModel& row, const HubTransferRunOutcome& outcome);
    // A webhook state of the owner for the row with `transferId` (none: the active row).
    void HandleVisitorWebhookState(std::optional<Guid> transferId, const PeerWebhookMessage& message);
    boost::asio::awaitable<void> TryAutoResumeAfterReconnectAsync();
    // Saves the row through the coordinator; a failure is logged and swallowed.
    boost::asio::awaitable<void> PersistHubTransferSafeAsync(QPointer<HubTransferItemViewModel> row);

    void NotifyHubTransfersChanged(bool sort);
    void SortHubTransfers();
    void RemoveHubTransfer(HubTransferItemViewModel* row);
    void DismissCompletedHubTransfer();
    CommandBase* DismissCompletedHubTransferCommand();
    boost::asio::awaitable<void> HandleHubTransferActionAsync(QPointer<HubTransferItemViewModel> row,
                                                              HubTransferUiAction action);
    boost::asio::awaitable<void> CancelHubTransferGatherAsync(QPointer<HubTransferItemViewModel> row,
                                                              std::shared_ptr<IHubVisitorSession> session);
    boost::asio::awaitable<void> ResumeHubTransferLaterAsync(QPointer<HubTransferItemViewModel> row,
                                                             std::shared_ptr<IHubVisitorSession> session);
    boost::asio::awaitable<void> DeletePendingHubTransferAsync(QPointer<HubTransferItemViewModel> row);
    boost::asio::awaitable<void> ReconcileOwnerRemovedTransferAsync(Guid transferId, std::string projectRef);

    // ---- What the joined hub tells the transfers ----
    // The saved transfers of the hub being connected.
    boost::asio::awaitable<void> LoadHubTransfersAsync(std::string hubCode);
    // The list lets go of every row (an attempt still running keeps its own until it ends).
    void ClearHubTransferProjection();
    // The stopped states' fall-back: no waiting row resumes by itself any more.
    void FallBackWaitingHubTransfers();
    // A connection reached Browsing: a waiting row resumes at once.
    void OnVisitorBrowsing();
    // Saves the active transfer for later before the connection closes.
    boost::asio::awaitable<void> SaveActiveHubTransferForDisconnectAsync(std::shared_ptr<IHubVisitorSession> session);
    // The coordinator's slot was taken or released.
    void OnHubTransferSlotChanged();
    // The selected joined hub changed: the download folders are read again.
    void OnSelectedHubChanged();
    // The remote tree was replaced (none: the visitor disconnected, and the wizard closes).
    void OnRemoteTreeReplaced();
    // A property of the remote tree changed.
    void OnRemoteTreeChanged();
    // The connection or the selection changed what the tree card offers.
    void NotifySelectionConditionsChanged();
    // The departure guard moved.
    void NotifyCanStartChanged();
    // The joined hub's tab changed.
    void NotifyActiveTransferStripChanged();

signals:
    void clientTransferWakeDirectionChanged();
    void selectedDownloadFolderChanged();
    void downloadFolderChanged();
    void canDownloadSelectionChanged();
    void showDownloadDestinationRowChanged();
    void showRemoteTreeCardChanged();
    void isUploadWizardOpenChanged();
    void uploadStagedCountChanged();
    void hasUploadStagedItemsChanged();
    void canUploadToSelectionChanged();
    void showUploadDestinationWarningChanged();
    void uploadDestinationWarningTextChanged();
    void uploadWizardDestinationTextChanged();
    void hasHubTransfersChanged();
    void hasNoHubTransfersChanged();
    void pendingHubTransfersChanged();
    void pendingHubTransfersTabHeaderChanged();
    void currentHubTransferChanged();
    void activeHubTransferChanged();
    void hasActiveHubTransferChanged();
    void showActiveHubTransferStripChanged();
    void canStartHubTransferChanged();

private:
    struct Starting;
    struct MemberTransfers;

    UiExecutor Ui() const;
    IHubVisitorSession* VisitorSession() const;
    std::optional<HubVisitorState> VisitorState() const;
    HubClientTransferCoordinator& TransferCoordinator() const;
    HubClientTransferCoordinator* ExistingTransferCoordinator() const;
    boost::asio::any_io_executor Worker() const;
    JoinedHubDisplay* SelectedHub() const;
    HubRemoteTreeViewModel* RemoteTree() const;
    void ShowToastText(const std::string& title, const std::string& message, ToastKind kind, int seconds) const;

    void ApplyDownloadFolderOptions(const std::vector<std::string>& options);
    void OnSelectedDownloadFolderChanged();
    // The visitor session is browsing over a peer that can carry files.
    bool CanTransferOverSession() const;
    boost::asio::awaitable<void> BrowseUploadPathsAsync(bool folders);
    // Adds the new row to the transfer list (a download shows the Files tab) and starts its first attempt.
    boost::asio::awaitable<void> StartNewHubTransferAsync(HubTransferSessionRecord record);

    void WireHubTransfer(HubTransferItemViewModel* row);
    void UnwireHubTransfer(HubTransferItemViewModel* row);
    void OnHubTransferItemPropertyChanged(HubTransferItemViewModel* row, const QByteArray& name);
    void OnCurrentHubTransferWakeStateChanged();
    boost::asio::awaitable<void> ExecuteHubTransferAttemptAsync(QPointer<HubTransferItemViewModel> row,
                                                                std::shared_ptr<IHubVisitorSession> session,
                                                                bool resume, bool automatic);
    void ShowPartialWebhookNotice(HubTransferItemViewModel* row, std::optional<Guid> id, const std::string& markdown);
    // True when the rejection's notice opened (a notice already shown, or another one open for the transfer,
    // opens none; nothing without a transfer to key it by).
    bool ShowWebhookRejection(HubTransferItemViewModel* row, std::optional<Guid> id, const std::string& markdown,
                              PeerWebhookState state);
    // Claims the notice (state, transfer): false when it was shown before or the transfer has a notice open.
    bool TryOpenWebhookNotice(PeerWebhookState state, const Guid& transferId);
    // Opens the claimed notice; the transfer's next one may open once it is closed.
    void ShowWebhookMarkdown(Guid transferId, std::string title, std::string summary, std::string markdown, int kind);
    // Save for later (or, `gathering`, stop the owner's gathering): asks the owner, at most HubTransferStopWait.
    boost::asio::awaitable<void> StopHubTransferWithOwnerAsync(QPointer<HubTransferItemViewModel> row,
                                                               std::shared_ptr<IHubVisitorSession> session,
                                                               bool gathering);
    HubTransferItemViewModel* FindHubTransfer(const Guid& transferId) const;
    // The first row, in list order, that waits for the connection to come back; null when none does.
    HubTransferItemViewModel* FirstWaitingHubTransfer() const;
    // A queued client row's record of a new transfer for the selected joined hub (which must be set).
    HubTransferSessionRecord NewClientHubTransferRecord(HubTransferDirection direction) const;
    // The batch binding chose `resolved` for the attempt of `attemptRow`: the list, the strip and the session follow.
    std::optional<HubTransferSessionRecord> BindResolvedHubTransfer(QPointer<HubTransferItemViewModel> attemptRow,
                                                                    HubTransferItemViewModel* resolved,
                                                                    const std::string& batchId);
    bool IsSelectedHub(const std::string& projectRef) const;

    Context m_context;
    std::string m_database;
    IDialogs* m_dialogs = nullptr;
    std::optional<UiExecutor> m_ui;
    std::shared_ptr<Clock> m_time;
    ViewModelTimeouts m_timeouts;
    std::shared_ptr<Starting> m_starting;
    std::shared_ptr<MemberTransfers> m_state;
    ObjectListModel<HubTransferItemViewModel>* m_hubTransfers = nullptr;
    QPointer<HubTransferItemViewModel> m_currentHubTransfer;
    QPointer<CommandBase> m_dismissCompletedHubTransferCommand;
};

}  // namespace brevantix
