// HubMemberTransfersViewModel: the transfer rows of the selected joined hub and their two projections (the active
// transfer strip and the pending list), their wiring and order, the load of a hub's saved rows, the coordinator's
// slot with the resume back-off, and the serial saves of a row.
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_state.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace {

using Row = HubTransferItemViewModel;
using S = HubTransferItemState;

// The size check comes first because this form of std::equal reads as many elements of b as a has.
// Letters fold one byte at a time, so "ab12" equals "AB12". The cast to unsigned char is needed
// because std::tolower is undefined for negative char values other than EOF.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives RefreshTask a finished task from the start, so whoever waits on it before the first
// refresh continues at once.
Task<void> CompletedRefresh() {
    TaskCompletionSource<void> source("completed");
    source.TrySetResult();
    return source.GetTask();
}

}  // namespace

// Of the context's functions, Session, ExistingCoordinator, SelectedHub, RemoteTree and ShowToast
// may be empty, since the accessors below test them. Coordinator, Worker, DepartureState and
// ShowFilesTab are called without a test, and an empty std::function throws
// std::bad_function_call.
HubMemberTransfersViewModel::HubMemberTransfersViewModel(Context context, Options options, QObject* parent)
    : ViewModelBase(parent),
      m_context(std::move(context)),
      m_database(std::move(options.Database)),
      m_dialogs(options.Dialogs),
      m_ui(options.Ui),
      m_time(options.Time ? std::move(options.Time) : Clock::System()),
      m_timeouts(options.Timeouts),
      m_starting(std::make_shared<Starting>()),
      m_state(std::make_shared<MemberTransfers>()) {
    // With neither an option nor a current UI context, m_ui stays empty and construction still
    // succeeds. The failure comes later, when Ui() throws on first use.
    if (!m_ui && UiContext::Current() != nullptr) {
        m_ui = UiContext::Current()->GetExecutor();
    }
    m_starting->Options = new QStringListModel(this);
    m_starting->Staged = new ObjectListModel<StagedItem>(this);
    m_starting->RefreshTask = CompletedRefresh();
    // Every change of the staged list, whoever makes it.
    connect(m_starting->Staged, &ObjectListModelBase::countChanged, this,
            &HubMemberTransfersViewModel::NotifyUploadWizardChanged);
    // A reset may replace the contents and leave the same number of items, so the count signal
    // alone is not relied on.
    connect(m_starting->Staged, &QAbstractItemModel::modelReset, this,
            &HubMemberTransfersViewModel::NotifyUploadWizardChanged);
    // The slot, the guard and the tree decide whether a submission can run.
    connect(this, &HubMemberTransfersViewModel::canUploadToSelectionChanged, this, [this] {
        // SubmitCommand may still be empty when the signal arrives, so it is tested first.
        if (m_starting->SubmitCommand) {
            m_starting->SubmitCommand->RaiseCanExecuteChanged();
        }
    });
    // The source list must exist before the pending model is attached to it. Both are children of
    // this view model and are deleted with it.
    m_hubTransfers = new ObjectListModel<Row>(this);
    auto* pending = new MemberTransfers::PendingModel(this);
    pending->setSourceModel(m_hubTransfers);
    m_state->Pending = pending;
}

HubMemberTransfersViewModel::~HubMemberTransfersViewModel() = default;

// ---- What the page gives ----

UiExecutor HubMemberTransfersViewModel::Ui() const {
    if (!m_ui) {
        throw InvalidOperationException("The hub page has no UI thread.");
    }
    return *m_ui;
}

IHubVisitorSession* HubMemberTransfersViewModel::VisitorSession() const {
    // The temporary shared_ptr ends with this statement, so the returned pointer does not keep the
    // session alive. Use it at once and do not hold it across a co_await; code that needs the
    // session for longer takes the shared_ptr.
    return m_context.Session ? m_context.Session().get() : nullptr;
}

