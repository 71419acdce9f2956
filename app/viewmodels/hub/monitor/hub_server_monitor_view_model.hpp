#pragma once
// HubServerMonitorViewModel: the owner's live view of the hosting instance: the members' transfers against the
// owner's projects, the unfinished uploads they can resume and the members connected now, in one of four scopes.
// It reads the monitoring snapshots the runtime manager publishes (ordered by epoch and sequence; an older one is
// dropped), sends the owner's transfer commands back through it and opens live connection diagnostics. Its child
// `activityLog` shows the activity of the same scope.
//
// Runtime events arrive on worker threads; their handlers only post to the UI thread, where all state lives.
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class CommandBase;
class ConnectionDiagnosticsSource;
class HubActivityLogStore;
class HubActivityLogViewModel;
class HubProjectRepository;
class HubServerTransferItemViewModel;
class IDialogs;
class IHubRuntimeManager;
class IUiDispatcher;
struct HubRuntimeSnapshot;
template <class T>
class ObjectListModel;

enum class HubMonitorScope : std::int32_t { Hidden = 0, Project = 1, AllProjects = 2, AllConnections = 3 };
std::string_view EnumName(HubMonitorScope scope);

enum class HubMonitorPanelState : std::int32_t { Expanded = 0, Collapsed = 1 };
enum class HubMonitorPanelTrigger : std::int32_t { Toggle = 0, Collapse = 1, Expand = 2 };
std::string_view EnumName(HubMonitorPanelTrigger trigger);

// One connected member as a QML value: the record itself, read once by a connection card. A changed connection is
// a new value.
class HubConnectionInfoValue {
    Q_GADGET
    QML_VALUE_TYPE(hubConnectionInfo)
    Q_PROPERTY(QString clientName READ clientName CONSTANT)
    Q_PROPERTY(QString projectName READ projectName CONSTANT)
    Q_PROPERTY(QString pathLabel READ pathLabel CONSTANT)
    Q_PROPERTY(int route READ route CONSTANT)
    Q_PROPERTY(QString sessionId READ sessionId CONSTANT)

public:
    HubConnectionInfoValue() = default;
    explicit HubConnectionInfoValue(HubConnectionInfo info) : m_info(std::move(info)) {}

    const HubConnectionInfo& Info() const { return m_info; }
    QString clientName() const;
    QString projectName() const;
    QString pathLabel() const;
    int route() const { return static_cast<int>(m_info.Route()); }
    QString sessionId() const;

    bool operator==(const HubConnectionInfoValue&) const = default;

private:
    HubConnectionInfo m_info;
};

// The connections in scope, one row per connected member, for the views. Thread-safety: UI thread only.
class HubConnectionListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role : int {
        ProjectNameRole = Qt::UserRole + 1,
        ClientNameRole,
        SessionIdRole,
        ProjectIdRole,
        PathLabelRole,
        RouteRole,
        RelayUsedRole,
        InfoRole,  // "info": the record as a HubConnectionInfoValue
    };

    explicit HubConnectionListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(m_rows.size()); }

    const std::vector<HubConnectionInfo>& Rows() const { return m_rows; }
    // Replaces the rows unless they are equal (element-wise by value); true when they changed.
    bool Replace(std::vector<HubConnectionInfo> rows);

signals:
    void countChanged();

private:
    std::vector<HubConnectionInfo> m_rows;
};

