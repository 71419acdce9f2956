// HubServerMonitorViewModel: runtime binding, snapshots, scopes and navigation, rows and connections, texts, the
// transfers panel, and what the activity log asks of the monitor.
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_host.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_store.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

// Turns runtime snapshots into the transfer rows, connection list, counts and texts that the page
// binds to. A snapshot arrives on a worker thread, is posted to the UI thread, replaces the held
// one if it supersedes it, and then drives ApplyRows. Navigation sets scope and project first and
// calls ApplyRows afterwards, because the filters read both. The activity log is a separate view
// model that reaches back into the monitor through a small host adapter. Two state machines hold
// the scope and the expanded state of the transfers panel, and changes to them go through SetScope
// and FirePanel.
std::string_view EnumName(HubMonitorScope scope) {
    switch (scope) {
        case HubMonitorScope::Hidden:
            return "Hidden";
        case HubMonitorScope::Project:
            return "Project";
        case HubMonitorScope::AllProjects:
            return "AllProjects";
        case HubMonitorScope::AllConnections:
            return "AllConnections";
    }
    return "Unknown";
}

std::string_view EnumName(HubMonitorPanelTrigger trigger) {
    switch (trigger) {
        case HubMonitorPanelTrigger::Toggle:
            return "Toggle";
        case HubMonitorPanelTrigger::Collapse:
            return "Collapse";
        case HubMonitorPanelTrigger::Expand:
            return "Expand";
    }
    return "Unknown";
}

// ---- HubConnectionInfoValue ----

QString HubConnectionInfoValue::clientName() const {
    return ToQString(m_info.ClientName.value_or(""));
}
QString HubConnectionInfoValue::projectName() const {
    return ToQString(m_info.ProjectName.value_or(""));
}
QString HubConnectionInfoValue::pathLabel() const {
    return ToQString(m_info.PathLabel());
}
QString HubConnectionInfoValue::sessionId() const {
    return ToQString(m_info.SessionId.value_or(""));
}

// ---- HubConnectionListModel ----

int HubConnectionListModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children, so a valid parent reports zero rows.
    return parent.isValid() ? 0 : count();
}

QVariant HubConnectionListModel::data(const QModelIndex& index, int role) const {
    // Views can ask with an index from before a replacement, so the row is checked against the
    // current count before the vector is read.
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const HubConnectionInfo& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case ProjectNameRole:
            return ToQString(row.ProjectName.value_or(""));
        case ClientNameRole:
            return ToQString(row.ClientName.value_or(""));
        case SessionIdRole:
            return ToQString(row.SessionId.value_or(""));
        case ProjectIdRole:
            return ToQString(row.ProjectId.ToString());
        case PathLabelRole:
            return ToQString(row.PathLabel());
        case RouteRole:
            return static_cast<int>(row.Route());
        case RelayUsedRole:
            return row.RelayUsed;
        case InfoRole:
            // Wraps a copy of the whole record. The connection details command recognizes this
            // type and opens the dialog from it without an index lookup.
            return QVariant::fromValue(HubConnectionInfoValue(row));
        default:
            return {};
    }
}

// These names are what QML delegates bind to, so a renamed entry breaks bindings at run time, not
// at compile time. A new role needs a case in data() as well.
QHash<int, QByteArray> HubConnectionListModel::roleNames() const {
    return {{ProjectNameRole, "projectName"}, {ClientNameRole, "clientName"},
            {SessionIdRole, "sessionId"},     {ProjectIdRole, "projectId"},
            {PathLabelRole, "pathLabel"},     {RouteRole, "route"},
            {RelayUsedRole, "relayUsed"},     {InfoRole, "info"}};
}

// Swaps the whole list and returns whether anything differed. Equal content is left alone, so
// repeated snapshots do not make views rebuild their delegates.
bool HubConnectionListModel::Replace(std::vector<HubConnectionInfo> rows) {
    if (rows == m_rows) {
        return false;
    }
    const int before = count();
    // Qt expects a valid first and last row, and an empty list would give 0 to -1, so removal and
    // insertion are each skipped when there is nothing to announce.
    if (!m_rows.empty()) {
        beginRemoveRows({}, 0, count() - 1);
        m_rows.clear();
        endRemoveRows();
    }
    if (!rows.empty()) {
        beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
        m_rows = std::move(rows);
        endInsertRows();
    }
    // Compares with the count from before the removal. Going from 3 rows to 5 emits the signal,
    // while replacing 3 rows with 3 different ones does not.
    if (before != count()) {
        emit countChanged();
    }
    return true;
}

// ---- HubServerMonitorViewModel ----

class HubServerMonitorViewModel::Machines {
public:
    // The target scope doubles as the trigger, so firing Project means "go to Project".
    StateMachine<HubMonitorScope, HubMonitorScope> Scope{HubMonitorScope::Hidden};
    StateMachine<HubMonitorPanelState, HubMonitorPanelTrigger> Panel{HubMonitorPanelState::Collapsed};