// An empty result means that no session exists. It compares unequal to every HubVisitorState
// value, so a test against Browsing treats a missing session as not browsing.
std::optional<HubVisitorState> HubMemberTransfersViewModel::VisitorState() const {
    const IHubVisitorSession* session = VisitorSession();
    if (session == nullptr) {
        return std::nullopt;
    }
    return session->State();
}

HubClientTransferCoordinator& HubMemberTransfersViewModel::TransferCoordinator() const {
    return m_context.Coordinator();
}

// The getters ask here instead of through TransferCoordinator(), so reading a property does not
// create the coordinator. They take null as a free slot without an active row.
HubClientTransferCoordinator* HubMemberTransfersViewModel::ExistingTransferCoordinator() const {
    return m_context.ExistingCoordinator ? m_context.ExistingCoordinator() : nullptr;
}

boost::asio::any_io_executor HubMemberTransfersViewModel::Worker() const {
    return m_context.Worker();
}

JoinedHubDisplay* HubMemberTransfersViewModel::SelectedHub() const {
    return m_context.SelectedHub ? m_context.SelectedHub() : nullptr;
}

HubRemoteTreeViewModel* HubMemberTransfersViewModel::RemoteTree() const {
    return m_context.RemoteTree ? m_context.RemoteTree() : nullptr;
}

void HubMemberTransfersViewModel::ShowToastText(const std::string& title, const std::string& message, ToastKind kind,
                                                int seconds) const {
    if (m_context.ShowToast) {
        m_context.ShowToast(title, message, kind, seconds);
    }
}

// ---- What the joined hub tells ----

void HubMemberTransfersViewModel::OnRemoteTreeReplaced() {
    // Without a tree (the visitor disconnected) there is nowhere to upload to.
    if (RemoteTree() == nullptr && IsUploadWizardOpen()) {
        CloseUploadWizard();
    }
    Notify(&HubMemberTransfersViewModel::showRemoteTreeCardChanged);
    Notify(&HubMemberTransfersViewModel::showDownloadDestinationRowChanged);
    Notify(&HubMemberTransfersViewModel::uploadWizardDestinationTextChanged);
}

void HubMemberTransfersViewModel::OnRemoteTreeChanged() {
    Notify(&HubMemberTransfersViewModel::canDownloadSelectionChanged);
    // Through the connection made in the constructor, this signal also makes the submit command
    // check again whether it can run.
    Notify(&HubMemberTransfersViewModel::canUploadToSelectionChanged);
    Notify(&HubMemberTransfersViewModel::showUploadDestinationWarningChanged);
    Notify(&HubMemberTransfersViewModel::uploadDestinationWarningTextChanged);
    Notify(&HubMemberTransfersViewModel::uploadWizardDestinationTextChanged);
}

// Sends what OnRemoteTreeChanged sends, plus the visibility of the tree card and of the download
// destination row, which a change inside the same tree does not announce.
void HubMemberTransfersViewModel::NotifySelectionConditionsChanged() {
    Notify(&HubMemberTransfersViewModel::canDownloadSelectionChanged);
    Notify(&HubMemberTransfersViewModel::canUploadToSelectionChanged);
    Notify(&HubMemberTransfersViewModel::showUploadDestinationWarningChanged);
    Notify(&HubMemberTransfersViewModel::uploadDestinationWarningTextChanged);
    Notify(&HubMemberTransfersViewModel::uploadWizardDestinationTextChanged);
    Notify(&HubMemberTransfersViewModel::showRemoteTreeCardChanged);
    Notify(&HubMemberTransfersViewModel::showDownloadDestinationRowChanged);
}

void HubMemberTransfersViewModel::NotifyCanStartChanged() {
    Notify(&HubMemberTransfersViewModel::canStartHubTransferChanged);
}

void HubMemberTransfersViewModel::NotifyActiveTransferStripChanged() {
    Notify(&HubMemberTransfersViewModel::showActiveHubTransferStripChanged);
}

