// HubViewModel: the joined hubs of the member, their selection against the own projects, the per-hub save mode
// and branding, and the visitor connection of the selected hub with its phases and remote tree.
#include <spdlog/spdlog.h>

#include <QThread>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>

#include "app/services/shell/taskbar_attention.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/quick_transfer/peer_branding_value.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_catalog_listing.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

namespace {

// Used when the session reports AccessDenied but its refusal message is absent or empty; a
// non-empty refusal text from the owner's side takes precedence in ApplyVisitorState.
constexpr const char* kDefaultDenied =
    "Your email address is not on this project's allowed list. Ask the project's creator to add you to the "
    "project's members.";

// A task that is finished from the start. InitJoined puts it into the load and selection tasks, so
// code that waits for them before anything was started goes straight on instead of meeting an
// empty task.
Task<void> Completed() {
    TaskCompletionSource<void> source("completed");
    source.TrySetResult();
    return source.GetTask();
}

// Decides whether removing a hub would throw away work: a row in any state other than these three
// counts as unfinished and adds the warning about saved transfers to the removal prompt.
bool IsTerminalRow(const HubTransferItemViewModel& row) {
    switch (row.State()) {
        case HubTransferItemState::Completed:
        case HubTransferItemState::CancelledByUser:
        case HubTransferItemState::CancelledByOwner: return true;
        default: return false;
    }
}

// The waits between reconnect attempts count as joining too, so IsJoining stays true across a lost
// connection until the session reaches Browsing or one of the stopped states.
bool IsJoiningState(HubVisitorState state) {
    switch (state) {
        case HubVisitorState::OpeningSignaling:
        case HubVisitorState::AwaitingAuthorization:
        case HubVisitorState::DirectNegotiation:
        case HubVisitorState::RoleSwapNegotiation:
        case HubVisitorState::RelayNegotiation:
        case HubVisitorState::ReconnectDelay:
        case HubVisitorState::Reconnecting: return true;
        default: return false;
    }
}

// AccessDenied is left out on purpose: it is shown through ShowJoinedDenied with its own message,
// while these states use the general status message. IsStoppedState joins both groups for the
// retry button.
bool IsStatusState(HubVisitorState state) {
    return state == HubVisitorState::Offline || state == HubVisitorState::AuthenticationRequired ||
           state == HubVisitorState::Failed;
}

bool IsStoppedState(HubVisitorState state) {
    return state == HubVisitorState::AccessDenied || IsStatusState(state);
}

// An empty string and nullopt differ here: Disconnected returns an empty string, which clears the
// phase text, while nullopt, for a value outside the listed states, makes ApplyVisitorState leave
// the current text as it is.
std::optional<std::string> PhaseText(HubVisitorState state) {
    switch (state) {
        case HubVisitorState::Disconnected: return std::string();
        case HubVisitorState::OpeningSignaling: return "Connecting to coordination server...";
        case HubVisitorState::AwaitingAuthorization: return "Waiting for the project owner...";
        case HubVisitorState::AccessDenied: return "Access denied";
        case HubVisitorState::DirectNegotiation: return "Attempting direct connection...";
        case HubVisitorState::RoleSwapNegotiation: return "Bypassing strict firewall...";
        case HubVisitorState::RelayNegotiation: return "Attempting relay connection...";
        case HubVisitorState::Browsing: return "Browsing";
        case HubVisitorState::ReconnectDelay:
        case HubVisitorState::Reconnecting: return "Trying to reconnect...";
        case HubVisitorState::Offline: return "The project is offline or does not exist.";
        case HubVisitorState::AuthenticationRequired: return "Sign in to join this Hub";
        case HubVisitorState::Disconnecting: return "Disconnecting...";
        case HubVisitorState::Failed: return "Connection failed";
    }
    return std::nullopt;
}

}  // namespace

// What the member half keeps beyond plain fields. Destroyed before the page's other members: the tree first, then
// the coordinator, then the worker threads they use.
struct HubViewModel::Joined {
    // Declaration order matters, since members are destroyed in reverse: the coordinator holds a
    // raw pointer to Dispatcher and an executor of Workers, so both are declared before it.
    std::unique_ptr<WorkerPool> Workers;
    std::unique_ptr<QtUiDispatcher> Dispatcher;
    std::shared_ptr<const JoinedHubRepository> Repository;
    std::unique_ptr<HubClientTransferCoordinator> Transfers;
    std::unique_ptr<HubRemoteTreeViewModel> Tree;
    // The listing that Tree was built from. ApplyVisitorState compares it with the session's
    // current one to tell whether the tree must be rebuilt; holding it shared also means a new
    // listing cannot reuse its address and pass for the old one.
    std::shared_ptr<IHubCatalogListing> TreeClient;
    HubSelectionMachine Selection;
    // One permit: a connect and a disconnect each run as a whole, never interleaved, although both
    // suspend many times on the UI thread.
    AsyncSemaphore ConnectionLock{1};
    std::shared_ptr<IHubVisitorSession> Session;
    // Removal tokens, stored by position: index 0 is StateChanged and 4 is PendingTransferRemoved.
    // SubscribeVisitor and Unsubscribe must keep the same order, or a token would be removed from
    // the wrong event.
    std::array<std::uint64_t, 5> Handlers{};
    // Posts of a session carry the generation they were subscribed with; a newer one makes them stale.
    std::uint64_t Generation = 0;
    // The stop state the taskbar last flashed for, so a repeated report of the same state does not
    // flash again. Any state that does not flash resets it.
    std::optional<HubVisitorState> Flashed;
    PeerBranding JoinedBranding;
    PeerBranding OwnBranding;

    // Needs Session to be still set, because the tokens belong to its events. Call it before
    // Session is reset or replaced; with no session it does nothing.
    void Unsubscribe() {
        if (!Session) {
            return;
        }
        Session->StateChanged.Remove(Handlers[0]);
        Session->ConnectionNotice.Remove(Handlers[1]);
        Session->ReceivePolicyNoticeReceived.Remove(Handlers[2]);
        Session->WebhookStateChanged.Remove(Handlers[3]);
        Session->PendingTransferRemoved.Remove(Handlers[4]);
        Handlers = {};
    }

    // Runs when the last holder lets go, which can be a connect or disconnect coroutine that kept
    // its own reference. Handlers are removed first so the session cannot call in during teardown,
    // and the worker pool stops last because the tree and the coordinator run work on it.
    ~Joined() {
        ++Generation;
        Unsubscribe();
        if (Tree) {
            Tree->Dispose();
            Tree.reset();
        }
        Transfers.reset();
        if (Workers) {
            Workers->Stop();
        }
    }
};

