// HubViewModel: the departure sequence and the projects sidebar.
#include "app/viewmodels/hub/page/hub_view_model.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "app/utils/small_stores.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/state_machine.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

// Builds the hub page's model, decides whether the page may be left and folds the projects
// sidebar. The constructor sets up the sidebar machine and the departure subscription first, then
// the server monitor, the member transfers and the joined hubs, and last starts reading the
// receive-policy defaults. A request to leave hands the departure guard its questions and the
// action to run. Page widths and the toggle command become triggers of one state machine, whose
// transition handler raises the sidebar's signals. The destructor silences the page and
// unsubscribes from the guard before the members go.
std::string_view EnumName(SidebarTrigger trigger) {
    switch (trigger) {
        case SidebarTrigger::Wide:
            return "Wide";
        case SidebarTrigger::Narrow:
            return "Narrow";
        case SidebarTrigger::Toggle:
            return "Toggle";
    }
    return "Unknown";
}

// Holds the state machine behind a pointer, so the header needs only a declaration. It starts in
// AutoExpanded, before any width has been reported.
class HubViewModel::Sidebar {
public:
    StateMachine<SidebarState, SidebarTrigger> Machine{SidebarState::AutoExpanded};
};

// Gives the selection and project-change tasks a finished start value:
// CanLeaveForQuickTransferInvite asks m_selectionTask whether it is completed without first
// testing that it is valid.
static Task<void> CompletedHubTask() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

HubViewModel::HubViewModel(QObject* parent) : HubViewModel(Providers{}, Options{}, parent) {}

HubViewModel::HubViewModel(Providers providers, QObject* parent)
    : HubViewModel(std::move(providers), Options{}, parent) {}