// ---- Lists and flags ----

ObjectListModel<HubTransferItemViewModel>& HubMemberTransfersViewModel::HubTransfers() const {
    return *m_hubTransfers;
}

QObject* HubMemberTransfersViewModel::hubTransfersModel() const {
    return m_hubTransfers;
}

// Filters the full list anew on each call, so the result follows the current states and needs no
// upkeep. The list keeps ownership: the pointers must not outlive the rows' stay in it.
std::vector<HubTransferItemViewModel*> HubMemberTransfersViewModel::PendingHubTransfers() const {
    std::vector<Row*> rows;
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        Row* row = m_hubTransfers->At(i);
        if (row->IsPending()) {
            rows.push_back(row);
        }
    }
    return rows;
}

QObject* HubMemberTransfersViewModel::pendingHubTransfersModel() const {
    return m_state->Pending;
}

// Counts pending rows only: three rows of which two are pending give "Pending transfers (2)".
QString HubMemberTransfersViewModel::pendingHubTransfersTabHeader() const {
    return QStringLiteral("Pending transfers (%1)").arg(PendingHubTransfers().size());
}

// Looks at pending rows, not at the whole list, so it is false while the list holds only rows that
// are not pending.
bool HubMemberTransfersViewModel::HasHubTransfers() const {
    return !PendingHubTransfers().empty();
}

HubTransferItemViewModel* HubMemberTransfersViewModel::CurrentHubTransfer() const {
    return m_currentHubTransfer.data();
}

QObject* HubMemberTransfersViewModel::currentHubTransferObject() const {
    return m_currentHubTransfer.data();
}

void HubMemberTransfersViewModel::SetCurrentHubTransfer(HubTransferItemViewModel* row) {
    if (m_currentHubTransfer == row) {
        return;
    }
    // The old row is remembered before the switch, because whether it must be deleted is decided
    // only after the new row is in place.
    QPointer<Row> previous = m_currentHubTransfer;
    m_currentHubTransfer = row;
    // Disconnecting a default-constructed connection does nothing, so the first call needs no
    // special case.
    disconnect(m_state->CurrentWake);
    m_state->CurrentWake = {};
    if (row != nullptr) {
        // This subscription is separate from the one WireHubTransfer makes. A row taken out of the
        // list loses that one but can stay on the strip, and its state must still drive the wake
        // direction.
        m_state->CurrentWake =
            connect(row, &ViewModelBase::propertyChanged, this, [this](const QByteArray& name) {
                if (name == "state" || name == "isActiveElsewhere") {
                    OnCurrentHubTransferWakeStateChanged();
                }
            });
    }
    // A row kept only for the strip goes with it (unless its attempt still runs on it).
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    // Without a previous row and without an active one, two null pointers compare equal here. The
    // test of previous in the next condition keeps that case from mattering.
    const bool running = coordinator != nullptr && coordinator->ActiveTransfer() == previous.data();
    // A row has this view model as parent and no place in the list after RemoveHubTransfer or
    // ClearHubTransferProjection handed it over. deleteLater waits for the event loop, so a caller
    // still working with the row can finish.
    if (previous && !running && previous->parent() == this && m_hubTransfers->indexOf(previous.data()) < 0) {
        previous->deleteLater();
    }
    Notify(&HubMemberTransfersViewModel::currentHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::activeHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::hasActiveHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::showActiveHubTransferStripChanged);
    Notify(&HubMemberTransfersViewModel::clientTransferWakeDirectionChanged);
}

void HubMemberTransfersViewModel::OnCurrentHubTransferWakeStateChanged() {
    Notify(&HubMemberTransfersViewModel::clientTransferWakeDirectionChanged);
}

HubTransferItemViewModel* HubMemberTransfersViewModel::ActiveHubTransfer() const {
    if (m_currentHubTransfer) {
        return m_currentHubTransfer.data();
    }
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    return coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr;
}