// Thread-safety: UI thread only, except the runtime's event handlers, which only post.
class HubServerMonitorViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the hub page")
    Q_MOC_INCLUDE("app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp")
    Q_PROPERTY(int scope READ scopeValue WRITE setScopeValue NOTIFY scopeChanged)
    Q_PROPERTY(bool isAllProjects READ IsAllProjects NOTIFY isAllProjectsChanged)
    Q_PROPERTY(bool isAllConnections READ IsAllConnections NOTIFY isAllConnectionsChanged)
    Q_PROPERTY(bool isActivityOpen READ IsActivityOpen NOTIFY isActivityOpenChanged)
    Q_PROPERTY(QString projectId READ projectIdText NOTIFY projectIdChanged)
    Q_PROPERTY(int selectedTabIndex READ SelectedTabIndex WRITE SetSelectedTabIndex NOTIFY selectedTabIndexChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasHistoryError READ HasHistoryError NOTIFY hasHistoryErrorChanged)
    Q_PROPERTY(QObject* active READ activeModel CONSTANT)
    Q_PROPERTY(QObject* pending READ pendingModel CONSTANT)
    Q_PROPERTY(QObject* connections READ connectionsModel CONSTANT)
    Q_PROPERTY(bool hasActive READ HasActive NOTIFY hasActiveChanged)
    Q_PROPERTY(bool hasTransferActivity READ HasActive NOTIFY hasTransferActivityChanged)
    Q_PROPERTY(bool hasPending READ HasPending NOTIFY hasPendingChanged)
    Q_PROPERTY(bool hasLiveData READ HasLiveData NOTIFY hasLiveDataChanged)
    Q_PROPERTY(bool hasWaitingActivity READ HasWaitingActivity NOTIFY hasWaitingActivityChanged)
    Q_PROPERTY(QString activeSummary READ activeSummary NOTIFY activeSummaryChanged)
    Q_PROPERTY(QString transferBannerText READ transferBannerText NOTIFY transferBannerTextChanged)
    Q_PROPERTY(QString transferBannerStatus READ transferBannerStatus NOTIFY transferBannerStatusChanged)
    Q_PROPERTY(QString pendingHeader READ pendingHeader NOTIFY pendingHeaderChanged)
    Q_PROPERTY(QString activityHeader READ activityHeader CONSTANT)
    Q_PROPERTY(bool isPanelExpanded READ IsPanelExpanded NOTIFY isPanelExpandedChanged)
    Q_PROPERTY(QString panelToggleText READ panelToggleText NOTIFY panelToggleTextChanged)
    Q_PROPERTY(bool hasTransferFilter READ HasTransferFilter NOTIFY hasTransferFilterChanged)
    Q_PROPERTY(QString transferFilterLabel READ transferFilterLabel NOTIFY transferFilterLabelChanged)
    Q_PROPERTY(bool hasConnections READ HasConnections NOTIFY hasConnectionsChanged)
    Q_PROPERTY(QString connectionsHeader READ connectionsHeader NOTIFY connectionsHeaderChanged)
    Q_PROPERTY(QString allConnectionsHeader READ allConnectionsHeader NOTIFY allConnectionsHeaderChanged)
    Q_PROPERTY(int connectionRoute READ connectionRouteValue NOTIFY connectionRouteChanged)
    Q_PROPERTY(int allConnectionRoute READ allConnectionRouteValue NOTIFY allConnectionRouteChanged)
    Q_PROPERTY(QString emptyConnectionsText READ emptyConnectionsText NOTIFY emptyConnectionsTextChanged)
    Q_PROPERTY(brevantix::CommandBase* togglePanelCommand READ TogglePanelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* clearTransferFilterCommand READ ClearTransferFilterCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* showConnectionDetailsCommand READ ShowConnectionDetailsCommand CONSTANT)
    // The activity log of the scope.
    Q_PROPERTY(brevantix::HubActivityLogViewModel* activityLog READ activityLog CONSTANT)