// Must run before the other joined-hub methods, as most of them use m_joined and m_joinedHubs
// without a null check. Without a UI executor, or with load false, the list stays empty and the
// load task stays finished.
void HubViewModel::InitJoined(bool load) {
    m_joined = std::make_shared<Joined>();
    m_joinedHubs = new ObjectListModel<JoinedHubDisplay>(this);
    m_joinedSelectionTask = Completed();
    m_joinedLoadTask = Completed();
    // Both properties are computed from the row count, so each way the model can change its rows
    // has to raise them; the three connections below share this handler.
    const auto listChanged = [this] {
        Notify(&HubViewModel::joinedHubCountChanged);
        Notify(&HubViewModel::hasJoinedHubsChanged);
    };
    connect(m_joinedHubs, &QAbstractItemModel::rowsInserted, this, listChanged);
    connect(m_joinedHubs, &QAbstractItemModel::rowsRemoved, this, listChanged);
    connect(m_joinedHubs, &QAbstractItemModel::modelReset, this, listChanged);
    RefreshJoinedBranding();
    if (m_ui && load) {
        m_joinedLoadTask = SpawnTask(*m_ui, StartIfAlive(this, LoadJoinedHubsAsync()), "load the joined hubs");
    }
}

// Made on first use: the application database is located only when needed.
std::shared_ptr<const JoinedHubRepository> HubViewModel::JoinedRepository() {
    if (!m_joined->Repository) {
        m_joined->Repository = m_database.empty() ? std::make_shared<JoinedHubRepository>()
                                                  : std::make_shared<JoinedHubRepository>(m_database);
    }
    return m_joined->Repository;
}

// The pool is created on first use and then shared by the transfer coordinator, the remote tree,
// the save-mode reads and writes and the timer that bounds the end of a transfer.
boost::asio::any_io_executor HubViewModel::JoinedWorker() {
    if (!m_joined->Workers) {
        m_joined->Workers = std::make_unique<WorkerPool>(1);
    }
    return m_joined->Workers->GetExecutor();
}

// Builds the coordinator when it is first needed. Code that only wants to look at one that may
// exist should call ExistingTransferCoordinator, which returns null instead of creating it
// together with its worker pool and dispatcher.
HubClientTransferCoordinator& HubViewModel::TransferCoordinator() {
    if (!m_joined->Transfers) {
        UiContext& context = Ui().query(boost::asio::execution::context);
        m_joined->Dispatcher = std::make_unique<QtUiDispatcher>(context);
        HubClientTransferCoordinator::Options options;
        options.Worker = JoinedWorker();
        options.Ui = m_joined->Dispatcher.get();
        // With an empty m_database the option stays at its default rather than being set to an
        // empty string.
        if (!m_database.empty()) {
            options.ConnectionString = m_database;
        }
        m_joined->Transfers = std::make_unique<HubClientTransferCoordinator>(std::move(options));
        QPointer<HubViewModel> self(this);
        const UiExecutor ui = Ui();
        // Raised on the UI thread; posted, so the coordinator's own step ends first.
        m_joined->Transfers->SlotChanged().Add([self, ui] {
            boost::asio::post(ui, [self] {
                if (self) {
                    self->m_memberTransfers->OnHubTransferSlotChanged();
                }
            });
        });
    }
    return *m_joined->Transfers;
}

// ---- Plain members ----

QObject* HubViewModel::joinedHubsModel() const {
    return m_joinedHubs;
}

int HubViewModel::JoinedHubCount() const {
    return m_joinedHubs->count();
}

void HubViewModel::SetNewHubCode(std::string code) {
    SetField(m_newHubCode, std::move(code), &HubViewModel::newHubCodeChanged);
}

QString HubViewModel::newHubCodeText() const {
    return ToQString(m_newHubCode);
}

void HubViewModel::setNewHubCodeText(const QString& code) {
    SetNewHubCode(code.toStdString());
}

QString HubViewModel::joinedErrorMessageText() const {
    return m_joinedError ? ToQString(*m_joinedError) : QString();
}

// nullopt removes the message. The text getter then returns an empty QString, so views see "no
// error" and an empty message alike.
void HubViewModel::SetJoinedError(std::optional<std::string> message) {
    SetField(m_joinedError, std::move(message), &HubViewModel::joinedErrorMessageChanged);
}

JoinedHubDisplay* HubViewModel::SelectedJoinedHub() const {
    return m_selectedJoinedHub.data();
}

QObject* HubViewModel::selectedJoinedHubObject() const {
    return m_selectedJoinedHub.data();
}

// The cast yields null both for a null object and for an object of another type, and null is a
// request to deselect the joined hub.
void HubViewModel::setSelectedJoinedHubObject(QObject* hub) {
    SetSelectedJoinedHubFromList(qobject_cast<JoinedHubDisplay*>(hub));
}

void HubViewModel::SetSelectedJoinedTab(JoinedHubTab tab) {
    if (SetField(m_selectedJoinedTab, tab, &HubViewModel::selectedJoinedTabChanged)) {
        m_memberTransfers->NotifyActiveTransferStripChanged();
        Notify(&HubViewModel::selectedJoinedTabIndexChanged);
    }
}

// Only 0, 1 and 2 are cast to a tab. Any other index, such as -1, is ignored and leaves the
// current tab in place.
void HubViewModel::SetSelectedJoinedTabIndex(int index) {
    if (index < 0 || index > 2) {
        return;
    }
    SetSelectedJoinedTab(static_cast<JoinedHubTab>(index));
}

std::string HubViewModel::JoinedReceivePolicyDescription() const {
    return OverrideDescription(m_joinedReceivePolicyIndex, m_joinedPolicyDefault, HubPermission::Download);
}

QString HubViewModel::joinedReceivePolicyDescriptionText() const {
    return ToQString(JoinedReceivePolicyDescription());
}

const PeerBranding& HubViewModel::JoinedBranding() const {
    return m_joined->JoinedBranding;
}

const PeerBranding& HubViewModel::OwnBranding() const {
    return m_joined->OwnBranding;
}

// The result depends on the selection as well as on the two stored values, so each place that
// changes m_selectedJoinedHub and announces it raises headerBrandingChanged along with
// selectedJoinedHubChanged.
const PeerBranding& HubViewModel::HeaderBranding() const {
    return m_selectedJoinedHub ? m_joined->JoinedBranding : m_joined->OwnBranding;
}

QVariant HubViewModel::joinedBrandingValue() const {
    return QVariant::fromValue(PeerBrandingValue(JoinedBranding()));
}

QVariant HubViewModel::headerBrandingValue() const {
    return QVariant::fromValue(PeerBrandingValue(HeaderBranding()));
}

HubSelectionState HubViewModel::SelectionState() const {
    return m_joined->Selection.State();
}

bool HubViewModel::ShowCreatedSelectionPrompt() const {
    // The monitor's all-projects and all-connections views take the panel.
    const bool monitorWide = m_serverMonitor != nullptr &&
                             (m_serverMonitor->IsAllProjects() || m_serverMonitor->IsAllConnections());
    return m_selectedProject.isNull() && m_selectedJoinedHub.isNull() && !monitorWide;
}

QString HubViewModel::joinedPhaseTextValue() const {
    return ToQString(m_joinedPhaseText);
}

void HubViewModel::SetJoinedPhaseText(std::string text) {
    SetField(m_joinedPhaseText, std::move(text), &HubViewModel::joinedPhaseTextChanged);
}

