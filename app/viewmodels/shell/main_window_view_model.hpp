#pragma once
// MainWindowViewModel: the root model of the main window. It owns the screen machine (every screen change goes
// through TryFire), the toasts, the tray and quit states and the glue to hub hosting; the settings page is its child
// `settings`.
// Thread-safety: UI thread only, except TryFire and ShowToast, which may be called from any thread.
#include <QtQml/qqmlregistration.h>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/machines/window_machines.hpp"
#include "app/services/branding/peer_branding.hpp"
#include "app/services/receive/receive_offer_acceptance.hpp"
#include "app/services/webhooks/webhook_phase_runner.hpp"
#include "app/utils/account_records.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/random_source.hpp"
#include "app/utils/toast_kind.hpp"
#include "app/utils/workspace_port_editor.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "app/viewmodels/quick_transfer/peer_branding_value.hpp"
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/room/room_view_model.hpp"
#include "app/viewmodels/settings/settings_view_model.hpp"
#include "app/viewmodels/shell/app_state.hpp"
#include "app/viewmodels/shell/app_toast.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "app/viewmodels/view_model_timeouts.hpp"
#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/state_machine.hpp"
#include "engine/core/wake_lock_coordinator.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/receive/pending_transfer_records.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "engine/transfer/peer_state_machine.hpp"
#include "engine/transfer/quic_peer_events.hpp"