public:
    struct Options {
        // The database of the activity store; empty: the application database.
        std::string Database;
        // The activity log's store; none: the one of Database.
        std::shared_ptr<HubActivityLogStore> ActivityStore;
        // The owner's projects (listed for the activity filter); none: not listed.
        std::function<std::shared_ptr<const HubProjectRepository>()> Repository;
        // The application's prompts; none: nothing can be asked (SetDialogs may give them later).
        IDialogs* Dialogs = nullptr;
        // Where runtime events are posted; none: posted to the UI executor.
        IUiDispatcher* Dispatcher = nullptr;
        // The UI thread's executor; none: the current UI context's.
        std::optional<UiExecutor> Ui;
    };

    // Per-project figures of a project card.
    struct ProjectSummary {
        int ActiveTransfers = 0;
        int PendingUploads = 0;
        int UnseenActivity = 0;
        bool operator==(const ProjectSummary&) const = default;
    };

    explicit HubServerMonitorViewModel(Options options, QObject* parent = nullptr);
    ~HubServerMonitorViewModel() override;

    void SetDialogs(IDialogs* dialogs) { m_dialogs = dialogs; }

    // Follows `manager` from now on (none: follows nothing); applies the snapshot it already holds. The monitor's
    // destruction leaves its handlers registered on the manager, where they find the monitor gone and do nothing
    // (the manager may already be gone itself).
    void BindRuntime(IHubRuntimeManager* manager);
    IHubRuntimeManager* BoundRuntime() const { return m_runtime; }

    // Applies a snapshot unless it is older than the held one (same epoch, sequence not newer).
    void ApplySnapshot(const HubServerMonitoringSnapshot& snapshot);
    const std::optional<HubServerMonitoringSnapshot>& Snapshot() const { return m_snapshot; }

    // ---- navigation
    // Scope Project for an id, Hidden for none.
    void SelectProject(std::optional<Guid> projectId);
    // Scope AllProjects.
    virtual boost::asio::awaitable<void> ShowAllAsync();
    void ShowAllConnections();
    // Restricts the live rows to these transfers and opens the transfers panel.
    void FocusTransfers(std::set<Guid> transferIds, std::string label);
    void ClearTransferFilter();
    // Incremented by every navigation; a load started under an older value drops its result.
    std::uint64_t NavigationCounter() const { return m_navigation; }

    HubMonitorScope Scope() const;
    void SetScope(HubMonitorScope scope);
    const std::optional<Guid>& ProjectId() const { return m_projectId; }
    bool IsAllProjects() const { return Scope() == HubMonitorScope::AllProjects; }
    bool IsAllConnections() const { return Scope() == HubMonitorScope::AllConnections; }
    bool IsActivityOpen() const;
    int SelectedTabIndex() const { return m_selectedTabIndex; }
    void SetSelectedTabIndex(int index);
    const std::optional<std::string>& ErrorMessage() const { return m_errorMessage; }
    void SetErrorMessage(std::optional<std::string> message);
    bool HasHistoryError() const;

    // ---- what the page reads
    // Unscoped counts of one project's card.
    ProjectSummary GetProjectSummary(const Guid& projectId) const;
    // The snapshot's live transfers in scope.
    std::vector<HubServerTransferInfo> ProjectTransfers() const;
    // Every connection of the snapshot, unscoped; none on a follower without the primary's snapshot.
    std::vector<HubConnectionInfo> LiveConnections() const;
    // The live connection that wrote a relay-connection activity entry.
    std::optional<HubConnectionInfo> FindActivityConnection(const HubActivityEntry& entry) const;
    // Live diagnostics of one connection, valid while the epoch current now stays the host's.
    ConnectionDiagnosticsSource CreateDiagnosticsSource(const HubConnectionInfo& connection);
    // Opens the diagnostics window of a connection.
    boost::asio::awaitable<void> ShowConnectionDetailsAsync(std::optional<HubConnectionInfo> connection);
    // The owner's command on a row: pause, resume, defer or (after asking) remove.
    boost::asio::awaitable<void> ExecuteAsync(QPointer<HubServerTransferItemViewModel> row, HubServerCommandKind kind);

    ObjectListModel<HubServerTransferItemViewModel>& Active() const { return *m_active; }
    ObjectListModel<HubServerTransferItemViewModel>& Pending() const { return *m_pending; }
    HubConnectionListModel& Connections() const { return *m_connections; }
    bool HasActive() const;
    bool HasPending() const;
    bool HasLiveData() const;
    bool HasWaitingActivity() const { return HasActive() && !HasLiveData(); }
    bool HasConnections() const;
    bool IsPanelExpanded() const;
    bool HasTransferFilter() const { return m_transferFilterLabel.has_value(); }
    const std::optional<std::string>& TransferFilterLabel() const { return m_transferFilterLabel; }
    std::string ActiveSummary() const;
    std::string TransferBannerText() const;
    std::string TransferBannerStatus() const;
    std::string PendingHeader() const;
    std::string ActivityHeader() const { return "Activity"; }
    std::string PanelToggleText() const { return IsPanelExpanded() ? "Hide" : "Show transfers"; }
    std::string ConnectionsHeader() const;
    std::string AllConnectionsHeader() const;
    std::string EmptyConnectionsText() const;
    ConnectionRouteStatus ConnectionRoute() const;
    ConnectionRouteStatus AllConnectionRoute() const;
    static ConnectionRouteStatus AggregateRoute(const std::vector<HubConnectionInfo>& connections);

    void TogglePanel();
    void ExpandPanel();
    void CollapsePanel();
    CommandBase* TogglePanelCommand();
    CommandBase* ClearTransferFilterCommand();
    // Parameter: the connection's HubConnectionInfoValue, or its row index in `connections`.
    CommandBase* ShowConnectionDetailsCommand();

    // ---- events
    Event<> TransfersChanged;
    Event<> ProjectSummariesChanged;
    Event<std::string, std::string, int, int> ToastRequested;  // title, message, kind, seconds

    // ---- the views' forms
    int scopeValue() const { return static_cast<int>(Scope()); }
    void setScopeValue(int scope);
    QString projectIdText() const;
    QString errorMessageText() const;
    QObject* activeModel() const;
    QObject* pendingModel() const;
    QObject* connectionsModel() const;
    QString activeSummary() const;
    QString transferBannerText() const;
    QString transferBannerStatus() const;
    QString pendingHeader() const;
    QString activityHeader() const;
    QString panelToggleText() const;
    QString transferFilterLabel() const;
    QString connectionsHeader() const;
    QString allConnectionsHeader() const;
    QString emptyConnectionsText() const;
    int connectionRouteValue() const { return static_cast<int>(ConnectionRoute()); }
    int allConnectionRouteValue() const { return static_cast<int>(AllConnectionRoute()); }

    HubActivityLogViewModel& ActivityLog() const { return *m_activityLog; }
    HubActivityLogViewModel* activityLog() const { return m_activityLog.get(); }

