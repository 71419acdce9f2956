#pragma once
// SettingsViewModel: the settings page of the main window (listener ports, receive policies, servers, automatic
// start, the auto-accept folder), the speed limits and their window, and the waiting room's choices with the
// save-folder lists they share. The settings document and the account record belong to the window; this model
// edits the document through the pointer its owner hands over.
// Thread-safety: UI thread only, except RecordFolderChoice.
#include <QtQml/qqmlregistration.h>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "app/utils/account_records.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/toast_kind.hpp"
#include "app/utils/workspace_port_editor.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/settings/speed_limit.hpp"
#include "app/viewmodels/shell/app_state.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class IDialogs;
class IUiDispatcher;
class StartupCoordinator;
class UdpPortPool;
class WorkspacePortPreferencesStore;
struct ReconnectHistoryEntry;

class SettingsViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")
    Q_PROPERTY(bool isUploadLimitEnabled READ isUploadLimitEnabled WRITE SetUploadLimitEnabled
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(bool isDownloadLimitEnabled READ isDownloadLimitEnabled WRITE SetDownloadLimitEnabled
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(bool isSpeedLimitsActive READ isSpeedLimitsActive NOTIFY speedLimitsChanged)
    Q_PROPERTY(QString uploadLimitValueText READ uploadLimitValueText WRITE SetUploadLimitValueText
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(QString downloadLimitValueText READ downloadLimitValueText WRITE SetDownloadLimitValueText
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(int uploadLimitUnitIndex READ uploadLimitUnitIndex WRITE SetUploadLimitUnitIndex
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(int downloadLimitUnitIndex READ downloadLimitUnitIndex WRITE SetDownloadLimitUnitIndex
                   NOTIFY speedLimitsChanged)
    Q_PROPERTY(bool editUploadLimitEnabled MEMBER m_editUploadEnabled NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(QString editUploadLimitValueText MEMBER m_editUploadText NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(int editUploadLimitUnitIndex MEMBER m_editUploadUnit NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(bool editDownloadLimitEnabled MEMBER m_editDownloadEnabled NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(QString editDownloadLimitValueText MEMBER m_editDownloadText NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(int editDownloadLimitUnitIndex MEMBER m_editDownloadUnit NOTIFY editSpeedLimitsChanged)
    Q_PROPERTY(bool useFixedPort READ useFixedPort WRITE SetUseFixedPort NOTIFY settingsChanged)
    Q_PROPERTY(QString fixedPortText READ fixedPortText WRITE SetFixedPortText NOTIFY settingsChanged)
    Q_PROPERTY(QString signalingServerText MEMBER m_signalingServerText NOTIFY settingsChanged)
    Q_PROPERTY(QString stunServerText MEMBER m_stunServerText NOTIFY settingsChanged)
    Q_PROPERTY(bool autoAcceptTransfers MEMBER m_autoAcceptTransfers NOTIFY settingsChanged)
    Q_PROPERTY(bool webhookEnabled MEMBER m_webhookEnabled NOTIFY settingsChanged)
    Q_PROPERTY(QString autoAcceptReceiverPath READ autoAcceptReceiverPath WRITE SetAutoAcceptReceiverPath
                   NOTIFY settingsChanged)
    Q_PROPERTY(int quickReceivePolicyIndex READ quickReceivePolicyIndex WRITE SetQuickReceivePolicyIndex
                   NOTIFY settingsChanged)
    Q_PROPERTY(int hubClientReceivePolicyIndex MEMBER m_hubClientPolicyIndex NOTIFY settingsChanged)
    Q_PROPERTY(int hubServerReceivePolicyIndex MEMBER m_hubServerPolicyIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool startAutomatically MEMBER m_startAutomatically NOTIFY settingsChanged)
    Q_PROPERTY(QStringList settingsFolderOptions READ settingsFolderOptions NOTIFY folderOptionsChanged)
    Q_PROPERTY(int settingsSelectedFolderIndex READ settingsSelectedFolderIndex WRITE SetSettingsSelectedFolderIndex
                   NOTIFY folderOptionsChanged)
    Q_PROPERTY(QStringList waitingFolderOptions READ waitingFolderOptions NOTIFY folderOptionsChanged)
    Q_PROPERTY(int selectedSaveFolderIndex READ selectedSaveFolderIndex WRITE SetSelectedSaveFolderIndex
                   NOTIFY folderOptionsChanged)
    Q_PROPERTY(bool waitingAutoAccept READ waitingAutoAccept WRITE SetWaitingAutoAccept NOTIFY waitingRoomChanged)
    Q_PROPERTY(QString waitingSaveFolder READ waitingSaveFolder WRITE SetWaitingSaveFolder NOTIFY waitingRoomChanged)
    Q_PROPERTY(bool waitingWebhookEnabled READ waitingWebhookEnabled WRITE SetWaitingWebhookEnabled
                   NOTIFY waitingRoomChanged)
    Q_PROPERTY(bool canEditPortSettings READ canEditPortSettings NOTIFY portEditorChanged)
    Q_PROPERTY(bool hasPortWorkspace READ hasPortWorkspace NOTIFY portEditorChanged)
    Q_PROPERTY(bool canResetWorkspacePorts READ canResetWorkspacePorts NOTIFY portEditorChanged)
    Q_PROPERTY(QString resetWorkspacePortsText READ resetWorkspacePortsText NOTIFY portEditorChanged)
    Q_PROPERTY(QString portPreferenceDescription READ portPreferenceDescription NOTIFY portEditorChanged)
    Q_PROPERTY(bool canSaveSettings READ canSaveSettings NOTIFY portEditorChanged)
    Q_PROPERTY(bool canEditAutomaticStartup READ canEditAutomaticStartup NOTIFY startupChanged)
    Q_PROPERTY(QString automaticStartupDescription READ automaticStartupDescription NOTIFY startupChanged)
    Q_PROPERTY(bool canOpenStartupSettings READ canOpenStartupSettings NOTIFY startupChanged)
    Q_PROPERTY(bool effectiveWebhookEnabled READ effectiveWebhookEnabled WRITE SetEffectiveWebhookEnabled
                   NOTIFY effectiveWebhookChanged)
    Q_PROPERTY(bool effectiveWaitingWebhookEnabled READ effectiveWaitingWebhookEnabled WRITE
                   SetEffectiveWaitingWebhookEnabled NOTIFY effectiveWebhookChanged)
    Q_PROPERTY(brevantix::CommandBase* openSettingsCommand READ openSettingsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeSettingsCommand READ closeSettingsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveSettingsCommand READ saveSettingsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveSpeedLimitsCommand READ saveSpeedLimitsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openSpeedLimitsCommand READ openSpeedLimitsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectAutoAcceptFolderCommand READ selectAutoAcceptFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectWaitingFolderCommand READ selectWaitingFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openStartupSettingsCommand READ openStartupSettingsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* resetToWorkspacePortDefaultCommand READ resetToWorkspacePortDefaultCommand
                   CONSTANT)

public:
    // What the settings take from the window: its documents, its start-up coordinator, its screens and toasts, and
    // the account steps of the workspace port reset. Every member is required.
    struct Host {
        AppConfig* Config = nullptr;                 // the working copy of the settings document
        const AccountRecord* Account = nullptr;      // the current account record
        StartupCoordinator* Startup = nullptr;
        IUiDispatcher* Dispatcher = nullptr;
        std::function<AppState()> State;
        std::function<bool(AppTrigger)> Fire;
        std::function<void(const QString& title, const QString& message, ToastKind kind, int seconds)> ShowToast;
        // The dialogs, or null (the owner logs that once per use).
        std::function<IDialogs*(const char* what)> Dialogs;
        // Saves a whole settings document on the blocking pool; false (logged) when it failed.
        std::function<boost::asio::awaitable<bool>(AppConfig document)> SaveDocument;
        // The applied speed limits changed: the current peer takes them.
        std::function<void()> LimitsApplied;
        // The page was saved: the hub page takes the new receive-policy defaults.
        std::function<void()> Saved;
        // The workspace port reset: refreshes the record at the account service (false without an account client;
        // may throw), reads the stored record (may throw), and takes a record over.
        std::function<boost::asio::awaitable<bool>()> RefreshAccountRecord;
        std::function<boost::asio::awaitable<AccountRecord>()> ReloadAccountRecord;
        std::function<void(AccountRecord record)> SetAccountRecord;
    };

    struct Options {
        bool ServicesEnabled = true;
        std::shared_ptr<WorkspacePortPreferencesStore> PortStore;
        // See MainWindowViewModel::Options.
        std::function<boost::asio::awaitable<AppConfig>()> ReadSettings;
        std::function<boost::asio::awaitable<bool>()> ConfirmOverwrite;
        // Blocking stores, run on the blocking pool.
        std::function<std::vector<std::string>()> LoadFolderHistory;
        std::function<void(const std::string&)> AddFolderHistory;
        std::function<void(bool)> StoreStartupPreference;
        // The folder a blank auto-accept path saves as.
        std::string DefaultFolder;
    };

    SettingsViewModel(Host host, Options options, QObject* parent = nullptr);
    ~SettingsViewModel() override;

    // Loads every page field from the working copy of the document.
    void LoadConfig();

    // Speed limits: the page's fields (checked when the page is saved).
    bool isUploadLimitEnabled() const { return m_uploadEnabled; }
    bool isDownloadLimitEnabled() const { return m_downloadEnabled; }
    bool isSpeedLimitsActive() const { return m_uploadEnabled || m_downloadEnabled; }
    QString uploadLimitValueText() const { return m_uploadText; }
    QString downloadLimitValueText() const { return m_downloadText; }
    int uploadLimitUnitIndex() const { return m_uploadUnit; }
    int downloadLimitUnitIndex() const { return m_downloadUnit; }
    void SetUploadLimitEnabled(bool value) { SetField(m_uploadEnabled, value, &SettingsViewModel::speedLimitsChanged); }
    void SetDownloadLimitEnabled(bool value) {
        SetField(m_downloadEnabled, value, &SettingsViewModel::speedLimitsChanged);
    }
    void SetUploadLimitValueText(const QString& value) {
        SetField(m_uploadText, value, &SettingsViewModel::speedLimitsChanged);
    }
    void SetDownloadLimitValueText(const QString& value) {
        SetField(m_downloadText, value, &SettingsViewModel::speedLimitsChanged);
    }
    void SetUploadLimitUnitIndex(int value) { SetField(m_uploadUnit, value, &SettingsViewModel::speedLimitsChanged); }
    void SetDownloadLimitUnitIndex(int value) {
        SetField(m_downloadUnit, value, &SettingsViewModel::speedLimitsChanged);
    }
    // Copies the live speed-limit fields into the edit fields (the speed-limits window opens on them).
    void BeginEditSpeedLimits();
    void SetEditSpeedLimits(bool uploadEnabled, const QString& uploadText, int uploadUnit, bool downloadEnabled,
                            const QString& downloadText, int downloadUnit);
    // Validates and saves the edit fields; true when the window may close.
    boost::asio::awaitable<bool> SaveSpeedLimitsAsync();
    // The applied limits in bytes per second (none: unlimited), as the peer takes them.
    std::optional<std::int64_t> UploadBytesPerSecond() const;
    std::optional<std::int64_t> DownloadBytesPerSecond() const;

    // Settings page fields.
    bool useFixedPort() const { return m_useFixedPort; }
    void SetUseFixedPort(bool value);
    QString fixedPortText() const { return m_fixedPortText; }
    void SetFixedPortText(const QString& value);
    QString autoAcceptReceiverPath() const { return m_autoAcceptReceiverPath; }
    void SetAutoAcceptReceiverPath(const QString& value);
    int quickReceivePolicyIndex() const { return m_quickPolicyIndex; }
    void SetQuickReceivePolicyIndex(int value);
    bool StartAutomatically() const { return m_startAutomatically; }
    void SetStartAutomatically(bool value);
    void SetStunServerText(const QString& value) { m_stunServerText = value; emit settingsChanged(); }
    void SetSignalingServerText(const QString& value) { m_signalingServerText = value; emit settingsChanged(); }
    QStringList settingsFolderOptions() const { return m_settingsFolders; }
    int settingsSelectedFolderIndex() const { return m_settingsFolderIndex; }
    void SetSettingsSelectedFolderIndex(int index);

    // Waiting room.
    QStringList waitingFolderOptions() const { return m_waitingFolders; }
    int selectedSaveFolderIndex() const { return m_waitingFolderIndex; }
    void SetSelectedSaveFolderIndex(int index);
    bool waitingAutoAccept() const { return m_waitingAutoAccept; }
    void SetWaitingAutoAccept(bool value);
    QString waitingSaveFolder() const { return m_waitingSaveFolder; }
    void SetWaitingSaveFolder(const QString& value);
    bool waitingWebhookEnabled() const { return m_waitingWebhookEnabled; }
    void SetWaitingWebhookEnabled(bool value);
    bool WaitingChoicesChangedByUser() const { return m_waitingChangedByUser; }
    void ResetWaitingRoomDefaults();
    // The waiting-room choices of a reconnect-history record (its folder, or the default when blank).
    void RestoreWaitingPrefsFromRecord(const ReconnectHistoryEntry& record);
    // The save-folder history as last read.
    const std::vector<std::string>& FolderHistory() const { return m_folderHistory; }
    // Adds a chosen folder to the recent-folder history and rebuilds the waiting list; any thread.
    void RecordFolderChoice(const std::string& path);

    // The workspace webhook switches, effective only while the account has a webhook address.
    bool effectiveWebhookEnabled() const { return HasWebhookUrl() && m_webhookEnabled; }
    void SetEffectiveWebhookEnabled(bool value);
    bool effectiveWaitingWebhookEnabled() const { return HasWebhookUrl() && m_waitingWebhookEnabled; }
    // Changes the waiting-room webhook switch only while webhooks are available.
    void SetEffectiveWaitingWebhookEnabled(bool value);

    // Listener ports.
    bool canEditPortSettings() const;
    bool hasPortWorkspace() const;
    bool canResetWorkspacePorts() const;
    QString resetWorkspacePortsText() const;
    QString portPreferenceDescription() const;
    bool canSaveSettings() const;
    WorkspacePortEditor& PortEditor() { return m_portEditor; }
    void LoadPortConfig();
    void NotifyPortEditor();
    // The account record changed from `previous` to `next` (the window's record already holds `next`).
    void ApplyWorkspacePortAccount(const AccountRecord& previous, const AccountRecord& next);
    AppConfig SavePortSettingsInMemory(AppConfig document, PortSettingsWrite write,
                                       const std::optional<WorkspacePortScope>& stagedScope) const;
    // Stages a workspace port default in the editor (the reset's fetch result), as a finished reset does.
    void StageWorkspacePortDefault(const UdpPortPool& pool, const WorkspacePortScope& scope);
    // Refreshes the account record and stages its workspace port default, or says that none could be had.
    boost::asio::awaitable<void> ResetToWorkspacePortDefaultAsync();
    // Leaving the page drops a reset under way and its staged scope.
    void LeavePage();
    // Ends the reset under way (the window is going away).
    void Dispose();

    // Automatic start.
    bool canEditAutomaticStartup() const;
    QString automaticStartupDescription() const;
    bool canOpenStartupSettings() const;
    void LoadStartupConfig();
    void NotifyStartup();
    boost::asio::awaitable<bool> ApplyAutomaticStartupAsync(AppConfig& document);
    boost::asio::awaitable<void> InitializeAutomaticStartupAsync();
    boost::asio::awaitable<void> RefreshAutomaticStartupAsync();
    // The window became active: refreshes the automatic-start state while the page shows and no automatic-start
    // operation is busy; otherwise nothing.
    void RefreshAutomaticStartup();
    void OpenStartupSettings();

    // The page.
    boost::asio::awaitable<void> OpenSettingsAsync();
    boost::asio::awaitable<void> CloseSettingsAsync();
    // Validates and writes the whole page; closes it on success.
    boost::asio::awaitable<void> SaveSettingsAsync();
    boost::asio::awaitable<void> OpenSpeedLimitsAsync();
    boost::asio::awaitable<void> SelectAutoAcceptFolderAsync();
    boost::asio::awaitable<void> SelectWaitingFolderAsync();

    // The page's save is running.
    bool IsSaving() const { return m_saveSettingsCommand && m_saveSettingsCommand->running(); }

    CommandBase* openSettingsCommand();
    CommandBase* closeSettingsCommand();
    CommandBase* saveSettingsCommand();
    CommandBase* saveSpeedLimitsCommand();
    CommandBase* openSpeedLimitsCommand();
    CommandBase* selectAutoAcceptFolderCommand();
    CommandBase* selectWaitingFolderCommand();
    CommandBase* openStartupSettingsCommand();
    CommandBase* resetToWorkspacePortDefaultCommand();

signals:
    void speedLimitsChanged();
    void editSpeedLimitsChanged();
    void settingsChanged();
    void folderOptionsChanged();
    void waitingRoomChanged();
    void portEditorChanged();
    void startupChanged();
    // The two effective webhook switches: raised with the page, waiting-room and account-record changes.
    void effectiveWebhookChanged();

private:
    bool HasWebhookUrl() const;
    AppConfig& Config() const { return *m_host.Config; }
    const AccountRecord& Account() const { return *m_host.Account; }
    void Toast(const QString& title, const QString& message, ToastKind kind) const;
    boost::asio::awaitable<AppConfig> CurrentSettingsAsync();
    // Takes the current document (unless a newer read or a save landed first) and loads the page from the working
    // copy; false when the model went away meanwhile.
    boost::asio::awaitable<bool> ReloadSettingsPageAsync();
    boost::asio::awaitable<AppConfig> SavePortSettingsAsync(AppConfig document, PortSettingsWrite write,
                                                           std::optional<WorkspacePortScope> stagedScope);
    // Whether the user agrees to turn on overwrites (ConfirmOverwrite or a box through the dialogs).
    boost::asio::awaitable<bool> ConfirmOverwriteAsync();
    QStringList FolderOptions() const;
    // Reads the history again off the UI thread, then rebuilds both lists (only the newest read applies).
    void RefreshFolderHistory();
    boost::asio::awaitable<void> RefreshFolderHistoryAsync();
    boost::asio::awaitable<void> RecordFolderChoiceAsync(std::string path);
    // Takes the store's document after an account change (read `read`; a newer read wins).
    boost::asio::awaitable<void> ReloadPortDocumentAsync(std::uint64_t read, bool forceReload);
    void LoadSpeedLimitFields();
    void RebuildWaitingFolders();
    void RebuildSettingsFolders();
    void MarkWaitingChanged();
    // The typed limits, or none after an error toast.
    std::optional<SpeedLimit::Checked> CheckSpeedLimits(bool uploadEnabled, const QString& uploadText,
                                                        bool downloadEnabled, const QString& downloadText);

    Host m_host;
    Options m_options;
    UiExecutor m_executor;

    bool m_uploadEnabled = false;
    bool m_downloadEnabled = false;
    QString m_uploadText;
    QString m_downloadText;
    int m_uploadUnit = 0;
    int m_downloadUnit = 0;
    bool m_editUploadEnabled = false;
    QString m_editUploadText;
    int m_editUploadUnit = 0;
    bool m_editDownloadEnabled = false;
    QString m_editDownloadText;
    int m_editDownloadUnit = 0;

    WorkspacePortEditor m_portEditor;
    std::optional<WorkspacePortScope> m_stagedPortScope;
    // The save-folder history as last read; the lists are rebuilt from it on the UI thread.
    std::vector<std::string> m_folderHistory;
    std::uint64_t m_folderHistoryReads = 0;
    std::uint64_t m_documentReads = 0;
    // The read (or save) whose document the working copy holds: an older one that lands later is not applied.
    std::uint64_t m_documentApplied = 0;
    bool m_useFixedPort = false;
    QString m_fixedPortText;
    QString m_signalingServerText;
    QString m_stunServerText;
    bool m_autoAcceptTransfers = false;
    bool m_webhookEnabled = true;
    QString m_autoAcceptReceiverPath;
    int m_quickPolicyIndex = 0;
    int m_hubClientPolicyIndex = 0;
    int m_hubServerPolicyIndex = 0;
    bool m_startAutomatically = true;
    bool m_startupBaseline = true;
    QStringList m_settingsFolders;
    int m_settingsFolderIndex = 0;
    bool m_rebuildingSettingsFolders = false;
    QStringList m_waitingFolders;
    int m_waitingFolderIndex = 0;
    bool m_rebuildingWaitingFolders = false;
    bool m_waitingAutoAccept = false;
    QString m_waitingSaveFolder;
    bool m_waitingWebhookEnabled = true;
    bool m_waitingChangedByUser = false;
    bool m_settingWaitingByCode = false;

    QPointer<CommandBase> m_openSettingsCommand;
    QPointer<CommandBase> m_closeSettingsCommand;
    QPointer<CommandBase> m_saveSettingsCommand;
    QPointer<CommandBase> m_saveSpeedLimitsCommand;
    QPointer<CommandBase> m_openSpeedLimitsCommand;
    QPointer<CommandBase> m_selectAutoAcceptFolderCommand;
    QPointer<CommandBase> m_selectWaitingFolderCommand;
    QPointer<CommandBase> m_openStartupSettingsCommand;
    QPointer<CommandBase> m_resetToWorkspacePortDefaultCommand;
};

}  // namespace brevantix