namespace brevantix {

class AppRuntime;
class Clock;
class WebhookPhaseRunner;
class AuthManager;
class CancellationSource;
class IDialogs;
class IHubRuntimeManager;
class IHubHost;
class ReconnectHistoryManager;
class TransferSessionManager;
struct ReceivePolicyNotice;
struct ReconnectHistoryEntry;
struct ReconnectInfo;
class IStartupService;
class IUiDispatcher;
class QuickTransferInviteHandler;
class StartupCoordinator;
class WorkspacePortPreferencesStore;
class AuditSigningKey;
class QuicPeer;
class WebSocketSignaling;
class Client;
class SignalingUtils;
class UdpPortAllocator;
struct LadderRun;
namespace quic {
class SessionCertificate;
}

class MainWindowViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(int state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isInRoom READ isInRoom NOTIFY isInRoomChanged)
    Q_PROPERTY(bool canExitRoom READ canExitRoom NOTIFY canExitRoomChanged)
    Q_PROPERTY(bool canCancelBatchOffer READ canCancelBatchOffer NOTIFY canCancelBatchOfferChanged)
    Q_PROPERTY(bool isSleepPrevented READ isSleepPrevented NOTIFY isSleepPreventedChanged)
    Q_PROPERTY(bool isModeBarVisible READ isModeBarVisible NOTIFY isModeBarVisibleChanged)
    Q_PROPERTY(bool isLobbyMode READ isLobbyMode NOTIFY isLobbyModeChanged)
    Q_PROPERTY(bool isHubMode READ isHubMode NOTIFY isHubModeChanged)
    Q_PROPERTY(bool showUpdateBanner READ showUpdateBanner NOTIFY showUpdateBannerChanged)
    Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY isUpdateAvailableChanged)
    Q_PROPERTY(QString updateBannerText READ updateBannerText NOTIFY updateBannerTextChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString eulaText READ eulaText NOTIFY eulaTextChanged)
    Q_PROPERTY(bool isEulaUpdate READ isEulaUpdate NOTIFY isEulaUpdateChanged)
    Q_PROPERTY(bool canAcceptEula READ canAcceptEula CONSTANT)
    Q_PROPERTY(QString successMessage READ successMessage NOTIFY progressChanged)
    Q_PROPERTY(QString receivedOutputPath READ receivedOutputPath NOTIFY progressChanged)
    Q_PROPERTY(bool isProgressVisible READ isProgressVisible NOTIFY progressChanged)
    Q_PROPERTY(bool isTransferInitiated READ isTransferInitiated NOTIFY progressChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(double progressPercentage READ progressPercentage NOTIFY progressChanged)
    Q_PROPERTY(int appVisibility READ appVisibility NOTIFY appVisibilityChanged)
    Q_PROPERTY(int hostedHubCount READ hostedHubCount NOTIFY hostedProjectsChanged)
    Q_PROPERTY(int hostedClientCount READ hostedClientCount NOTIFY hostedProjectsChanged)
    Q_PROPERTY(QVariantList hostedHubProjects READ hostedHubProjects NOTIFY hostedProjectsChanged)
    Q_PROPERTY(bool showCoffeeCup READ showCoffeeCup NOTIFY coffeeCupChanged)
    Q_PROPERTY(QString coffeeCupTooltip READ coffeeCupTooltip NOTIFY coffeeCupChanged)
    Q_PROPERTY(QObject* toasts READ toasts CONSTANT)
    Q_PROPERTY(QObject* pendingTransfers READ pendingTransfers CONSTANT)
    Q_PROPERTY(QString loginEmail READ loginEmail WRITE SetLoginEmail NOTIFY loginFieldsChanged)
    Q_PROPERTY(QString loginPassword READ loginPassword WRITE SetLoginPassword NOTIFY loginFieldsChanged)
    Q_PROPERTY(QString loginOtpCode READ loginOtpCode WRITE SetLoginOtpCode NOTIFY loginFieldsChanged)
    Q_PROPERTY(QString loginErrorMessage READ loginErrorMessage NOTIFY loginFieldsChanged)
    Q_PROPERTY(bool loginRequires2fa READ loginRequires2fa NOTIFY loginFieldsChanged)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY accountRecordChanged)
    Q_PROPERTY(QString loggedInEmail READ loggedInEmail NOTIFY accountRecordChanged)
    Q_PROPERTY(bool hasWorkspace READ hasWorkspace NOTIFY accountRecordChanged)
    Q_PROPERTY(QStringList workspaceMemberEmails READ workspaceMemberEmails NOTIFY accountRecordChanged)
    Q_PROPERTY(QString blockUnknownText READ blockUnknownText NOTIFY accountRecordChanged)
    Q_PROPERTY(QString auditLoggingText READ auditLoggingText NOTIFY accountRecordChanged)
    Q_PROPERTY(QString internalOnlyText READ internalOnlyText NOTIFY accountRecordChanged)
    Q_PROPERTY(QString twoFactorText READ twoFactorText NOTIFY accountRecordChanged)
    Q_PROPERTY(bool hasWebhookUrl READ hasWebhookUrl NOTIFY accountRecordChanged)
    Q_PROPERTY(brevantix::CommandBase* openAccountCommand READ openAccountCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeAccountCommand READ closeAccountCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* close2faCommand READ close2faCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* loginCommand READ loginCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* logoutCommand READ logoutCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* acceptEulaCommand READ acceptEulaCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openAboutCommand READ openAboutCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeAboutCommand READ closeAboutCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openHubCommand READ openHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeHubCommand READ closeHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeToastCommand READ closeToastCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* applyUpdateCommand READ applyUpdateCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openUrlCommand READ openUrlCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openReceivedPathCommand READ openReceivedPathCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* seeLogsCommand READ seeLogsCommand CONSTANT)
    // Rooms: the room's session, identity, contacts and recent connections.
    Q_PROPERTY(brevantix::RoomViewModel* room READ room CONSTANT)
    Q_PROPERTY(bool canCreateRoom READ CanCreateRoom NOTIFY stagedItemsChanged)
    Q_PROPERTY(QObject* stagedItems READ stagedItems CONSTANT)
    Q_PROPERTY(QObject* uploadPicker READ uploadPicker CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* removeStagedItemCommand READ removeStagedItemCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* clearStagedItemsCommand READ clearStagedItemsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* browseFilesCommand READ browseFilesCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* browseFoldersCommand READ browseFoldersCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* joinRoomCommand READ joinRoomCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* createRoomAndSendFilesCommand READ createRoomAndSendFilesCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* requestFilesCommand READ requestFilesCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* prepareReceiveInviteCommand READ prepareReceiveInviteCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* sendEmailInviteCommand READ sendEmailInviteCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* backToLobbyCommand READ backToLobbyCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelWaitingForPeerCommand READ cancelWaitingForPeerCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelConnectingCommand READ cancelConnectingCommand CONSTANT)
    // About screen and hub page host.
    Q_PROPERTY(QString creditsText READ creditsText CONSTANT)
    Q_PROPERTY(QString appVersionText READ appVersionText CONSTANT)
    Q_PROPERTY(QObject* hub READ hubObject CONSTANT)
    Q_PROPERTY(brevantix::SettingsViewModel* settings READ settings CONSTANT)
    // Connection ladder, reconnect and recent connections.
    Q_PROPERTY(brevantix::CommandBase* reconnectFromHistoryCommand READ reconnectFromHistoryCommand CONSTANT)
    // Peer events, offers and progress.
    Q_PROPERTY(bool showStructuredProgress READ showStructuredProgress NOTIFY progressChanged)
    Q_PROPERTY(QString progressBytesText READ progressBytesText NOTIFY progressChanged)
    Q_PROPERTY(QString progressSpeedText READ progressSpeedText NOTIFY progressChanged)
    Q_PROPERTY(QString progressEtaText READ progressEtaText NOTIFY progressChanged)
    Q_PROPERTY(int transferStorageState READ transferStorageState NOTIFY transferStorageStateChanged)
    Q_PROPERTY(int receiveApproval READ receiveApproval NOTIFY receiveApprovalChanged)
    Q_PROPERTY(QString stagedSelectionSummary READ stagedSelectionSummary NOTIFY stagedItemsChanged)
    Q_PROPERTY(brevantix::CommandBase* cancelBatchOfferCommand READ cancelBatchOfferCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelTransferCommand READ cancelTransferCommand CONSTANT)
    // Pending transfers.
    Q_PROPERTY(bool hasPendingTransfers READ HasPendingTransfers NOTIFY pendingTransfersChanged)
    Q_PROPERTY(bool hasPendingSendTransfers READ HasPendingSendTransfers NOTIFY pendingTransfersChanged)
    Q_PROPERTY(QObject* pendingSendTransfers READ pendingSendTransfers NOTIFY pendingTransfersChanged)
    Q_PROPERTY(brevantix::CommandBase* refreshPendingTransfersCommand READ refreshPendingTransfersCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* removePendingTransferCommand READ removePendingTransferCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* sendPendingTransferCommand READ sendPendingTransferCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveTransferForLaterCommand READ saveTransferForLaterCommand CONSTANT)
    // Transfer controls.
    Q_PROPERTY(brevantix::CommandBase* pauseTransferCommand READ pauseTransferCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* resumeTransferCommand READ resumeTransferCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* retryStorageCommand READ retryStorageCommand CONSTANT)
    // Transfer room state (main_window_transfer_state.cpp).
    // A PeerBrandingValue, as the branding strip takes it.
    Q_PROPERTY(QVariant workspaceBranding READ workspaceBranding NOTIFY workspaceBrandingChanged)
    Q_PROPERTY(bool isSameWorkspace READ isSameWorkspace NOTIFY workspaceBrandingChanged)
    Q_PROPERTY(bool showExternalBadge READ showExternalBadge NOTIFY workspaceBrandingChanged)
    Q_PROPERTY(int connectionRoute READ connectionRoute NOTIFY roomSessionChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(brevantix::CommandBase* sendFilesCommand READ sendFilesCommand CONSTANT)
    Q_PROPERTY(bool canResume READ canResume NOTIFY canResumeChanged)
    Q_PROPERTY(bool isPausedByRemote READ isPausedByRemote NOTIFY isPausedByRemoteChanged)
    Q_PROPERTY(bool isWebhookWaiting READ isWebhookWaiting NOTIFY transferFlagsChanged)
    Q_PROPERTY(bool showWebhookPreLoading READ showWebhookPreLoading NOTIFY transferFlagsChanged)
    Q_PROPERTY(bool showWebhookPostLoading READ showWebhookPostLoading NOTIFY transferFlagsChanged)
    Q_PROPERTY(bool showTransferControls READ showTransferControls NOTIFY transferFlagsChanged)
    Q_PROPERTY(bool showTransferProgress READ showTransferProgress NOTIFY transferFlagsChanged)
    Q_PROPERTY(bool isReceivePolicyWaiting READ isReceivePolicyWaiting NOTIFY receiveApprovalChanged)
    Q_PROPERTY(QString receivePolicyStatus READ receivePolicyStatus NOTIFY receiveApprovalChanged)
    Q_PROPERTY(bool canOpenReceivedPath READ canOpenReceivedPath NOTIFY progressChanged)
    Q_PROPERTY(QString transferStatusMessage READ transferStatusMessage NOTIFY transferStatusMessageChanged)
    Q_PROPERTY(bool showStorageRecoveryActions READ showStorageRecoveryActions NOTIFY showStorageRecoveryActionsChanged)
    Q_PROPERTY(bool canSaveStorageTransfer READ canSaveStorageTransfer NOTIFY canSaveStorageTransferChanged)
    // Account and settings pages.
    Q_PROPERTY(QString workspaceName READ workspaceName NOTIFY accountRecordChanged)
    Q_PROPERTY(bool isWebhookFeatureAvailable READ isWebhookFeatureAvailable NOTIFY accountRecordChanged)
    Q_PROPERTY(QString webhookUrlDisplay READ webhookUrlDisplay NOTIFY accountRecordChanged)
    Q_PROPERTY(QStringList receivePolicyNames READ receivePolicyNames CONSTANT)
    Q_PROPERTY(QVariantList receivePolicyExplanations READ receivePolicyExplanations CONSTANT)
    Q_PROPERTY(bool supportsExternalFileOpening READ supportsExternalFileOpening CONSTANT)
    Q_PROPERTY(QString webSiteUrl READ webSiteUrl CONSTANT)
    Q_PROPERTY(QString accountDashboardUrl READ accountDashboardUrl CONSTANT)
    Q_PROPERTY(QString supportPageUrl READ supportPageUrl CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* refreshAccountCommand READ refreshAccountCommand CONSTANT)
    // Lobby and window glue.
    Q_PROPERTY(bool isGatheringFiles READ isGatheringFiles NOTIFY roomSessionChanged)
    Q_PROPERTY(bool showWebhookUrlMissingWarning READ showWebhookUrlMissingWarning NOTIFY accountRecordChanged)
    Q_PROPERTY(QObject* notificationManager READ notificationManager WRITE SetNotificationManager
                   NOTIFY notificationManagerChanged)

public:
    using Operation = std::function<boost::asio::awaitable<void>()>;
    using InviteJoin = std::function<boost::asio::awaitable<void>(std::string code)>;

    // The account record and the settings document the model starts from (read from the port store).
    struct StartupDocuments {
        AccountRecord Record;
        AppConfig Config;
    };

    // The constructor's collaborators in their documented order; an absent one takes its default. The members
    // after the hub view model are seams of this program's own: where the UI thread, the clock-driven durations,
    // the update service and taskbar attention come from.
    struct Options {
        bool ServicesEnabled = true;
        Operation ReconnectOperation;
        std::shared_ptr<WakeLockCoordinator> WakeLock;
        const AppRuntime* Runtime = nullptr;
        std::shared_ptr<WorkspacePortPreferencesStore> PortStore;
        std::optional<std::string> StartupInvite;
        InviteJoin InviteJoinOperation;
        std::shared_ptr<IStartupService> StartupService;
        HubViewModel* Hub = nullptr;  // adopted as a child

        IUiDispatcher* Dispatcher = nullptr;  // none: one over the current UI context
        ViewModelTimeouts Timeouts{};
        std::optional<std::string> ConnectionString;  // none: the application database
        // Builds the hub host when services are on; none: no hub host.
        std::function<std::unique_ptr<IHubHost>()> CreateHubHost;
        // The silent update preparation: true when an update was downloaded and staged.
        std::function<boost::asio::awaitable<bool>()> PrepareUpdate;
        std::function<void()> ApplyUpdate;
        std::function<void()> RequestTaskbarAttention;
        // The account client; none: the application's when services are on, no account service otherwise.
        std::shared_ptr<AuthManager> Auth;
        // Reads the stored account record on the blocking pool; empty: the record store of ConnectionString.
        std::function<AccountRecord()> LoadAccountRecord;
        // Reads the current settings document; empty: the port store's Synchronize on the blocking pool (or the
        // working copy without a store). Tests hold a read back to order it against a save.
        std::function<boost::asio::awaitable<AppConfig>()> ReadSettings;
        // The documents of the port store, read beforehand off the UI thread (CreateAsync does); none: the
        // constructor reads them itself.
        std::optional<StartupDocuments> Preloaded;
        // The pickers and windows (the application's Dialogs); none: they are not shown (logged once).
        IDialogs* Dialogs = nullptr;

        // Rooms. The executor of the room's signaling and peers; none: a process-wide worker pool.
        std::optional<boost::asio::any_io_executor> WorkerExecutor;
        // Makes a room signaling client over a base address; none: WebSocketSignaling on the worker executor.
        std::function<std::shared_ptr<WebSocketSignaling>(const std::string& baseAddress)> CreateSignaling;
        // Room signaling credentials; none: the account client's. The key and the machine identifier may block
        // (they run on the blocking pool).
        std::function<std::optional<std::string>()> SignalingApiKey;
        std::function<boost::asio::awaitable<TokenResponse>()> GenerateSignalingToken;
        std::function<std::string()> MachineId;
        // The STUN server of direct attempts ("" asks none); none: the settings' server.
        std::optional<std::string> StunServer;
        // Jitter of reconnect backoffs; none: a Mersenne twister seeded from the system.
        std::shared_ptr<IRandom> Random;
        // Stands in for the connection ladder (tests script its outcome); none: the ladder.
        std::function<boost::asio::awaitable<LadderResult>(Role role, CancellationToken token)> ScriptedLadder;

        // Settings and start-up flows. The time source of the update loop's waits (and of the reconnect deadline
        // and the recent-connection ages); none: the system clock.
        std::shared_ptr<Clock> TimeSource;
        // Asks before a settings save turns on destructive overwrites (true: go ahead); none: a Yes/No box through
        // Dialogs, and without dialogs the save stops.
        std::function<boost::asio::awaitable<bool>()> ConfirmOverwrite;

        // Peer events and offers. Makes the session peers (tests pass recording doubles); none: a Client or a
        // Server over the session certificate.
        std::function<std::shared_ptr<QuicPeer>(bool client)> CreatePeer;

        // Send flow. Whether a path is a folder (run on the blocking pool, waited for at most SenderFolderProbe);
        // none: the file system is asked.
        std::function<bool(const std::string& path)> IsFolder;

        // Connection ladder. Reserves the UDP ports of the ladder's candidates; none: the process-wide allocator.
        std::shared_ptr<UdpPortAllocator> PortAllocator;
    };

    static constexpr const char* QuickTransferWakeKey = "quick-transfer";
    static constexpr const char* HubWakeKey = "hub";
    static constexpr const char* HubClientTransferWakeKey = "hub-client-transfer";
    static constexpr const char* HubOtherWindowsWakeKey = "hub-client-transfers-other-windows";
    static constexpr const char* EulaUpdateNote =
        "NOTE: The End User License Agreement has been updated since you last accepted it. Please review the new "
        "terms below.";
    static constexpr const char* UpdateReadyText =
        "A new version of Brevantix has been downloaded. Restart to install.";

    explicit MainWindowViewModel(Options options, QObject* parent = nullptr);
    // The application's way to build the model: the stored documents are read on the blocking pool first, so the
    // UI thread never waits on the disk.
    static boost::asio::awaitable<std::unique_ptr<MainWindowViewModel>> CreateAsync(Options options,
                                                                                   QObject* parent = nullptr);
    ~MainWindowViewModel() override;

    // Screen machine.
    AppState State() const { return m_state; }
    int state() const { return static_cast<int>(m_state); }
    // Fires when the current state permits or ignores the trigger; false (quietly) otherwise. From a worker
    // thread it runs on the UI thread and waits for it.
    bool TryFire(AppTrigger trigger);
    bool CanFire(AppTrigger trigger) const;
    TransferPhase Phase() const { return m_phase; }
    bool TryFirePhase(TransferPhaseTrigger trigger);
    AppState AccountReturnState() const { return m_accountReturnState; }

    bool isInRoom() const { return IsInRoomState(m_state); }
    bool canExitRoom() const { return m_state != AppState::InRoom_Transferring && m_state != AppState::InRoom_Paused; }
    bool canCancelBatchOffer() const;
    bool isSleepPrevented() const { return IsSleepPreventedState(m_state); }
    bool isModeBarVisible() const { return m_state == AppState::Lobby || m_state == AppState::Hub; }
    bool isLobbyMode() const { return m_state == AppState::Lobby; }
    bool isHubMode() const { return m_state == AppState::Hub; }

    // Agreement.
    QString eulaText() const;
    bool isEulaUpdate() const { return m_isEulaUpdate; }
    bool canAcceptEula() const { return true; }
    // Stores the accepted agreement, leaves the agreement screen and lets a queued start-up invite go ahead.
    // Stays on the agreement (with an error toast) when the settings cannot be saved.
    boost::asio::awaitable<void> AcceptEulaAsync();

    // About screen and hub page host.
    // The open-source components the build links, each with its licence and project address.
    static QString creditsText();
    // "Version " and the application version.
    static QString appVersionText();
    QObject* hubObject() const { return m_hub.data(); }
    RoomViewModel* room() const { return m_room; }

    // Room fields the machine clears.
    QString statusMessage() const { return m_statusMessage; }
    void SetStatusMessage(const QString& value);
    QString successMessage() const { return m_progress.SuccessMessage; }
    QString receivedOutputPath() const { return m_progress.ReceivedOutputPath; }
    bool isProgressVisible() const { return m_progress.IsProgressVisible; }
    bool isTransferInitiated() const { return m_progress.IsTransferInitiated; }
    bool isSending() const { return m_progress.IsSending; }
    QString progressText() const { return m_progress.ProgressText; }
    double progressPercentage() const { return m_progress.ProgressPercentage; }
    void SetProgressText(const QString& value);
    void SetSending(bool value);
    void SetWebhookProcessing(bool value) { m_isWebhookProcessing = value; }
    // Marks the room as made to send the staged files once the peer has joined.
    void SetSendAfterRoomCreated(bool value) { m_sendAfterRoomCreated = value; }

    // Toasts: at most MaxTransientToasts that expire, the oldest going first; 0 seconds makes one persistent.
    void ShowToast(const QString& title, const QString& message, int kind, int seconds,
                   CommandBase* action = nullptr);
    void ShowToast(const QString& title, const QString& message, ToastKind kind, int seconds,
                   CommandBase* action = nullptr) {
        ShowToast(title, message, static_cast<int>(kind), seconds, action);
    }
    ObjectListModel<AppToast>& Toasts() { return *m_toasts; }
    QObject* toasts() const { return m_toasts; }
    void ClearPersistentToasts();

    // Tray and quit.
    HubAppVisibilityState AppVisibility() const { return m_visibility.State(); }
    int appVisibility() const { return static_cast<int>(AppVisibility()); }
    void HideToTray();
    void ShowFromTray();
    void BeginQuit();
    void CancelQuit();
    void CompleteQuit();
    bool ShouldHideOnClose() const;
    std::function<bool()> IsTrayAvailable = [] { return false; };
    // The end of the quit sequence: waits for the queued account update, stops the hub host, then disposes.
    boost::asio::awaitable<void> ShutdownAsync();
    void Dispose() noexcept;
    // When the window opens: without a working QUIC stack (`probe`, default the stack's own, names the failure)
    // the user is told in a message box, and `closeWindow` runs once it is closed.
    boost::asio::awaitable<void> CheckQuicSupportAsync(IDialogs& dialogs, std::function<void()> closeWindow,
                                                       std::function<std::optional<std::string>()> probe = {});

    // Hub glue.
    IHubHost* HubHost() const { return m_hubHost.get(); }
    HubViewModel& Hub() const { return *m_hub; }
    int hostedHubCount() const;
    // The member connections of all hosted projects, and those projects (none without a hub host).
    int hostedClientCount() const;
    std::vector<HostedProjectInfo> HostedHubProjects() const;
    QVariantList hostedHubProjects() const;
    // Which workspace names, logos and badge the window shows for this account (and the connected peer).
    PeerBranding WorkspaceBranding() const;
    // "1 active Hub", otherwise the count followed by " active Hubs".
    static std::string ActiveHubsText(int count);
    void ApplyActiveProjectCount(int count);
    // The tray menu's way to a hosted project: the hub page, refreshed, with that project selected when listed.
    boost::asio::awaitable<void> OpenHostedProjectAsync(std::string projectId);
    bool showCoffeeCup() const;
    QString coffeeCupTooltip() const;

    // Updates.
    bool isUpdateAvailable() const { return m_isUpdateAvailable; }
    QString updateBannerText() const { return m_updateBannerText; }
    bool showUpdateBanner() const { return m_isUpdateAvailable && isModeBarVisible(); }
    boost::asio::awaitable<void> CheckForUpdatesAsync();

    // Settings.
    const AppConfig& Config() const { return m_config; }
    const AccountRecord& CurrentAccountRecord() const { return m_accountRecord; }
    SettingsViewModel* settings() const { return m_settings; }
    // Pushes the speed limits into the current peer (nothing without one).
    void ApplyThrottling();

    // Account.
    QString loginEmail() const { return m_loginEmail; }
    void SetLoginEmail(const QString& value) { SetField(m_loginEmail, value, &MainWindowViewModel::loginFieldsChanged); }
    QString loginPassword() const { return m_loginPassword; }
    void SetLoginPassword(const QString& value) {
        SetField(m_loginPassword, value, &MainWindowViewModel::loginFieldsChanged);
    }
    QString loginOtpCode() const { return m_loginOtpCode; }
    void SetLoginOtpCode(const QString& value) {
        SetField(m_loginOtpCode, value, &MainWindowViewModel::loginFieldsChanged);
    }
    QString loginErrorMessage() const { return m_loginErrorMessage; }
    bool loginRequires2fa() const { return m_loginRequires2fa; }
    bool isLoggedIn() const;
    QString loggedInEmail() const;
    bool hasWorkspace() const { return m_accountRecord.Workspace.has_value(); }
    QStringList workspaceMemberEmails() const;
    QString blockUnknownText() const;
    QString auditLoggingText() const;
    QString internalOnlyText() const;
    QString twoFactorText() const;
    bool hasWebhookUrl() const;
    // Stores a different record and runs the account-change steps; the same record does nothing.
    void SetAccountRecord(AccountRecord record);
    void OnAccountRecordChanged(const AccountRecord& previous, const AccountRecord& next);
    boost::asio::awaitable<void> LoginAsync();
    boost::asio::awaitable<void> LogoutAsync();
    boost::asio::awaitable<void> OpenAccountAsync();
    void Close2fa();
    void CloseAccount();
    boost::asio::awaitable<void> InitializeAuthManagerAsync();
    // Fetches the account record anew; true when it was stored and taken over.
    boost::asio::awaitable<bool> RefreshAccountRecordAsync();
    // Trimmed and lower-cased; none for blank text.
    static std::optional<std::string> NormalizeHubAccount(const std::string& text);
    boost::asio::awaitable<void> RefreshHubAccountFromSharedStoreAsync(bool rescan);
    // The account client's start-up work (invalid with services off).
    Task<void> AuthInitialization() const { return m_authInitialization; }
    // The last queued hub account update.
    Task<void> AccountUpdateChain() const { return m_accountChain; }

    // Last mode.
    boost::asio::awaitable<void> RestoreLastModeAsync();
    bool LastModeRestoreStarted() const { return m_lastModeRestoreStarted; }
    // The restore started with the model (invalid when none was started).
    Task<void> LastModeRestore() const { return m_lastModeRestore; }
    QuickTransferInviteHandler& InviteHandler() { return *m_inviteHandler; }
    StartupCoordinator& Startup() { return *m_startup; }

    CommandBase* openAccountCommand();
    CommandBase* closeAccountCommand();
    CommandBase* close2faCommand();
    CommandBase* loginCommand();
    CommandBase* logoutCommand();
    CommandBase* acceptEulaCommand();
    CommandBase* openAboutCommand();
    CommandBase* closeAboutCommand();
    CommandBase* openHubCommand();
    CommandBase* closeHubCommand();
    CommandBase* closeToastCommand();
    CommandBase* applyUpdateCommand();
    CommandBase* openUrlCommand();
    CommandBase* openReceivedPathCommand();
    CommandBase* seeLogsCommand();
    void SetReceivedOutputPath(const QString& value);

    // ---- Rooms: creating, joining, identity, leaving (main_window_rooms.cpp, main_window_identity.cpp,
    // main_window_leave.cpp). UI thread unless marked.
    // The items staged for sending: a list model of paths, shared with the upload picker.
    QStringList StagedItems() const;
    // Replaces the whole list (cleared, then appended in order); the same list does nothing.
    void SetStagedItems(const QStringList& items);
    ObjectListModel<StagedItem>& StagedItemsModel() { return *m_stagedItems; }
    QObject* stagedItems() const { return m_stagedItems; }
    UploadPickerViewModel& UploadPicker() { return *m_uploadPicker; }
    QObject* uploadPicker() const { return m_uploadPicker; }
    bool CanCreateRoom() const { return m_stagedItems->count() > 0; }
    // Removes that path (ordinal comparison); an absent path changes nothing.
    void RemoveStagedItem(const QString& path);
    void ClearStagedItems();
    boost::asio::awaitable<void> BrowseFilesAsync();
    boost::asio::awaitable<void> BrowseFoldersAsync();
    CommandBase* removeStagedItemCommand();
    CommandBase* clearStagedItemsCommand();
    CommandBase* browseFilesCommand();
    CommandBase* browseFoldersCommand();
    // Whether an invitation may take over the window now.
    bool CanAcceptQuickTransferInvite() const;

    boost::asio::awaitable<void> CreateRoom();
    boost::asio::awaitable<void> JoinRoom();
    boost::asio::awaitable<void> JoinInviteAsync(std::string code, InviteJoin joinOperation);
    boost::asio::awaitable<void> CreateRoomAndSendFiles();
    // A new session peer (a Client or a Server) over the session certificate; it becomes the current peer.
    std::shared_ptr<QuicPeer> CreateSessionPeer(bool client);
    std::shared_ptr<QuicPeer> CurrentPeer() const { return m_peer; }
    // Connects the room's peer: direct, one role swap, then the relay (main_window_ladder.cpp).
    boost::asio::awaitable<LadderResult> RunConnectionLadderAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                                  CancellationSource session,
                                                                  CancellationToken token, Role role,
                                                                  std::optional<std::string> reconnectCode);
    void FailWithTroubleshooting(CancellationSource source, const std::string& reason);
    boost::asio::awaitable<bool> TryHandleWorkspacePolicyRejectionAsync(std::optional<int> status,
                                                                        CancellationSource source);

    // Identity. The public key is the Base64 SubjectPublicKeyInfo of the one signing key of this model.
    std::optional<std::string> GetSessionPublicKey();
    void EnsureSigningKey();
    void SetupPeerAuditKeys();
    void WirePeerInfoHandler(const std::shared_ptr<WebSocketSignaling>& signaling);
    boost::asio::awaitable<void> ApplyPeerInfoAsync(std::shared_ptr<const PeerInfo> info);
    void ApplyPeerInfoToPeer(const PeerInfo& info);
    void ReapplyPeerIdentityIfCached();
    const std::optional<ReconnectInfo>& CurrentReconnectInfo() const { return m_reconnectInfo; }
    void SetReconnectInfo(std::optional<ReconnectInfo> info) { m_reconnectInfo = std::move(info); }

    // Leaving and clean-up.
    boost::asio::awaitable<void> CleanupNetworkResourcesAsync();
    boost::asio::awaitable<void> LeaveQuickTransferAsync();
    boost::asio::awaitable<void> LeaveQuickTransferCoreAsync(bool showToast);
    boost::asio::awaitable<void> BackToLobby();
    boost::asio::awaitable<void> CancelWaitingForPeer();
    void CancelConnecting();
    // Writes the clipboard when the window offers one (true); the room's code and the hub's links are copied with it.
    std::function<bool(const QString& text)> WriteClipboard;
    // Waits delay plus 0-499 ms of jitter, then returns min(2 × delay, maximum).
    boost::asio::awaitable<int> BackoffAsync(int delayMs, int maximumMs, IRandom& random, CancellationToken token);
    // The end of one attempt of a retry loop: another attempt after the backoff, or the end of the loop.
    enum class RetryStep { Retry, Stop };
    // Runs `attempt` until it says Stop (or the model goes away), waiting BackoffAsync(delayMs, maximumMs) between
    // attempts; `delayMs` holds the next wait (an attempt may set it back). A failure ends the loop and is rethrown.
    boost::asio::awaitable<void> RetryWithBackoffAsync(int& delayMs, int maximumMs, IRandom& random,
                                                       CancellationToken token,
                                                       std::function<boost::asio::awaitable<RetryStep>()> attempt);
    static bool IsConnectedToPeer(const std::shared_ptr<QuicPeer>& peer);
    // The reconnect procedure's signaling callbacks for one attempt (its client becomes the active one), and its
    // connect call: the stored role and reconnect code, the hardware hash only for the original server.
    void WireReconnectSignaling(const std::shared_ptr<WebSocketSignaling>& signaling, CancellationSource attempt,
                                CancellationSource session, int generation);
    boost::asio::awaitable<std::pair<bool, std::optional<std::string>>> ConnectReconnectSignalingAsync(
        std::shared_ptr<WebSocketSignaling> signaling, std::optional<std::string> token);
    int RoomGeneration() const { return m_roomGeneration.load(); }
    bool IsLeavingLocally() const { return m_isLeavingLocally.load(); }
    bool IsSignalingRoleSwapInProgress() const { return m_signalingRoleSwapInProgress.load(); }

    CommandBase* joinRoomCommand();
    CommandBase* createRoomAndSendFilesCommand();
    CommandBase* requestFilesCommand();
    CommandBase* prepareReceiveInviteCommand();
    CommandBase* sendEmailInviteCommand();
    CommandBase* backToLobbyCommand();
    CommandBase* cancelWaitingForPeerCommand();
    CommandBase* cancelConnectingCommand();
    WebhookPhaseRunner& WebhookRunner() { return *m_webhookRunner; }

    // Send flow, pending transfers, reconnect and its history. The stores exist with services on only.
    TransferSessionManager* PendingTransferStore() const { return m_pendingTransferStore.get(); }
    ReconnectHistoryManager* ReconnectHistoryStore() const { return m_reconnectHistoryStore.get(); }
    ObjectListModel<PendingTransferDisplay>& PendingTransfers() { return *m_pendingTransfers; }
    QObject* pendingTransfers() const { return m_pendingTransfers; }
    boost::asio::awaitable<void> StartHubHostingAsync();
    boost::asio::awaitable<void> SendFilesAsync();
    boost::asio::awaitable<void> RequestFilesAsync();
    // Runs RequestFilesCommand and awaits it.
    boost::asio::awaitable<void> PrepareReceiveInviteAsync();
    boost::asio::awaitable<void> SendEmailInviteAsync();
    // The default reconnect operation (run on entering Reconnecting).
    boost::asio::awaitable<void> ReconnectPeersAsync();
    boost::asio::awaitable<void> ResumeTransferAfterReconnectAsync(ReconnectInfo info);
    boost::asio::awaitable<void> LoadPendingTransfersAsync();
    // LoadPendingTransfersAsync for the refresh command: a store failure fails it.
    boost::asio::awaitable<void> RefreshPendingTransfers();
    // LoadPendingTransfersAsync with its failure logged instead of thrown.
    boost::asio::awaitable<void> RefreshPendingTransfersSafeAsync();
    boost::asio::awaitable<void> RemovePendingTransferAsync(PendingTransferDisplay* row);
    boost::asio::awaitable<void> SendPendingTransferAsync(PendingTransferDisplay* row);
    boost::asio::awaitable<void> PauseTransferAsync();
    boost::asio::awaitable<void> ResumeTransferAsync();
    boost::asio::awaitable<void> RetryStorageAsync();
    boost::asio::awaitable<void> SaveTransferForLaterAsync();
    void ShowReceivePolicyNotice(const ReceivePolicyNotice& notice);
    // Send flow (main_window_send.cpp): the batch id of a pending send being resumed, and the accepted part of
    // the current send (batch id, total bytes, top-level source paths).
    const std::optional<std::string>& PendingBatchId() const { return m_pendingBatchId; }
    void SetPendingBatchId(std::optional<std::string> batchId) { m_pendingBatchId = std::move(batchId); }
    const std::optional<std::string>& AcceptedSendBatchId() const { return m_acceptedSendBatchId; }
    std::int64_t AcceptedTotalBytes() const { return m_acceptedTotalBytes; }
    const std::vector<std::string>& AcceptedSourcePaths() const { return m_acceptedSourcePaths; }
    // The last started save of an accepted send (invalid when none runs).
    Task<void> PersistSendChain() const { return m_persistSendChain; }

    // ---- Connection ladder, reconnect and recent connections (main_window_ladder.cpp,
    // main_window_reconnect.cpp). UI thread.
    // The client's direct attempt: (connected, timed out). After the time limit the client is stopped and its
    // start awaited before this returns.
    struct RaceResult {
        bool Connected = false;
        bool TimedOut = false;
        bool operator==(const RaceResult&) const = default;
    };
    boost::asio::awaitable<RaceResult> RunClientConnectionRaceAsync(std::shared_ptr<Client> client,
                                                                    std::shared_ptr<SignalingUtils> candidates,
                                                                    std::string phase, CancellationSource session);
    boost::asio::awaitable<LadderResult> WaitForRelayPeerAsync(std::shared_ptr<QuicPeer> peer, Role role,
                                                               std::optional<std::string> reconnectCode,
                                                               std::optional<std::string> remoteThumbprint,
                                                               CancellationSource session);
    // Stops the session peer and makes one of `role` over the session certificate, keeping its sender map,
    // receiver-side batch and sending flag.
    boost::asio::awaitable<std::shared_ptr<QuicPeer>> ReplacePeerForRoleAsync(Role role);
    // The rows of the recent-connections card: maps with reconnectCode, originalRole, remoteDisplayName and
    // initiatedText.
    boost::asio::awaitable<void> ReconnectFromHistory(std::optional<ReconnectHistoryDisplay> row);
    // The commands take a row of reconnectHistory (a map) or its index.
    CommandBase* reconnectFromHistoryCommand();
    int ReconnectGeneration() const { return m_reconnectGeneration.load(); }

    // ---- Peer events, offer decisions, progress (main_window_peer_events.cpp, main_window_offers.cpp) ----
    // Installs a fresh progress reporter on the current peer; reports of older reporters or peers are ignored.
    void TrackProgress();
    // Shows the outcome of a batch or of a refused offer (UI thread).
    void HandleFileTransferCompleted(FileTransferStatus status);
    bool showStructuredProgress() const { return m_progress.ShowStructuredProgress; }
    QString progressBytesText() const { return m_progress.ProgressBytesText.value_or(QString()); }
    QString progressSpeedText() const { return m_progress.ProgressSpeedText.value_or(QString()); }
    QString progressEtaText() const { return m_progress.ProgressEtaText.value_or(QString()); }
    TransferStorageState CurrentTransferStorageState() const { return m_transferStorageState; }
    int transferStorageState() const { return static_cast<int>(m_transferStorageState); }
    ReceiveApprovalState ReceiveApproval() const { return m_receiveApproval; }
    int receiveApproval() const { return static_cast<int>(m_receiveApproval); }
    // The offer dialog's model while one is shown, else null.
    FileOfferDialogViewModel* CurrentOfferDialog() const { return m_offerDialog.data(); }
    // The handling of the last offered batch (it ends after the batch ended or was refused).
    Task<void> OfferHandling() const { return m_offerHandling; }
    // Staged selection: a path inside another given path is dropped; blank and staged paths are skipped.
    void AddStagedItems(const std::vector<std::string>& paths);
    // "1 item ready to share", else "{n} items ready to share".
    QString stagedSelectionSummary() const;
    // Posts a pending-transfer refresh to the UI thread; any thread. Refreshes queued while one runs are served by
    // one more load after it.
    void QueuePendingTransfersRefresh();
    // The accepted part of a send becomes the staged selection and the pending send that is returned.
    PendingSendTransfer ApplyAcceptedSendBatch(const VirtualBatchMap& accepted,
                                               const std::vector<std::string>& selectedPaths);
    // While gathering the scan stops (nothing is sent to the peer); otherwise the offer is withdrawn.
    boost::asio::awaitable<void> CancelBatchOfferAsync();
    CommandBase* cancelBatchOfferCommand();
    // Ends the running attempt with a plain cancellation (nothing without a peer).
    boost::asio::awaitable<void> CancelTransferAsync();
    CommandBase* cancelTransferCommand();
    // Rebuilds the pending list: sends first (their accepted part only), then receives.
    void ApplyLoadedTransfers(const std::vector<PendingSendTransfer>& sends,
                              const std::vector<PendingReceiveTransfer>& receives);
    // Rebuilds the pending list from its rows, in their order.
    void ApplyPendingRows(const std::vector<PendingTransferRow>& rows);
    // Webhook notices (main_window_webhook_notices.cpp). The peer's webhook state and Markdown as the sending side
    // shows them; notices are shown one after another, each state at most once per transfer. Any thread.
    void HandlePeerWebhookState(PeerWebhookState state, std::optional<std::string> markdown);
    void HandlePeerMarkdown(const std::string& text);
    void ShowWebhookNotice(QString title, QString heading, std::string markdown, int kind,
                           std::optional<PeerWebhookState> state);
    void ShowWebhookRejection(const std::optional<std::string>& markdown);
    void ShowPartialWebhookNotice(const std::optional<std::string>& markdown);
    void BeginWebhookPost();
    // The last queued notice (it ends once that notice was closed).
    Task<void> WebhookNoticeChain() const { return m_webhookNoticeChain; }
    // Whether connection diagnostics may run now: no webhook or finalisation phase, no files being gathered. Read
    // by the peer from any thread; kept up to date on the UI thread.
    bool DiagnosticsAllowed() const { return m_diagnosticsAllowed->load(); }
    void RefreshDiagnosticsEligibility();

    // ---- Pending transfers (main_window_pending.cpp) ----
    bool HasPendingTransfers() const { return m_pendingTransfers->count() > 0; }
    bool HasPendingSendTransfers() const;
    // The send rows of PendingTransfers in their order: a live filtered view of that list, not a copy.
    QAbstractItemModel& PendingSendTransfers() const { return *m_pendingSendTransfers; }
    QObject* pendingSendTransfers() const { return m_pendingSendTransfers; }
    // Announces hasPendingTransfers, hasPendingSendTransfers and pendingSendTransfers.
    void AnnouncePendingTransfers() { emit pendingTransfersChanged(); }
    CommandBase* refreshPendingTransfersCommand();
    CommandBase* removePendingTransferCommand();
    CommandBase* sendPendingTransferCommand();
    CommandBase* saveTransferForLaterCommand();
    // Opens the file or folder picker and stages what was chosen.
    boost::asio::awaitable<void> BrowseAndStageAsync(bool folders);
    // Removals under way, by (batch id, receiving): a reload's fresh rows keep showing them (UI thread).
    std::set<std::pair<std::string, bool>> m_removingTransfers;
    // The current row of a transfer in the list, or null.
    PendingTransferDisplay* FindPendingRow(const std::string& batchId, bool receiving) const;

    // ---- Transfer controls and quick-transfer webhooks (main_window_controls.cpp, main_window_webhooks.cpp).
    // UI thread. The controls do nothing without a peer.
    CommandBase* pauseTransferCommand();
    CommandBase* resumeTransferCommand();
    CommandBase* retryStorageCommand();
    // Opens ReceivedOutputPath in the file manager (a file: its folder); nothing when it is blank.
    boost::asio::awaitable<void> OpenReceivedPathAsync();
    // The received transfer as the workspace webhook sees it; later values are set on copies.
    struct TransferWebhookSnapshot {
        bool Enabled = false;
        std::optional<std::string> WebhookUrl;
        NetworkManifest Manifest;
        std::string TransferId;
        std::string DeterministicId;
        std::string SessionId;
        std::string BatchId;
        std::optional<std::int32_t> SenderUserId;
        std::optional<std::int32_t> ReceiverUserId;
        std::optional<std::int32_t> SenderWorkspaceId;
        std::optional<std::int32_t> ReceiverWorkspaceId;
        std::optional<std::string> SenderEmail;
        std::optional<std::string> ReceiverEmail;
        std::int32_t FileCount = 0;
        std::int64_t TotalBytes = 0;
        std::int64_t ResumeOffset = 0;
        std::optional<std::string> SaveFolder;

        bool operator==(const TransferWebhookSnapshot&) const = default;
        // "TransferWebhookSnapshot { Enabled = true, WebhookUrl = ..., ... }", the properties in order.
        std::string ToString() const;
    };
    class QuickWebhookObserver;
    class QuickWebhookPeerChannel;
    // The snapshot of an offer on `peer` (its current receive batch, else the manifest JSON).
    TransferWebhookSnapshot CreateReceiveWebhookSnapshot(const std::shared_ptr<QuicPeer>& peer,
                                                         const std::string& manifestJson, std::int32_t fileCount,
                                                         std::int64_t totalBytes) const;
    static WebhookTransferContext ToWebhookContext(const TransferWebhookSnapshot& snapshot);
    const std::optional<TransferWebhookSnapshot>& WebhookSnapshot() const { return m_webhookSnapshot; }
    void SetWebhookSnapshot(std::optional<TransferWebhookSnapshot> snapshot) { m_webhookSnapshot = std::move(snapshot); }
    // The pre phase of the current received transfer; without a snapshot the peer's offer passes as it stands.
    boost::asio::awaitable<WebhookPreCheckResult> RunPreWebhookAsync(std::shared_ptr<QuicPeer> peer,
                                                                     std::optional<NetworkManifest> approved,
                                                                     std::optional<std::string> markdown,
                                                                     ReceiveStoragePolicy policy);
    // The post phase; true at once without an enabled snapshot that has a webhook URL.
    boost::asio::awaitable<bool> RunPostWebhookAsync(std::shared_ptr<QuicPeer> peer);
    // The end of a received transfer: the post phase when it completed, then the outcome.
    boost::asio::awaitable<void> FinalizeReceiveWebhookAsync(std::shared_ptr<QuicPeer> peer, FileTransferStatus status);

    // ---- Transfer room state (main_window_transfer_state.cpp): what the room pages show, derived from the state,
    // the progress, the transfer phase, the receive approval, the storage state and the peer session. UI thread.
    QVariant workspaceBranding() const;
    bool isSameWorkspace() const;
    bool showExternalBadge() const;
    // ConnectionRouteStatus: 2 (relay) while the relay mode is active, else 1 (direct).
    int connectionRoute() const;
    bool canSend() const;
    CommandBase* sendFilesCommand();
    // This side holds a pause of the current peer session (it may resume).
    bool canResume() const;
    // The peer holds a pause of the current peer session (alone or together with this side).
    bool isPausedByRemote() const;
    bool isWebhookChecking() const { return m_phase == TransferPhase::PreChecking; }
    bool isWebhookProcessing() const { return m_phase == TransferPhase::PostProcessing; }
    bool isTransferFinalizing() const {
        return m_phase == TransferPhase::Finalizing || m_phase == TransferPhase::PostProcessing;
    }
    bool isWebhookWaiting() const { return isWebhookChecking() || isWebhookProcessing(); }
    bool showWebhookPreLoading() const { return isWebhookChecking() && !m_progress.IsSending; }
    bool showWebhookPostLoading() const { return isWebhookProcessing(); }
    bool showTransferControls() const;
    bool showTransferProgress() const { return m_progress.IsProgressVisible && !isWebhookProcessing(); }
    bool isReceivePolicyWaiting() const;
    QString receivePolicyStatus() const;
    bool canOpenReceivedPath() const;
    QString transferStatusMessage() const;
    bool showStorageRecoveryActions() const;
    bool canSaveStorageTransfer() const;
    // Raises the changes of the pause members (CanResume, IsPausedByRemote) and of what follows the peer session.
    void NotifyPeerSessionChanged();
    // ---- Lobby and window glue (main_window_lobby.cpp). UI thread.
    static constexpr const char* GatheringFilesPhase = "Gathering files...";
    // The connection phase is the scan of the staged items (the only phase the overlay offers Cancel in).
    bool isGatheringFiles() const;
    // The account has a workspace whose webhook URL is blank or missing.
    bool showWebhookUrlMissingWarning() const;
    // The window's in-window notification host, handed over when the window opens (none before).
    QObject* notificationManager() const { return m_notificationManager.data(); }
    void SetNotificationManager(QObject* host);
    // The window became active: refreshes the automatic-start state while the settings page shows and no
    // automatic-start operation is busy; otherwise nothing.
    void RefreshAutomaticStartup();