QString HubViewModel::joinedAccessDeniedMessageText() const {
    return m_joinedDenied ? ToQString(*m_joinedDenied) : QString();
}

HubRemoteTreeViewModel* HubViewModel::RemoteTree() const {
    return m_remoteTree.data();
}

QObject* HubViewModel::remoteTreeObject() const {
    return m_remoteTree.data();
}

IHubVisitorSession* HubViewModel::VisitorSession() const {
    return m_joined->Session.get();
}

// Empty when there is no session. Comparing an empty optional with a state gives false, so
// ShowJoinedDenied and ShowJoinedConnectionDetails need no separate check for a missing session.
std::optional<HubVisitorState> HubViewModel::VisitorState() const {
    if (!m_joined->Session) {
        return std::nullopt;
    }
    return m_joined->Session->State();
}

bool HubViewModel::IsJoining() const {
    const auto state = VisitorState();
    return state && IsJoiningState(*state);
}

// The session state alone is not enough: the selection machine must also say that a joined hub is
// selected, so a denial is not shown once the selection was cleared but the session is still
// waiting to be closed.
bool HubViewModel::ShowJoinedDenied() const {
    return m_joined->Selection.State() == HubSelectionState::JoinedSelected &&
           VisitorState() == HubVisitorState::AccessDenied;
}

bool HubViewModel::ShowJoinedStatusMessage() const {
    const auto state = VisitorState();
    return state && IsStatusState(*state);
}

bool HubViewModel::ShowJoinedRetry() const {
    const auto state = VisitorState();
    return state && IsStoppedState(*state);
}

bool HubViewModel::ShowJoinedConnectionDetails() const {
    return VisitorState() == HubVisitorState::Browsing;
}

// Direct is also the answer with no session at all, so the value means something only while a
// connection exists.
ConnectionRouteStatus HubViewModel::JoinedConnectionRoute() const {
    return m_joined->Session && m_joined->Session->IsRelayActive() ? ConnectionRouteStatus::Relay
                                                                   : ConnectionRouteStatus::Direct;
}

// Unlike most getters here, this one and VisitorSessionShared accept an unset m_joined, so they
// can be called before InitJoined has run.
HubClientTransferCoordinator* HubViewModel::ExistingTransferCoordinator() const {
    return m_joined ? m_joined->Transfers.get() : nullptr;
}

std::shared_ptr<IHubVisitorSession> HubViewModel::VisitorSessionShared() const {
    return m_joined ? m_joined->Session : nullptr;
}

// ---- Loading, adding and removing ----

boost::asio::awaitable<void> HubViewModel::LoadJoinedHubsAsync() {
    QPointer<HubViewModel> self(this);
    try {
        const auto repository = JoinedRepository();
        std::vector<JoinedHub> hubs = co_await repository->ListAsync();
        // The page can be destroyed during the wait. After each suspension the members may be
        // touched only once the QPointer has been checked; the other coroutines here follow the
        // same rule.
        if (!self) {
            co_return;
        }
        m_joinedHubs->Clear();
        QList<JoinedHubDisplay*> rows;
        for (JoinedHub& hub : hubs) {
            rows.push_back(new JoinedHubDisplay(std::move(hub)));
        }
        m_joinedHubs->AppendRange(rows);
        Notify(&HubViewModel::hasJoinedHubsChanged);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to load joined Hubs.", e);
    }
}

// Keeps the own project and the joined hub from being selected together, seen from the joined
// side. OnCreatedProjectSelected does the same in the other direction.
void HubViewModel::ClearSelectedProjectForJoined() {
    if (m_selectedProject) {
        SetSelectedProject(nullptr);
    }
}

boost::asio::awaitable<void> HubViewModel::AddJoinedHub() {
    QPointer<HubViewModel> self(this);
    // Loading must end first: LoadJoinedHubsAsync clears the list when its read returns, which
    // would drop a row inserted before that. The task is copied because the coroutine waits on it
    // across a suspension, while the member belongs to the page.
    const Task<void> loading = m_joinedLoadTask;
    co_await loading.WaitAsync();
    if (!self) {
        co_return;
    }
    // A provider that is not set counts as signed in. Without a sign-in the typed code stays in
    // its field, and the account page opens if a handler for it exists.
    if (m_providers.IsSignedIn && !m_providers.IsSignedIn()) {
        if (OpenAccount) {
            OpenAccount();
        }
        co_return;
    }
    // The check runs on the normalized code, and the same normalized text is saved, not what was
    // typed.
    const std::string code = HubCode::NormalizeClientCode(m_newHubCode);
    if (!HubCode::IsValidClientCode(code)) {
        SetJoinedError("Enter a valid Hub code.");
        co_return;
    }
    // Handed to RequestDepartureAsync below rather than run here. It captures the checked code by
    // value, so an edit of the input field while the user is being asked does not change what is
    // saved.
    Continuation action = [self, code]() -> boost::asio::awaitable<void> {
        if (!self) {
            co_return;
        }
        self->ClearSelectedProjectForJoined();
        try {
            self->SetJoinedError(std::nullopt);
            const auto repository = self->JoinedRepository();
            JoinedHub stored = co_await repository->SaveAsync(code);
            if (!self) {
                co_return;
            }
            auto* row = new JoinedHubDisplay(stored);
            // At most one row per code: adding a known code again replaces its row and moves it to
            // the top instead of making a duplicate. The stored record is compared, since the
            // repository returns what it saved.
            if (JoinedHubDisplay* existing =
                    self->m_joinedHubs->Find([&](const JoinedHubDisplay& item) { return item.Hub().Code == stored.Code; })) {
                // The pointer is cleared directly, not through SetSelectedJoinedHub, so no
                // separate disconnect is started. SetSelectedJoinedHub then sees a change from
                // null to the new row and connects, and ConnectVisitorAsync closes the old session
                // itself.
                if (existing == self->m_selectedJoinedHub) {
                    // The old row goes; the selection moves to its replacement below.
                    self->m_selectedJoinedHub.clear();
                }
                self->m_joinedHubs->Remove(existing);
            }
            self->m_joinedHubs->Insert(0, row);
            self->SetNewHubCode(std::string());
            self->SetSelectedJoinedHub(row);
            // Read after SetSelectedJoinedHub, which has just stored the connect task there.
            // Waiting for it keeps the add command running until the connection attempt has
            // returned.
            const Task<void> selecting = self->m_joinedSelectionTask;
            co_await selecting.WaitAsync();
            if (self) {
                self->Notify(&HubViewModel::hasJoinedHubsChanged);
            }
        } catch (const HubValidationException& e) {
            if (self) {
                self->SetJoinedError(std::string(e.what()));
            }
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Hub] Failed to save the joined Hub.", e);
            if (self) {
                self->SetJoinedError("Failed to add the Hub code.");
            }
        }
    };
    co_await RequestDepartureAsync(std::move(action), false);
}