QObject* HubMemberTransfersViewModel::activeHubTransferObject() const {
    return ActiveHubTransfer();
}

bool HubMemberTransfersViewModel::ShowActiveHubTransferStrip() const {
    const Row* row = ActiveHubTransfer();
    if (row == nullptr) {
        return false;
    }
    // Finished states count as visible too, so a Completed or Failed row stays on the strip until
    // it stops being the current row. Queued, Preparing and ReadyToResume hide it.
    const S state = row->State();
    return state == S::WaitingForReconnect ||
           (state != S::Queued && state != S::Preparing && state != S::ReadyToResume);
}

bool HubMemberTransfersViewModel::CanStartHubTransfer() const {
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    // A coordinator that was never made cannot have its slot taken, so it counts as idle.
    const bool slotIdle = coordinator == nullptr || coordinator->SlotState() == HubSessionTransferState::Idle;
    return m_context.DepartureState() == HubDepartureState::Idle && slotIdle;
}

std::optional<HubTransferDirection> HubMemberTransfersViewModel::ClientTransferWakeDirection() const {
    const Row* row = ActiveHubTransfer();
    if (row == nullptr || row->IsActiveElsewhere() || !row->IsBusy()) {
        return std::nullopt;
    }
    const S state = row->State();
    // The finished states are ruled out by name, so the result does not depend on IsBusy being
    // false for them.
    if (state == S::Completed || state == S::CancelledByUser || state == S::CancelledByOwner || state == S::Failed) {
        return std::nullopt;
    }
    return row->Direction();
}

const Task<void>& HubMemberTransfersViewModel::RunningHubTransferAttempt() const {
    return m_state->RunningAttempt;
}

// Searches the list only. A row that was removed but is still shown on the strip is not found.
HubTransferItemViewModel* HubMemberTransfersViewModel::FindHubTransfer(const Guid& transferId) const {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        if (m_hubTransfers->At(i)->TransferId() == transferId) {
            return m_hubTransfers->At(i);
        }
    }
    return nullptr;
}

HubTransferItemViewModel* HubMemberTransfersViewModel::FirstWaitingHubTransfer() const {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        if (m_hubTransfers->At(i)->State() == S::WaitingForReconnect) {
            return m_hubTransfers->At(i);
        }
    }
    return nullptr;
}

// Reads the selected hub without a null test, so callers make sure one is selected. The record is
// only built here; storing it and making its row are left to the caller.
HubTransferSessionRecord HubMemberTransfersViewModel::NewClientHubTransferRecord(HubTransferDirection direction) const {
    HubTransferSessionRecord record = HubTransferSessionRecord::Create(*m_time);
    record.TransferId = Guid::NewGuid();
    record.Side = HubTransferSide::Client;
    record.ProjectRef = SelectedHub()->Hub().Code.value_or("");
    record.Direction = direction;
    record.State = HubTransferLifecycle::Queued;
    return record;
}

// Uses the same fallback as NewClientHubTransferRecord, so a record made for a hub without a code
// still matches that hub. False when no hub is selected.
bool HubMemberTransfersViewModel::IsSelectedHub(const std::string& projectRef) const {
    return SelectedHub() && EqualsIgnoringCase(projectRef, SelectedHub()->Hub().Code.value_or(""));
}

// ---- Wiring, sorting, notifications ----

void HubMemberTransfersViewModel::WireHubTransfer(HubTransferItemViewModel* row) {
    // The handler holds a weak pointer, so an action that starts after this view model is gone
    // finds null and does nothing.
    QPointer<HubMemberTransfersViewModel> self(this);
    row->SetActionHandler(
        [self](QPointer<Row> target, HubTransferUiAction action) -> boost::asio::awaitable<void> {
            if (self) {
                co_await self->HandleHubTransferActionAsync(std::move(target), action);
            }
        },
        Ui());
    // Comes after SetActionHandler, so the row's commands are looked at again with the handler in
    // place.
    row->NotifyCommands();
    // Looking up by index makes an empty entry for a new row. Dropping the old connection first
    // lets a row be wired twice and still report each change once.
    auto& subscription = m_state->Subscriptions[row];
    disconnect(subscription);
    subscription = connect(row, &ViewModelBase::propertyChanged, this,
                           [this, row](const QByteArray& name) { OnHubTransferItemPropertyChanged(row, name); });
}