    Machines() {
        constexpr HubMonitorScope kScopes[] = {HubMonitorScope::Hidden, HubMonitorScope::Project,
                                               HubMonitorScope::AllProjects, HubMonitorScope::AllConnections};
        for (HubMonitorScope from : kScopes) {
            auto state = Scope.Configure(from);
            for (HubMonitorScope to : kScopes) {
                // Reentry is permitted so that moving from one project to another, which stays in
                // the Project scope, counts as a valid transition.
                if (to == from) {
                    state.PermitReentry(to);
                } else {
                    state.Permit(to, to);
                }
            }
        }
        using S = HubMonitorPanelState;
        using T = HubMonitorPanelTrigger;
        // Collapse on a closed panel and Expand on an open one are accepted without effect, so
        // callers can state the result they want without checking the state. Toggle has no such
        // neutral case.
        Panel.Configure(S::Expanded)
            .Permit(T::Toggle, S::Collapsed)
            .Permit(T::Collapse, S::Collapsed)
            .Ignore(T::Expand);
        Panel.Configure(S::Collapsed).Permit(T::Toggle, S::Expanded).Ignore(T::Collapse).Permit(T::Expand, S::Expanded);
    }
};

// The monitor as its activity log sees it.
class HubServerMonitorViewModel::LogHost final : public IHubActivityLogHost {
public:
    // Holds a plain reference, so the adapter must not outlive the monitor that owns it.
    explicit LogHost(HubServerMonitorViewModel& monitor) : m_monitor(monitor) {}

    bool IsAllProjects() const override { return m_monitor.IsAllProjects(); }
    std::optional<Guid> ProjectId() const override { return m_monitor.m_projectId; }
    bool IsActivityOpen() const override { return m_monitor.IsActivityOpen(); }
    std::uint64_t NavigationCounter() const override { return m_monitor.m_navigation; }
    void BumpNavigation() override { m_monitor.BumpNavigation(); }
    // No snapshot means no known host, which the log sees as an empty epoch.
    std::optional<Guid> HostEpoch() const override {
        return m_monitor.m_snapshot ? std::optional(m_monitor.m_snapshot->Epoch) : std::nullopt;
    }
    std::optional<std::string> HistoryError() const override {
        return m_monitor.m_snapshot ? m_monitor.m_snapshot->HistoryError : std::nullopt;
    }
    bool SeesPrimary() const override { return m_monitor.SeesPrimary(); }
    IHubRuntimeManager* Runtime() const override { return m_monitor.m_runtime; }
    void SetErrorMessage(std::optional<std::string> message) override { m_monitor.SetErrorMessage(std::move(message)); }
    std::optional<HubConnectionInfo> FindActivityConnection(const HubActivityEntry& entry) const override {
        return m_monitor.FindActivityConnection(entry);
    }
    // Passes the monitor's coroutine straight through. It starts running when the log awaits it.
    boost::asio::awaitable<void> ShowConnectionDetailsAsync(std::optional<HubConnectionInfo> connection) override {
        return m_monitor.ShowConnectionDetailsAsync(std::move(connection));
    }
    void ShowToast(const std::string& title, const std::string& message, ToastKind kind, int seconds) override {
        m_monitor.ToastRequested.Raise(title, message, static_cast<int>(kind), seconds);
    }
    // Project summaries include the unseen count, so a change in the log has to refresh the same
    // listeners as a new snapshot.
    void UnseenActivityChanged() override { m_monitor.ProjectSummariesChanged.Raise(); }

private:
    HubServerMonitorViewModel& m_monitor;
};

// Options is moved into m_options first, and m_dialogs is then read from that member because the
// parameter has already been emptied.
HubServerMonitorViewModel::HubServerMonitorViewModel(Options options, QObject* parent)
    : ViewModelBase(parent),
      m_options(std::move(options)),
      m_dialogs(m_options.Dialogs),
      m_machines(std::make_unique<Machines>()),
      m_active(new ObjectListModel<HubServerTransferItemViewModel>(this)),
      m_pending(new ObjectListModel<HubServerTransferItemViewModel>(this)),
      m_connections(new HubConnectionListModel(this)) {
    // Falls back to the executor of the current UI context. If that is missing too, construction
    // still succeeds and Ui() throws when something needs it.
    if (!m_options.Ui && UiContext::Current() != nullptr) {
        m_options.Ui = UiContext::Current()->GetExecutor();
    }
    HubActivityLogViewModel::Options log;
    log.Store =
        m_options.ActivityStore ? m_options.ActivityStore : std::make_shared<HubActivityLogStore>(m_options.Database);
    log.Repository = m_options.Repository;
    log.Ui = m_options.Ui;
    // The adapter must exist before the log, which takes a reference to it.
    m_logHost = std::make_unique<LogHost>(*this);
    m_activityLog = std::make_unique<HubActivityLogViewModel>(std::move(log), *m_logHost, this);
}

// The runtime may be gone before the page: its handlers stay registered and find the monitor gone.
HubServerMonitorViewModel::~HubServerMonitorViewModel() = default;