// Split into a question and an action that m_departure runs: confirm gathers what would be lost
// and asks, depart disconnects and deletes. Both hold the row weakly, because it can disappear
// while a dialog or a query is open.
boost::asio::awaitable<void> HubViewModel::RemoveJoinedHub(QPointer<JoinedHubDisplay> hub) {
    if (!hub) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    auto confirm = [self, hub]() -> boost::asio::awaitable<bool> {
        if (!self || !hub) {
            co_return false;
        }
        bool unfinished = false;
        bool running = false;
        // For the selected hub the rows are already in memory and a transfer may be running. For
        // another hub the rows have to be loaded by its code, and running stays false.
        if (hub == self->m_selectedJoinedHub) {
            const ObjectListModel<HubTransferItemViewModel>& rows = self->m_memberTransfers->HubTransfers();
            for (int i = 0; i < rows.count(); ++i) {
                unfinished = unfinished || !IsTerminalRow(*rows.At(i));
            }
            running = self->ClientTransferWakeDirection().has_value();
        } else {
            HubClientTransferCoordinator::RowList rows =
                co_await self->TransferCoordinator().LoadProjectAsync(hub->Hub().Code.value_or(""));
            for (const auto& row : rows) {
                unfinished = unfinished || !IsTerminalRow(*row);
            }
        }
        if (!self || !hub) {
            co_return false;
        }
        std::string message = "Remove '" + hub->Title() + "' from your joined projects? ";
        if (running) {
            message += "Its active transfer will be stopped. ";
        }
        // A running transfer brings in this sentence even if no row is unfinished. Example: an
        // unselected hub with one unfinished row gets this sentence but not the one about
        // stopping; a hub with only completed rows gets neither.
        if (running || unfinished) {
            message += "Its saved transfers and partial downloads will also be deleted. ";
        }
        message += "You can add it again with its invite code.";
        try {
            // Thrown so that a page without dialogs takes the same path as a failed prompt: it is
            // logged and counts as a refusal, and nothing is deleted.
            if (self->m_dialogs == nullptr) {
                throw InvalidOperationException("No window to ask in.");
            }
            co_return co_await self->m_dialogs->ConfirmAsync("Remove project", std::move(message),
                                                              MessageBoxIcon::Warning);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Hub] Failed to show the joined-project removal prompt.", e);
            co_return false;
        }
    };
    auto depart = [self, hub]() -> boost::asio::awaitable<void> {
        if (!self || !hub) {
            co_return;
        }
        // The connection is closed and waited for before any deletion, so that a running transfer
        // has its chance to store its row first. Deleting earlier could let that late save bring
        // back a row of the removed hub.
        if (hub == self->m_selectedJoinedHub) {
            co_await self->DeactivateJoinedHubAsync();
            if (!self || !hub) {
                co_return;
            }
        }
        const std::string code = hub->Hub().Code.value_or("");
        try {
            // Saved transfers go before the hub record. If their deletion throws, the record and
            // the list row both remain, so the removal can be tried again.
            co_await self->TransferCoordinator().DeleteProjectAsync(code);
            const auto repository = self->JoinedRepository();
            co_await repository->DeleteAsync(code);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Hub] Failed to remove the joined Hub.", e);
            if (self) {
                self->SetJoinedError("Failed to remove the Hub.");
            }
            co_return;
        }
        if (!self) {
            co_return;
        }
        if (hub) {
            self->m_joinedHubs->Remove(hub.data());
        }
        // Removing an unselected hub must not touch the selection machine while something else is
        // selected; it is cleared only if neither an own project nor a joined hub is left
        // selected.
        if (!self->m_selectedJoinedHub && !self->m_selectedProject) {
            self->m_joined->Selection.TryFire(HubSelectionTrigger::Clear);
        }
        self->Notify(&HubViewModel::hasJoinedHubsChanged);
        self->NotifyJoinedChanged();
    };
    co_await m_departure.RunAsync(std::move(confirm), std::move(depart));
}

// ---- Selection ----

void HubViewModel::SetSelectedJoinedHubFromList(JoinedHubDisplay* hub) {
    if (hub == m_selectedJoinedHub) {
        return;
    }
    // Another departure is still being decided. The new choice is dropped and the views are set
    // back to the page's actual selection instead of starting a second question.
    if (m_departure.State() != HubDepartureState::Idle) {
        RestoreSelectionBindings();
        return;
    }
    // The lambda captures nothing and takes its state as parameters, since parameters are copied
    // into the coroutine frame while captures would live in this local closure, which is gone
    // before the task finishes. The flag separates two kinds of null: a null hub with wanted false
    // means deselect, a null row with wanted true means the row was destroyed meanwhile and
    // nothing is done.
    auto request = [](QPointer<HubViewModel> page, QPointer<JoinedHubDisplay> row, bool wanted)
        -> boost::asio::awaitable<void> {
        if (!page || (wanted && !row)) {
            co_return;
        }
        try {
            co_await page->RequestSelectJoinedHubAsync(row.data());
        } catch (const std::exception& e) {
            // The page stays as the session reported it.
            LogException(spdlog::level::err, "[Hub] Failed to change the joined-project selection.", e);
        }
    };
    m_selectionTask = SpawnTask(Ui(), request(this, hub, hub != nullptr), "select a joined hub");
}

// Returns true if the selection already matches or the departure went through, and false if it was
// refused. A null hub asks for no joined hub.
boost::asio::awaitable<bool> HubViewModel::RequestSelectJoinedHubAsync(JoinedHubDisplay* hub) {
    if (hub == m_selectedJoinedHub) {
        co_return true;
    }
    QPointer<HubViewModel> self(this);
    QPointer<JoinedHubDisplay> row(hub);
    const bool wanted = hub != nullptr;
    Continuation action = [self, row, wanted]() -> boost::asio::awaitable<void> {
        // A row removed while the user was asked is not selected any more.
        if (!self || (wanted && !row)) {
            co_return;
        }
        if (wanted) {
            self->ClearSelectedProjectForJoined();
        }
        self->SetSelectedJoinedHub(row.data());
        // The setters above only start their work as tasks. Waiting for the own project's change
        // first and reading the joined task afterwards means a joined selection made during the
        // first wait is the one waited for.
        const Task<void> project = self->m_projectChangeTask;
        co_await project.WaitAsync();
        if (!self) {
            co_return;
        }
        const Task<void> joined = self->m_joinedSelectionTask;
        co_await joined.WaitAsync();
    };
    const bool departed = co_await RequestDepartureAsync(std::move(action), false);
    if (!departed && self) {
        RestoreSelectionBindings();
    }
    co_return departed;
}

// Changes the selection at once, without asking; callers go through the departure first. Selecting
// the same row again returns early and so does not reconnect, which is why RetryJoinedHub calls
// ConnectVisitorAsync directly.
void HubViewModel::SetSelectedJoinedHub(JoinedHubDisplay* hub) {
    JoinedHubDisplay* previous = m_selectedJoinedHub.data();
    if (previous == hub) {
        return;
    }
    m_selectedJoinedHub = hub;
    Notify(&HubViewModel::selectedJoinedHubChanged);
    Notify(&HubViewModel::headerBrandingChanged);
    OnSelectedJoinedHubChanged(previous, hub);
}