// Call this before a row leaves the list. The map is keyed by the row's address, so an entry left
// behind could be met again by a later row made at the same address. A row that was never wired is
// ignored.
void HubMemberTransfersViewModel::UnwireHubTransfer(HubTransferItemViewModel* row) {
    const auto found = m_state->Subscriptions.find(row);
    if (found != m_state->Subscriptions.end()) {
        disconnect(found->second);
        m_state->Subscriptions.erase(found);
    }
}

void HubMemberTransfersViewModel::OnHubTransferItemPropertyChanged(HubTransferItemViewModel*, const QByteArray& name) {
    // These two properties trigger the sort and the refresh of the projections. Other changes are
    // passed over, so frequent updates do not reorder the list each time.
    if (name == "state" || name == "isActiveElsewhere") {
        NotifyHubTransfersChanged(true);
    }
}

HubTransferItemViewModel* HubMemberTransfersViewModel::AddHubTransfer(HubTransferSessionRecord record) {
    auto* row = new Row(std::move(record), false, m_time);
    // Position 0 holds only until the notification below sorts the list, which may move the row to
    // the place the coordinator's order gives it.
    m_hubTransfers->Insert(0, row);
    WireHubTransfer(row);
    NotifyHubTransfersChanged(true);
    return row;
}

// Sends no notification of its own, so callers follow it with NotifyHubTransfersChanged. A row
// that is not in the list is left alone.
void HubMemberTransfersViewModel::RemoveHubTransfer(HubTransferItemViewModel* row) {
    const int index = m_hubTransfers->indexOf(row);
    if (index < 0) {
        return;
    }
    UnwireHubTransfer(row);
    if (row == m_currentHubTransfer) {
        // The strip keeps showing it until it is dismissed.
        QObject* taken = m_hubTransfers->TakeAt(index);
        // The new parent marks the row as kept for the strip. SetCurrentHubTransfer looks for this
        // parent when it decides whether to delete the row it replaces.
        taken->setParent(this);
    } else {
        m_hubTransfers->RemoveAt(index);
    }
}

void HubMemberTransfersViewModel::SortHubTransfers() {
    std::vector<Row*> order;
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        order.push_back(m_hubTransfers->At(i));
    }
    HubClientTransferCoordinator::Order(order);
    // After step i the first i + 1 rows are final. From A, B, C to the order C, B, A: C moves from
    // 2 to 0, giving C, A, B; then B moves from 2 to 1, and A is already in place. Single moves,
    // unlike a reset, let views keep track of their rows.
    for (int i = 0; i < static_cast<int>(order.size()); ++i) {
        const int current = m_hubTransfers->indexOf(order[static_cast<std::size_t>(i)]);
        if (current != i && current >= 0) {
            m_hubTransfers->Move(current, i);
        }
    }
}

void HubMemberTransfersViewModel::NotifyHubTransfersChanged(bool sort) {
    if (sort) {
        SortHubTransfers();
    }
    // The pending model filters again after the sort and before the first signal, so a listener
    // that reads it sees the new rows in the new order.
    m_state->Pending->Refresh();
    Notify(&HubMemberTransfersViewModel::hasHubTransfersChanged);
    Notify(&HubMemberTransfersViewModel::hasNoHubTransfersChanged);
    Notify(&HubMemberTransfersViewModel::pendingHubTransfersChanged);
    Notify(&HubMemberTransfersViewModel::pendingHubTransfersTabHeaderChanged);
    Notify(&HubMemberTransfersViewModel::activeHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::hasActiveHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::clientTransferWakeDirectionChanged);
    Notify(&HubMemberTransfersViewModel::showActiveHubTransferStripChanged);
    Notify(&HubMemberTransfersViewModel::canStartHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::canDownloadSelectionChanged);
    Notify(&HubMemberTransfersViewModel::canUploadToSelectionChanged);
}