// For callers that cannot work without an executor, such as row creation. It throws instead of
// returning an empty value that would fail later.
UiExecutor HubServerMonitorViewModel::Ui() const {
    if (!m_options.Ui) {
        throw InvalidOperationException("The server monitor has no UI thread.");
    }
    return *m_options.Ui;
}

// ---- binding and snapshots ----

void HubServerMonitorViewModel::BindRuntime(IHubRuntimeManager* manager) {
    if (m_runtime != nullptr) {
        // The old handlers are removed while m_runtime still points at the manager that issued the
        // tokens. After the assignment below they could no longer be matched to it.
        m_runtime->SnapshotChanged.Remove(m_snapshotHandler);
        m_runtime->ActivityChanged.Remove(m_activityHandler);
        m_snapshotHandler = m_activityHandler = 0;
    }
    m_runtime = manager;
    if (manager == nullptr) {
        return;
    }
    // The handlers run on worker threads and only post; the monitor is checked when the step runs.
    QPointer<HubServerMonitorViewModel> self(this);
    IUiDispatcher* dispatcher = m_options.Dispatcher;
    const std::optional<UiExecutor> ui = m_options.Ui;
    // Wraps a step so that it runs on the UI thread and only if the monitor still exists. The
    // dispatcher is preferred and the executor is the fallback; with neither, the step is dropped.
    const auto post = [self, dispatcher, ui](std::function<void(HubServerMonitorViewModel&)> step) {
        auto run = [self, step = std::move(step)] {
            if (self) {
                step(*self);
            }
        };
        if (dispatcher != nullptr) {
            dispatcher->Post(std::move(run));
        } else if (ui) {
            boost::asio::post(*ui, std::move(run));
        }
    };
    m_snapshotHandler = manager->SnapshotChanged.Add([post](const HubRuntimeSnapshot& snapshot) {
        // Runtime snapshots without server monitoring carry nothing for this page, so they leave
        // the current rows as they are.
        if (!snapshot.ServerMonitoring) {
            return;
        }
        // Captures a copy, because the reference belongs to the worker thread's call and the step
        // runs later.
        post([monitoring = *snapshot.ServerMonitoring](HubServerMonitorViewModel& monitor) {
            monitor.ApplySnapshot(monitoring);
        });
    });
    m_activityHandler = manager->ActivityChanged.Add(
        [post] { post([](HubServerMonitorViewModel& monitor) { monitor.OnActivityChanged(); }); });
    // Reads the current state after the handlers are attached, so a change in between is not
    // missed. If both paths deliver, the Supersedes check in ApplySnapshot decides which one
    // stays.
    if (std::optional<HubRuntimeSnapshot> mirrored = manager->MirroredSnapshot()) {
        if (mirrored->ServerMonitoring) {
            ApplySnapshot(*mirrored->ServerMonitoring);
        }
    } else if (manager->ElectionState() == HubHostElectionState::Primary) {
        const HubRuntimeSnapshot own = manager->GetSnapshot();
        if (own.ServerMonitoring) {
            ApplySnapshot(*own.ServerMonitoring);
        }
    }
    m_activityLog->StartUnseenRefresh();
}

void HubServerMonitorViewModel::OnActivityChanged() {
    m_activityLog->NotifyActivityChanged();
}

// The single entry for new monitoring data, from the event and from the first read in BindRuntime.
void HubServerMonitorViewModel::ApplySnapshot(const HubServerMonitoringSnapshot& snapshot) {
    // Posted snapshots may arrive after a newer one was applied. One that does not supersede the
    // current state is dropped, so the page does not step backwards.
    if (m_snapshot && !HubServerMonitoringSnapshot::Supersedes(*m_snapshot, snapshot)) {
        return;
    }
    // Saved before the assignment, since the comparison below needs the error from the previous
    // snapshot.
    const std::optional<std::string> oldHistoryError = m_snapshot ? m_snapshot->HistoryError : std::nullopt;
    m_snapshot = snapshot;
    ApplyRows();
    ProjectSummariesChanged.Raise();
    if (snapshot.HistoryError) {
        SetErrorMessage(snapshot.HistoryError);
    } else if (oldHistoryError && m_errorMessage == oldHistoryError) {
        SetErrorMessage(std::nullopt);
    }
}

// Tells whether the primary host's state is visible: this instance is the primary, or it mirrors
// one. With no runtime bound the answer is true, so a snapshot already held stays usable.
bool HubServerMonitorViewModel::SeesPrimary() const {
    return m_runtime == nullptr || m_runtime->ElectionState() == HubHostElectionState::Primary ||
           m_runtime->MirroredSnapshot().has_value();
}

// Decides which transfers the current scope shows. AllConnections deliberately rejects all of
// them, since that view lists peers and not transfers.
bool HubServerMonitorViewModel::InScope(const HubServerTransferInfo& info) const {
    switch (Scope()) {
        case HubMonitorScope::AllProjects:
            return true;
        case HubMonitorScope::Project:
            return m_projectId && *m_projectId == info.ProjectId;
        case HubMonitorScope::Hidden:
        case HubMonitorScope::AllConnections:
            return false;
    }
    return false;
}