// Turns a changed selection into a connection change. It expects m_selectedJoinedHub to hold the
// new value already, because the save-mode refresh and the branding read it, and it replaces
// m_joinedSelectionTask with the task that callers then wait on.
void HubViewModel::OnSelectedJoinedHubChanged(JoinedHubDisplay* previous, JoinedHubDisplay* current) {
    (void)previous;
    RefreshJoinedReceivePolicy();
    if (current != nullptr) {
        // The joined page takes the panel alone: the monitor's pages (all activity, all connections) give way.
        m_serverMonitor->SelectProject(std::nullopt);
    }
    if (current != nullptr) {
        m_joinedSelectionTask = SpawnTask(
            Ui(), StartIfAlive(this, ApplyJoinedSelectionAsync(QPointer<JoinedHubDisplay>(current))),
            "connect to a joined hub");
    } else {
        // The machine is cleared here and not in the disconnect task, so that
        // OnCreatedProjectSelected can fire SelectCreated directly after this call returns.
        if (m_joined->Selection.State() != HubSelectionState::None) {
            m_joined->Selection.TryFire(HubSelectionTrigger::Clear);
        }
        m_joinedSelectionTask =
            SpawnTask(Ui(), StartIfAlive(this, DisconnectVisitorAsync()), "disconnect from a joined hub");
    }
    m_selectionTask = m_joinedSelectionTask;
    NotifyJoinedChanged();
}

// The selection is recorded before connecting because state changes arrive during
// ConnectVisitorAsync, and ShowJoinedDenied reads the machine when they do.
boost::asio::awaitable<void> HubViewModel::ApplyJoinedSelectionAsync(QPointer<JoinedHubDisplay> hub) {
    QPointer<HubViewModel> self(this);
    m_joined->Selection.TryFire(HubSelectionTrigger::SelectJoined);
    co_await ConnectVisitorAsync(hub);
    if (self) {
        NotifyJoinedChanged();
    }
}

// With a null project it only refreshes the dependent properties: the joined selection and the
// machine stay as they are.
void HubViewModel::OnCreatedProjectSelected(HubProjectDisplay* project) {
    if (project != nullptr) {
        // The joined hub goes first: its deselection clears the machine, which then records the own project.
        if (JoinedHubDisplay* previous = m_selectedJoinedHub.data()) {
            m_selectedJoinedHub.clear();
            Notify(&HubViewModel::selectedJoinedHubChanged);
            Notify(&HubViewModel::headerBrandingChanged);
            OnSelectedJoinedHubChanged(previous, nullptr);
        }
        m_joined->Selection.TryFire(HubSelectionTrigger::SelectCreated);
    }
    NotifyJoinedChanged();
}

boost::asio::awaitable<void> HubViewModel::DeselectJoinedHub() {
    if (m_selectedJoinedHub) {
        co_await RequestSelectJoinedHubAsync(nullptr);
    }
}

// Drops the selection without asking and returns once the visitor connection is closed. Meant for
// callers whose departure was already agreed, such as the removal. With nothing selected it still
// closes a session that may be left.
boost::asio::awaitable<void> HubViewModel::DeactivateJoinedHubAsync() {
    QPointer<HubViewModel> self(this);
    if (JoinedHubDisplay* previous = m_selectedJoinedHub.data()) {
        m_selectedJoinedHub.clear();
        Notify(&HubViewModel::selectedJoinedHubChanged);
        Notify(&HubViewModel::headerBrandingChanged);
        OnSelectedJoinedHubChanged(previous, nullptr);
        const Task<void> disconnecting = m_joinedSelectionTask;
        co_await disconnecting.WaitAsync();
    } else {
        co_await DisconnectVisitorAsync();
    }
}

// ---- Save mode and branding ----

void HubViewModel::RefreshJoinedReceivePolicy() {
    Spawn(Ui(), StartIfAlive(this, RefreshJoinedReceivePolicyAsync()), "read a joined hub's save mode");
}

// The store is read off the UI thread; a read that the selection outran is dropped.
boost::asio::awaitable<void> HubViewModel::RefreshJoinedReceivePolicyAsync() {
    QPointer<HubViewModel> self(this);
    QPointer<JoinedHubDisplay> hub = m_selectedJoinedHub;
    int index = 0;
    if (hub) {
        const std::string code = hub->Hub().Code.value_or("");
        const std::optional<std::string> database =
            m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
        // The closure is a named local on purpose: a coroutine lambda reads its captures through
        // the closure object, which must therefore live until the wait below is over.
        auto read = [code, database]() -> boost::asio::awaitable<std::optional<ReceiveStoragePolicy>> {
            co_return HubDownloadPolicyStore::Get(code, database);
        };
        try {
            const auto stored = co_await OnWorker(JoinedWorker(), read(), "read a joined hub's save mode");
            // Index 0 means the hub has no choice of its own and follows the default; a stored
            // policy is shifted up by one. Example: a stored value of 2 gives index 3. A failed
            // read also leaves 0.
            index = stored ? static_cast<int>(*stored) + 1 : 0;
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[Hub] Failed to read the joined Hub's download policy.", e);
        }
    }
    if (!self || hub != m_selectedJoinedHub) {
        co_return;
    }
    m_joinedReceivePolicyIndex = index;
    Notify(&HubViewModel::joinedReceivePolicyIndexChanged);
    Notify(&HubViewModel::joinedReceivePolicyDescriptionChanged);
    // The global default the text names may have been changed by another window meanwhile.
    co_await RefreshReceivePolicyDefaultsAsync();
}

boost::asio::awaitable<void> HubViewModel::SetJoinedReceivePolicy(int index) {
    // Choosing the index already shown is a no-op, so an overwrite mode that is already set is not
    // asked about again.
    if (!m_selectedJoinedHub || index == m_joinedReceivePolicyIndex) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    QPointer<JoinedHubDisplay> hub = m_selectedJoinedHub;
    std::optional<ReceiveStoragePolicy> choice;
    if (index != 0) {
        // Reverses the shift made when reading: index 3 becomes policy value 2. A non-zero index
        // outside 1 to 5, such as 9, falls back to Rename instead of producing an invalid value,
        // and index 0 leaves the choice empty.
        choice = index >= 1 && index <= 5 ? static_cast<ReceiveStoragePolicy>(index - 1) : ReceiveStoragePolicy::Rename;
    }
    if (choice == ReceiveStoragePolicy::Overwrite) {
        bool confirmed = false;
        // The injected question wins over the dialogs. With neither available the answer stays
        // false, so Overwrite is never stored without a confirmation.
        if (ConfirmDownloadOverwrite) {
            confirmed = co_await ConfirmDownloadOverwrite();
        } else if (m_dialogs != nullptr) {
            // The download context leaves out the sentence about pre-transfer webhooks.
            confirmed = co_await m_dialogs->ConfirmAsync(ReceivePolicyUi::DangerTitle,
                                                         ReceivePolicyUi::DangerMessageFor(1), MessageBoxIcon::Warning);
        }
        if (!confirmed || !self || !hub) {
            co_return;
        }
    }
    // Taken from the hub selected when the choice was made, so the policy goes to the hub the user
    // was asked about even if the selection moved during the question.
    const std::string code = hub->Hub().Code.value_or("");
    const std::optional<std::string> database =
        m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
    auto store = [code, choice, database]() -> boost::asio::awaitable<void> {
        HubDownloadPolicyStore::Set(code, choice, database);
        co_return;
    };
    try {
        co_await OnWorker(JoinedWorker(), store(), "store a joined hub's save mode");
        if (self) {
            // Reads the store again rather than assuming the new index, so the page shows what was
            // really saved, and only if that hub is still selected.
            co_await RefreshJoinedReceivePolicyAsync();
        }
    } catch (const std::exception& e) {
        if (self) {
            SetJoinedError("Could not save the download policy. " + std::string(e.what()));
        }
    }
    // Raised after a failed save as well: the index has not changed then, and the signal makes a
    // view that already shows the new choice read the kept one again.
    if (self) {
        Notify(&HubViewModel::joinedReceivePolicyIndexChanged);
    }
}