void HubMemberTransfersViewModel::ClearHubTransferProjection() {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        UnwireHubTransfer(m_hubTransfers->At(i));
    }
    // An attempt that outlived the wait for it still runs on its row: the row leaves the list but lives until the
    // attempt ends, which stores it and frees the slot.
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    if (Row* active = coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr) {
        if (const int index = m_hubTransfers->indexOf(active); index >= 0) {
            QObject* taken = m_hubTransfers->TakeAt(index);
            taken->setParent(this);
        }
    }
    // Must come after the active row was taken out, or the row of a running attempt would be
    // dropped with the rest.
    m_hubTransfers->Clear();
    // Forgets which notices were shown, so a notice may open again once rows are loaded anew.
    m_state->ShownNotices.clear();
    // If the strip shows the active row, SetCurrentHubTransfer sees that its attempt still runs
    // and leaves it alive. An idle row that was kept only for the strip is deleted here.
    SetCurrentHubTransfer(nullptr);
    m_context.ShowFilesTab();
    // The list is empty, so there is nothing to sort.
    NotifyHubTransfersChanged(false);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::LoadHubTransfersAsync(std::string hubCode) {
    QPointer<HubMemberTransfersViewModel> self(this);
    // Clears before the first wait, so rows of the previous hub are not shown while the new ones
    // load, and none remain if the load fails.
    ClearHubTransferProjection();
    try {
        // Asked for inside the try block, because this call may create the coordinator and a
        // failure there is then handled like a failed load.
        HubClientTransferCoordinator& coordinator = TransferCoordinator();
        HubClientTransferCoordinator::RowList rows = co_await coordinator.LoadProjectAsync(std::move(hubCode));
        // The view model may be destroyed during any co_await, so self is tested after each one
        // before a member is touched.
        if (!self) {
            co_return;
        }
        for (auto& owned : rows) {
            if (owned->IsTerminal()) {
                // Holds the row in the coroutine until DeleteAsync has finished with it, then
                // frees it at the end of this pass, also when the call throws. Finished rows never
                // enter the list.
                const std::unique_ptr<Row> terminal = std::move(owned);
                co_await coordinator.DeleteAsync(terminal.get(), terminal->Direction() == HubTransferDirection::Download);
                if (!self) {
                    co_return;
                }
                continue;
            }
            // Gives up ownership to the list, which holds the row from the Append on.
            Row* row = owned.release();
            m_hubTransfers->Append(row);
            WireHubTransfer(row);
        }
        NotifyHubTransfersChanged(true);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not load saved transfers for the selected project.", e);
        // Rows appended before the failure stay in the list, so they are still sorted and
        // announced.
        if (self) {
            NotifyHubTransfersChanged(true);
        }
    }
}