// Rebuilds what the page shows from the snapshot, scope, project and transfer filter. Anything
// that changes one of these must call it afterwards.
void HubServerMonitorViewModel::ApplyRows() {
    ApplyConnections();
    // Taken before Reconcile so that the end of the method can tell a list that just became
    // non-empty from one that already had rows.
    const bool wasEmpty = m_active->count() == 0;
    // Lets the references below bind to an empty list when there is no snapshot or the snapshot
    // leaves the list out.
    static const std::vector<HubServerTransferInfo> kNone;
    const auto& active = m_snapshot && m_snapshot->Active ? *m_snapshot->Active : kNone;
    const auto& pending = m_snapshot && m_snapshot->Pending ? *m_snapshot->Pending : kNone;
    // A filter whose transfers have all finished would leave an empty list with no visible reason,
    // so it is dropped. With ids A and B filtered and B still active, it stays.
    if (m_transferFilter) {
        const bool anyLeft = std::any_of(active.begin(), active.end(), [&](const HubServerTransferInfo& info) {
            return InScope(info) && m_transferFilter->contains(info.TransferId);
        });
        if (!anyLeft) {
            DropTransferFilter();
        }
    }
    std::vector<HubServerTransferInfo> live;
    for (const HubServerTransferInfo& info : active) {
        if (InScope(info) && (!m_transferFilter || m_transferFilter->contains(info.TransferId))) {
            live.push_back(info);
        }
    }
    // Pending rows are limited to uploads, matching the PendingUploads count in GetProjectSummary.
    // The transfer filter does not apply to them.
    std::vector<HubServerTransferInfo> uploads;
    for (const HubServerTransferInfo& info : pending) {
        if (InScope(info) && info.Direction == HubTransferDirection::Upload) {
            uploads.push_back(info);
        }
    }
    Reconcile(*m_active, live);
    Reconcile(*m_pending, uploads);
    using Self = HubServerMonitorViewModel;
    // These properties derive from the two lists and have no setters of their own, so they are
    // announced together here. A new property computed from the rows belongs in this list.
    for (auto signal :
         {&Self::hasActiveChanged, &Self::hasPendingChanged, &Self::activeSummaryChanged,
          &Self::hasTransferActivityChanged, &Self::hasLiveDataChanged, &Self::hasWaitingActivityChanged,
          &Self::transferBannerTextChanged, &Self::transferBannerStatusChanged, &Self::pendingHeaderChanged}) {
        Notify(signal);
    }
    // An empty panel is closed in any scope. Opening happens only in AllProjects and only when the
    // first transfer appears, so a panel the user closed is not reopened by the next snapshot.
    if (m_active->count() == 0) {
        CollapsePanel();
    } else if (Scope() == HubMonitorScope::AllProjects && wasEmpty) {
        ExpandPanel();
    }
    TransfersChanged.Raise();
}

// Updates the list in place, so a surviving transfer keeps its row object, and with it any command
// waiting on that row. Survivors keep their position and new transfers go to the end, whatever
// order the snapshot has.
void HubServerMonitorViewModel::Reconcile(ObjectListModel<HubServerTransferItemViewModel>& rows,
                                          const std::vector<HubServerTransferInfo>& infos) {
    // Transfers are matched on project and transfer id together, so equal transfer ids in two
    // projects remain separate rows.
    const auto key = [](const HubServerTransferInfo& info) { return std::pair(info.ProjectId, info.TransferId); };
    std::set<std::pair<Guid, Guid>> wanted;
    for (const HubServerTransferInfo& info : infos) {
        wanted.insert(key(info));
    }
    // Walks from the end so that a removal does not shift the rows still to be visited.
    for (int row = rows.count() - 1; row >= 0; --row) {
        if (!wanted.contains(key(rows.At(row)->Info()))) {
            rows.RemoveAt(row);
        }
    }
    QPointer<HubServerMonitorViewModel> self(this);
    for (const HubServerTransferInfo& info : infos) {
        // An entry repeated in infos finds the row added for its first occurrence and updates it,
        // so no key gets two rows.
        HubServerTransferItemViewModel* existing =
            rows.Find([&](const HubServerTransferItemViewModel& row) { return key(row.Info()) == key(info); });
        if (existing != nullptr) {
            existing->SetInfo(info);
            continue;
        }
        // The row keeps this handler, so it holds a guarded pointer and does nothing once the
        // monitor is gone.
        auto handler = [self](QPointer<HubServerTransferItemViewModel> row,
                              HubServerCommandKind kind) -> boost::asio::awaitable<void> {
            if (self) {
                co_await self->ExecuteAsync(std::move(row), kind);
            }
        };
        rows.Append(new HubServerTransferItemViewModel(info, std::move(handler), Ui()));
    }
}