// The other constructors end here. Database, MakeEditor, Time and Contacts are moved out of the
// options in this list, so the body must use the members for them; LoadJoinedHubs and Timeouts are
// still read from the options later.
HubViewModel::HubViewModel(Providers providers, Options options, QObject* parent)
    : ViewModelBase(parent),
      m_providers(std::move(providers)),
      m_dialogs(options.Dialogs),
      m_sidebar(std::make_unique<Sidebar>()),
      m_database(std::move(options.Database)),
      m_emails(std::make_unique<std::vector<HubMemberDisplay>>()),
      m_ui(options.Ui),
      m_makeEditor(std::move(options.MakeEditor)),
      m_projects(new ObjectListModel<HubProjectDisplay>(this)),
      m_selectionTask(CompletedHubTask()),
      m_projectChangeTask(CompletedHubTask()),
      m_time(options.Time ? std::move(options.Time) : Clock::System()),
      m_timeouts(options.Timeouts),
      m_contacts(std::move(options.Contacts)),
      m_availableContacts(std::make_shared<std::vector<ContactItem>>()) {
    // The fallback is the context current during construction. With neither source m_ui stays
    // empty and the defaults read at the end does not start.
    if (!m_ui && UiContext::Current() != nullptr) {
        m_ui = UiContext::Current()->GetExecutor();
    }
    if (!m_contacts) {
        std::optional<std::string> database;
        if (!m_database.empty()) {
            database = m_database;
        }
        // Captures the database name and not the page, since this supplier is called off the UI
        // thread.
        m_contacts = [database] {
            return ContactList::Build(RecentContactsStore::GetRecentContacts(10, database),
                                      ReadWorkspaceEmails(database));
        };
    }
    GenerateNewProjectCredentials();
    // Any change of the list changes its count and the empty page's texts.
    const auto listChanged = [this] {
        Notify(&HubViewModel::createdProjectCountChanged);
        Notify(&HubViewModel::hostSelectionTitleChanged);
        Notify(&HubViewModel::hostSelectionDescriptionChanged);
    };
    connect(m_projects, &QAbstractItemModel::rowsInserted, this, listChanged);
    connect(m_projects, &QAbstractItemModel::rowsRemoved, this, listChanged);
    connect(m_projects, &QAbstractItemModel::modelReset, this, listChanged);
    auto& machine = m_sidebar->Machine;
    // The two automatic states follow the width; Expanded and Collapsed ignore it. Example: a
    // narrow page is AutoCollapsed, Toggle makes it Expanded, and later Wide or Narrow triggers
    // change nothing. No trigger leads from a user's choice back to an automatic state.
    machine.Configure(SidebarState::AutoExpanded)
        .Ignore(SidebarTrigger::Wide)
        .Permit(SidebarTrigger::Narrow, SidebarState::AutoCollapsed)
        .Permit(SidebarTrigger::Toggle, SidebarState::Collapsed);
    machine.Configure(SidebarState::AutoCollapsed)
        .Permit(SidebarTrigger::Wide, SidebarState::AutoExpanded)
        .Ignore(SidebarTrigger::Narrow)
        .Permit(SidebarTrigger::Toggle, SidebarState::Expanded);
    machine.Configure(SidebarState::Expanded)
        .Ignore(SidebarTrigger::Wide)
        .Ignore(SidebarTrigger::Narrow)
        .Permit(SidebarTrigger::Toggle, SidebarState::Collapsed);
    machine.Configure(SidebarState::Collapsed)
        .Ignore(SidebarTrigger::Wide)
        .Ignore(SidebarTrigger::Narrow)
        .Permit(SidebarTrigger::Toggle, SidebarState::Expanded);
    // Each permitted transition switches between shown and hidden, and width and spacing follow
    // from that, so all three signals go out without a comparison.
    machine.OnTransitioned([this](const auto&) {
        Notify(&HubViewModel::isSidebarExpandedChanged);
        Notify(&HubViewModel::sidebarWidthChanged);
        Notify(&HubViewModel::sidebarSpacingChanged);
    });
    // Every step of a departure changes whether a transfer may start and what the joined page offers.
    QPointer<HubViewModel> self(this);
    // The handler uses m_memberTransfers without a null test, and that child is made only further
    // down, so no departure may start before CreateMemberTransfers has run.
    m_departureSubscription =
        m_departure.Transitioned().Add([self](const HubDepartureState&, const HubDepartureState&,
                                              const HubDepartureTrigger&) {
            if (self) {
                self->m_memberTransfers->NotifyCanStartChanged();
                self->NotifyJoinedChanged();
            }
        });
    // Must be set before RefreshReceivePolicyDefaults below, which returns at once when it is
    // false.
    m_readsStores = options.LoadJoinedHubs;
    CreateServerMonitor(m_database);
    // Comes before the joined half starts, because ClientTransferWakeDirection and the departure
    // handler go straight through this pointer.
    CreateMemberTransfers(options);
    InitJoined(options.LoadJoinedHubs);
    RefreshReceivePolicyDefaults();
}

// The editor is a child object and goes with the page. The halves go in reverse order of declaration, and the
// joined half's remote tree still reports its cleared selection as it goes: the page's handlers of that (which read
// the halves already gone) and its listeners must not hear of it. A departure still awaited keeps the guard's
// machine: it must not reach the page any more.
HubViewModel::~HubViewModel() {
    blockSignals(true);
    // This child is deleted by the QObject base, after the page's own members have been destroyed,
    // so its signals need blocking separately.
    m_memberTransfers->blockSignals(true);
    m_departure.Transitioned().Remove(m_departureSubscription);
}

std::shared_ptr<const HubProjectRepository> HubViewModel::Repository() {
    if (!m_repository) {
        m_repository = m_database.empty() ? std::make_shared<HubProjectRepository>()
                                          : std::make_shared<HubProjectRepository>(m_database);
    }
    return m_repository;
}

// ---- Member transfers ----