signals:
    void stateChanged();
    void isInRoomChanged();
    void canExitRoomChanged();
    void canCancelBatchOfferChanged();
    void isSleepPreventedChanged();
    void isModeBarVisibleChanged();
    void isLobbyModeChanged();
    void isHubModeChanged();
    void showUpdateBannerChanged();
    void isUpdateAvailableChanged();
    void updateBannerTextChanged();
    void statusMessageChanged();
    void transferStatusMessageChanged();
    void showStorageRecoveryActionsChanged();
    void canSaveStorageTransferChanged();
    void eulaTextChanged();
    void isEulaUpdateChanged();
    void progressChanged();
    void appVisibilityChanged();
    void hostedProjectsChanged();
    void coffeeCupChanged();
    void loginFieldsChanged();
    void accountRecordChanged();
    void roomSessionChanged();
    void stagedItemsChanged();
    void canSendChanged();
    // Connection ladder, reconnect and recent connections.
    void transferStorageStateChanged();
    void receiveApprovalChanged();
    // Pending transfers.
    void pendingTransfersChanged();
    // Transfer room state.
    void workspaceBrandingChanged();
    void canResumeChanged();
    void isPausedByRemoteChanged();
    // The flags that follow the transfer phase, the progress and the receive approval.
    void transferFlagsChanged();
    // Lobby and window glue.
    void notificationManagerChanged();