// Filters live connections by scope, sorts them and hands them to the list model. Unlike InScope,
// AllConnections lets everything through here.
void HubServerMonitorViewModel::ApplyConnections() {
    const std::vector<HubConnectionInfo> live = LiveConnections();
    std::vector<HubConnectionInfo> shown;
    for (const HubConnectionInfo& connection : live) {
        const HubMonitorScope scope = Scope();
        if (scope == HubMonitorScope::AllProjects || scope == HubMonitorScope::AllConnections ||
            (scope == HubMonitorScope::Project && m_projectId && *m_projectId == connection.ProjectId)) {
            shown.push_back(connection);
        }
    }
    QCollator names(UiLocale());
    // Names ignore case, so "alpha" and "Alpha" tie and the next key decides. Session ids are
    // compared by a separate collator with default settings.
    names.setCaseSensitivity(Qt::CaseInsensitive);
    QCollator sessions(UiLocale());
    const auto compare = [](const QCollator& collator, const std::optional<std::string>& a,
                            const std::optional<std::string>& b) {
        return collator.compare(ToQString(a.value_or("")), ToQString(b.value_or("")));
    };
    // Orders by project, then client, then session id, with a missing value sorting as empty text.
    // The stable sort keeps full ties in snapshot order, so Replace does not see a change where
    // there is none.
    std::stable_sort(shown.begin(), shown.end(), [&](const HubConnectionInfo& a, const HubConnectionInfo& b) {
        if (const int c = compare(names, a.ProjectName, b.ProjectName); c != 0) return c < 0;
        if (const int c = compare(names, a.ClientName, b.ClientName); c != 0) return c < 0;
        return compare(sessions, a.SessionId, b.SessionId) < 0;
    });
    m_connections->Replace(std::move(shown));
    using Self = HubServerMonitorViewModel;
    for (auto signal :
         {&Self::hasConnectionsChanged, &Self::connectionsHeaderChanged, &Self::connectionRouteChanged,
          &Self::allConnectionsHeaderChanged, &Self::allConnectionRouteChanged, &Self::emptyConnectionsTextChanged}) {
        Notify(signal);
    }
    // The log links its entries to live connections through FindActivityConnection, so it has to
    // look again whenever the connections change.
    m_activityLog->RefreshActivityConnections();
}

// Returns a copy, and an empty list when the primary is out of sight, because the connections in
// the held snapshot can no longer be taken as current.
std::vector<HubConnectionInfo> HubServerMonitorViewModel::LiveConnections() const {
    if (!m_snapshot || !m_snapshot->Connections || !SeesPrimary()) {
        return {};
    }
    return *m_snapshot->Connections;
}

// One relayed connection marks the whole group: two direct and one relayed give Relay. An empty
// group is Unknown, not Direct.
ConnectionRouteStatus HubServerMonitorViewModel::AggregateRoute(const std::vector<HubConnectionInfo>& connections) {
    if (std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.RelayUsed; })) {
        return ConnectionRouteStatus::Relay;
    }
    return connections.empty() ? ConnectionRouteStatus::Unknown : ConnectionRouteStatus::Direct;
}

// ---- navigation ----

HubMonitorScope HubServerMonitorViewModel::Scope() const {
    return m_machines->Scope.State();
}

// Moves the scope machine and announces the result. The project id and rows are not touched, so
// callers set the project and call ApplyRows themselves.
void HubServerMonitorViewModel::SetScope(HubMonitorScope scope) {
    auto& machine = m_machines->Scope;
    if (machine.CanFire(scope)) {
        try {
            machine.Fire(scope);
        } catch (const InvalidOperationException&) {
            spdlog::debug("[HubActivity] Scope changed during navigation.");
        }
    }
    Notify(&HubServerMonitorViewModel::scopeChanged);
    NotifyScope();
}

void HubServerMonitorViewModel::setScopeValue(int scope) {
    // The number comes from outside as a plain int, so it is checked before the cast. The upper
    // bound is AllConnections, and a scope added with a higher value would be ignored until the
    // bound moves.
    if (scope >= 0 && scope <= static_cast<int>(HubMonitorScope::AllConnections)) {
        SetScope(static_cast<HubMonitorScope>(scope));
    }
}

void HubServerMonitorViewModel::NotifyScope() {
    Notify(&HubServerMonitorViewModel::isAllProjectsChanged);
    Notify(&HubServerMonitorViewModel::isActivityOpenChanged);
    Notify(&HubServerMonitorViewModel::isAllConnectionsChanged);
    m_activityLog->OnScopeChanged();
}

bool HubServerMonitorViewModel::IsActivityOpen() const {
    const HubMonitorScope scope = Scope();
    // The activity list is visible in the all-projects view, or on tab index 4 of a project.
    // Reordering the project tabs means changing this number as well.
    return scope == HubMonitorScope::AllProjects || (scope == HubMonitorScope::Project && m_selectedTabIndex == 4);
}

void HubServerMonitorViewModel::SetSelectedTabIndex(int index) {
    if (index == m_selectedTabIndex) {
        return;
    }
    m_selectedTabIndex = index;
    OnSelectedTabIndexChanged();
    Notify(&HubServerMonitorViewModel::selectedTabIndexChanged);
}

// Runs once the new index is stored, because IsActivityOpen reads it. The log is told last, when
// the tab and navigation state are already up to date.
void HubServerMonitorViewModel::OnSelectedTabIndexChanged() {
    Notify(&HubServerMonitorViewModel::isActivityOpenChanged);
    BumpNavigation();
    m_activityLog->OnActivityTabChanged();
}