signals:
    void scopeChanged();
    void isAllProjectsChanged();
    void isAllConnectionsChanged();
    void isActivityOpenChanged();
    void projectIdChanged();
    void selectedTabIndexChanged();
    void errorMessageChanged();
    void hasHistoryErrorChanged();
    void hasActiveChanged();
    void hasTransferActivityChanged();
    void hasPendingChanged();
    void hasLiveDataChanged();
    void hasWaitingActivityChanged();
    void activeSummaryChanged();
    void transferBannerTextChanged();
    void transferBannerStatusChanged();
    void pendingHeaderChanged();
    void isPanelExpandedChanged();
    void panelToggleTextChanged();
    void hasTransferFilterChanged();
    void transferFilterLabelChanged();
    void hasConnectionsChanged();
    void connectionsHeaderChanged();
    void allConnectionsHeaderChanged();
    void connectionRouteChanged();
    void allConnectionRouteChanged();
    void emptyConnectionsTextChanged();

protected:
    // Raises what derives from the scope.
    void NotifyScope();
    // The reaction to a tab change, after the index is stored.
    void OnSelectedTabIndexChanged();
    void ApplyRows();
    void ApplyConnections();
    bool InScope(const HubServerTransferInfo& info) const;
    void SetProjectId(std::optional<Guid> projectId);
    void SetTransferFilterLabel(std::optional<std::string> label);
    // Drops the transfer filter and its label.
    void DropTransferFilter();
    void BumpNavigation() { ++m_navigation; }
    UiExecutor Ui() const;
    // Whether this instance may show the held snapshot's connections: no manager, the primary, or a follower
    // holding the primary's snapshot.
    bool SeesPrimary() const;

private:
    class Machines;
    class LogHost;

    void OnSnapshotChanged(const HubRuntimeSnapshot& snapshot);
    void OnActivityChanged();
    void Reconcile(ObjectListModel<HubServerTransferItemViewModel>& rows,
                   const std::vector<HubServerTransferInfo>& infos);
    void FirePanel(HubMonitorPanelTrigger trigger);

    Options m_options;
    IDialogs* m_dialogs = nullptr;
    IHubRuntimeManager* m_runtime = nullptr;
    std::uint64_t m_snapshotHandler = 0;
    std::uint64_t m_activityHandler = 0;
    std::unique_ptr<Machines> m_machines;
    std::optional<HubServerMonitoringSnapshot> m_snapshot;
    std::optional<Guid> m_projectId;
    std::optional<std::set<Guid>> m_transferFilter;
    std::optional<std::string> m_transferFilterLabel;
    int m_selectedTabIndex = 0;
    std::optional<std::string> m_errorMessage;
    std::uint64_t m_navigation = 0;
    ObjectListModel<HubServerTransferItemViewModel>* m_active = nullptr;
    ObjectListModel<HubServerTransferItemViewModel>* m_pending = nullptr;
    HubConnectionListModel* m_connections = nullptr;
    QPointer<CommandBase> m_togglePanel;
    QPointer<CommandBase> m_clearTransferFilter;
    QPointer<CommandBase> m_showConnectionDetails;
    // Declared last: the log goes first and its host after it.
    std::unique_ptr<LogHost> m_logHost;
    std::unique_ptr<HubActivityLogViewModel> m_activityLog;
};

}  // namespace brevantix