// The child reads the joined hub through the page, which holds its session, coordinator, worker and tree.
void HubViewModel::CreateMemberTransfers(const Options& options) {
    HubMemberTransfersViewModel::Context context;
    // These callbacks capture the page unguarded, which relies on the child being owned by it.
    // They look the state up on each call, so a new selection, session or tree needs no new
    // context.
    context.Session = [this] { return VisitorSessionShared(); };
    context.Coordinator = [this]() -> HubClientTransferCoordinator& { return TransferCoordinator(); };
    // Can answer with none before the coordinator's first use, which the reference above cannot
    // express.
    context.ExistingCoordinator = [this] { return ExistingTransferCoordinator(); };
    context.Worker = [this] { return JoinedWorker(); };
    context.SelectedHub = [this] { return m_selectedJoinedHub.data(); };
    context.RemoteTree = [this] { return m_remoteTree.data(); };
    context.DepartureState = [this] { return m_departure.State(); };
    context.ShowFilesTab = [this] { SetSelectedJoinedTab(JoinedHubTab::Files); };
    context.ShowToast = [this](const std::string& title, const std::string& message, ToastKind kind, int seconds) {
        ShowToastText(title, message, static_cast<int>(kind), seconds);
    };
    HubMemberTransfersViewModel::Options parts;
    parts.Database = m_database;
    parts.Dialogs = m_dialogs;
    parts.Ui = m_ui;
    parts.Time = m_time;
    parts.Timeouts = options.Timeouts;
    m_memberTransfers = new HubMemberTransfersViewModel(std::move(context), std::move(parts), this);
    connect(m_memberTransfers, &HubMemberTransfersViewModel::clientTransferWakeDirectionChanged, this,
            &HubViewModel::clientTransferWakeDirectionChanged);
    // The child is the context object of these two connections, so Qt drops them when it is
    // destroyed.
    connect(this, &HubViewModel::selectedJoinedHubChanged, m_memberTransfers,
            [this] { m_memberTransfers->OnSelectedHubChanged(); });
    connect(this, &HubViewModel::remoteTreeChanged, m_memberTransfers,
            [this] { m_memberTransfers->OnRemoteTreeReplaced(); });
}

// ---- Departure ----

boost::asio::awaitable<bool> HubViewModel::RequestDepartureAsync(Continuation action, bool quit) {
    QPointer<HubViewModel> self(this);
    // Joins both questions into one answer for the guard. The transfer comes first, and a refusal
    // there means the unsaved changes are not asked about.
    auto confirm = [self, quit]() -> boost::asio::awaitable<bool> {
        if (!self || !co_await self->ConfirmActiveTransferDepartureAsync()) {
            co_return false;
        }
        // The page may have closed during the first prompt; that counts as a refusal.
        co_return self&& co_await self->ConfirmLeaveEditorAsync(quit);
    };
    co_return co_await m_departure.RunAsync(std::move(confirm), std::move(action));
}

// Agrees at once when no transfer is busy, and otherwise only after Leave is pressed and the
// situation is checked again. Example: the prompt is about row A, A ends and row B starts while it
// is open; the busy row is then not the one asked about, so the answer is false.
boost::asio::awaitable<bool> HubViewModel::ConfirmActiveTransferDepartureAsync() {
    if (!ClientTransferWakeDirection()) {
        co_return true;
    }
    QPointer<HubViewModel> self(this);
    // The transfer being left: the answer holds only for this one.
    HubTransferItemViewModel* const leftRow = m_memberTransfers->ActiveHubTransfer();
    // The raw pointer serves the identity comparison, and this one tells whether the row still
    // exists. A new row could be given a deleted row's address, and then the addresses alone would
    // match.
    const QPointer<HubTransferItemViewModel> left(leftRow);
    std::optional<std::string> pressed;
    try {
        // Thrown into the handler below, so a missing window is logged and refused just like a
        // prompt that failed.
        if (m_dialogs == nullptr) {
            throw InvalidOperationException("No window to ask in.");
        }
        CustomMessageBox box{"Leave active transfer?",
                             "A Hub transfer is still active. Leaving disconnects from the Hub and saves the transfer "
                             "so you can resume it later.",
                             MessageBoxIcon::Warning,
                             {"Stay", "Leave"},
                             "Stay",
                             "Stay"};
        pressed = co_await m_dialogs->ShowCustomAsync(std::move(box));
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to show the active-transfer departure prompt.", e);
        // A question that could not be asked counts as Stay, so the transfer is not interrupted
        // without consent.
        co_return false;
    }
    // The page is tested first because the lines below use its members. An empty answer also
    // differs from Leave and refuses.
    if (!self || pressed != "Leave") {
        co_return false;
    }
    // A transfer that ended during the prompt leaves nothing to interrupt; one started meanwhile was not asked about.
    co_return !ClientTransferWakeDirection().has_value() ||
        (m_memberTransfers->ActiveHubTransfer() == leftRow && (leftRow == nullptr || !left.isNull()));
}