private:
    using ScreenMachine = StateMachine<AppState, AppTrigger>;
    using PhaseMachine = StateMachine<TransferPhase, TransferPhaseTrigger>;

    struct Progress {
        QString SuccessMessage;
        QString ReceivedOutputPath;
        bool IsProgressVisible = false;
        bool IsTransferInitiated = false;
        bool IsSending = false;
        bool ShowStructuredProgress = false;
        double ProgressPercentage = 0;
        QString ProgressText;
        std::optional<QString> ProgressBytesText;
        std::optional<QString> ProgressSpeedText;
        std::optional<QString> ProgressEtaText;
        bool operator==(const Progress&) const = default;
    };

    void BuildMachines();
    bool FireOnUiThread(AppTrigger trigger);
    void WriteState(AppState state);
    void OnTransitioned(const ScreenMachine::Transition& transition);
    void UpdateProgress(const std::function<void(Progress&)>& change);
    void SetQuickTransferWakeRequirement();
    bool FireVisibility(HubAppVisibilityTrigger trigger);
    void RemoveToast(AppToast* toast);
    // Each runs its store on the blocking pool; a failure is logged (and the save reports false).
    boost::asio::awaitable<bool> SaveSettingsDocumentAsync(AppConfig document);
    boost::asio::awaitable<void> SaveLastModeAsync(std::string mode);
    boost::asio::awaitable<AccountRecord> LoadAccountRecordAsync();
    boost::asio::awaitable<AccountRecord> ReadAccountRecordInOrderAsync(std::function<AccountRecord()> read);
    static StartupDocuments ReadStartupDocuments(const WorkspacePortPreferencesStore& store);
    void LogNotBuiltOnce(const char* what);
    void DisposeCore();
    Task<void> m_lastModeRestore;
    void StartBackgroundWork();
    boost::asio::awaitable<void> UpdateCheckLoopAsync();
    boost::asio::awaitable<void> OpenHubAsync();
    boost::asio::awaitable<void> CloseHubAsync();

    Options m_options;
    UiExecutor m_executor;
    // The dispatcher in use, shared with callbacks of engine objects that may outlive the model (a given one is not
    // owned: its owner keeps it alive).
    std::shared_ptr<IUiDispatcher> m_sharedDispatcher;
    IUiDispatcher* m_dispatcher;
    std::unique_ptr<ScreenMachine> m_machine;
    std::unique_ptr<PhaseMachine> m_phaseMachine;
    AppState m_state = AppState::Lobby;
    AppState m_accountReturnState = AppState::Lobby;
    TransferPhase m_phase = TransferPhase::None;
    HubAppVisibilityMachine m_visibility;

    AppConfig m_config;
    AccountRecord m_accountRecord;
    std::shared_ptr<WakeLockCoordinator> m_wakeLock;
    std::uint64_t m_wakeSubscription = 0;
    // The coordinator's last reported state; written on whichever thread changed a requirement.
    std::shared_ptr<std::atomic<HubWakeLockState>> m_wakeState =
        std::make_shared<std::atomic<HubWakeLockState>>(HubWakeLockState::Released);
    std::shared_ptr<IStartupService> m_startupService;
    std::unique_ptr<StartupCoordinator> m_startup;
    std::uint64_t m_startupSubscription = 0;
    std::unique_ptr<QuickTransferInviteHandler> m_inviteHandler;
    std::unique_ptr<IHubHost> m_hubHost;
    std::uint64_t m_activeProjectsSubscription = 0;
    std::uint64_t m_remoteTransfersSubscription = 0;
    std::uint64_t m_accountRefreshSubscription = 0;
    std::uint64_t m_hostedProjectsSubscription = 0;
    QPointer<HubViewModel> m_hub;
    RoomViewModel* m_room = nullptr;  // a child, made in the constructor
    QMetaObject::Connection m_hubWakeConnection;
    ObjectListModel<AppToast>* m_toasts;
    // Blocking stores (database-backed with services on, inert otherwise); run on the blocking pool.
    std::function<bool(const AppConfig&)> m_saveSettings;
    std::function<void(const std::string&)> m_saveLastMode;
    std::function<std::optional<std::string>()> m_loadLastMode;

    QString m_statusMessage;
    Progress m_progress;
    bool m_isWebhookProcessing = false;
    bool m_sendAfterRoomCreated = false;
    bool m_isEulaUpdate = false;
    bool m_isUpdateAvailable = false;
    QString m_updateBannerText;
    bool m_lastModeRestoreStarted = false;
    bool m_disposed = false;
    std::mutex m_notBuiltMutex;
    std::vector<std::string> m_notBuiltLogged;

    // m_settings: the settings page, the speed limits and the waiting room's choices (a child).
    SettingsViewModel* m_settings = nullptr;

    std::shared_ptr<AuthManager> m_auth;
    QString m_loginEmail;
    QString m_loginPassword;
    QString m_loginOtpCode;
    QString m_loginErrorMessage;
    bool m_loginRequires2fa = false;
    Task<void> m_accountChain;
    std::optional<std::string> m_hostedAccount;  // the account last handed to hub hosting
    std::unique_ptr<CancellationSource> m_uploadCancellation;
    // Cancelled when the model is destroyed: ends the waits of its loops.
    std::unique_ptr<CancellationSource> m_lifetime;
    bool m_refreshLoopRunning = false;
    Task<void> m_authInitialization;
    std::function<AccountRecord()> m_loadAccountRecord;  // none with services off
    std::uint64_t m_accountReadsStarted = 0;
    std::uint64_t m_newestAccountReadDone = 0;
    AccountRecord m_newestAccountRead;  // what the read of m_newestAccountReadDone found

    void SetLoginError(const QString& value) {
        SetField(m_loginErrorMessage, value, &MainWindowViewModel::loginFieldsChanged);
    }
    void SetLoginRequires2fa(bool value) {
        SetField(m_loginRequires2fa, value, &MainWindowViewModel::loginFieldsChanged);
    }
    void QueueHubAccountUpdate(std::optional<std::string> email, bool rescan, bool tellPrimary);
    static boost::asio::awaitable<void> ApplyHubAccountUpdateAsync(Task<void> previous, IHubRuntimeManager* runtime,
                                                                   std::optional<std::string> email, bool rescan,
                                                                   bool tellPrimary);
    boost::asio::awaitable<void> AccountRefreshLoopAsync(bool refreshFirst);

    QPointer<CommandBase> m_openAccountCommand;
    QPointer<CommandBase> m_closeAccountCommand;
    QPointer<CommandBase> m_close2faCommand;
    QPointer<CommandBase> m_loginCommand;
    QPointer<CommandBase> m_logoutCommand;
    QPointer<CommandBase> m_acceptEulaCommand;
    QPointer<CommandBase> m_openAboutCommand;
    QPointer<CommandBase> m_closeAboutCommand;
    QPointer<CommandBase> m_openHubCommand;
    QPointer<CommandBase> m_closeHubCommand;
    QPointer<CommandBase> m_closeToastCommand;
    QPointer<CommandBase> m_applyUpdateCommand;
    QPointer<CommandBase> m_openUrlCommand;
    QPointer<CommandBase> m_openReceivedPathCommand;
    QPointer<CommandBase> m_seeLogsCommand;
    void CreateTransferStores();
    std::shared_ptr<TransferSessionManager> m_pendingTransferStore;
    std::string m_pendingConnectionString;  // the database of m_pendingTransferStore
    std::shared_ptr<ReconnectHistoryManager> m_reconnectHistoryStore;
    ObjectListModel<PendingTransferDisplay>* m_pendingTransfers = nullptr;
    HubViewModel::Providers MakeHubProviders();
    // The hub page's database, executor, prompts and project editors.
    HubViewModel::Options MakeHubOptions();
    // The hub page's callbacks into hub hosting (with a hub host only).
    void WireHubToHost(IHubHost& host);
    // The dialogs, or null (then logged once per use).
    IDialogs* DialogsFor(const char* what);
    // The stored account record the workspace port reset takes over (the port store's, else the record store's).
    boost::asio::awaitable<AccountRecord> ReloadAccountRecordForPortsAsync();
    const AppRuntime* m_runtime = nullptr;
    std::unique_ptr<WebhookPhaseRunner> m_webhookRunner;
    boost::asio::awaitable<void> OpenFolderAsync(std::string path, QString failure);

    // ---- Room session ----
    boost::asio::awaitable<bool> GatherBeforeRoomAsync(CancellationSource session);
    boost::asio::awaitable<void> OnCreatorSignalingDisconnectedAsync(int generation, CancellationSource session,
                                                                     CancellationSource connection,
                                                                     std::optional<int> status,
                                                                     std::optional<std::string> reason);
    boost::asio::awaitable<void> OnJoinerSignalingDisconnectedAsync(int generation, CancellationSource session,
                                                                    std::optional<int> status,
                                                                    std::optional<std::string> reason);
    boost::asio::awaitable<void> OnReconnectSignalingDisconnectedAsync(std::weak_ptr<WebSocketSignaling> signaling,
                                                                       int generation, CancellationSource attempt,
                                                                       CancellationSource session,
                                                                       std::optional<int> status);
    boost::asio::awaitable<void> OnPeerDisconnectedAsync(std::shared_ptr<QuicPeer> peer, std::string message,
                                                         bool intentional);
    void SetPeerHandlers();
    // A connected ladder's result: the reconnect data (with the peer identity and its history row) and the key.
    boost::asio::awaitable<void> TakeConnectedLadderAsync(LadderResult result, Role roomRole);
    // After the peer connected: waits, destroys the room when this side serves, closes the signaling.
    boost::asio::awaitable<void> FinishRoomSignalingAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                          CancellationToken delayToken);
    // Whether the room operation of this session source has ended.
    bool RoomEnded(const CancellationSource& session) const;
    void InitializeRooms();
    // Ends the room session without waiting: cancels it and the countdown, so late callbacks do nothing.
    void DisposeRooms();
    // The token of a signaling connection: none without an API key; may throw.
    boost::asio::awaitable<std::optional<TokenResponse>> FetchSignalingTokenAsync();
    // Waits on the worker executor (the UI executor has no timers); resumes on the UI thread.
    boost::asio::awaitable<void> DelayOnWorkerAsync(std::chrono::milliseconds duration, CancellationToken token);
    std::shared_ptr<WebSocketSignaling> MakeSignaling();
    std::string StunServerForAttempts() const;
    void ShowToastText(const std::string& title, const std::string& message, int kind, int seconds);
    // Closes the error toasts with these titles and messages (after the toasts already posted).
    void CloseFailureToasts(std::vector<std::pair<QString, QString>> shown);

    boost::asio::any_io_executor m_worker;
    std::shared_ptr<IRandom> m_random;
    std::shared_ptr<const quic::SessionCertificate> m_sessionCertificate;
    std::optional<CancellationSource> m_sessionCancellation;
    std::shared_ptr<WebSocketSignaling> m_activeSignaling;
    // Raised by every room start and clean-up; callbacks of older rooms compare and do nothing.
    std::atomic<int> m_roomGeneration{0};
    std::optional<CancellationSource> m_gatherCancellation;
    // Read by callbacks on worker threads.
    std::atomic<bool> m_signalingRoleSwapInProgress{false};
    std::atomic<bool> m_peerRoleSwapInProgress{false};
    std::atomic<bool> m_isLeavingLocally{false};
    std::shared_ptr<QuicPeer> m_peer;
    std::optional<ReconnectInfo> m_reconnectInfo;
    std::shared_ptr<AuditSigningKey> m_sessionSigningKey;
    bool m_ownOfferPending = false;
    bool m_autoResumeReceiverArmed = false;
    bool m_disconnectToastShown = false;
    std::optional<std::string> m_pendingBatchId;
    std::optional<std::string> m_scannedBatchId;
    std::vector<std::string> m_scannedPaths;
    ObjectListModel<StagedItem>* m_stagedItems = nullptr;
    UploadPickerViewModel* m_uploadPicker = nullptr;
    // The constructor's subscribers of the staged list and the picker over it.
    void InitializeStagedItems();
    void OnStagedItemsChanged();
    QPointer<CommandBase> m_removeStagedItemCommand;
    QPointer<CommandBase> m_clearStagedItemsCommand;
    QPointer<CommandBase> m_browseFilesCommand;
    QPointer<CommandBase> m_browseFoldersCommand;
    std::optional<std::string> m_storeConnection;  // the database of the history and contacts; none: no store
    QPointer<CommandBase> m_joinRoomCommand;
    QPointer<CommandBase> m_createRoomAndSendFilesCommand;
    QPointer<CommandBase> m_requestFilesCommand;
    QPointer<CommandBase> m_prepareReceiveInviteCommand;
    QPointer<CommandBase> m_sendEmailInviteCommand;
    QPointer<CommandBase> m_backToLobbyCommand;
    QPointer<CommandBase> m_cancelWaitingForPeerCommand;
    QPointer<CommandBase> m_cancelConnectingCommand;

    // ---- Connection ladder, reconnect and recent connections ----
    // The ladder's rungs after the peer identity (the whole-run handlers are RunConnectionLadderAsync's).
    boost::asio::awaitable<LadderResult> RunLadderRungsAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                             CancellationSource session, CancellationToken token,
                                                             Role role, std::optional<std::string> reconnectCode,
                                                             LadderRun& run);
    boost::asio::awaitable<LadderResult> RunRelayRungAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                           CancellationSource session, CancellationToken token,
                                                           LadderRun& run);
    // Raised by every reconnect loop and clean-up; disconnect handlers of older loops compare and do nothing.
    std::atomic<int> m_reconnectGeneration{0};
    // Set while a reconnect loop runs: its persistent toasts are not listed twice.
    std::atomic<bool> m_reconnectLoopRunning{false};
    int m_reconnectLoopOwner = 0;  // the generation of the loop that owns the flags (UI thread)
    // Set when the user cancels the connecting: a relay wait that ends by it shows nothing.
    std::atomic<bool> m_sessionCancelledLocally{false};
    // Counts the toasts of the room flows (ShowToastText): a ladder run that showed none says so once.
    std::atomic<std::uint64_t> m_roomToastsShown{0};
    QPointer<CommandBase> m_reconnectFromHistoryCommand;

    // ---- Peer events, offer decisions, progress ----
    struct IncomingOffer;
    // The event table of the current peer (SetPeerHandlers calls it).
    void SubscribePeerEvents();
    void ApplyPeerTransition(const std::shared_ptr<QuicPeer>& peer, PeerState source, PeerState destination,
                             PeerTrigger trigger);
    void ApplyProgressReport(const std::shared_ptr<QuicPeer>& peer, std::uint64_t generation,
                             const ProgressInfo& report);
    // `decision`: the peer's decision source as it was when the offer was raised.
    boost::asio::awaitable<void> HandleBatchOfferedAsync(std::shared_ptr<QuicPeer> peer, BatchOfferedEvent event,
                                                         TaskCompletionSource<FileOfferDecision> decision);
    // The manual dialog step; true when the offer was accepted.
    boost::asio::awaitable<bool> DecideInDialogAsync(std::shared_ptr<QuicPeer> peer,
                                                     std::shared_ptr<IncomingOffer> offer);
    boost::asio::awaitable<std::optional<ReceiveOfferAcceptanceResult>> AcceptOfferAsync(
        std::shared_ptr<QuicPeer> peer, std::shared_ptr<IncomingOffer> offer, std::string folder, std::string source);
    static boost::asio::awaitable<void> PersistFromPeerAsync(QPointer<MainWindowViewModel> self,
                                                             std::shared_ptr<IUiDispatcher> dispatcher,
                                                             std::shared_ptr<const VirtualBatchMap> map);
    boost::asio::awaitable<void> PersistAcceptedSendBatchAsync(Task<void> previous,
                                                               std::shared_ptr<const VirtualBatchMap> accepted,
                                                               std::vector<std::string> sourcePaths);
    void BeginWebhookTransfer();
    ReceiveStoragePolicy OfferPolicy(const std::optional<PendingReceiveTransfer>& saved) const;
    QPointer<FileOfferDialogViewModel> m_offerDialog;
    std::optional<std::string> m_lastAcceptedSaveFolder;
    std::uint64_t m_pendingLoadGeneration = 0;  // the newest pending-list load (UI thread)
    // The queued refreshes (UI thread): one runs at a time; one queued meanwhile asks for one more load.
    boost::asio::awaitable<void> RunQueuedPendingRefreshesAsync();
    bool m_queuedRefreshRunning = false;
    bool m_queuedRefreshAgain = false;
    std::int64_t m_scannedBytes = 0;
    std::atomic<std::uint64_t> m_progressGeneration{0};
    std::optional<QString> m_completionSummary;
    bool m_webhookRejectionShown = false;
    // Set by the cancel command: the transfer now ending was cancelled on this side.
    bool m_transferCancelledHere = false;
    // Set by the receive flow for the outcome it hands on: whether this side cancelled the received transfer.
    std::optional<bool> m_receiveCancelledHere;
    std::string m_receiveOutcomeBatch;  // the batch of that outcome
    // The failure toasts (title, message) shown for the batch `m_failureToastBatch`; its later completion closes them.
    std::string m_failureToastBatch;
    std::vector<std::pair<QString, QString>> m_failureToasts;
    std::optional<TransferFinalizationResult> m_receiveFinalization;
    Task<void> m_persistSendChain;
    Task<void> m_offerHandling;
    TransferStorageState m_transferStorageState = TransferStorageState::Available;
    ReceiveApprovalState m_receiveApproval = ReceiveApprovalState::None;
    QPointer<CommandBase> m_cancelBatchOfferCommand;
    QPointer<CommandBase> m_cancelTransferCommand;
    std::set<PeerWebhookState> m_shownWebhookStates;
    std::shared_ptr<std::atomic<bool>> m_diagnosticsAllowed = std::make_shared<std::atomic<bool>>(true);
    // Set while a server side that has answered waits for the peer's direct connection: the peer then closes its
    // signaling, and its "offline" presence is no reason to drop the attempt.
    std::shared_ptr<std::atomic<bool>> m_awaitingDirectPeer = std::make_shared<std::atomic<bool>>(false);
    Task<void> m_webhookNoticeChain;
    static boost::asio::awaitable<void> ShowNoticeAfterAsync(QPointer<MainWindowViewModel> self, Task<void> previous,
                                                             IDialogs* dialogs, std::string title,
                                                             std::string heading, std::string markdown, int kind);

    // ---- Pending transfers ----
    // Makes the filtered view of the send rows over m_pendingTransfers (the constructor calls it).
    void CreatePendingSendTransfers();
    // Removes the saved record on `worker` (a receive with its staging folder); the failure, or null.
    static boost::asio::awaitable<std::exception_ptr> RemoveSavedTransferAsync(
        boost::asio::any_io_executor worker, std::shared_ptr<TransferSessionManager> store, std::string batchId,
        bool receiving);
    QAbstractItemModel* m_pendingSendTransfers = nullptr;
    QPointer<CommandBase> m_refreshPendingTransfersCommand;
    QPointer<CommandBase> m_removePendingTransferCommand;
    QPointer<CommandBase> m_sendPendingTransferCommand;
    QPointer<CommandBase> m_saveTransferForLaterCommand;

    // ---- Transfer controls and quick-transfer webhooks.
    // The token of a webhook phase: cancelled when the room session ends or the model is disposed.
    CancellationSource WebhookPhaseCancellation(const std::shared_ptr<QuicPeer>& peer) const;
    struct WebhookPhaseParts;
    // Applies `change` to the snapshot while it still describes `batchId`.
    void AmendWebhookSnapshot(const std::string& batchId, const std::function<void(TransferWebhookSnapshot&)>& change);
    std::optional<TransferWebhookSnapshot> m_webhookSnapshot;
    QPointer<CommandBase> m_pauseTransferCommand;
    QPointer<CommandBase> m_resumeTransferCommand;
    QPointer<CommandBase> m_retryStorageCommand;

    // ---- Transfer room state ----
    // Forwards the changes the room's derived members follow (the constructor calls it after the machines).
    void InitializeTransferRoomState();
    QPointer<CommandBase> m_sendFilesCommand;

    // ---- Send flow ----
    std::optional<std::string> m_acceptedSendBatchId;
    std::int64_t m_acceptedTotalBytes = 0;
    std::vector<std::string> m_acceptedSourcePaths;
    // The folder the sender chose from: the first path when it is a folder, else its parent (also when the test
    // fails or takes longer than SenderFolderProbe).
    boost::asio::awaitable<std::string> SenderFolderAsync(std::string firstPath);
    // Clears the peer's and the model's sending marks and the offer-waiting mark.
    void ClearSendingMarks(const std::shared_ptr<QuicPeer>& peer);
    // A send that failed before its transfer started: the log line, the resets and the toast.
    void EndSendBeforeTransfer(const std::exception_ptr& failure);
    // Awaits the saving of the accepted batch (a failure makes the status Etc) and, for a completed batch, removes
    // its pending send.
    boost::asio::awaitable<FileTransferStatus> SettleSendOutcomeAsync(FileTransferStatus status);