// Announces the change first, then looks for a row to resume. That needs a free slot, a browsing
// visitor and no resume already waiting for its delay. The first waiting row is then either
// scheduled after a delay or, once it has used up its attempts, left to the user.
void HubMemberTransfersViewModel::OnHubTransferSlotChanged() {
    Notify(&HubMemberTransfersViewModel::activeHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::hasActiveHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::clientTransferWakeDirectionChanged);
    Notify(&HubMemberTransfersViewModel::showActiveHubTransferStripChanged);
    Notify(&HubMemberTransfersViewModel::canStartHubTransferChanged);
    Notify(&HubMemberTransfersViewModel::canDownloadSelectionChanged);
    Notify(&HubMemberTransfersViewModel::canUploadToSelectionChanged);
    if (TransferCoordinator().SlotState() != HubSessionTransferState::Idle ||
        VisitorState() != HubVisitorState::Browsing || m_state->BackoffPending) {
        return;
    }
    Row* waiting = FirstWaitingHubTransfer();
    if (waiting == nullptr) {
        return;
    }
    // Resumes the slot starts back off, and a row that keeps failing without moving bytes waits for the user.
    const int attempts = m_state->ByteslessAttempts[waiting->TransferId()];
    // With a limit of 3, counts 0, 1 and 2 schedule another resume and count 3 gives up. Erasing
    // the entry makes the next count for this transfer start from zero.
    if (attempts >= m_timeouts.HubTransferAutoResumeLimit) {
        m_state->ByteslessAttempts.erase(waiting->TransferId());
        waiting->ClearAutoResume();
        waiting->ClearAuthorizationLease();
        // The row is still in the list, so taking it off the strip does not delete it and the save
        // below can use it.
        if (waiting == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        // Spawned after both clears, so the save picks up the row with them applied.
        Spawn(Ui(), StartIfAlive(this, PersistHubTransferSafeAsync(waiting)), "save a hub transfer");
        NotifyHubTransfersChanged(true);
        return;
    }
    const auto& steps = m_timeouts.HubTransferResumeBackoff;
    // The index stops at the last step: with three steps, attempts 0, 1 and 2 use steps 0, 1 and
    // 2, and attempt 5 uses step 2 again. The list of steps must not be empty, since the index
    // would then start from -1.
    const auto delay = steps[static_cast<std::size_t>(std::min<int>(attempts, static_cast<int>(steps.size()) - 1))];
    // Set before the coroutine is spawned, so slot changes during the delay return early and do
    // not schedule a second resume.
    m_state->BackoffPending = true;
    // Spawned: the state travels as parameters, never as captures of a closure that is gone when it runs.
    auto resume = [](QPointer<HubMemberTransfersViewModel> self, boost::asio::any_io_executor worker, std::shared_ptr<Clock> clock,
                     Clock::Duration wait) -> boost::asio::awaitable<void> {
        auto waitingOnWorker = OnWorker(std::move(worker), clock->DelayAsync(wait, {}), "wait before a resume");
        co_await std::move(waitingOnWorker);
        // The delay holds only a weak pointer and does not keep the view model alive, so it may be
        // gone when the wait ends.
        if (!self) {
            co_return;
        }
        // Cleared before the resume starts, because the resume can change the slot itself, and
        // that change must be able to schedule the next delay.
        self->m_state->BackoffPending = false;
        co_await self->TryAutoResumeAfterReconnectAsync();
    };
    Spawn(Ui(), StartIfAlive(this, resume(QPointer<HubMemberTransfersViewModel>(this), Worker(), m_time, delay)),
          "resume a hub transfer after the slot was released");
}

// ---- Persisting ----

boost::asio::awaitable<void> HubMemberTransfersViewModel::PersistHubTransferSafeAsync(QPointer<HubTransferItemViewModel> row) {
    if (!row) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    // Copied while the row is known to exist: the log line below needs the id even if the row is
    // deleted during a wait.
    const Guid id = row->TransferId();
    // The chain belongs to the transfer id, so saves of one transfer wait for each other while
    // different transfers do not.
    const auto chain = m_state->Chain(id);
    try {
        // The releaser lives to the end of the try block, so the lock is held until PersistAsync
        // has finished and is given back on an exception or early return too.
        AsyncSemaphore::Releaser slot = co_await chain->Lock.WaitAsync();
        // Waiting for the lock can take as long as the saves ahead of it, and both the view model
        // and the row may be deleted meanwhile.
        if (!self || !row) {
            co_return;
        }
        // Passes the row as it is now, not as it was when the save was requested, so the last save
        // in a chain works from the latest state.
        co_await TransferCoordinator().PersistAsync(row.data());
    } catch (const std::exception& e) {
        spdlog::warn("[Hub] Could not persist transfer {}. {}", id.ToString(), DescribeException(e));
    }
}

}  // namespace brevantix