void HubViewModel::SetJoinedBranding(PeerBranding branding) {
    // NotifyJoinedChanged recomputes the branding on nearly every change, so an equal value must
    // end here or the views would be told to redraw each time.
    if (m_joined->JoinedBranding == branding) {
        return;
    }
    m_joined->JoinedBranding = std::move(branding);
    Notify(&HubViewModel::joinedBrandingChanged);
    Notify(&HubViewModel::headerBrandingChanged);
}

void HubViewModel::RefreshJoinedBranding() {
    const AccountRecord account = m_providers.CurrentAccountRecord ? m_providers.CurrentAccountRecord() : AccountRecord{};
    m_joined->OwnBranding = PeerBranding::From(account, std::nullopt);
    std::optional<PeerInfo> peer;
    const auto& session = m_joined->Session;
    // During a switch the old session can still be open while the new hub is already selected.
    // Comparing the codes keeps the previous owner's branding from appearing on the new hub; until
    // the matching session has an accepted owner, the branding is made without a peer.
    if (m_selectedJoinedHub && session && session->JoinedCode() == m_selectedJoinedHub->Hub().Code.value_or("")) {
        if (const auto owner = session->AcceptedOwner()) {
            peer = *owner;
        }
    }
    SetJoinedBranding(PeerBranding::From(account, peer));
}

// ---- The visitor connection ----