// Opens one project, or hides the monitor when given no id. State left from the previous view is
// cleared before ApplyRows, so the new project does not start with an old filter, tab, error or
// open panel.
void HubServerMonitorViewModel::SelectProject(std::optional<Guid> projectId) {
    SetScope(projectId ? HubMonitorScope::Project : HubMonitorScope::Hidden);
    SetProjectId(projectId);
    BumpNavigation();
    SetSelectedTabIndex(0);
    CollapsePanel();
    DropTransferFilter();
    SetErrorMessage(std::nullopt);
    m_activityLog->ResetActivityView();
    ApplyRows();
    // SetScope already sent this before the project id and tab had changed. Sending it again lets
    // listeners read the final state.
    NotifyScope();
    m_activityLog->ApplyProjectUnseen();
}

// Switches to the all-projects view and then loads its activity. Scope and project change at once,
// while the rows wait until the project list has arrived.
boost::asio::awaitable<void> HubServerMonitorViewModel::ShowAllAsync() {
    SetScope(HubMonitorScope::AllProjects);
    SetProjectId(std::nullopt);
    BumpNavigation();
    CollapsePanel();
    DropTransferFilter();
    m_activityLog->ResetActivityView();
    const QPointer<HubServerMonitorViewModel> self(this);
    // A navigation while the projects are listed takes over.
    const bool listed = co_await m_activityLog->ListActivityProjectsAsync();
    // Stops if the monitor is gone or the listing did not complete. Going on after another
    // navigation would apply this view's steps to the one that replaced it.
    if (!self || !listed) {
        co_return;
    }
    ApplyRows();
    NotifyScope();
    // ApplyRows opens the panel only if the list was empty before. Rows carried over from a
    // project view would leave it closed, so it is opened explicitly here.
    if (HasActive()) {
        ExpandPanel();
    }
    co_await m_activityLog->ReloadAsync();
}

// Needs no loading. Because InScope rejects transfers in this scope, ApplyRows empties both
// transfer lists and leaves the connections of all projects.
void HubServerMonitorViewModel::ShowAllConnections() {
    SetScope(HubMonitorScope::AllConnections);
    SetProjectId(std::nullopt);
    BumpNavigation();
    CollapsePanel();
    DropTransferFilter();
    SetErrorMessage(std::nullopt);
    m_activityLog->ResetActivityView();
    ApplyRows();
    NotifyScope();
}

// Narrows the active list to the given transfers and opens the panel. If none of them is active in
// the current scope, ApplyRows drops the filter again and shows the full list.
void HubServerMonitorViewModel::FocusTransfers(std::set<Guid> transferIds, std::string label) {
    m_transferFilter = std::move(transferIds);
    SetTransferFilterLabel(std::move(label));
    // Toggle would close a panel that is already open, so the state is checked first.
    if (!IsPanelExpanded()) {
        TogglePanel();
    }
    ApplyRows();
}

void HubServerMonitorViewModel::ClearTransferFilter() {
    DropTransferFilter();
    ApplyRows();
}

// Resets the ids and the label together, since they describe the same filter. It does not refresh
// the rows, so callers that need that call ApplyRows.
void HubServerMonitorViewModel::DropTransferFilter() {
    m_transferFilter.reset();
    SetTransferFilterLabel(std::nullopt);
}

void HubServerMonitorViewModel::SetProjectId(std::optional<Guid> projectId) {
    if (projectId == m_projectId) {
        return;
    }
    m_projectId = projectId;
    Notify(&HubServerMonitorViewModel::projectIdChanged);
}

// Also announces hasTransferFilter, which means a filter set with an unchanged label raises
// neither signal.
void HubServerMonitorViewModel::SetTransferFilterLabel(std::optional<std::string> label) {
    if (label == m_transferFilterLabel) {
        return;
    }
    m_transferFilterLabel = std::move(label);
    Notify(&HubServerMonitorViewModel::transferFilterLabelChanged);
    Notify(&HubServerMonitorViewModel::hasTransferFilterChanged);
}

// Shared by commands, snapshots, navigation and the activity log, so the latest writer wins. An
// unchanged message sends no signal, and nullopt clears it.
void HubServerMonitorViewModel::SetErrorMessage(std::optional<std::string> message) {
    if (message == m_errorMessage) {
        return;
    }
    m_errorMessage = std::move(message);
    Notify(&HubServerMonitorViewModel::errorMessageChanged);
    Notify(&HubServerMonitorViewModel::hasHistoryErrorChanged);
}

// True for any message with a visible character, whichever caller set it. Spaces, tabs and line
// breaks alone do not count.
bool HubServerMonitorViewModel::HasHistoryError() const {
    return m_errorMessage && m_errorMessage->find_first_not_of(" \t\r\n") != std::string::npos;
}

// ---- the transfers panel ----

bool HubServerMonitorViewModel::IsPanelExpanded() const {
    return m_machines->Panel.State() == HubMonitorPanelState::Expanded;
}