std::optional<HubTransferDirection> HubViewModel::ClientTransferWakeDirection() const {
    return m_memberTransfers->ClientTransferWakeDirection();
}

// Answers without asking anything: whatever would need a prompt or is still under way makes it
// false, including unsaved edits, a selected joined hub, an open departure, a busy transfer or an
// unfinished selection.
bool HubViewModel::CanLeaveForQuickTransferInvite() const {
    const bool unsaved = m_editor != nullptr && m_editor->HasUnsavedChanges();
    // A command's slot may be null, and that counts as not running.
    const auto running = [](const QPointer<CommandBase>& command) { return command && command->running(); };
    // Unlike m_selectionTask this task starts out empty, so it is tested for validity before its
    // completion is read.
    const bool joinedSettled = !m_joinedSelectionTask.IsValid() || m_joinedSelectionTask.IsCompleted();
    return !unsaved && m_selectedJoinedHub.isNull() && !IsJoining() && m_departure.State() == HubDepartureState::Idle &&
           !ClientTransferWakeDirection().has_value() && m_selectionTask.IsCompleted() && joinedSettled &&
           !m_leavePrompt && !running(m_createProjectCommand) && !running(m_closeProjectCommand) &&
           !running(m_addJoinedHubCommand) && !running(m_openAllProjectActivityCommand) &&
           !running(m_retryJoinedHubCommand) && !running(m_reloadJoinedHubCommand);
}

// ---- Sidebar ----

SidebarState HubViewModel::CurrentSidebarState() const {
    return m_sidebar->Machine.State();
}

// Reduces the four states to shown or hidden; the sidebar's width and spacing are 0 whenever this
// is false.
bool HubViewModel::IsSidebarExpanded() const {
    const SidebarState state = CurrentSidebarState();
    return state == SidebarState::AutoExpanded || state == SidebarState::Expanded;
}

void HubViewModel::UpdateSidebarViewport(double width) {
    // Without this test a width of 0 would count as Narrow and fold the sidebar, and NaN, which
    // compares false, would count as Wide.
    if (!std::isfinite(width) || width <= 0) {
        return;
    }
    // The limit itself is wide: 999 fires Narrow and 1000 fires Wide. Repeated reports on the same
    // side are harmless, as the machine is set to ignore them.
    FireSidebar(width < kWideViewport ? SidebarTrigger::Narrow : SidebarTrigger::Wide);
}

CommandBase* HubViewModel::ToggleSidebarCommand() {
    // The command is a child of the page, so the captured pointer does not outlast it. It shares
    // FireSidebar with the width reports, so both kinds of change raise the same signals.
    return LazyCommand(m_toggleSidebar, [this] {
        return new RelayCommand([this](const QVariant&) { FireSidebar(SidebarTrigger::Toggle); }, {}, this);
    });
}

// The one place where triggers reach the machine. A trigger the current state does not accept is
// dropped, and a standard exception from firing is logged at debug level and goes no further, so
// neither a layout change nor a click has to handle it.
void HubViewModel::FireSidebar(SidebarTrigger trigger) {
    auto& machine = m_sidebar->Machine;
    if (!machine.CanFire(trigger)) {
        return;
    }
    try {
        machine.Fire(trigger);
    } catch (const std::exception& e) {
        spdlog::debug("[Hub] Invalid sidebar transition {}.", EnumName(trigger));
        (void)e;
    }
}

}  // namespace brevantix