public:
    // ---- Account and settings pages (main_window_account_pages.cpp) ----
    // The workspace's name, or empty.
    QString workspaceName() const;
    // Signed in with a workspace whose webhook address is not blank.
    bool isWebhookFeatureAvailable() const { return isLoggedIn() && hasWebhookUrl(); }
    // The workspace's webhook address, or "Not configured".
    QString webhookUrlDisplay() const;
    // The five policy names and their explanations ({ name, description } maps), in policy order.
    static QStringList receivePolicyNames();
    static QVariantList receivePolicyExplanations();
    // False in the container presentation.
    bool supportsExternalFileOpening() const;
    // The maker's web site (ServiceEndpoints::WebSiteUrl, no trailing "/") and its account dashboard page.
    static QString webSiteUrl();
    static QString accountDashboardUrl();
    // The support page (ServiceEndpoints::SupportPageUrl), the one the connection help names.
    static QString supportPageUrl();
    // Refreshes the record at the account service, then takes over the stored one whatever the answer (a refused
    // key has signed the user out) and shows "Synced".
    boost::asio::awaitable<void> RefreshAccountAsync();
    CommandBase* refreshAccountCommand();

private:
    QPointer<CommandBase> m_refreshAccountCommand;

    // ---- Lobby and window glue ----
    QPointer<QObject> m_notificationManager;
};

}  // namespace brevantix