// The common path for all panel changes. Both properties are announced even when the trigger had
// no effect, so bindings may be read again without a change.
void HubServerMonitorViewModel::FirePanel(HubMonitorPanelTrigger trigger) {
    auto& machine = m_machines->Panel;
    if (machine.CanFire(trigger)) {
        try {
            machine.Fire(trigger);
        } catch (const InvalidOperationException&) {
            switch (trigger) {
                case HubMonitorPanelTrigger::Toggle:
                    spdlog::debug("[HubActivity] Live panel changed during navigation.");
                    break;
                case HubMonitorPanelTrigger::Expand:
                    spdlog::debug("[HubActivity] Transfer panel changed during navigation.");
                    break;
                case HubMonitorPanelTrigger::Collapse:
                    spdlog::debug("[HubActivity] Transfer banner changed during navigation.");
                    break;
            }
        }
    }
    Notify(&HubServerMonitorViewModel::isPanelExpandedChanged);
    Notify(&HubServerMonitorViewModel::panelToggleTextChanged);
}

void HubServerMonitorViewModel::TogglePanel() {
    FirePanel(HubMonitorPanelTrigger::Toggle);
}

void HubServerMonitorViewModel::ExpandPanel() {
    FirePanel(HubMonitorPanelTrigger::Expand);
}

void HubServerMonitorViewModel::CollapsePanel() {
    FirePanel(HubMonitorPanelTrigger::Collapse);
}

CommandBase* HubServerMonitorViewModel::TogglePanelCommand() {
    return LazyCommand(m_togglePanel,
                       [this] { return new RelayCommand([this](const QVariant&) { TogglePanel(); }, {}, this); });
}

CommandBase* HubServerMonitorViewModel::ClearTransferFilterCommand() {
    return LazyCommand(m_clearTransferFilter, [this] {
        return new RelayCommand([this](const QVariant&) { ClearTransferFilter(); }, {}, this);
    });
}

// ---- what the page reads ----

HubServerMonitorViewModel::ProjectSummary HubServerMonitorViewModel::GetProjectSummary(const Guid& projectId) const {
    ProjectSummary summary;
    summary.UnseenActivity = m_activityLog->UnseenActivityCount(projectId);
    if (!m_snapshot) {
        return summary;
    }
    if (m_snapshot->Active) {
        summary.ActiveTransfers = static_cast<int>(
            std::count_if(m_snapshot->Active->begin(), m_snapshot->Active->end(),
                          [&](const HubServerTransferInfo& info) { return info.ProjectId == projectId; }));
    }
    if (m_snapshot->Pending) {
        summary.PendingUploads = static_cast<int>(std::count_if(
            m_snapshot->Pending->begin(), m_snapshot->Pending->end(), [&](const HubServerTransferInfo& info) {
                return info.ProjectId == projectId && info.Direction == HubTransferDirection::Upload;
            }));
    }
    return summary;
}

// Applies the scope but not the transfer filter, so it can return more transfers than the active
// list shows.
std::vector<HubServerTransferInfo> HubServerMonitorViewModel::ProjectTransfers() const {
    std::vector<HubServerTransferInfo> transfers;
    if (m_snapshot && m_snapshot->Active) {
        for (const HubServerTransferInfo& info : *m_snapshot->Active) {
            if (InScope(info)) {
                transfers.push_back(info);
            }
        }
    }
    return transfers;
}

// ---- texts ----

bool HubServerMonitorViewModel::HasActive() const {
    return m_active->count() > 0;
}

bool HubServerMonitorViewModel::HasPending() const {
    return m_pending->count() > 0;
}

bool HubServerMonitorViewModel::HasConnections() const {
    return m_connections->count() > 0;
}

// A row counts as moving only while its storage is also available. A transfer that is nominally
// running against unavailable storage adds nothing to the speed.
static bool ServerRowMoving(const HubServerTransferInfo& info) {
    return info.State == HubTransferItemState::Transferring && info.StorageState == TransferStorageState::Available;
}

// Scans for one moving row. The banner uses the answer to choose between live figures and a
// waiting text.
bool HubServerMonitorViewModel::HasLiveData() const {
    for (int row = 0; row < m_active->count(); ++row) {
        if (ServerRowMoving(m_active->At(row)->Info())) {
            return true;
        }
    }
    return false;
}

// Builds the panel header, leaving out parts that are zero. Three rows with one paused and two
// moving at 1,000,000 and 500,000 bytes per second give a count of 3, "1 paused" and the formatted
// sum of 1,500,000. TransferBannerStatus cuts this text apart, so the two must change together.
std::string HubServerMonitorViewModel::ActiveSummary() const {
    int paused = 0;
    double speed = 0;
    for (int row = 0; row < m_active->count(); ++row) {
        const HubServerTransferInfo& info = m_active->At(row)->Info();
        paused += info.State == HubTransferItemState::Paused ? 1 : 0;
        if (ServerRowMoving(info)) {
            speed += info.SpeedBytesPerSecond;
        }
    }
    std::string text = "Active transfers (" + std::to_string(m_active->count()) + ")";
    if (paused > 0) {
        text += " · " + std::to_string(paused) + " paused";
    }
    if (speed > 0) {
        text += " · " + (HubServerTransferItemViewModel::FormatBytes(speed) + QStringLiteral("/s")).toStdString();
    }
    return text;
}

