#pragma once
// HubViewModel: the hub page's model. It lists, edits and shares the owner's projects and their members, serialises
// every departure from the page through one departure guard and lays out the projects sidebar; the member's
// transfers are its child.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/branding/peer_branding.hpp"
#include "app/services/hub/hosting/hub_departure_guard.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/utils/account_records.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "app/viewmodels/view_model_timeouts.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/net/connection_diagnostics.hpp"

class QStringListModel;

namespace brevantix {

class AppConfig;
class Clock;
struct ContactItem;
struct HubProject;
class CommandBase;
class HubProjectDisplay;
class HubProjectEditorViewModel;
class HubProjectRepository;
class HubMemberRepository;
class HubServerMonitorViewModel;
struct HubMemberDisplay;
class HubClientTransferCoordinator;
class HubMemberTransfersViewModel;
class HubRemoteTreeViewModel;
class HubTransferItemViewModel;
class JoinedHubDisplay;
class JoinedHubRepository;
class IDialogs;
struct HubProjectSnapshot;
template <class T>
class ObjectListModel;
struct ReceivePolicyNotice;
class AppRuntime;
struct HubTransferSessionRecord;

// The projects sidebar: the automatic states follow the page's width, the others are the user's choice.
enum class SidebarState : std::int32_t { AutoExpanded = 0, AutoCollapsed = 1, Expanded = 2, Collapsed = 3 };
enum class SidebarTrigger : std::int32_t { Wide = 0, Narrow = 1, Toggle = 2 };
std::string_view EnumName(SidebarTrigger trigger);

// Thread-safety: UI thread only.
class HubViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the main window's model")
    Q_MOC_INCLUDE("app/viewmodels/hub/owner/hub_project_display.hpp")
    Q_MOC_INCLUDE("app/viewmodels/hub/editor/hub_project_editor_view_model.hpp")
    Q_MOC_INCLUDE("app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp")
    Q_MOC_INCLUDE("app/viewmodels/hub/member/hub_member_transfers_view_model.hpp")
    Q_PROPERTY(bool isSidebarExpanded READ IsSidebarExpanded NOTIFY isSidebarExpandedChanged)
    Q_PROPERTY(double sidebarWidth READ SidebarWidth NOTIFY sidebarWidthChanged)
    Q_PROPERTY(double sidebarSpacing READ SidebarSpacing NOTIFY sidebarSpacingChanged)
    Q_PROPERTY(brevantix::CommandBase* toggleSidebarCommand READ ToggleSidebarCommand CONSTANT)
    Q_PROPERTY(QObject* projects READ projectsModel CONSTANT)
    Q_PROPERTY(int createdProjectCount READ CreatedProjectCount NOTIFY createdProjectCountChanged)
    Q_PROPERTY(brevantix::HubProjectDisplay* selectedProject READ SelectedProject WRITE SetSelectedProjectFromList
                   NOTIFY selectedProjectChanged)
    Q_PROPERTY(brevantix::HubProjectEditorViewModel* editor READ Editor NOTIFY editorChanged)
    Q_PROPERTY(brevantix::HubServerMonitorViewModel* serverMonitor READ serverMonitorTyped CONSTANT)
    Q_PROPERTY(bool isBusy READ IsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(QString hostSelectionTitle READ hostSelectionTitleText NOTIFY hostSelectionTitleChanged)
    Q_PROPERTY(
        QString hostSelectionDescription READ hostSelectionDescriptionText NOTIFY hostSelectionDescriptionChanged)
    // Own project commands, members and project settings.
    Q_PROPERTY(QString newProjectName READ newProjectNameText WRITE setNewProjectNameText NOTIFY newProjectNameChanged)
    Q_PROPERTY(QString createProjectActionText READ createProjectActionText CONSTANT)
    Q_PROPERTY(QString selectedCodeDisplay READ SelectedCodeDisplay NOTIFY selectedCodeDisplayChanged)
    Q_PROPERTY(bool isProjectActive READ IsProjectActive WRITE SetIsProjectActive NOTIFY isProjectActiveChanged)
    Q_PROPERTY(bool showStartSharing READ ShowStartSharing NOTIFY showStartSharingChanged)
    Q_PROPERTY(bool showSharingControls READ ShowSharingControls NOTIFY showSharingControlsChanged)
    Q_PROPERTY(bool isLoggedIn READ IsLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(bool showHubSignInRequired READ ShowHubSignInRequired NOTIFY isLoggedInChanged)
    Q_PROPERTY(QString emailToAdd READ emailToAddText WRITE setEmailToAddText NOTIFY emailToAddChanged)
    Q_PROPERTY(QVariant membersErrorMessage READ membersErrorMessageValue NOTIFY membersErrorMessageChanged)
    Q_PROPERTY(bool hasMembers READ HasMembers NOTIFY hasMembersChanged)
    Q_PROPERTY(QString membersCountText READ membersCountText NOTIFY membersCountTextChanged)
    Q_PROPERTY(QStringList emails READ emailList NOTIFY emailsChanged)
    Q_PROPERTY(QStringList availableContacts READ availableContactList NOTIFY availableContactsChanged)
    Q_PROPERTY(QStringList receivePolicyOverrideNames READ receivePolicyOverrideNames CONSTANT)
    Q_PROPERTY(int projectReceivePolicyIndex READ ProjectReceivePolicyIndex NOTIFY projectReceivePolicyIndexChanged)
    Q_PROPERTY(QString projectReceivePolicyDescription READ projectReceivePolicyDescriptionText NOTIFY
                   projectReceivePolicyDescriptionChanged)
    Q_PROPERTY(bool isProjectWebhookEnabled READ IsProjectWebhookEnabled WRITE SetIsProjectWebhookEnabled NOTIFY
                   isProjectWebhookEnabledChanged)
    Q_PROPERTY(QString webhookUrlDisplay READ webhookUrlDisplayText NOTIFY webhookUrlDisplayChanged)
    Q_PROPERTY(bool isWebhookAvailable READ IsWebhookAvailable NOTIFY isWebhookAvailableChanged)
    Q_PROPERTY(bool showWebhookUnavailableWarning READ ShowWebhookUnavailableWarning NOTIFY isWebhookAvailableChanged)
    Q_PROPERTY(brevantix::CommandBase* signInCommand READ SignInCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* createProjectCommand READ CreateProjectCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* closeProjectCommand READ CloseProjectCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openAllProjectActivityCommand READ OpenAllProjectActivityCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openAllConnectionsCommand READ OpenAllConnectionsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveProjectCommand READ SaveProjectCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* startSharingCommand READ StartSharingCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* toggleProjectStatusCommand READ ToggleProjectStatusCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* deleteProjectCommand READ DeleteProjectCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* copyProjectCodeCommand READ CopyProjectCodeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* copySelectedProjectCodeCommand READ CopySelectedProjectCodeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* copySelectedProjectIdCommand READ CopySelectedProjectIdCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* addEmailCommand READ AddEmailCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* removeEmailCommand READ RemoveEmailCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* setProjectReceivePolicyCommand READ SetProjectReceivePolicyCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* setProjectWebhookEnabledCommand READ SetProjectWebhookEnabledCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openReceivePolicyHelpCommand READ OpenReceivePolicyHelpCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openWebhookHelpCommand READ OpenWebhookHelpCommand CONSTANT)
    // The user's own workspace branding (a PeerBrandingValue) for the project header.
    Q_PROPERTY(QVariant ownBranding READ ownBrandingValue NOTIFY joinedBrandingChanged)

public:
    // Pages narrower than this fold the sidebar away by themselves.
    static constexpr double kWideViewport = 1000;
    static constexpr double kSidebarWidth = 260;
    static constexpr double kSidebarSpacing = 12;

    using Continuation = std::function<boost::asio::awaitable<void>()>;

    // What the page reads of the main window's model, each asked afresh when needed.
    struct Providers {
        std::function<bool()> GlobalWebhookDefault;  // the settings' webhook switch, true when unset
        std::function<bool()> IsSignedIn;
        std::function<bool()> WebhooksAvailable;  // the workspace has a webhook URL
        std::function<std::vector<std::string>()> WorkspaceBlockList;
        std::function<AccountRecord()> CurrentAccountRecord;
        // The workspace's webhook address; none (or no supplier): not configured.
        std::function<std::optional<std::string>()> WebhookUrl;
    };

    // The page's own parts; each has a default.
    struct Options {
        // The database of the project repository; empty: the application database.
        std::string Database;
        // The application's prompts; none: nothing can be asked (SetDialogs may give them later).
        IDialogs* Dialogs = nullptr;
        // The UI thread's executor; none: the current UI context's.
        std::optional<UiExecutor> Ui;
        // Opens the editor of a loaded project; none: the page shows no editor.
        std::function<std::unique_ptr<HubProjectEditorViewModel>(HubProjectSnapshot snapshot)> MakeEditor;
        // False: the constructor does not load the joined hubs (a model without stores reads no database).
        bool LoadJoinedHubs = true;
        // The e-mail suggestions of the members tab, read off the UI thread; none: the ten most recent invite
        // recipients, then the stored workspace's members.
        std::function<std::vector<ContactItem>()> Contacts;
        // Delays; none: the system clock.
        std::shared_ptr<brevantix::Clock> Time;
        ViewModelTimeouts Timeouts;
    };

    enum class UnsavedChangesDecision : std::int32_t { Cancel = 0, Save = 1, Discard = 2 };

    explicit HubViewModel(QObject* parent = nullptr);
    HubViewModel(Providers providers, QObject* parent = nullptr);
    HubViewModel(Providers providers, Options options, QObject* parent = nullptr);
    ~HubViewModel() override;

    const Providers& Provided() const { return m_providers; }
    // The application's prompts; none without a main window (then nothing can be asked).
    void SetDialogs(IDialogs* dialogs);

    // Callbacks the main window's model sets.
    std::function<void()> OpenAccount;
    std::function<void(const std::string& title, const std::string& message, int kind, int seconds)> ShowToast;
    std::function<void(const ReceivePolicyNotice& notice)> ShowReceivePolicyNotice;
    std::function<void(const std::string& projectId, std::int64_t revision)> ProjectChanged;
    std::function<boost::asio::awaitable<HubProjectAvailabilityResult>(const std::string& projectId,
                                                                       std::int64_t revision)>
        EnsureProjectOnline;
    std::function<boost::asio::awaitable<void>(const std::string& projectId, std::int64_t revision,
                                               const std::string& email)>
        MemberRemoved;
    // Writes the main window's clipboard; false or none: there is no clipboard.
    std::function<bool(const std::string& text)> WriteClipboard;
    std::function<std::shared_ptr<IHubVisitorSession>()> CreateVisitorSession;

    // The server monitor follows this runtime manager (none until bound).
    virtual void BindRuntime(IHubRuntimeManager* runtime);
    IHubRuntimeManager* BoundRuntime() const { return m_runtime; }
    // The server monitor, made with the page and kept for its life.
    HubServerMonitorViewModel& ServerMonitor() const { return *m_serverMonitor; }
    // After the departure sequence: no project or joined hub selected, the monitor on every project's activity
    // (or on every connection).
    boost::asio::awaitable<void> OpenAllAsync(bool connections);
    CommandBase* OpenAllProjectActivityCommand();
    CommandBase* OpenAllConnectionsCommand();
    QObject* serverMonitorObject() const;

    // Reloads the project list; the selection follows by id, or goes to the first project when none was made.
    virtual boost::asio::awaitable<void> RefreshAsync();
    // Re-reads the linked folders of the project open in the editor; completes at once without an editor.
    virtual boost::asio::awaitable<void> RefreshEditorFromDiskAsync();
    // The departure sequence before every switch away from the page's selection and before the window's quit
    // (`quit`): one at a time; asks about a busy member transfer, then about unsaved project changes, and runs
    // `action` only when both agree. True when the action ran to its end. A second request while one is open
    // returns false at once; a failure of a prompt or of the action reaches the caller, the guard is idle again.
    virtual boost::asio::awaitable<bool> RequestDepartureAsync(Continuation action, bool quit);
    // Whether leaving may interrupt this window's busy member transfer; true at once while none is busy.
    virtual boost::asio::awaitable<bool> ConfirmActiveTransferDepartureAsync();
    // Whether unsaved project changes allow the selection to change; true at once without an editor.
    virtual boost::asio::awaitable<bool> ConfirmLeaveEditorAsync(bool quit);
    HubDepartureState DepartureState() const { return m_departure.State(); }
    // Deselects the joined hub without asking and ends its connection.
    virtual boost::asio::awaitable<void> DeactivateJoinedHubAsync();
    // Selects the listed project with this id after the departure sequence; nothing when it is not listed.
    virtual boost::asio::awaitable<void> RequestSelectProjectAsync(std::string projectId);
    // Whether a project with this id is listed.
    virtual bool HasProject(const std::string& projectId) const;
    // Whether an invitation to a Quick Transfer may take the window away from the hub page now.
    virtual bool CanLeaveForQuickTransferInvite() const;
    // The direction of this window's busy member transfer; none while none runs.
    // The direction of the row that keeps the machine awake: CurrentHubTransfer, else the coordinator's active row,
    // while it is busy here (not active elsewhere, not finished); none otherwise.
    virtual std::optional<HubTransferDirection> ClientTransferWakeDirection() const;
    // Settings flows: the saved settings' receive policies become the page's defaults (a stored value outside
    // the five policies counts as Rename).
    virtual void RefreshReceivePolicyDefaults(const AppConfig& config);
    // The same from the stored settings, read off the UI thread; a read that a newer one (or the settings flow)
    // outran is dropped. Nothing on a page that reads no stores.
    void RefreshReceivePolicyDefaults();
    boost::asio::awaitable<void> RefreshReceivePolicyDefaultsAsync();
    ReceiveStoragePolicy ProjectReceivePolicyDefault() const { return m_projectPolicyDefault; }
    ReceiveStoragePolicy JoinedReceivePolicyDefault() const { return m_joinedPolicyDefault; }
    // 0 without a selection or a stored policy, else the stored policy plus one.
    int ProjectReceivePolicyIndex() const;
    std::string ProjectReceivePolicyDescription() const;
    // The explanation of a policy selector's entry: index 0 names the default first, 1-5 the policy index - 1,
    // anything else Rename. `direction` Upload for an own project, Download for a joined hub.
    static std::string OverrideDescription(int index, ReceiveStoragePolicy defaultPolicy, HubPermission direction);

    // ---- Own projects ----
    ObjectListModel<HubProjectDisplay>& Projects() const { return *m_projects; }
    QObject* projectsModel() const;
    int CreatedProjectCount() const;
    HubProjectDisplay* SelectedProject() const;
    // The list's selection: the same card does nothing; while a departure is open the lists are re-announced;
    // otherwise SelectionTask becomes the request.
    void SetSelectedProjectFromList(HubProjectDisplay* project);
    QObject* selectedProjectObject() const;
    void setSelectedProjectObject(QObject* project);
    // Switches the own-project selection after the departure sequence; false when it was refused or cancelled.
    boost::asio::awaitable<bool> RequestSelectProjectAsync(HubProjectDisplay* project);
    // Stores a new selection and loads it, without asking (inside an accepted switch only).
    void SetSelectedProject(HubProjectDisplay* project);
    // Re-announces both list selections in one posted job, after the list's own change.
    void RestoreSelectionBindings();
    // The last own-project selection change and the last project load.
    const Task<void>& SelectionTask() const { return m_selectionTask; }
    const Task<void>& ProjectChangeTask() const { return m_projectChangeTask; }
    HubProjectEditorViewModel* Editor() const { return m_editor; }
    QObject* editorObject() const;
    // The editor of the settled selection when it edits this project; none while a departure is confirmed.
    boost::asio::awaitable<HubProjectEditorViewModel*> GetSelectedEditorAsync(std::string projectId);
    // The editor stored a project: its card follows and the hosting runtime is told.
    void OnProjectPersisted(const HubProject& project);
    // Copies the monitor's per-project counters into the cards (all zero until the monitor is bound).
    void UpdateServerProjectSummaries();
    // Raises the selected project's derived properties.
    void NotifyProjectDetailsChanged();
    bool IsBusy() const { return m_isBusy; }
    const std::optional<std::string>& ErrorMessage() const { return m_errorMessage; }
    QString errorMessageText() const;
    // The texts that may be none reach the views as a text or null, so that an empty text still shows its line.
    QVariant errorMessageValue() const;
    QVariant membersErrorMessageValue() const;
    QVariant joinedErrorMessageValue() const;
    QVariant ownBrandingValue() const;
    // The page's width (UpdateSidebarViewport) and the page timer's tick (the monitor's activity ages).
    Q_INVOKABLE void updateSidebarViewport(double width) { UpdateSidebarViewport(width); }
    Q_INVOKABLE void refreshActivityAge();
    HubServerMonitorViewModel* serverMonitorTyped() const { return m_serverMonitor; }
    std::string HostSelectionTitle() const;
    std::string HostSelectionDescription() const;
    QString hostSelectionTitleText() const;
    QString hostSelectionDescriptionText() const;
    // Whether a leave prompt is open.
    bool IsLeavePromptOpen() const { return m_leavePrompt.has_value(); }
    // The unsaved-changes dialog; `fallback` when it cannot be shown.
    boost::asio::awaitable<UnsavedChangesDecision> AskUnsavedChangesAsync(std::string projectName,
                                                                          UnsavedChangesDecision fallback);

    // ---- Members of the selected project ----
    // An at sign with something not blank before it and a full stop somewhere after it.
    static bool IsValidEmail(std::string_view text);
    const std::vector<HubMemberDisplay>& Emails() const;
    bool HasMembers() const;
    // Empty, "1 member", or the count followed by " members".
    std::string MembersCountText() const;
    const std::optional<std::string>& MembersErrorMessage() const { return m_membersError; }
    const std::string& EmailToAdd() const { return m_emailToAdd; }
    void SetEmailToAdd(std::string value);
    // Fills the list with the card's members, unless the selection moved on meanwhile.
    boost::asio::awaitable<void> LoadEmailsAsync(QPointer<HubProjectDisplay> card);
    boost::asio::awaitable<void> AddEmailAsync();
    // Removes the member without asking; hosting is told to close the member's connections.
    boost::asio::awaitable<void> RemoveEmailAsync(HubMemberDisplay entry);
    void NotifyMembersChanged();

    // ---- Own project commands, members' commands and project settings ----
    static constexpr const char* kCreateProjectActionText = "Set up project";
    const std::string& NewProjectName() const { return m_newProjectName; }
    void SetNewProjectName(std::string name);
    // The server code the next created project gets. A secret: nothing shows, logs or signals it.
    const std::string& NewProjectCode() const { return m_newProjectCode; }
    void GenerateNewProjectCredentials();
    QString SelectedCodeDisplay() const;
    bool IsProjectActive() const;
    // A new value runs the status toggle (unless it runs already); the current one does nothing.
    void SetIsProjectActive(bool active);
    bool ShowStartSharing() const;
    bool ShowSharingControls() const;
    bool IsLoggedIn() const;
    bool ShowHubSignInRequired() const { return !IsLoggedIn(); }
    // The host's account changed: the sign-in and webhook texts are read again.
    void NotifyAccountChanged();
    boost::asio::awaitable<void> CreateProjectAsync();
    boost::asio::awaitable<void> CloseProjectAsync();
    boost::asio::awaitable<void> SaveProjectAsync();
    boost::asio::awaitable<void> StartSharingAsync();
    boost::asio::awaitable<void> ToggleProjectStatusAsync();
    boost::asio::awaitable<void> DeleteProjectAsync(QPointer<HubProjectDisplay> card);
    // The invite code, only while the project is online.
    boost::asio::awaitable<void> CopyProjectCodeAsync(QPointer<HubProjectDisplay> card);
    boost::asio::awaitable<void> CopySelectedProjectIdAsync();
    // Online without an EnsureProjectOnline callback; a cancelled request is a time-out, any other failure
    // leaves hosting unavailable.
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectAvailabilityAsync(Guid projectId);
    static std::string DescribeProjectAvailability(const HubProjectAvailabilityResult& result);
    // True when the card's project is online; otherwise an "Invite unavailable" toast.
    boost::asio::awaitable<bool> EnsureInviteIsAvailableAsync(QPointer<HubProjectDisplay> card);
    boost::asio::awaitable<void> CopyToClipboardAsync(std::string text, std::string label);
    // Hosting is told to close a removed member's connections; one retry, then a warning.
    void NotifyMemberRemoved(Guid projectId, std::int64_t revision, std::string email);
    // The suggestions read last (RefreshAvailableContactsAsync reads them again).
    const std::vector<ContactItem>& AvailableContacts() const;
    boost::asio::awaitable<void> RefreshAvailableContactsAsync();
    // The stored account's workspace member addresses; empty when there are none or the read failed.
    static std::vector<std::string> ReadWorkspaceEmails(const std::optional<std::string>& database = std::nullopt);
    bool IsProjectWebhookEnabled() const;
    // A new value runs the webhook command (unless it runs already); the current one does nothing.
    void SetIsProjectWebhookEnabled(bool enabled);
    std::string WebhookUrlDisplay() const;
    bool IsWebhookAvailable() const;
    bool ShowWebhookUnavailableWarning() const { return !IsWebhookAvailable(); }
    // 0 clears the stored policy, 1-5 store the policy index - 1, anything else Rename; Overwrite is confirmed.
    boost::asio::awaitable<void> SetProjectReceivePolicyAsync(int index);
    boost::asio::awaitable<void> SetProjectWebhookEnabledAsync(bool enabled);
    // Opens a page of the documentation site; a browser that cannot be opened shows the link in a toast.
    boost::asio::awaitable<void> OpenHelpAsync(std::string pathAndFragment);
    CommandBase* SignInCommand();
    CommandBase* CreateProjectCommand();
    CommandBase* CloseProjectCommand();
    CommandBase* SaveProjectCommand();
    CommandBase* StartSharingCommand();
    CommandBase* ToggleProjectStatusCommand();
    // The argument: the card.
    CommandBase* DeleteProjectCommand();
    CommandBase* CopyProjectCodeCommand();
    CommandBase* CopySelectedProjectCodeCommand();
    CommandBase* CopySelectedProjectIdCommand();
    CommandBase* AddEmailCommand();
    // The argument: the member's normalised e-mail.
    CommandBase* RemoveEmailCommand();
    // The argument: the selector's index.
    CommandBase* SetProjectReceivePolicyCommand();
    // The argument: the switch's new value.
    CommandBase* SetProjectWebhookEnabledCommand();
    CommandBase* OpenReceivePolicyHelpCommand();
    CommandBase* OpenWebhookHelpCommand();
    QString newProjectNameText() const;
    void setNewProjectNameText(const QString& name);
    QString createProjectActionText() const { return QString::fromUtf8(kCreateProjectActionText); }
    QString emailToAddText() const;
    void setEmailToAddText(const QString& text);
    QString membersErrorMessageText() const;
    QString membersCountText() const;
    QStringList emailList() const;
    QStringList availableContactList() const;
    static QStringList receivePolicyOverrideNames();
    QString projectReceivePolicyDescriptionText() const;
    QString webhookUrlDisplayText() const;

    // The sidebar.
    SidebarState CurrentSidebarState() const;
    bool IsSidebarExpanded() const;
    double SidebarWidth() const { return IsSidebarExpanded() ? kSidebarWidth : 0; }
    double SidebarSpacing() const { return IsSidebarExpanded() ? kSidebarSpacing : 0; }
    // The page's width: narrower than kWideViewport folds an automatic sidebar, wider unfolds it; a width that is
    // not a finite positive number does nothing.
    void UpdateSidebarViewport(double width);
    CommandBase* ToggleSidebarCommand();

signals:
    void clientTransferWakeDirectionChanged();
    void createdProjectCountChanged();
    void selectedProjectChanged();
    void selectedJoinedHubChanged();
    void editorChanged();
    void isBusyChanged();
    void errorMessageChanged();
    void hostSelectionTitleChanged();
    void hostSelectionDescriptionChanged();
    void hasMembersChanged();
    void membersCountTextChanged();
    void membersErrorMessageChanged();
    void emailToAddChanged();
    void emailsChanged();
    void projectReceivePolicyIndexChanged();
    void projectReceivePolicyDescriptionChanged();
    void joinedReceivePolicyDescriptionChanged();
    void isSidebarExpandedChanged();
    void sidebarWidthChanged();
    void sidebarSpacingChanged();
    void newProjectNameChanged();
    void selectedCodeDisplayChanged();
    void isProjectActiveChanged();
    void showStartSharingChanged();
    void showSharingControlsChanged();
    void isLoggedInChanged();
    void availableContactsChanged();
    void isProjectWebhookEnabledChanged();
    void webhookUrlDisplayChanged();
    void isWebhookAvailableChanged();

    // ==== Joined hubs and the visitor connection ====
public:
    Q_PROPERTY(QObject* joinedHubs READ joinedHubsModel CONSTANT)
    Q_PROPERTY(int joinedHubCount READ JoinedHubCount NOTIFY joinedHubCountChanged)
    Q_PROPERTY(bool hasJoinedHubs READ HasJoinedHubs NOTIFY hasJoinedHubsChanged)
    Q_PROPERTY(QString newHubCode READ newHubCodeText WRITE setNewHubCodeText NOTIFY newHubCodeChanged)
    Q_PROPERTY(QVariant joinedErrorMessage READ joinedErrorMessageValue NOTIFY joinedErrorMessageChanged)
    Q_PROPERTY(QObject* selectedJoinedHub READ selectedJoinedHubObject WRITE setSelectedJoinedHubObject NOTIFY
                   selectedJoinedHubChanged)
    Q_PROPERTY(int selectedJoinedTabIndex READ SelectedJoinedTabIndex WRITE SetSelectedJoinedTabIndex NOTIFY
                   selectedJoinedTabIndexChanged)
    Q_PROPERTY(int joinedReceivePolicyIndex READ JoinedReceivePolicyIndex NOTIFY joinedReceivePolicyIndexChanged)
    Q_PROPERTY(QString joinedReceivePolicyDescription READ joinedReceivePolicyDescriptionText NOTIFY
                   joinedReceivePolicyDescriptionChanged)
    Q_PROPERTY(bool showCreatedSelectionPrompt READ ShowCreatedSelectionPrompt NOTIFY showCreatedSelectionPromptChanged)
    Q_PROPERTY(QString joinedPhaseText READ joinedPhaseTextValue NOTIFY joinedPhaseTextChanged)
    Q_PROPERTY(QString joinedAccessDeniedMessage READ joinedAccessDeniedMessageText NOTIFY
                   joinedAccessDeniedMessageChanged)
    Q_PROPERTY(QObject* remoteTree READ remoteTreeObject NOTIFY remoteTreeChanged)
    Q_PROPERTY(bool isJoining READ IsJoining NOTIFY isJoiningChanged)
    Q_PROPERTY(bool showJoinedDenied READ ShowJoinedDenied NOTIFY showJoinedDeniedChanged)
    Q_PROPERTY(bool showJoinedStatusMessage READ ShowJoinedStatusMessage NOTIFY showJoinedStatusMessageChanged)
    Q_PROPERTY(bool showJoinedRetry READ ShowJoinedRetry NOTIFY showJoinedRetryChanged)
    Q_PROPERTY(bool showJoinedConnectionDetails READ ShowJoinedConnectionDetails NOTIFY
                   showJoinedConnectionDetailsChanged)
    Q_PROPERTY(int joinedConnectionRoute READ joinedConnectionRouteValue NOTIFY joinedConnectionRouteChanged)
    Q_PROPERTY(brevantix::CommandBase* addJoinedHubCommand READ AddJoinedHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* removeJoinedHubCommand READ RemoveJoinedHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* reloadJoinedHubCommand READ ReloadJoinedHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* setJoinedReceivePolicyCommand READ SetJoinedReceivePolicyCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* retryJoinedHubCommand READ RetryJoinedHubCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* showJoinedRelayGuidanceCommand READ ShowJoinedRelayGuidanceCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* deselectJoinedHubCommand READ DeselectJoinedHubCommand CONSTANT)
    // PeerBrandingValues, as the branding strip takes them.
    Q_PROPERTY(QVariant joinedBranding READ joinedBrandingValue NOTIFY joinedBrandingChanged)
    Q_PROPERTY(QVariant headerBranding READ headerBrandingValue NOTIFY headerBrandingChanged)

    // The joined hub page's tabs.
    enum class JoinedHubTab : std::int32_t { Files = 0, Transfers = 1, Settings = 2 };

    // Asks about overwriting files on a download (the download context of the save-mode warning); true to go on.
    // None: a Yes/No box through the dialogs, and without dialogs an Overwrite choice is declined.
    std::function<boost::asio::awaitable<bool>()> ConfirmDownloadOverwrite;

    ObjectListModel<JoinedHubDisplay>& JoinedHubs() const { return *m_joinedHubs; }
    QObject* joinedHubsModel() const;
    int JoinedHubCount() const;
    bool HasJoinedHubs() const { return JoinedHubCount() > 0; }
    const std::string& NewHubCode() const { return m_newHubCode; }
    void SetNewHubCode(std::string code);
    QString newHubCodeText() const;
    void setNewHubCodeText(const QString& code);
    const std::optional<std::string>& JoinedErrorMessage() const { return m_joinedError; }
    QString joinedErrorMessageText() const;
    JoinedHubDisplay* SelectedJoinedHub() const;
    QObject* selectedJoinedHubObject() const;
    // The list's selection: the same row does nothing; while a departure is open the lists are re-announced;
    // otherwise SelectionTask becomes the request.
    void SetSelectedJoinedHubFromList(JoinedHubDisplay* hub);
    void setSelectedJoinedHubObject(QObject* hub);
    JoinedHubTab SelectedJoinedTab() const { return m_selectedJoinedTab; }
    void SetSelectedJoinedTab(JoinedHubTab tab);
    int SelectedJoinedTabIndex() const { return static_cast<int>(m_selectedJoinedTab); }
    // A value outside the three tabs is ignored.
    void SetSelectedJoinedTabIndex(int index);
    int JoinedReceivePolicyIndex() const { return m_joinedReceivePolicyIndex; }
    std::string JoinedReceivePolicyDescription() const;
    QString joinedReceivePolicyDescriptionText() const;
    const PeerBranding& JoinedBranding() const;
    const PeerBranding& OwnBranding() const;
    // The joined hub's branding while one is selected, else the user's own.
    const PeerBranding& HeaderBranding() const;
    QVariant joinedBrandingValue() const;
    QVariant headerBrandingValue() const;
    bool ShowCreatedSelectionPrompt() const;
    HubSelectionState SelectionState() const;
    // The initial load of the joined hubs and the last joined selection change.
    const Task<void>& JoinedLoadTask() const { return m_joinedLoadTask; }
    const Task<void>& JoinedSelectionTask() const { return m_joinedSelectionTask; }

    boost::asio::awaitable<void> LoadJoinedHubsAsync();
    boost::asio::awaitable<void> AddJoinedHub();
    boost::asio::awaitable<void> RemoveJoinedHub(QPointer<JoinedHubDisplay> hub);
    // Selects a joined hub (or none) after the departure sequence; false when the change did not happen.
    boost::asio::awaitable<bool> RequestSelectJoinedHubAsync(JoinedHubDisplay* hub);
    // Sets the selection without asking and reacts to the change.
    void SetSelectedJoinedHub(JoinedHubDisplay* hub);
    // The owner half's selection changed.
    void OnCreatedProjectSelected(HubProjectDisplay* project);
    boost::asio::awaitable<void> ApplyJoinedSelectionAsync(QPointer<JoinedHubDisplay> hub);
    // Reads the selected hub's stored save mode (off the UI thread) into JoinedReceivePolicyIndex.
    void RefreshJoinedReceivePolicy();
    boost::asio::awaitable<void> RefreshJoinedReceivePolicyAsync();
    boost::asio::awaitable<void> SetJoinedReceivePolicy(int index);
    void RefreshJoinedBranding();

    // The visitor connection of the selected joined hub.
    const std::string& JoinedPhaseText() const { return m_joinedPhaseText; }
    QString joinedPhaseTextValue() const;
    const std::optional<std::string>& JoinedAccessDeniedMessage() const { return m_joinedDenied; }
    QString joinedAccessDeniedMessageText() const;
    HubRemoteTreeViewModel* RemoteTree() const;
    QObject* remoteTreeObject() const;
    bool IsJoining() const;
    bool ShowJoinedDenied() const;
    bool ShowJoinedStatusMessage() const;
    bool ShowJoinedRetry() const;
    bool ShowJoinedConnectionDetails() const;
    ConnectionRouteStatus JoinedConnectionRoute() const;
    int joinedConnectionRouteValue() const { return static_cast<int>(JoinedConnectionRoute()); }
    // The session of the selected joined hub; none while none is connected.
    IHubVisitorSession* VisitorSession() const;
    // Replaces any session with a new one for `hub` and starts joining; one at a time with the disconnects.
    boost::asio::awaitable<void> ConnectVisitorAsync(QPointer<JoinedHubDisplay> hub);
    boost::asio::awaitable<void> DisconnectVisitorAsync();
    // Runs on the UI thread.
    void ApplyVisitorState(HubVisitorState state);
    void NotifyJoinedChanged();
    boost::asio::awaitable<void> RetryJoinedHub();
    boost::asio::awaitable<void> ShowJoinedRelayGuidance();
    HubClientTransferCoordinator& TransferCoordinator();
    // Deselects the joined hub after the departure sequence (DeselectJoinedHubCommand).
    boost::asio::awaitable<void> DeselectJoinedHub();

    CommandBase* AddJoinedHubCommand();
    CommandBase* RemoveJoinedHubCommand();
    CommandBase* ReloadJoinedHubCommand();
    CommandBase* SetJoinedReceivePolicyCommand();
    CommandBase* RetryJoinedHubCommand();
    CommandBase* ShowJoinedRelayGuidanceCommand();
    CommandBase* DeselectJoinedHubCommand();

signals:
    void joinedHubCountChanged();
    void hasJoinedHubsChanged();
    void joinedHubsChanged();
    void newHubCodeChanged();
    void joinedErrorMessageChanged();
    void headerBrandingChanged();
    void joinedBrandingChanged();
    void selectedJoinedTabChanged();
    void selectedJoinedTabIndexChanged();
    void joinedReceivePolicyIndexChanged();
    void showCreatedSelectionPromptChanged();
    void showHostSelectionPromptChanged();
    void joinedPhaseTextChanged();
    void joinedAccessDeniedMessageChanged();
    void remoteTreeChanged();
    void isJoiningChanged();
    void showJoinedDeniedChanged();
    void showJoinedStatusMessageChanged();
    void showJoinedRetryChanged();
    void showJoinedConnectionDetailsChanged();
    void joinedConnectionRouteChanged();

private:
    struct Joined;

    void InitJoined(bool load);
    void OnSelectedJoinedHubChanged(JoinedHubDisplay* previous, JoinedHubDisplay* current);
    boost::asio::awaitable<void> DisconnectVisitorCoreAsync();
    void SubscribeVisitor(const std::shared_ptr<IHubVisitorSession>& session);
    void SubscribeRemoteTree(HubRemoteTreeViewModel* tree);
    void UnsubscribeRemoteTree();
    void OnRemoteTreeChanged();
    void SetRemoteTree(HubRemoteTreeViewModel* tree);
    void SetJoinedError(std::optional<std::string> message);
    void SetJoinedPhaseText(std::string text);
    void SetJoinedBranding(PeerBranding branding);
    void ClearSelectedProjectForJoined();
    std::optional<HubVisitorState> VisitorState() const;
    boost::asio::any_io_executor JoinedWorker();
    // The coordinator when it was made; none before the first use.
    HubClientTransferCoordinator* ExistingTransferCoordinator() const;
    std::shared_ptr<IHubVisitorSession> VisitorSessionShared() const;
    std::shared_ptr<const JoinedHubRepository> JoinedRepository();

    std::shared_ptr<Joined> m_joined;  // the member half's services and session state
    ObjectListModel<JoinedHubDisplay>* m_joinedHubs = nullptr;
    QPointer<JoinedHubDisplay> m_selectedJoinedHub;
    QPointer<HubRemoteTreeViewModel> m_remoteTree;
    QMetaObject::Connection m_remoteTreeConnection;
    std::string m_newHubCode;
    std::optional<std::string> m_joinedError;
    JoinedHubTab m_selectedJoinedTab = JoinedHubTab::Files;
    int m_joinedReceivePolicyIndex = 0;
    std::string m_joinedPhaseText;
    std::optional<std::string> m_joinedDenied;
    Task<void> m_joinedLoadTask;
    Task<void> m_joinedSelectionTask;
    QPointer<CommandBase> m_addJoinedHubCommand;
    QPointer<CommandBase> m_removeJoinedHubCommand;
    QPointer<CommandBase> m_reloadJoinedHubCommand;
    QPointer<CommandBase> m_setJoinedReceivePolicyCommand;
    QPointer<CommandBase> m_retryJoinedHubCommand;
    QPointer<CommandBase> m_showJoinedRelayGuidanceCommand;
    QPointer<CommandBase> m_deselectJoinedHubCommand;
    // ==== end of the joined half ====

    // ==== Member transfers ====
public:
    Q_PROPERTY(brevantix::HubMemberTransfersViewModel* memberTransfers READ memberTransfers CONSTANT)

    // The member's transfers of the selected joined hub, made with the page and kept for its life.
    HubMemberTransfersViewModel& MemberTransfers() const { return *m_memberTransfers; }
    HubMemberTransfersViewModel* memberTransfers() const { return m_memberTransfers; }

private:
    void CreateMemberTransfers(const Options& options);

    HubMemberTransfersViewModel* m_memberTransfers = nullptr;
    // ==== end of the member transfers ====

private:
    class Sidebar;

    void FireSidebar(SidebarTrigger trigger);
    void OnSelectedProjectChanged(HubProjectDisplay* previous, HubProjectDisplay* current);
    boost::asio::awaitable<void> OnProjectChangedAsync(QPointer<HubProjectDisplay> card);
    boost::asio::awaitable<void> TouchProjectAsync(Guid projectId);
    void SetEditor(std::unique_ptr<HubProjectEditorViewModel> editor);
    boost::asio::awaitable<bool> RunLeavePromptAsync(bool quit);
    void SetBusy(bool busy);
    void SetErrorMessage(std::optional<std::string> message);
    // Shows why `projectId` could not be made available; the banner clears itself once that is no longer so (a
    // later check finds the project online, or a sign-in ends a refusal for want of one).
    void SetAvailabilityError(Guid projectId, const HubProjectAvailabilityResult& result, std::string text);
    HubProjectDisplay* FindProject(const std::string& projectId) const;
    UiExecutor Ui() const;

    // The server monitor's part of the page: made in the constructor, its events subscribed.
    void CreateServerMonitor(std::string database);

    Providers m_providers;
    IHubRuntimeManager* m_runtime = nullptr;
    HubServerMonitorViewModel* m_serverMonitor = nullptr;
    QPointer<CommandBase> m_openAllProjectActivityCommand;
    QPointer<CommandBase> m_openAllConnectionsCommand;
    IDialogs* m_dialogs = nullptr;
    HubDepartureGuard m_departure;
    std::unique_ptr<Sidebar> m_sidebar;
    QPointer<CommandBase> m_toggleSidebar;
    // Made on first use (the application database is opened only when needed) and shared with the loads in
    // flight, which may outlive the page.
    std::shared_ptr<const HubProjectRepository> Repository();
    std::shared_ptr<const HubMemberRepository> Members();
    void SetMembersError(std::optional<std::string> message);
    std::string m_database;
    void ApplyReceivePolicyDefaults(ReceiveStoragePolicy joined, ReceiveStoragePolicy project);
    // Points the selection at the card that replaced the selected one (or at none when its project is gone)
    // without a project change: the editor stays.
    void RepointSelectedProject(HubProjectDisplay* card);
    ReceiveStoragePolicy m_projectPolicyDefault = ReceiveStoragePolicy::Rename;
    ReceiveStoragePolicy m_joinedPolicyDefault = ReceiveStoragePolicy::Rename;
    std::uint64_t m_policyDefaultsGeneration = 0;
    // False: the page reads no stores of its own (the constructor's LoadJoinedHubs).
    bool m_readsStores = true;
    std::uint64_t m_departureSubscription = 0;
    std::shared_ptr<const HubMemberRepository> m_members;
    std::unique_ptr<std::vector<HubMemberDisplay>> m_emails;
    std::optional<std::string> m_membersError;
    std::string m_emailToAdd;
    std::shared_ptr<const HubProjectRepository> m_repository;
    std::optional<UiExecutor> m_ui;
    std::function<std::unique_ptr<HubProjectEditorViewModel>(HubProjectSnapshot)> m_makeEditor;
    ObjectListModel<HubProjectDisplay>* m_projects = nullptr;
    QPointer<HubProjectDisplay> m_selectedProject;
    QMetaObject::Connection m_selectedCardConnection;
    HubProjectEditorViewModel* m_editor = nullptr;
    std::uint64_t m_editorSubscription = 0;
    bool m_isBusy = false;
    std::optional<std::string> m_errorMessage;
    // The project and status behind an availability error that ErrorMessage still shows.
    std::optional<std::pair<Guid, HubProjectAvailabilityStatus>> m_availabilityError;
    Task<void> m_selectionTask;
    Task<void> m_projectChangeTask;
    std::optional<Task<bool>> m_leavePrompt;

    // Own project commands, members' commands and project settings.
    boost::asio::awaitable<void> CreateProjectCoreAsync(std::string name);
    boost::asio::awaitable<void> MemberRemovedWithRetryAsync(Guid projectId, std::int64_t revision, std::string email);
    void ShowToastText(const std::string& title, const std::string& message, int kind, int seconds);
    CommandBase* MakeCommand(QPointer<CommandBase>& slot, std::string name,
                             std::function<boost::asio::awaitable<void>(QVariant)> run);
    std::string m_newProjectName;
    std::string m_newProjectCode;
    std::shared_ptr<brevantix::Clock> m_time;
    ViewModelTimeouts m_timeouts;
    std::function<std::vector<ContactItem>()> m_contacts;
    std::shared_ptr<std::vector<ContactItem>> m_availableContacts;
    QPointer<CommandBase> m_signInCommand;
    QPointer<CommandBase> m_createProjectCommand;
    QPointer<CommandBase> m_closeProjectCommand;
    QPointer<CommandBase> m_saveProjectCommand;
    QPointer<CommandBase> m_startSharingCommand;
    QPointer<CommandBase> m_toggleProjectStatusCommand;
    QPointer<CommandBase> m_deleteProjectCommand;
    QPointer<CommandBase> m_copyProjectCodeCommand;
    QPointer<CommandBase> m_copySelectedProjectCodeCommand;
    QPointer<CommandBase> m_copySelectedProjectIdCommand;
    QPointer<CommandBase> m_addEmailCommand;
    QPointer<CommandBase> m_removeEmailCommand;
    QPointer<CommandBase> m_setProjectReceivePolicyCommand;
    QPointer<CommandBase> m_setProjectWebhookEnabledCommand;
    QPointer<CommandBase> m_openReceivePolicyHelpCommand;
    QPointer<CommandBase> m_openWebhookHelpCommand;
};

}  // namespace brevantix