boost::asio::awaitable<void> HubViewModel::ConnectVisitorAsync(QPointer<JoinedHubDisplay> hub) {
    if (m_providers.IsSignedIn && !m_providers.IsSignedIn()) {
        SetJoinedError("Sign in to join a Hub.");
        Notify(&HubViewModel::showJoinedStatusMessageChanged);
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // Keeps the semaphore alive if the page is destroyed during the wait. It is declared before
    // the lock so that the lock is released first.
    const std::shared_ptr<Joined> joined = m_joined;
    AsyncSemaphore::Releaser lock = co_await joined->ConnectionLock.WaitAsync();
    if (!self) {
        co_return;
    }
    // The Core variant is required here: DisconnectVisitorAsync would wait for the lock this
    // coroutine already holds and never get it.
    co_await DisconnectVisitorCoreAsync();
    // Repeated after each long wait before the session exists. If the user picks hub A and then B,
    // A's attempt finds B selected here, returns and frees the lock, and B's attempt goes on.
    if (!self || !hub || m_selectedJoinedHub != hub) {
        co_return;
    }
    const JoinedHub record = hub->Hub();
    const std::string code = record.Code.value_or("");
    // Comes after the disconnect, which clears the transfer rows, and before the session starts,
    // so the saved rows are present when Browsing is reported.
    co_await m_memberTransfers->LoadHubTransfersAsync(code);
    if (!self || !hub || m_selectedJoinedHub != hub) {
        co_return;
    }
    if (!CreateVisitorSession) {
        SetJoinedError("Hub browsing is unavailable in this build.");
        co_return;
    }
    std::shared_ptr<IHubVisitorSession> session = CreateVisitorSession();
    if (!session) {
        SetJoinedError("Hub browsing is unavailable in this build.");
        co_return;
    }
    // Stored before subscribing and before SelectAsync, because ApplyVisitorState takes the
    // session from here and returns early without one. Subscribing before SelectAsync also lets
    // the page see the first state changes.
    joined->Session = session;
    SubscribeVisitor(session);
    SetJoinedError(std::nullopt);
    SetField(m_joinedDenied, std::optional<std::string>(), &HubViewModel::joinedAccessDeniedMessageChanged);
    SetJoinedPhaseText("Connecting to coordination server...");
    Notify(&HubViewModel::isJoiningChanged);
    Notify(&HubViewModel::showJoinedStatusMessageChanged);
    co_await session->SelectAsync(record);
    if (!self) {
        co_return;
    }
    // Reached only if SelectAsync returned without throwing and the page still exists. The code
    // was copied earlier, so the row itself may be gone by now.
    const auto repository = JoinedRepository();
    co_await repository->UpdateTimestampAsync("LastAccessedAtUtc", code);
}

// Connects the session's events to the page. Each subscription gets a new generation number, and a
// handler does its work only while that number is current. Example: handlers made with generation
// 4 are ignored once a disconnect has raised it to 5, even if their posts were already queued.
void HubViewModel::SubscribeVisitor(const std::shared_ptr<IHubVisitorSession>& session) {
    const std::uint64_t generation = ++m_joined->Generation;
    const QPointer<HubViewModel> self(this);
    const UiExecutor ui = Ui();
    QThread* const uiThread = thread();
    // Runs `work` on the UI thread unless the session was replaced or its handlers removed meanwhile.
    auto onUi = [self, ui, uiThread, generation](bool inline_, auto work) {
        auto guarded = [self, generation, work = std::move(work)]() mutable {
            if (self && self->m_joined->Generation == generation) {
                work(*self);
            }
        };
        // Inline handlers run at once when the event is raised on the UI thread, so the page is up
        // to date when the event returns. From another thread, or with the flag false, the work is
        // posted. The generation is checked when the work runs, not when it is posted.
        if (inline_ && QThread::currentThread() == uiThread) {
            guarded();
        } else {
            boost::asio::post(ui, std::move(guarded));
        }
    };
    auto& handlers = m_joined->Handlers;
    handlers[0] = session->StateChanged.Add([onUi](const HubVisitorState& state) {
        onUi(true, [state](HubViewModel& page) { page.ApplyVisitorState(state); });
    });
    handlers[1] = session->ConnectionNotice.Add([onUi](const std::string& text) {
        onUi(false, [text](HubViewModel& page) {
            if (page.ShowToast) {
                page.ShowToast("Using automatic UDP port", text, 2, 10);
            }
        });
    });
    handlers[2] = session->ReceivePolicyNoticeReceived.Add([onUi](const ReceivePolicyNotice& notice) {
        onUi(false, [notice](HubViewModel& page) {
            if (page.ShowReceivePolicyNotice) {
                page.ShowReceivePolicyNotice(notice);
            }
        });
    });
    // The member transfers take the webhook states and the owner's removals of saved transfers.
    handlers[3] = session->WebhookStateChanged.Add(
        [onUi](const std::optional<Guid>& transferId, const PeerWebhookMessage& message) {
            onUi(true, [transferId, message](HubViewModel& page) {
                page.MemberTransfers().HandleVisitorWebhookState(transferId, message);
            });
        });
    // Fixed at subscription time, so a removal reported by this session is reconciled against its
    // own hub and not against whatever is selected when the post runs.
    const std::string hubCode = m_selectedJoinedHub ? m_selectedJoinedHub->Hub().Code.value_or("") : std::string();
    handlers[4] = session->PendingTransferRemoved.Add([onUi, hubCode](const Guid& transferId) {
        onUi(false, [transferId, hubCode](HubViewModel& page) {
            HubMemberTransfersViewModel& transfers = page.MemberTransfers();
            Spawn(page.Ui(), StartIfAlive(&transfers, transfers.ReconcileOwnerRemovedTransferAsync(transferId, hubCode)),
                  "reconcile a saved transfer the owner removed");
        });
    });
}

// Brings the page in line with a reported state. It depends on running in order: the remote tree
// and the denial text are set before the notifications, and the transfers hear about Browsing
// last, when all of that is in place.
void HubViewModel::ApplyVisitorState(HubVisitorState state) {
    auto& joined = *m_joined;
    if (state == HubVisitorState::AccessDenied || state == HubVisitorState::Offline ||
        state == HubVisitorState::Failed) {
        // Flashes once per stop: Offline reported twice flashes once, Offline followed by Failed
        // flashes twice. A state such as Reconnecting in between resets the memory, so the next
        // Offline flashes again.
        if (joined.Flashed != state) {
            TaskbarAttention::Flash();
        }
        joined.Flashed = state;
    } else {
        joined.Flashed.reset();
    }
    if (auto text = PhaseText(state)) {
        SetJoinedPhaseText(std::move(*text));
    }
    const std::shared_ptr<IHubVisitorSession> session = joined.Session;
    if (!session) {
        return;
    }
    if (state == HubVisitorState::Browsing) {
        std::shared_ptr<IHubCatalogListing> client = session->CatalogListing();
        // Browsing can be reported repeatedly for one session. The tree, with what it has loaded,
        // is kept as long as the session hands out the same listing, and is rebuilt only for a new
        // one.
        if (client && client != joined.TreeClient) {
            joined.TreeClient = client;
            auto tree = std::make_unique<HubRemoteTreeViewModel>(client, Ui(), JoinedWorker(), m_timeouts);
            HubRemoteTreeViewModel* created = tree.get();
            // The old tree must go before the new one is stored. SetRemoteTree disposes whatever
            // joined.Tree holds, so storing the new tree first would make the next call dispose
            // the very tree it is meant to show.
            SetRemoteTree(nullptr);
            joined.Tree = std::move(tree);
            SetRemoteTree(created);
            Spawn(Ui(), StartIfAlive(created, created->ReloadAsync()), "list a joined hub's root");
        }
    }
    // Once an owner has been accepted, the row takes the project's name, the owner's email and the
    // project id from the session, so the list shows what the owner reports.
    if (session->AcceptedOwner() && m_selectedJoinedHub) {
        m_selectedJoinedHub->ApplyIdentity(session->ProjectName(), session->AcceptedOwner()->remote_email,
                                           session->ProjectId());
    }
    std::optional<std::string> denied;
    if (state == HubVisitorState::AccessDenied) {
        const auto refusal = session->RefusalMessage();
        denied = refusal && !refusal->empty() ? *refusal : std::string(kDefaultDenied);
    }
    // In every state but AccessDenied the value is empty, so an old refusal disappears as soon as
    // the session moves on.
    SetField(m_joinedDenied, std::move(denied), &HubViewModel::joinedAccessDeniedMessageChanged);
    if (state == HubVisitorState::AccessDenied || IsStatusState(state)) {
        m_memberTransfers->FallBackWaitingHubTransfers();
    }
    Notify(&HubViewModel::isJoiningChanged);
    Notify(&HubViewModel::showJoinedStatusMessageChanged);
    NotifyJoinedChanged();
    if (state == HubVisitorState::Browsing) {
        m_memberTransfers->OnVisitorBrowsing();
    }
}

// Switches the tree the views see. m_remoteTree only observes; ownership lies in m_joined->Tree,
// so a new tree must be stored there by the caller, and the old one is taken from there to be
// disposed.
void HubViewModel::SetRemoteTree(HubRemoteTreeViewModel* tree) {
    if (tree == m_remoteTree) {
        return;
    }
    if (m_remoteTree) {
        UnsubscribeRemoteTree();
        if (std::unique_ptr<HubRemoteTreeViewModel> old = std::move(m_joined->Tree)) {
            old->Dispose();
            // Views holding it see it go after the current event.
            old.release()->deleteLater();
        }
    }
    m_remoteTree = tree;
    if (tree != nullptr) {
        SubscribeRemoteTree(tree);
    }
    Notify(&HubViewModel::remoteTreeChanged);
    Notify(&HubViewModel::showJoinedRetryChanged);
}

void HubViewModel::SubscribeRemoteTree(HubRemoteTreeViewModel* tree) {
    // Queued to the UI thread when the tree raises a change on another thread.
    m_remoteTreeConnection =
        connect(tree, &ViewModelBase::propertyChanged, this, [this](const QByteArray&) { OnRemoteTreeChanged(); });
}

void HubViewModel::UnsubscribeRemoteTree() {
    disconnect(m_remoteTreeConnection);
    m_remoteTreeConnection = {};
}

void HubViewModel::OnRemoteTreeChanged() {
    m_memberTransfers->OnRemoteTreeChanged();
}

// Call after any change of selection or session. The properties are computed on reading, so
// nothing is passed along; the branding is refreshed first because it is stored and listeners may
// read it during the signals.
void HubViewModel::NotifyJoinedChanged() {
    RefreshJoinedBranding();
    Notify(&HubViewModel::showJoinedConnectionDetailsChanged);
    Notify(&HubViewModel::joinedConnectionRouteChanged);
    Notify(&HubViewModel::showJoinedDeniedChanged);
    Notify(&HubViewModel::showJoinedRetryChanged);
    Notify(&HubViewModel::showJoinedStatusMessageChanged);
    Notify(&HubViewModel::showCreatedSelectionPromptChanged);
    Notify(&HubViewModel::showHostSelectionPromptChanged);
    m_memberTransfers->NotifySelectionConditionsChanged();
}

// Takes the connection lock and then does the disconnect. Code that already holds the lock must
// call DisconnectVisitorCoreAsync instead.
boost::asio::awaitable<void> HubViewModel::DisconnectVisitorAsync() {
    QPointer<HubViewModel> self(this);
    const std::shared_ptr<Joined> joined = m_joined;
    AsyncSemaphore::Releaser lock = co_await joined->ConnectionLock.WaitAsync();
    if (self) {
        co_await DisconnectVisitorCoreAsync();
    }
}

// Requires the connection lock. The order is: save the active transfer, detach the page from the
// session, close the session, wait for a running attempt, and only then clear the texts and rows.
// With no session it still resets the page to its unconnected look.
boost::asio::awaitable<void> HubViewModel::DisconnectVisitorCoreAsync() {
    QPointer<HubViewModel> self(this);
    // What was staged was meant for this owner: it must not wait one click away in the next hub's wizard.
    m_memberTransfers->CloseUploadWizard();
    m_memberTransfers->UploadStagedItems().Clear();
    const std::shared_ptr<Joined> joined = m_joined;
    std::shared_ptr<IHubVisitorSession> session = joined->Session;
    // Done while the session is still attached and open, since the save may need the owner on the
    // other side. The local reference keeps the session alive after joined->Session is reset
    // below.
    co_await m_memberTransfers->SaveActiveHubTransferForDisconnectAsync(session);
    if (!self) {
        co_return;
    }
    // The handlers go first, so the session's final Disconnecting and Disconnected stay out of the page.
    joined->Unsubscribe();
    // Removing the handlers stops new events; raising the generation also discards those already
    // posted to the UI thread but not yet run.
    ++joined->Generation;
    joined->Session.reset();
    SetRemoteTree(nullptr);
    joined->TreeClient.reset();
    if (session) {
        // A failure while closing is logged only at debug level and does not stop the cleanup, so
        // the page never stays on a half-closed connection.
        try {
            co_await session->DeselectAsync();
            co_await session->DisposeAsync();
        } catch (const std::exception& e) {
            spdlog::debug("[Hub] Visitor session did not disconnect cleanly. {}", e.what());
        }
    }
    if (!self) {
        co_return;
    }
    // An attempt whose save the owner never confirmed ends with the closed session: it stores its row and frees the
    // slot before the rows go, waited for at most the stop wait.
    const Task<void> running = m_memberTransfers->RunningHubTransferAttempt();
    // An invalid task means no attempt was made and a completed one needs no wait; in both cases
    // the timer is not started.
    if (running.IsValid() && !running.IsCompleted()) {
        CancellationSource timer;
        const Task<void> deadline =
            SpawnTask(JoinedWorker(),
                      m_time->DelayAsync(std::chrono::duration_cast<Clock::Duration>(m_timeouts.HubTransferStopWait),
                                         timer.Token()),
                      "bound the end of a hub transfer");
        // Ends with whichever comes first, the attempt or the deadline. Cancelling the timer ends
        // an unneeded delay early; the attempt itself is not cancelled, and one that outlasts the
        // wait is only logged.
        co_await WhenAny(running, deadline);
        timer.Cancel();
        if (!self) {
            co_return;
        }
        if (!running.IsCompleted()) {
            spdlog::debug("[Hub] The active transfer did not end with the Hub connection.");
        }
    }
    // Set by hand because the handlers are already gone, so the session's own Disconnected state
    // no longer clears the text through ApplyVisitorState.
    SetJoinedPhaseText(std::string());
    Notify(&HubViewModel::isJoiningChanged);
    Notify(&HubViewModel::showJoinedStatusMessageChanged);
    NotifyJoinedChanged();
    m_memberTransfers->ClearHubTransferProjection();
}

// Connects again to the hub that is already selected, after the usual departure question.
// ConnectVisitorAsync closes the stopped session first, so the selection does not have to change.
boost::asio::awaitable<void> HubViewModel::RetryJoinedHub() {
    if (!m_selectedJoinedHub) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    QPointer<JoinedHubDisplay> hub = m_selectedJoinedHub;
    Continuation action = [self, hub]() -> boost::asio::awaitable<void> {
        if (self && hub) {
            co_await self->ConnectVisitorAsync(hub);
        }
    };
    co_await RequestDepartureAsync(std::move(action), false);
}

boost::asio::awaitable<void> HubViewModel::ShowJoinedRelayGuidance() {
    // The shared pointer keeps the peer alive while the dialog is open, even if the session is
    // closed behind it. Without a session, a current peer or dialogs the command does nothing.
    std::shared_ptr<QuicPeer> peer = m_joined->Session ? m_joined->Session->CurrentPeer() : nullptr;
    if (!peer || m_dialogs == nullptr) {
        co_return;
    }
    co_await m_dialogs->ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource::ForPeer(peer));
}