std::string HubServerMonitorViewModel::TransferBannerText() const {
    const int count = m_active->count();
    // Only a count of 1 is singular, so zero reads "0 ongoing transfers".
    return std::to_string(count) + " ongoing transfer" + (count == 1 ? "" : "s");
}

// Shows the live figures while something moves. Otherwise it is empty for no rows, a general text
// for several, and the row's own state for exactly one.
std::string HubServerMonitorViewModel::TransferBannerStatus() const {
    if (HasLiveData()) {
        const std::string summary = ActiveSummary();
        // Drops everything up to the first closing bracket, which ends the count. "Active
        // transfers (2) · 1 paused" leaves " · 1 paused", and the trimming below reduces that to
        // "1 paused".
        std::string rest = summary.substr(summary.find(')') + 1);
        // Strips spaces and middle dots at both ends.
        const auto strippable = [&](std::size_t at) {
            // The middle dot takes two bytes in this string, so it is compared and erased as a
            // pair. Removing one byte would leave broken UTF-8.
            return rest.compare(at, 1, " ") == 0 || rest.compare(at, 2, "·") == 0;
        };
        while (!rest.empty() && strippable(0)) {
            rest.erase(0, rest.front() == ' ' ? 1 : 2);
        }
        while (!rest.empty() &&
               (rest.back() == ' ' || (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "·") == 0))) {
            rest.erase(rest.size() - (rest.back() == ' ' ? 1 : 2));
        }
        return rest;
    }
    if (m_active->count() == 0) {
        return "";
    }
    if (m_active->count() > 1) {
        return "Waiting or paused";
    }
    return m_active->At(0)->StateText();
}

std::string HubServerMonitorViewModel::PendingHeader() const {
    return "Pending ingress (" + std::to_string(m_pending->count()) + ")";
}

// Counts the connections shown in the current scope, whereas AllConnectionsHeader counts the live
// ones across all projects.
std::string HubServerMonitorViewModel::ConnectionsHeader() const {
    return "Active connections (" + std::to_string(m_connections->count()) + ")";
}

std::string HubServerMonitorViewModel::AllConnectionsHeader() const {
    return "Active connections (" + std::to_string(LiveConnections().size()) + ")";
}

std::string HubServerMonitorViewModel::EmptyConnectionsText() const {
    return IsAllConnections() ? "Clients appear here while browsing or transferring files in your projects."
                              : "Clients appear here when they join this project, even when no transfer is running.";
}

// Summarizes the rows on screen; AllConnectionRoute does the same for the live connections of all
// projects.
ConnectionRouteStatus HubServerMonitorViewModel::ConnectionRoute() const {
    return AggregateRoute(m_connections->Rows());
}

ConnectionRouteStatus HubServerMonitorViewModel::AllConnectionRoute() const {
    return AggregateRoute(LiveConnections());
}

// An empty string stands for "no project selected", since the property has no null of its own.
QString HubServerMonitorViewModel::projectIdText() const {
    return m_projectId ? ToQString(m_projectId->ToString()) : QString();
}
QString HubServerMonitorViewModel::errorMessageText() const {
    return ToQString(m_errorMessage.value_or(""));
}
// Exposes the list as a plain QObject. The same object stays in place for the monitor's lifetime
// and changes reach the view through its model signals.
QObject* HubServerMonitorViewModel::activeModel() const {
    return m_active;
}
QObject* HubServerMonitorViewModel::pendingModel() const {
    return m_pending;
}
QObject* HubServerMonitorViewModel::connectionsModel() const {
    return m_connections;
}
QString HubServerMonitorViewModel::activeSummary() const {
    return ToQString(ActiveSummary());
}
QString HubServerMonitorViewModel::transferBannerText() const {
    return ToQString(TransferBannerText());
}
QString HubServerMonitorViewModel::transferBannerStatus() const {
    return ToQString(TransferBannerStatus());
}
QString HubServerMonitorViewModel::pendingHeader() const {
    return ToQString(PendingHeader());
}
QString HubServerMonitorViewModel::activityHeader() const {
    return ToQString(ActivityHeader());
}
QString HubServerMonitorViewModel::panelToggleText() const {
    return ToQString(PanelToggleText());
}
QString HubServerMonitorViewModel::transferFilterLabel() const {
    return ToQString(m_transferFilterLabel.value_or(""));
}
QString HubServerMonitorViewModel::connectionsHeader() const {
    return ToQString(ConnectionsHeader());
}
QString HubServerMonitorViewModel::allConnectionsHeader() const {
    return ToQString(AllConnectionsHeader());
}
QString HubServerMonitorViewModel::emptyConnectionsText() const {
    return ToQString(EmptyConnectionsText());
}

}  // namespace brevantix