// ---- Commands ----

CommandBase* HubViewModel::AddJoinedHubCommand() {
    return LazyCommand(m_addJoinedHubCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return AddJoinedHub(); }, {}, "add a Hub code", this);
    });
}

CommandBase* HubViewModel::RemoveJoinedHubCommand() {
    return LazyCommand(m_removeJoinedHubCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](const QVariant& item) {
                // A parameter that is not a JoinedHubDisplay becomes null here, and
                // RemoveJoinedHub returns at once for null.
                return RemoveJoinedHub(QPointer<JoinedHubDisplay>(qobject_cast<JoinedHubDisplay*>(item.value<QObject*>())));
            },
            {}, "remove a joined hub", this);
    });
}

CommandBase* HubViewModel::ReloadJoinedHubCommand() {
    return LazyCommand(m_reloadJoinedHubCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](const QVariant&) -> boost::asio::awaitable<void> {
                // Reloads only the tree of the open connection; with no tree it does nothing, and
                // it never reconnects. The weak pointer is taken when the command runs, so it uses
                // the tree shown at that moment.
                if (QPointer<HubRemoteTreeViewModel> tree = m_remoteTree) {
                    co_await tree->ReloadAsync();
                }
            },
            {}, "reload a joined hub", this);
    });
}

CommandBase* HubViewModel::SetJoinedReceivePolicyCommand() {
    return LazyCommand(m_setJoinedReceivePolicyCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](const QVariant& index) { return SetJoinedReceivePolicy(index.toInt()); }, {},
            "set a joined hub's save mode", this);
    });
}

CommandBase* HubViewModel::RetryJoinedHubCommand() {
    return LazyCommand(m_retryJoinedHubCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return RetryJoinedHub(); }, {},
                                "retry joining a hub", this);
    });
}

CommandBase* HubViewModel::ShowJoinedRelayGuidanceCommand() {
    return LazyCommand(m_showJoinedRelayGuidanceCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return ShowJoinedRelayGuidance(); }, {},
                                "show a joined hub's connection details", this);
    });
}

// Goes through the departure question like any other change of selection, and does nothing if no
// joined hub is selected.
CommandBase* HubViewModel::DeselectJoinedHubCommand() {
    return LazyCommand(m_deselectJoinedHubCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return DeselectJoinedHub(); }, {},
                                "deselect the joined hub", this);
    });
}

}  // namespace brevantix
