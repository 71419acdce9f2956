// HubViewModel: the member's hub transfers of the selected joined hub. The rows and their two projections (the
// active transfer strip and the pending list), one attempt at a time through the coordinator's slot, the session's
// progress, checkpoints, states and webhook notices, the outcome of each run, the automatic resume after a
// reconnect, and the row actions.
#include <spdlog/spdlog.h>

#include <QSortFilterProxyModel>
#include <QThread>
#include <boost/asio/post.hpp>

#include <map>
#include <set>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/services/shell/taskbar_attention.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {

namespace {

using Row = HubTransferItemViewModel;
using S = HubTransferItemState;

// Spacing between progress saves. A report 4,000,000 ticks after the last save still updates its
// row but writes nothing to the store.
constexpr std::int64_t kProgressSaveTicks = 10'000'000;  // one second

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep std::tolower off negative char values, for which it is undefined. "Ab1" equals "aB1",
// while "ab" and "abc" differ at the size check.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The pending list: the rows whose IsPending holds, in the list's order.
class PendingTransfersModel final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // Makes the filter ask the rows again. Its answer comes from the row object and not from the
    // structure of the source model, so NotifyHubTransfersChanged calls this after a change.
    void Refresh() { invalidateRowsFilter(); }

protected:
    // The source is a flat list, so anything below a valid parent is refused.
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override {
        if (sourceParent.isValid()) {
            return false;
        }
        // The cast holds because InitHubTransfers gives this proxy an ObjectListModel of rows as
        // its source. Setting another kind of source model would make it undefined behaviour.
        const Row* row = static_cast<const ObjectListModel<Row>*>(sourceModel())->At(sourceRow);
        return row != nullptr && row->IsPending();
    }
};

}  // namespace

// What the transfers keep beyond plain fields.
struct HubViewModel::MemberTransfers {
    // A child of the page, made in InitHubTransfers; this pointer does not own it.
    PendingTransfersModel* Pending = nullptr;
    // Keyed by state and transfer together: a second rejection notice for one transfer is held
    // back, while a notice of another state for it can still open. A fresh attempt drops the
    // entries of its transfer, and clearing the list drops them all.
    std::set<std::pair<PeerWebhookState, Guid>> ShownNotices;
    // Transfers whose webhook notice window is open: one at a time each.
    std::set<Guid> OpenNotices;
    // Set by StartHubTransferAttemptAsync and emptied by its observer once that same attempt has
    // ended. Webhook messages and the automatic resume read it to learn whether an attempt is
    // still running.
    Task<void> RunningAttempt;
    // One value for the whole page, not one per row. Empty until the first progress save, which
    // therefore goes ahead at once.
    std::optional<DateTimeOffset> LastProgressSave;
    // One serial write chain per transfer; a progress write queued before an outcome was stored is dropped.
    struct WriteChain {
        // One permit, so a write waits until the one before it for the same transfer has finished.
        AsyncSemaphore Lock{1};
        // Raised when an outcome or a failure has been applied to the row. A progress save
        // remembers the number it was queued under and gives up if it has changed by its turn.
        std::uint64_t Outcomes = 0;
    };
    // Shared pointers, so a write that is waiting for its turn keeps its chain alive even if the
    // page and this map are gone by then.
    std::map<Guid, std::shared_ptr<WriteChain>> Writes;
    // Automatic attempts since a reconnect that moved no bytes, by transfer.
    std::map<Guid, int> ByteslessAttempts;
    // True from the moment a delayed resume is scheduled until its wait ends. Meanwhile further
    // slot changes don't schedule a second one.
    bool BackoffPending = false;
    // The keys are raw row pointers, so a row has to be unwired before it is let go. Otherwise a
    // stale key would stay behind.
    std::map<Row*, QMetaObject::Connection> Subscriptions;
    // The connection to the current row's property changes, replaced whenever
    // SetCurrentHubTransfer switches rows.
    QMetaObject::Connection CurrentWake;
    std::uint64_t SlotHandler = 0;

    // Finds or creates the chain of a transfer. Callers keep the returned pointer across their
    // waits and don't look it up again, so they lock and compare on the same object.
    std::shared_ptr<WriteChain> Chain(const Guid& id) {
        auto& chain = Writes[id];
        if (!chain) {
            chain = std::make_shared<WriteChain>();
        }
        return chain;
    }
};

// Has to run before the other transfer methods, which use the list and m_memberTransfers without a
// null check. Both models become children of the page, which deletes them with itself.
void HubViewModel::InitHubTransfers() {
    m_memberTransfers = std::make_shared<MemberTransfers>();
    m_hubTransfers = new ObjectListModel<Row>(this);
    auto* pending = new PendingTransfersModel(this);
    pending->setSourceModel(m_hubTransfers);
    m_memberTransfers->Pending = pending;
}

// ---- Lists and flags ----

ObjectListModel<HubTransferItemViewModel>& HubViewModel::HubTransfers() const {
    return *m_hubTransfers;
}

QObject* HubViewModel::hubTransfersModel() const {
    return m_hubTransfers;
}

// Walks the list with the same IsPending test as the proxy model, so the count in the tab header
// and the rows shown under it follow one rule.
std::vector<HubTransferItemViewModel*> HubViewModel::PendingHubTransfers() const {
    std::vector<Row*> rows;
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        Row* row = m_hubTransfers->At(i);
        if (row->IsPending()) {
            rows.push_back(row);
        }
    }
    return rows;
}

QObject* HubViewModel::pendingHubTransfersModel() const {
    return m_memberTransfers->Pending;
}

QString HubViewModel::pendingHubTransfersTabHeader() const {
    return QStringLiteral("Pending transfers (%1)").arg(PendingHubTransfers().size());
}

// Counts pending rows, not listed ones: a list whose rows are all past pending answers false.
bool HubViewModel::HasHubTransfers() const {
    return !PendingHubTransfers().empty();
}

HubTransferItemViewModel* HubViewModel::CurrentHubTransfer() const {
    return m_currentHubTransfer.data();
}

QObject* HubViewModel::currentHubTransferObject() const {
    return m_currentHubTransfer.data();
}

// Switches the row shown in the strip: moves the wake subscription to the new row, lets go of a
// row that nothing else holds, then announces what depends on it. Null empties the strip; setting
// the same row again does nothing.
void HubViewModel::SetCurrentHubTransfer(HubTransferItemViewModel* row) {
    if (m_currentHubTransfer == row) {
        return;
    }
    // Kept as a QPointer because the member is overwritten on the next line and the old row is
    // still examined further down.
    QPointer<Row> previous = m_currentHubTransfer;
    m_currentHubTransfer = row;
    // The old row is disconnected first, or its later state changes would keep triggering wake
    // notifications for a row no longer shown.
    disconnect(m_memberTransfers->CurrentWake);
    m_memberTransfers->CurrentWake = {};
    if (row != nullptr) {
        m_memberTransfers->CurrentWake =
            connect(row, &ViewModelBase::propertyChanged, this, [this](const QByteArray& name) {
                if (name == "state" || name == "isActiveElsewhere") {
                    OnCurrentHubTransferWakeStateChanged();
                }
            });
    }
    // A row kept only for the strip goes with it (unless its attempt still runs on it).
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    // With no previous row and an empty slot both sides are null and this is true, which does no
    // harm as the next condition also asks for a previous row.
    const bool running = coordinator != nullptr && coordinator->ActiveTransfer() == previous.data();
    // The page is a row's parent after RemoveHubTransfer or ClearHubTransferProjection took it out
    // of the list. Such a row has no other holder once the strip drops it. deleteLater puts the
    // deletion off to the event loop, so callers still using the row on the stack can finish.
    if (previous && !running && previous->parent() == this && m_hubTransfers->indexOf(previous.data()) < 0) {
        previous->deleteLater();
    }
    Notify(&HubViewModel::currentHubTransferChanged);
    Notify(&HubViewModel::activeHubTransferChanged);
    Notify(&HubViewModel::hasActiveHubTransferChanged);
    Notify(&HubViewModel::showActiveHubTransferStripChanged);
    Notify(&HubViewModel::clientTransferWakeDirectionChanged);
}

void HubViewModel::OnCurrentHubTransferWakeStateChanged() {
    Notify(&HubViewModel::clientTransferWakeDirectionChanged);
}

// The strip's row comes first and the slot's row is the fallback. A finished or failed row can
// thus stay visible after its slot was released.
HubTransferItemViewModel* HubViewModel::ActiveHubTransfer() const {
    if (m_currentHubTransfer) {
        return m_currentHubTransfer.data();
    }
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    return coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr;
}

QObject* HubViewModel::activeHubTransferObject() const {
    return ActiveHubTransfer();
}

bool HubViewModel::ShowActiveHubTransferStrip() const {
    const Row* row = ActiveHubTransfer();
    if (row == nullptr) {
        return false;
    }
    // Queued, Preparing and ReadyToResume keep the strip hidden; the remaining states show it,
    // including finished and failed ones, until the current row is cleared.
    const S state = row->State();
    return state == S::WaitingForReconnect ||
           (state != S::Queued && state != S::Preparing && state != S::ReadyToResume);
}

// A coordinator that does not exist yet counts as an idle slot, so the question can be asked
// without creating one. A departure in progress blocks new transfers even when the slot is free.
bool HubViewModel::CanStartHubTransfer() const {
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    const bool slotIdle = coordinator == nullptr || coordinator->SlotState() == HubSessionTransferState::Idle;
    return m_departure.State() == HubDepartureState::Idle && slotIdle;
}

// Empty means that no transfer here gives a reason to stay awake. A row that is active elsewhere
// doesn't count, and the four end states are ruled out even if the row still reports itself busy.
std::optional<HubTransferDirection> HubViewModel::ClientTransferWakeDirection() const {
    const Row* row = ActiveHubTransfer();
    if (row == nullptr || row->IsActiveElsewhere() || !row->IsBusy()) {
        return std::nullopt;
    }
    const S state = row->State();
    if (state == S::Completed || state == S::CancelledByUser || state == S::CancelledByOwner || state == S::Failed) {
        return std::nullopt;
    }
    return row->Direction();
}

const Task<void>& HubViewModel::RunningHubTransferAttempt() const {
    return m_memberTransfers->RunningAttempt;
}

// Linear search by id; null when no listed row has it. A row that was taken out of the list for
// the strip is not found here.
HubTransferItemViewModel* HubViewModel::FindHubTransfer(const Guid& transferId) const {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        if (m_hubTransfers->At(i)->TransferId() == transferId) {
            return m_hubTransfers->At(i);
        }
    }
    return nullptr;
}

// Takes the first match in list order. As SortHubTransfers sets that order, it also decides which
// of several waiting rows is resumed first.
HubTransferItemViewModel* HubViewModel::FirstWaitingHubTransfer() const {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        if (m_hubTransfers->At(i)->State() == S::WaitingForReconnect) {
            return m_hubTransfers->At(i);
        }
    }
    return nullptr;
}

// Builds a queued record on the client side with a new id for the selected hub. A joined hub must
// be selected, because its code is read here without a check; a hub without a code gives an empty
// reference.
HubTransferSessionRecord HubViewModel::NewClientHubTransferRecord(HubTransferDirection direction) const {
    HubTransferSessionRecord record = HubTransferSessionRecord::Create(*m_time);
    record.TransferId = Guid::NewGuid();
    record.Side = HubTransferSide::Client;
    record.ProjectRef = m_selectedJoinedHub->Hub().Code.value_or("");
    record.Direction = direction;
    record.State = HubTransferLifecycle::Queued;
    return record;
}

// False when no hub is selected. Case is ignored, so a saved reference "abc" matches a hub whose
// code is "ABC".
bool HubViewModel::IsSelectedHub(const std::string& projectRef) const {
    return m_selectedJoinedHub && EqualsIgnoringCase(projectRef, m_selectedJoinedHub->Hub().Code.value_or(""));
}

// ---- Wiring, sorting, notifications ----

void HubViewModel::WireHubTransfer(HubTransferItemViewModel* row) {
    // The handler is stored in the row and can be called late, so it holds the page weakly and
    // does nothing once the page is gone.
    QPointer<HubViewModel> self(this);
    row->SetActionHandler(
        [self](QPointer<Row> target, HubTransferUiAction action) -> boost::asio::awaitable<void> {
            if (self) {
                co_await self->HandleHubTransferActionAsync(std::move(target), action);
            }
        },
        Ui());
    row->NotifyCommands();
    // Wiring a row twice leaves one connection: the old one is cut before the new one takes its
    // entry. BindResolvedHubTransfer relies on this when it wires a row that may already be
    // listed.
    auto& subscription = m_memberTransfers->Subscriptions[row];
    disconnect(subscription);
    subscription = connect(row, &ViewModelBase::propertyChanged, this,
                           [this, row](const QByteArray& name) { OnHubTransferItemPropertyChanged(row, name); });
}

// The entry is erased as well as disconnected, because a later row could be allocated at the same
// address. A row that was not wired is ignored.
void HubViewModel::UnwireHubTransfer(HubTransferItemViewModel* row) {
    const auto found = m_memberTransfers->Subscriptions.find(row);
    if (found != m_memberTransfers->Subscriptions.end()) {
        disconnect(found->second);
        m_memberTransfers->Subscriptions.erase(found);
    }
}

// Both properties can affect the order, the pending filter and the flags, so they trigger a full
// refresh with sorting. Others, such as progress, are left out, which spares a sort on every
// report.
void HubViewModel::OnHubTransferItemPropertyChanged(HubTransferItemViewModel*, const QByteArray& name) {
    if (name == "state" || name == "isActiveElsewhere") {
        NotifyHubTransfersChanged(true);
    }
}

// Inserts at the top, but the sorting notification then moves the row to the place the
// coordinator's order gives it. The returned pointer stays a borrowed one; callers that wait
// should hold it in a QPointer.
HubTransferItemViewModel* HubViewModel::AddHubTransfer(HubTransferSessionRecord record) {
    auto* row = new Row(std::move(record), false, m_time);
    m_hubTransfers->Insert(0, row);
    WireHubTransfer(row);
    NotifyHubTransfersChanged(true);
    return row;
}

// Unwires the row and takes it out of the list; a row that is not listed is ignored. It sends no
// change notification itself, so callers follow up with NotifyHubTransfersChanged.
void HubViewModel::RemoveHubTransfer(HubTransferItemViewModel* row) {
    const int index = m_hubTransfers->indexOf(row);
    if (index < 0) {
        return;
    }
    UnwireHubTransfer(row);
    if (row == m_currentHubTransfer) {
        // The strip keeps showing it until it is dismissed.
        QObject* taken = m_hubTransfers->TakeAt(index);
        // The page as parent marks the row as kept for the strip. SetCurrentHubTransfer tests for
        // exactly this when it decides whether to delete the row it replaces.
        taken->setParent(this);
    } else {
        m_hubTransfers->RemoveAt(index);
    }
}

// Orders a copy of the pointers, then moves the listed rows one by one to match. With A, B, C
// listed and C, A, B wanted, step 0 moves C from 2 to 0, and the later steps find A and B in
// place. Positions before i are already final, so later moves don't disturb them.
void HubViewModel::SortHubTransfers() {
    std::vector<Row*> order;
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        order.push_back(m_hubTransfers->At(i));
    }
    HubClientTransferCoordinator::Order(order);
    for (int i = 0; i < static_cast<int>(order.size()); ++i) {
        const int current = m_hubTransfers->indexOf(order[static_cast<std::size_t>(i)]);
        if (current != i && current >= 0) {
            m_hubTransfers->Move(current, i);
        }
    }
}

// Sorts first, refreshes the pending filter next and announces the properties last, so whoever
// reads them in reply sees the new order. Callers pass false where sorting has nothing to do, as
// after the list was emptied.
void HubViewModel::NotifyHubTransfersChanged(bool sort) {
    if (sort) {
        SortHubTransfers();
    }
    m_memberTransfers->Pending->Refresh();
    Notify(&HubViewModel::hasHubTransfersChanged);
    Notify(&HubViewModel::hasNoHubTransfersChanged);
    Notify(&HubViewModel::pendingHubTransfersChanged);
    Notify(&HubViewModel::pendingHubTransfersTabHeaderChanged);
    Notify(&HubViewModel::activeHubTransferChanged);
    Notify(&HubViewModel::hasActiveHubTransferChanged);
    Notify(&HubViewModel::clientTransferWakeDirectionChanged);
    Notify(&HubViewModel::showActiveHubTransferStripChanged);
    Notify(&HubViewModel::canStartHubTransferChanged);
    Notify(&HubViewModel::canDownloadSelectionChanged);
    Notify(&HubViewModel::canUploadToSelectionChanged);
}

// Empties the page's view of the transfers when another hub is loaded. Saved records are not
// touched; this concerns rows, subscriptions, shown notices, the strip and the selected tab.
void HubViewModel::ClearHubTransferProjection() {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        UnwireHubTransfer(m_hubTransfers->At(i));
    }
    // An attempt that outlived the wait for it still runs on its row: the row leaves the list but lives until the
    // attempt ends, which stores it and frees the slot.
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    // Taken out before Clear, which would otherwise reach the row too. With the page as its parent
    // and no place in the list, it meets the test at the end of ExecuteHubTransferAttemptAsync
    // that deletes it there.
    if (Row* active = coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr) {
        if (const int index = m_hubTransfers->indexOf(active); index >= 0) {
            QObject* taken = m_hubTransfers->TakeAt(index);
            taken->setParent(this);
        }
    }
    m_hubTransfers->Clear();
    m_memberTransfers->ShownNotices.clear();
    SetCurrentHubTransfer(nullptr);
    SetSelectedJoinedTab(JoinedHubTab::Files);
    NotifyHubTransfersChanged(false);
}

// Replaces the listed rows with the saved ones of a hub. The old rows are cleared before the wait,
// so rows of the previous hub don't show meanwhile. A failed load is logged and leaves whatever
// was listed up to then.
boost::asio::awaitable<void> HubViewModel::LoadHubTransfersAsync(std::string hubCode) {
    QPointer<HubViewModel> self(this);
    ClearHubTransferProjection();
    try {
        HubClientTransferCoordinator& coordinator = TransferCoordinator();
        HubClientTransferCoordinator::RowList rows = co_await coordinator.LoadProjectAsync(std::move(hubCode));
        // The page can be destroyed during each wait, so self is tested again before any member is
        // used.
        if (!self) {
            co_return;
        }
        for (auto& owned : rows) {
            // A saved row that already reached an end state has nothing left to resume, so its
            // record is deleted and it is not listed. The unique_ptr holds the row until the
            // deletion has finished and frees it on every way out.
            if (owned->IsTerminal()) {
                const std::unique_ptr<Row> terminal = std::move(owned);
                co_await coordinator.DeleteAsync(terminal.get(), terminal->Direction() == HubTransferDirection::Download);
                if (!self) {
                    co_return;
                }
                continue;
            }
            // Ownership leaves the unique_ptr here and the list holds the row from now on. Wiring
            // comes after, and one notification after the loop serves all rows.
            Row* row = owned.release();
            m_hubTransfers->Append(row);
            WireHubTransfer(row);
        }
        NotifyHubTransfersChanged(true);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not load saved transfers for the selected project.", e);
        if (self) {
            NotifyHubTransfersChanged(true);
        }
    }
}

// Announces everything that depends on the slot, then, if the slot became free, schedules the next
// waiting row. This closes a loop: an automatic attempt that ends frees the slot, which leads back
// here, so the delay and the limit below keep it from spinning.
void HubViewModel::OnHubTransferSlotChanged() {
    Notify(&HubViewModel::activeHubTransferChanged);
    Notify(&HubViewModel::hasActiveHubTransferChanged);
    Notify(&HubViewModel::clientTransferWakeDirectionChanged);
    Notify(&HubViewModel::showActiveHubTransferStripChanged);
    Notify(&HubViewModel::canStartHubTransferChanged);
    Notify(&HubViewModel::canDownloadSelectionChanged);
    Notify(&HubViewModel::canUploadToSelectionChanged);
    // Resuming needs a free slot and a browsing session. With a delay already pending nothing is
    // added, since that delay ends in the same resume.
    if (TransferCoordinator().SlotState() != HubSessionTransferState::Idle ||
        VisitorState() != HubVisitorState::Browsing || m_memberTransfers->BackoffPending) {
        return;
    }
    Row* waiting = FirstWaitingHubTransfer();
    if (waiting == nullptr) {
        return;
    }
    // Resumes the slot starts back off, and a row that keeps failing without moving bytes waits for the user.
    const int attempts = m_memberTransfers->ByteslessAttempts[waiting->TransferId()];
    // With a limit of 3, counts 0, 1 and 2 still schedule a resume and 3 stops. The count is
    // erased, so a later resume by the user starts from zero, and the lease is dropped along with
    // the automatic resume.
    if (attempts >= m_timeouts.HubTransferAutoResumeLimit) {
        m_memberTransfers->ByteslessAttempts.erase(waiting->TransferId());
        waiting->ClearAutoResume();
        waiting->ClearAuthorizationLease();
        if (waiting == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        // Spawned because this method is not a coroutine and can't wait for the save.
        Spawn(Ui(), StartIfAlive(this, PersistHubTransferSafeAsync(waiting)), "save a hub transfer");
        NotifyHubTransfersChanged(true);
        return;
    }
    const auto& steps = m_timeouts.HubTransferResumeBackoff;
    // The count picks the delay, and the last step serves all higher counts: with four steps,
    // counts 0 to 3 use steps 0 to 3 and count 7 uses step 3 again. The list needs at least one
    // step, or the index would be out of range.
    const auto delay = steps[static_cast<std::size_t>(std::min<int>(attempts, static_cast<int>(steps.size()) - 1))];
    // Set before the spawn, so a slot change that arrives before the coroutine runs already finds
    // it.
    m_memberTransfers->BackoffPending = true;
    // Spawned: the state travels as parameters, never as captures of a closure that is gone when it runs.
    auto resume = [](QPointer<HubViewModel> self, boost::asio::any_io_executor worker, std::shared_ptr<Clock> clock,
                     Clock::Duration wait) -> boost::asio::awaitable<void> {
        auto waitingOnWorker = OnWorker(std::move(worker), clock->DelayAsync(wait, {}), "wait before a resume");
        co_await std::move(waitingOnWorker);
        if (!self) {
            co_return;
        }
        // Cleared before the resume and not after it: the attempt started next will change the
        // slot again, and that change must be able to schedule the next delay.
        self->m_memberTransfers->BackoffPending = false;
        co_await self->TryAutoResumeAfterReconnectAsync();
    };
    Spawn(Ui(), StartIfAlive(this, resume(QPointer<HubViewModel>(this), JoinedWorker(), m_time, delay)),
          "resume a hub transfer after the slot was released");
}

// ---- Persisting ----

boost::asio::awaitable<void> HubViewModel::PersistHubTransferSafeAsync(QPointer<HubTransferItemViewModel> row) {
    // Saves one row in its turn on the transfer's write chain. Errors are logged and not passed
    // on, so callers can carry on with the attempt whether or not the save worked.
    if (!row) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    const Guid id = row->TransferId();
    // Fetched before the wait, while the page is known to exist; the local pointer then keeps the
    // chain alive.
    const auto chain = m_memberTransfers->Chain(id);
    try {
        AsyncSemaphore::Releaser slot = co_await chain->Lock.WaitAsync();
        // The wait for the turn may be long enough for the page or the row to go, so both are
        // tested again. The permit is held until the write below has finished.
        if (!self || !row) {
            co_return;
        }
        co_await TransferCoordinator().PersistAsync(row.data());
    } catch (const std::exception& e) {
        spdlog::warn("[Hub] Could not persist transfer {}. {}", id.ToString(), DescribeException(e));
    }
}

// ---- Starting an attempt ----

boost::asio::awaitable<void> HubViewModel::StartHubTransferAttemptAsync(QPointer<HubTransferItemViewModel> row,
                                                                        bool resume, bool automatic) {
    // Checks the session, takes the single slot, moves the row into the attempt and stores it,
    // then spawns the run. It returns once the run is started, not when the transfer ends;
    // RunningAttempt is what others wait on.
    if (!row) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    auto& notices = m_memberTransfers->ShownNotices;
    const Guid id = row->TransferId();
    // A resume counts the partial acceptance notice as already shown, so continuing a transfer
    // doesn't repeat it. A fresh attempt forgets all notices of its transfer, so each of them can
    // show again.
    if (resume) {
        notices.insert({PeerWebhookState::PrePartiallyAccepted, id});
    } else {
        std::erase_if(notices, [&](const auto& notice) { return notice.second == id; });
    }
    const std::shared_ptr<IHubVisitorSession> session = VisitorSessionShared();
    // Tested before the slot is requested, so this exit has nothing to release. The failed row is
    // made current and stays visible in the strip.
    if (!session || session->State() != HubVisitorState::Browsing) {
        row->MarkFailed("project_offline", "The project is offline. Reconnect, then start the transfer again.",
                        HubTransferRetryKind::None);
        SetCurrentHubTransfer(row.data());
        SetSelectedJoinedTab(JoinedHubTab::Files);
        NotifyHubTransfersChanged(true);
        co_return;
    }
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    const bool granted = co_await coordinator.TryAcquireAsync(row.data());
    if (!self || !row) {
        co_return;
    }
    if (!granted) {
        // A retired id means the saved rows no longer match this one, so the list is loaded again
        // instead of showing a toast.
        if (coordinator.IsRetired(id)) {
            co_await LoadHubTransfersAsync(row->ProjectRef());
            co_return;
        }
        // The toast speaks of a transfer that is already active, so it is left out for a row
        // marked as active elsewhere.
        if (!row->IsActiveElsewhere() && ShowToast) {
            ShowToast("Transfer already active",
                      "Finish, cancel, or save the current transfer for later before starting another one.", 2, 5);
        }
        NotifyHubTransfersChanged(true);
        co_return;
    }
    // An automatic resume passes the lease of the earlier run on to the session. An attempt
    // started by the user drops it here, so it can't be carried into a later automatic resume
    // unless this run yields a new one.
    if (!automatic) {
        row->ClearAuthorizationLease();
    }
    row->BeginAttempt();
    SetCurrentHubTransfer(row.data());
    SetSelectedJoinedTab(JoinedHubTab::Files);
    // The started state is stored before any transfer work begins. The save is a wait during which
    // the user can still act on the row, hence the checks that follow.
    co_await PersistHubTransferSafeAsync(row);
    if (!self || !row) {
        co_return;
    }
    NotifyHubTransfersChanged(true);
    // The row was deferred while it was being saved, so the run is not started. It is marked as
    // deferred without automatic resume, stored, and the slot is given back last, because freeing
    // it may start another row.
    if (row->State() == S::Deferring || row->State() == S::ReadyToResume) {
        row->MarkReadyToResume(true, false);
        if (row == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        co_await PersistHubTransferSafeAsync(row);
        if (self && row) {
            co_await coordinator.ReleaseAsync(row.data());
        }
        co_return;
    }
    // The session goes in as a shared pointer, which keeps it and its transfer interface alive for
    // the whole run even if the page drops it.
    Task<void> attempt = SpawnTask(Ui(), StartIfAlive(this, ExecuteHubTransferAttemptAsync(row, session, resume, automatic)),
                                   "run a hub transfer attempt");
    // Stored before the observer is spawned, so the observer finds its own attempt here when it
    // compares.
    m_memberTransfers->RunningAttempt = attempt;
    // Takes its values as parameters, which live in the coroutine's frame; captures would end with
    // this function.
    auto observe = [](QPointer<HubViewModel> self, Task<void> attempt, Guid id) -> boost::asio::awaitable<void> {
        try {
            // Collects the error that the run throws again at its end. A cancellation is an
            // expected end and passes without a log line.
            co_await attempt.WaitAsync();
        } catch (const OperationCanceledException&) {
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Transfer attempt {} ended with an error. {}", id.ToString(), DescribeException(e));
        }
        // Emptied only if it still holds the attempt observed here. A newer attempt may have been
        // stored meanwhile and must stay visible.
        if (self && self->m_memberTransfers->RunningAttempt == attempt) {
            self->m_memberTransfers->RunningAttempt = Task<void>();
        }
    };
    Spawn(Ui(), observe(self, attempt, id), "observe a hub transfer attempt");
}

// ---- Running an attempt ----

boost::asio::awaitable<void> HubViewModel::ExecuteHubTransferAttemptAsync(QPointer<HubTransferItemViewModel> start,
                                                                          std::shared_ptr<IHubVisitorSession> session,
                                                                          bool resume, bool automatic) {
    QPointer<HubViewModel> self(this);
    // The row the attempt runs on; a batch binding may move it to another saved row.
    auto current = std::make_shared<QPointer<Row>>(start);
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    // A plain pointer into the session, valid because the coroutine's own shared pointer holds the
    // session until the end. Null means that this connection can't transfer files, which is raised
    // inside the try below.
    IHubVisitorTransfers* transfers = session->Transfers();
    const UiExecutor ui = Ui();
    // Read once on the UI thread, so callbacks on other threads can compare against it without
    // touching the page.
    QThread* const uiThread = thread();
    // Brings work to the UI thread: at once if already there, otherwise posted. The page is tested
    // inside the wrapped call, so the test happens on the UI thread at the time the work runs, not
    // when it was queued.
    const auto onUi = [self, ui, uiThread](auto work) {
        auto guarded = [self, work = std::move(work)]() mutable {
            if (self) {
                work(*self);
            }
        };
        if (QThread::currentThread() == uiThread) {
            guarded();
        } else {
            boost::asio::post(ui, std::move(guarded));
        }
    };
    // Session events act only on the coordinator's active row.
    const auto isActive = [current](HubViewModel& page) -> Row* {
        // Looks the row up at call time, because a batch binding may have switched it. A row that
        // was deleted or has lost the slot gives null, and the event is dropped.
        Row* row = current->data();
        return row != nullptr && page.TransferCoordinator().ActiveTransfer() == row ? row : nullptr;
    };
    std::array<std::uint64_t, 3> handlers{};
    if (transfers != nullptr) {
        // The peer's state drives the row here. Transferring after a pause is a live resume and
        // takes its own transition; from other states it is a normal start. Other peer states
        // leave the row as it is.
        handlers[0] = transfers->TransferStateChanged.Add([onUi, isActive](const PeerState& state,
                                                                            const PauseInitiator& initiator) {
            onUi([state, initiator, isActive](HubViewModel& page) {
                Row* row = isActive(page);
                if (row == nullptr) {
                    return;
                }
                if (state == PeerState::Paused) {
                    row->MarkPaused(initiator);
                } else if (state == PeerState::Transferring) {
                    if (row->State() == S::Paused) {
                        row->MarkLiveResumed();
                    } else {
                        row->MarkTransferring();
                    }
                }
                page.NotifyHubTransfersChanged(true);
            });
        });
        handlers[1] = transfers->ReceiveApprovalStateChanged.Add([onUi, isActive](const ReceiveApprovalState& state) {
            onUi([state, isActive](HubViewModel& page) {
                if (Row* row = isActive(page)) {
                    row->SetReceiveApproval(state);
                }
            });
        });
        handlers[2] = transfers->StorageStateChanged.Add([onUi, isActive](const TransferStorageState& state) {
            onUi([state, isActive](HubViewModel& page) {
                if (Row* row = isActive(page)) {
                    row->SetStorageState(state);
                }
            });
        });
    }
    // Captures the handler tokens by value, so it has to be created after the Add calls above;
    // created earlier, it would copy the initial zeros.
    const auto unsubscribe = [transfers, handlers] {
        if (transfers != nullptr) {
            transfers->TransferStateChanged.Remove(handlers[0]);
            transfers->ReceiveApprovalStateChanged.Remove(handlers[1]);
            transfers->StorageStateChanged.Remove(handlers[2]);
        }
    };

    // The baseline for judging later whether an automatic attempt moved any bytes.
    const std::int64_t bytesAtStart = start ? start->BytesTransferred() : 0;
    std::exception_ptr failure;
    bool outcomeApplied = false;
    try {
        // Thrown inside the try, so it takes the common failure path: the row is marked and
        // stored, and the slot is released.
        if (transfers == nullptr) {
            throw InvalidOperationException("The Hub connection cannot transfer files.");
        }
        Row* row = current->data();
        if (row == nullptr) {
            throw OperationCanceledException("The transfer row is gone.");
        }
        // Progress, checkpoints and the batch binding arrive on the session's threads.
        TransferProgress::Sink progress = [onUi, current](const ProgressInfo& report) {
            onUi([report, current](HubViewModel& page) { page.ApplyHubTransferProgress(*current, report); });
        };
        // The callbacks run on the session's threads and hop to the UI thread for the row.
        auto saveCheckpoint = [](QPointer<HubViewModel> self, UiExecutor ui, std::shared_ptr<QPointer<Row>> current,
                                 HubTransferCheckpoint saved) -> boost::asio::awaitable<void> {
            auto apply = [](QPointer<HubViewModel> self, std::shared_ptr<QPointer<Row>> current,
                            HubTransferCheckpoint saved) -> boost::asio::awaitable<void> {
                QPointer<Row> target = *current;
                if (!self || !target) {
                    co_return;
                }
                target->UpdateCheckpoint(saved);
                // An offset in the checkpoint also corrects the displayed progress to what is on
                // disk; a checkpoint without one leaves the progress alone.
                if (saved.ResumeOffset) {
                    target->ApplyDiskProgress(*saved.ResumeOffset);
                }
                co_await self->TransferCoordinator().PersistAsync(target.data());
            };
            // The row work is spawned on the UI thread while the session's coroutine waits for it.
            // The session therefore doesn't continue before the checkpoint has been stored.
            const Task<void> applying = SpawnTask(ui, apply(self, current, std::move(saved)), "save a hub transfer checkpoint");
            co_await applying.WaitAsync();
        };
        HubCheckpointCallback checkpoint = [self, ui, current, saveCheckpoint](HubTransferCheckpoint saved) {
            return saveCheckpoint(self, ui, current, std::move(saved));
        };
        // Answers the session when it learns its batch id. The coordinator may find that a saved
        // row already stands for this batch; the attempt then continues on that row. An empty
        // answer means that the page or the row is gone.
        auto resolveBatch = [](QPointer<HubViewModel> self, UiExecutor ui, std::shared_ptr<QPointer<Row>> current,
                               std::string batchId,
                               std::optional<Guid> savedId) -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
            auto resolve = [](QPointer<HubViewModel> self, std::shared_ptr<QPointer<Row>> current, std::string batchId,
                              std::optional<Guid> savedId) -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
                // The starting row is remembered before the holder is switched, because
                // BindResolvedHubTransfer needs both the old row and the new one.
                QPointer<Row> attemptRow = *current;
                if (!self || !attemptRow) {
                    co_return std::nullopt;
                }
                HubClientTransferCoordinator& coordinator = self->TransferCoordinator();
                QPointer<Row> resolved = co_await coordinator.ResolveBatchAsync(attemptRow.data(), batchId, {}, savedId);
                if (!self || !resolved) {
                    co_return std::nullopt;
                }
                *current = resolved;
                // Runs after the holder was switched, so events arriving from now on reach the
                // resolved row. The record is taken before the save and handed to the session
                // after it, so the batch id is stored by the time the session goes on.
                std::optional<HubTransferSessionRecord> record =
                    self->BindResolvedHubTransfer(attemptRow, resolved.data(), batchId);
                co_await self->TransferCoordinator().PersistAsync(resolved.data());
                co_return record;
            };
            const Task<std::optional<HubTransferSessionRecord>> resolving =
                SpawnTask(ui, resolve(self, current, std::move(batchId), savedId), "bind a hub transfer to its batch");
            co_return co_await resolving.WaitAsync();
        };
        HubBatchResolver resolver = [self, ui, current, resolveBatch](std::string batchId, std::optional<Guid> savedId,
                                                                      CancellationToken) {
            return resolveBatch(self, ui, current, std::move(batchId), savedId);
        };

        const HubTransferPayload& payload = row->Payload();
        const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_timeouts.HubTransferResponse);
        std::optional<HubTransferRunOutcome> outcome;
        // Set when a download was stopped during preparation. The outcome stays empty then, so the
        // row keeps its state, and the cleanup at the end still runs.
        bool skipped = false;
        if (row->Direction() == HubTransferDirection::Upload) {
            HubUploadRun request;
            request.TransferId = row->TransferId();
            request.Items = payload.SourcePaths ? *payload.SourcePaths : std::vector<std::string>{};
            request.DestinationDisplay = IsBlank(payload.DestinationDisplay) ? "Hub folder" : *payload.DestinationDisplay;
            request.Progress = progress;
            request.Checkpoint = checkpoint;
            request.Timeout = timeout;
            // A resume identifies its upload by batch id and saved manifest and needs no resolver,
            // as the binding happened earlier. A fresh run has no batch yet, so it sends the
            // destination token and the resolver instead.
            if (resume) {
                if (!row->BatchId()) {
                    throw InvalidOperationException("The upload batch identity is missing.");
                }
                request.ExpectedBatchId = row->BatchId();
                request.SavedManifest = payload.ManifestJson;
                request.Resume = true;
                if (automatic) {
                    request.AuthorizationLease = row->AuthorizationLease();
                }
            } else {
                if (IsBlank(payload.DestinationToken)) {
                    throw InvalidOperationException("The upload destination is missing.");
                }
                request.DestinationToken = *payload.DestinationToken;
                request.Resolver = resolver;
            }
            // The transfer runs on the worker executor so that it doesn't occupy the UI thread.
            auto running = OnWorker(JoinedWorker(), transfers->RunUploadAsync(std::move(request)), "run a hub upload");
            outcome = co_await std::move(running);
        } else {
            std::optional<HubResumeTransferMap> saved;
            // A fresh download first asks for the partial downloads saved for this hub, so the
            // session can pick them up where it matches them. A resume already names its batch and
            // skips this.
            if (!resume) {
                saved = co_await coordinator.GetDownloadResumeTransfersAsync(row->ProjectRef());
            }
            // The lookup above was a wait, so the row is read again and may be gone or switched.
            row = current->data();
            if (!self || row == nullptr) {
                throw OperationCanceledException("The transfer row is gone.");
            }
            const S state = row->State();
            // The user may have cancelled or deferred the row during the lookup. Starting the
            // download now would override that choice.
            if (coordinator.IsRetired(row->TransferId()) || state == S::CancelledByUser ||
                state == S::CancelledByOwner || state == S::Deferring || state == S::ReadyToResume ||
                state == S::Cancelling) {
                skipped = true;
            } else {
                if (IsBlank(payload.DestinationPath)) {
                    throw InvalidOperationException("The download destination is missing.");
                }
                HubDownloadRun request;
                request.TransferId = row->TransferId();
                request.SaveFolder = *payload.DestinationPath;
                request.Progress = progress;
                request.Checkpoint = checkpoint;
                request.Timeout = timeout;
                if (resume) {
                    if (!row->BatchId()) {
                        throw InvalidOperationException("The download batch identity is missing.");
                    }
                    // For a resume the batch id and the staging path point to the data already
                    // received. The lease is added for an automatic resume alone, as with uploads.
                    request.ExpectedBatchId = row->BatchId();
                    request.Resume = true;
                    if (automatic) {
                        request.AuthorizationLease = row->AuthorizationLease();
                    }
                    request.SavedStagingPath = payload.StagingPath;
                } else {
                    request.NodeTokens = payload.NodeTokens ? *payload.NodeTokens : std::vector<std::string>{};
                    request.ResumeTransfers = std::move(saved);
                    request.Resolver = resolver;
                }
                auto running =
                    OnWorker(JoinedWorker(), transfers->RunDownloadAsync(std::move(request)), "run a hub download");
                outcome = co_await std::move(running);
            }
        }
        // Read again after the run: the resolver may have switched the attempt to a saved row, and
        // the outcome belongs to that one.
        row = current->data();
        if (self && row != nullptr && outcome && !skipped) {
            // Stored before the outcome is applied, so a row that ends up waiting for a reconnect
            // already carries the lease its automatic resume will pass on.
            row->SetAuthorizationLease(outcome->AuthorizationLease);
            ApplyHubTransferOutcome(*row, *outcome);
            // From here on a later error no longer marks the row as failed; the catch block below
            // tests this flag.
            outcomeApplied = true;
            // Invalidates progress saves that are still queued, before the final state is stored
            // or the record deleted.
            ++m_memberTransfers->Chain(row->TransferId())->Outcomes;
            if (automatic) {
                auto& count = m_memberTransfers->ByteslessAttempts[row->TransferId()];
                // Any byte gained resets the count. Starting at 500 bytes and ending at 500 turns
                // a count of 1 into 2, while ending at 800 sets it to 0.
                count = row->BytesTransferred() > bytesAtStart ? 0 : count + 1;
            }
            // A completed transfer needs no saved record, so the record goes first and the row
            // after it. An upload also changed the hub's content, hence the reload of the remote
            // tree.
            if (row->State() == S::Completed) {
                const QPointer<Row> done(row);
                co_await coordinator.DeleteAsync(done.data(), false);
                if (self && done) {
                    RemoveHubTransfer(done.data());
                    if (done->Direction() == HubTransferDirection::Upload && m_remoteTree) {
                        QPointer<HubRemoteTreeViewModel> tree = m_remoteTree;
                        Spawn(Ui(), StartIfAlive(tree.data(), tree->ReloadAsync()), "reload the remote tree");
                    }
                }
            } else {
                const QPointer<Row> kept(row);
                // The byte count is corrected from disk before the save, so a later resume starts
                // from what is really there.
                co_await coordinator.RefreshProgressFromDiskAsync(kept.data());
                co_await PersistHubTransferSafeAsync(kept);
            }
        }
    } catch (const std::exception& e) {
        Row* row = current->data();
        // Kept and thrown again at the end, so that the cleanup in between runs for failures too.
        failure = std::current_exception();
        if (outcomeApplied) {
            // The outcome stands; what failed after it (the deletion or the save) is reported by the observer.
            row = nullptr;
        } else {
            spdlog::warn("[Hub] Transfer {} failed before an outcome was returned. {}",
                         row != nullptr ? row->TransferId().ToString() : std::string("?"), DescribeException(e));
        }
        if (self && row != nullptr) {
            row->MarkFailed("failed", e.what(), HubTransferRetryKind::None);
            // The state is tested after MarkFailed because the row may refuse the change; the
            // taskbar flashes just for a row that did become failed.
            if (row->State() == S::Failed) {
                TaskbarAttention::Flash();
            }
            ++m_memberTransfers->Chain(row->TransferId())->Outcomes;
        }
    }
    // Saved here and not in the catch block, since C++ does not allow co_await inside a handler.
    if (failure && !outcomeApplied && self && current->data() != nullptr) {
        try {
            co_await coordinator.PersistAsync(current->data());
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not persist transfer {}. {}", current->data() ? current->data()->TransferId().ToString() : "?", DescribeException(e));
        }
    }
    // Reached after success and failure alike. It comes before the slot is released, so a later
    // attempt's session events don't run through this attempt's handlers.
    unsubscribe();
    if (self) {
        if (Row* row = current->data()) {
            // Clears a storage condition reported during the run, which would otherwise stay on
            // the row after its attempt has ended.
            row->SetStorageState(TransferStorageState::Available);
        }
        try {
            // Done after the outcome is stored, because freeing the slot can start the next
            // waiting row. An error here is logged, so the steps below still run.
            co_await coordinator.ReleaseAsync(current->data());
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not release the transfer slot. {}", DescribeException(e));
        }
        if (self) {
            // A row the list let go of while its attempt ran (its hub was left) goes with the attempt.
            Row* row = current->data();
            // A row that is still current is spared: the strip shows it, and SetCurrentHubTransfer
            // deletes it when it is replaced.
            if (row != nullptr && row->parent() == this && m_hubTransfers->indexOf(row) < 0 &&
                row != m_currentHubTransfer) {
                row->deleteLater();
            }
            NotifyHubTransfersChanged(true);
        }
    }
    if (failure) {
        // Last on purpose: the observer started with the attempt receives the error and logs it.
        std::rethrow_exception(failure);
    }
}

// Settles the list after a batch was matched to a row and returns the record the session continues
// with. If the match is the attempt's own row, it just gets the batch id; otherwise the saved row
// takes over the list place, the strip and the attempt.
std::optional<HubTransferSessionRecord> HubViewModel::BindResolvedHubTransfer(QPointer<HubTransferItemViewModel> attemptRow,
                                                                              HubTransferItemViewModel* resolved,
                                                                              const std::string& batchId) {
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    IHubVisitorSession* session = VisitorSession();
    if (session != nullptr && session->Transfers() != nullptr) {
        // Tells the session which transfer its active item now stands for, ahead of the changes to
        // the rows.
        session->Transfers()->BindActiveItem(resolved->TransferId());
    }
    // Walks backwards because a removal shifts the rows behind it; the indexes still to be visited
    // stay valid.
    for (int i = m_hubTransfers->count() - 1; i >= 0; --i) {
        Row* other = m_hubTransfers->At(i);
        if (other != resolved && other != attemptRow && coordinator.IsRetired(other->TransferId())) {
            RemoveHubTransfer(other);
        }
    }
    if (resolved != attemptRow.data()) {
        // The resolved row may be a different object from a listed row with the same id. That one
        // is removed, so the transfer appears once.
        for (int i = m_hubTransfers->count() - 1; i >= 0; --i) {
            Row* other = m_hubTransfers->At(i);
            if (other != resolved && other->TransferId() == resolved->TransferId()) {
                RemoveHubTransfer(other);
            }
        }
        if (attemptRow) {
            // The paths chosen for this attempt replace the saved ones, as these are the files the
            // user has just picked.
            if (resolved->Direction() == HubTransferDirection::Upload && attemptRow->Payload().SourcePaths) {
                resolved->UpdateSourcePaths(*attemptRow->Payload().SourcePaths);
            }
            // If this row is still current, it moves to the page instead of being deleted, and
            // SetCurrentHubTransfer below decides what becomes of it.
            RemoveHubTransfer(attemptRow.data());
        }
        if (m_hubTransfers->indexOf(resolved) < 0) {
            m_hubTransfers->Insert(0, resolved);
        }
        WireHubTransfer(resolved);
        // The takeover repeats what StartHubTransferAttemptAsync did for the first row: no old
        // lease, a begun attempt, and the partial acceptance notice counted as shown, as for a
        // resume.
        resolved->ClearAuthorizationLease();
        resolved->BeginAttempt();
        m_memberTransfers->ShownNotices.insert({PeerWebhookState::PrePartiallyAccepted, resolved->TransferId()});
        SetCurrentHubTransfer(resolved);
    }
    // Set in both cases and before ToRecord, so the returned record carries the batch id.
    resolved->SetBatchId(batchId);
    NotifyHubTransfersChanged(true);
    return resolved->ToRecord();
}

// ---- Progress and outcome ----

void HubViewModel::ApplyHubTransferProgress(QPointer<HubTransferItemViewModel> row, const ProgressInfo& progress) {
    // Reports are posted and can arrive late. One for a row that has lost the slot is dropped.
    if (!row || TransferCoordinator().ActiveTransfer() != row.data()) {
        return;
    }
    // In these states a late report would bring a row that has stopped or ended back to life, so
    // it is ignored.
    switch (row->State()) {
        case S::Paused:
        case S::Completed:
        case S::Failed:
        case S::Deferring:
        case S::ReadyToResume:
        case S::WaitingForReconnect: return;
        default: break;
    }
    row->UpdateProgress(progress);
    const DateTimeOffset now = m_time->UtcNow();
    auto& last = m_memberTransfers->LastProgressSave;
    // The time is noted before the save is even queued, so reports within the next second don't
    // queue more. After a save at tick 0, a report at 9,999,999 is not saved and one at 10,000,000
    // is.
    if (!last || now.UtcTicks() - last->UtcTicks() >= kProgressSaveTicks) {
        last = now;
        // Dropped when an outcome is stored before it runs, so it never overwrites the final state.
        const auto chain = m_memberTransfers->Chain(row->TransferId());
        const std::uint64_t outcomes = chain->Outcomes;
        auto save = [](QPointer<HubViewModel> self, QPointer<Row> row, std::shared_ptr<MemberTransfers::WriteChain> chain,
                       std::uint64_t outcomes) -> boost::asio::awaitable<void> {
            try {
                // Shares the chain's permit with PersistHubTransferSafeAsync. The outcome count is
                // compared after the turn has come, because an outcome may have been applied
                // during the wait.
                AsyncSemaphore::Releaser slot = co_await chain->Lock.WaitAsync();
                if (!self || !row || chain->Outcomes != outcomes) {
                    co_return;
                }
                co_await self->TransferCoordinator().PersistAsync(row.data());
            } catch (const std::exception& e) {
                spdlog::warn("[Hub] Could not persist transfer {}. {}", row ? row->TransferId().ToString() : "?",
                             DescribeException(e));
            }
        };
        Spawn(Ui(), StartIfAlive(this, save(QPointer<HubViewModel>(this), row, chain, outcomes)),
              "save a hub transfer's progress");
    }
}

// Turns the result of a run into the row's final state. The order matters: webhook rejections are
// settled first, then success, then interruptions that can be resumed, and what remains is a
// failure.
void HubViewModel::ApplyHubTransferOutcome(HubTransferItemViewModel& row, const HubTransferRunOutcome& outcome) {
    // The rejection already arrived as a webhook message during the run and set the row. The run's
    // own error must not overwrite that text.
    if (row.ErrorCode() == std::optional<std::string>("webhook_rejected")) {
        return;
    }
    const std::string markdown = outcome.WebhookMarkdown.value_or("");
    if (outcome.WebhookState == PeerWebhookState::PreRejected ||
        outcome.WebhookState == PeerWebhookState::PreApprovalFailed) {
        ShowWebhookRejection(&row, row.TransferId(), markdown, *outcome.WebhookState);
        return;
    }
    // No return here: the approved items went on, so the rest of the outcome still decides the
    // state.
    if (outcome.WebhookState == PeerWebhookState::PrePartiallyAccepted) {
        ShowPartialWebhookNotice(&row, row.TransferId(), markdown);
    }
    if (outcome.Success) {
        // Path and result are set before MarkCompleted, so listeners to the state change find them
        // in place.
        row.SetCompletedPath(outcome.CompletedPath);
        row.SetFinalizationResult(outcome.FinalizationResult);
        row.MarkCompleted();
        TaskbarAttention::Flash();
        return;
    }
    const bool deferred = outcome.Status == FileTransferStatus::Deferred;
    if (deferred || outcome.ErrorCode == std::optional<std::string>("connection_lost") ||
        outcome.ErrorCode == std::optional<std::string>("cancelled")) {
        // A lost connection in the middle of a transfer asks for an automatic resume, passing
        // (false, true). A deferred one passes (true, false) and waits for the user, and a row
        // that was already being deferred does not resume by itself either.
        const bool automatic = !deferred && row.State() != S::Deferring && row.State() != S::ReadyToResume;
        row.MarkReadyToResume(deferred, automatic);
        // A row waiting for a reconnect stays in the strip; one that waits for the user leaves it
        // and remains in the list.
        if (row.State() != S::WaitingForReconnect && &row == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        return;
    }
    const TransferFailureInfo mapped = TransferFailureMapper::Map(outcome.Status, outcome.ErrorCode,
                                                                  outcome.DisplayMessage, row.BatchId().has_value(),
                                                                  row.Direction());
    // Resume is the default, whatever the mapper suggests. The statuses listed below take the
    // mapper's kind, except a destination conflict reported at the offer stage, which allows no
    // retry.
    HubTransferRetryKind kind = HubTransferRetryKind::Resume;
    switch (outcome.Status) {
        case FileTransferStatus::RejectedDestinationConflict:
            kind = outcome.ReceivePolicyNotice && outcome.ReceivePolicyNotice->Stage == ReceivePolicyNoticeStage::Offer
                       ? HubTransferRetryKind::None
                       : mapped.RetryKind;
            break;
        case FileTransferStatus::RejectedWebhook:
        case FileTransferStatus::RejectedOverwriteDeclined:
        case FileTransferStatus::RejectedConfirmationUnavailable: kind = mapped.RetryKind; break;
        default: break;
    }
    row.MarkFailed(mapped.Code, mapped.DisplayMessage, kind);
    TaskbarAttention::Flash();
}

// ---- Webhook notices ----

void HubViewModel::HandleVisitorWebhookState(std::optional<Guid> transferId, const PeerWebhookMessage& message) {
    // The state comes from the peer and may hold a number outside the enumeration. 0 to 6 are
    // accepted; -1 or 7 is dropped.
    const auto state = static_cast<std::int32_t>(message.State);
    if (state < 0 || state > 6) {
        return;
    }
    // Only the transfer of the attempt running now: a line about any other transfer, or while none runs, is the
    // owner's to send but nothing this window shows.
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    Row* row = coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr;
    const Task<void>& running = m_memberTransfers->RunningAttempt;
    // A message without a transfer id is taken to mean the active row. One that names another
    // transfer is ignored.
    if (row == nullptr || !running.IsValid() || running.IsCompleted() ||
        (transferId && *transferId != row->TransferId())) {
        return;
    }
    const Guid id = row->TransferId();
    const std::string markdown = message.Message.value_or("");
    switch (message.State) {
        case PeerWebhookState::PreChecking:
            row->Fire(HubTransferItemTrigger::PreCheckBegin);
            row->Touch();
            NotifyHubTransfersChanged(true);
            break;
        case PeerWebhookState::PreRejected:
        case PeerWebhookState::PreApprovalFailed:
            // True when a notice was opened, so a repeated message doesn't flash the taskbar
            // again.
            if (ShowWebhookRejection(row, id, markdown, message.State)) {
                TaskbarAttention::Flash();
            }
            break;
        case PeerWebhookState::PostProcessing:
            row->MarkPostProcessing();
            NotifyHubTransfersChanged(true);
            break;
        case PeerWebhookState::PostAccepted:
            // The blank test comes first, so an empty note is not recorded as shown and a later
            // one with text can still open.
            if (!IsBlank(message.Message) && TryOpenWebhookNotice(message.State, id)) {
                ShowWebhookMarkdown(id, "Notice", "The project left a note about this upload.", markdown, 2);
            }
            break;
        case PeerWebhookState::PostRejected:
            // Unlike the accepted case, this opens without a text from the owner too, with a
            // standard one in its place.
            if (TryOpenWebhookNotice(message.State, id)) {
                TaskbarAttention::Flash();
                ShowWebhookMarkdown(id, "Review needed", "Your files were received, but something needs attention.",
                                    IsBlank(message.Message)
                                        ? "## Review needed\n\nWe received your files, but something was wrong with them."
                                        : markdown,
                                    1);
            }
            break;
        case PeerWebhookState::PrePartiallyAccepted:
            // Partial acceptance means that the remaining items proceed, so the row moves on to
            // transferring before the notice is shown.
            row->MarkTransferring();
            ShowPartialWebhookNotice(row, id, markdown);
            NotifyHubTransfersChanged(true);
            break;
    }
}

// Reserves the right to show a notice. True obliges the caller to go on to ShowWebhookMarkdown,
// which clears the open mark; without that, the transfer could open no further notice. A refusal
// because a window is open is not recorded as shown.
bool HubViewModel::TryOpenWebhookNotice(PeerWebhookState state, const Guid& transferId) {
    auto& transfers = *m_memberTransfers;
    if (transfers.OpenNotices.contains(transferId) || transfers.ShownNotices.contains({state, transferId})) {
        return false;
    }
    transfers.ShownNotices.insert({state, transferId});
    transfers.OpenNotices.insert(transferId);
    return true;
}

void HubViewModel::ShowPartialWebhookNotice(HubTransferItemViewModel* row, std::optional<Guid> id,
                                            const std::string& markdown) {
    if (IsBlank(markdown)) {
        return;
    }
    // The given id wins over the row's; with neither there is no key and no notice.
    const std::optional<Guid> key = id ? id : (row != nullptr ? std::optional<Guid>(row->TransferId()) : std::nullopt);
    if (!key || !TryOpenWebhookNotice(PeerWebhookState::PrePartiallyAccepted, *key)) {
        return;
    }
    ShowWebhookMarkdown(*key, "Some items were rejected",
                        "Some items were rejected, but the approved items will continue transferring.", markdown, 1);
}

bool HubViewModel::ShowWebhookRejection(HubTransferItemViewModel* row, std::optional<Guid> id,
                                        const std::string& markdown, PeerWebhookState state) {
    const bool approvalFailed = state == PeerWebhookState::PreApprovalFailed;
    // When the approval itself failed, the standard text is used even if the owner sent one. For a
    // rejection the owner's text is used, with a standard one if it is blank.
    const std::string text =
        approvalFailed ? "## Transfer could not be approved\n\nYour transfer couldn't be approved due to a webhook "
                         "failure on your peer's side. Please try again."
                       : (IsBlank(markdown) ? "## Transfer rejected\n\nThe transfer was not approved." : markdown);
    const std::string summary = approvalFailed
                                    ? "Your transfer couldn't be approved due to a webhook failure on your peer's side."
                                    : "The transfer was not approved.";
    const std::optional<Guid> key = id ? id : (row != nullptr ? std::optional<Guid>(row->TransferId()) : std::nullopt);
    // Without a transfer there is nothing to key the notice by, and nothing it is about.
    if (!key || m_memberTransfers->ShownNotices.contains({state, *key})) {
        return false;
    }
    // An upload is marked before the notice is opened, so it counts as rejected even if another
    // notice window holds this one back. The test of the error code keeps a second rejection state
    // from marking it again.
    if (row != nullptr && row->Direction() == HubTransferDirection::Upload &&
        row->ErrorCode() != std::optional<std::string>("webhook_rejected")) {
        row->MarkFailed("webhook_rejected", summary, HubTransferRetryKind::None);
        NotifyHubTransfersChanged(true);
    }
    if (!TryOpenWebhookNotice(state, *key)) {
        return false;
    }
    ShowWebhookMarkdown(*key, approvalFailed ? "Transfer could not be approved" : "Transfer rejected", summary, text, 0);
    return true;
}

void HubViewModel::ShowWebhookMarkdown(Guid transferId, std::string title, std::string summary, std::string markdown,
                                       int kind) {
    // With no dialogs there is no window whose closing would clear the mark, so it is cleared
    // here. The notice still counts as shown.
    if (m_dialogs == nullptr) {
        m_memberTransfers->OpenNotices.erase(transferId);
        return;
    }
    // The owner's Markdown reaches the user only through the sanitised viewer; the transfer's next notice may open
    // once this one is closed.
    auto show = [](QPointer<HubViewModel> self, IDialogs* dialogs, Guid id, std::string title, std::string summary,
                   std::string markdown, int kind) -> boost::asio::awaitable<void> {
        try {
            co_await dialogs->ShowMarkdownAsync(std::move(title), std::move(summary), std::move(markdown), kind);
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not show a webhook notice. {}", DescribeException(e));
        }
        // Reached whether the window closed normally or failed to open, so an error doesn't block
        // the transfer's later notices.
        if (self) {
            self->m_memberTransfers->OpenNotices.erase(id);
        }
    };
    Spawn(Ui(),
          show(QPointer<HubViewModel>(this), m_dialogs, transferId, std::move(title), std::move(summary),
               std::move(markdown), kind),
          "show a webhook notice");
}

// ---- Automatic resume ----

void HubViewModel::OnVisitorBrowsing() {
    // A new connection starts the count of fruitless automatic attempts afresh.
    m_memberTransfers->ByteslessAttempts.clear();
    // Spawned because the resume may first have to wait for the interrupted attempt to finish.
    Spawn(Ui(), StartIfAlive(this, TryAutoResumeAfterReconnectAsync()), "resume a hub transfer after a reconnect");
}

// Resumes the first waiting row, after a reconnect or after a delay set by
// OnHubTransferSlotChanged. Each condition that isn't met ends it quietly.
boost::asio::awaitable<void> HubViewModel::TryAutoResumeAfterReconnectAsync() {
    QPointer<HubViewModel> self(this);
    // A copy, because the observer may empty the member while this waits.
    const Task<void> running = m_memberTransfers->RunningAttempt;
    if (running.IsValid() && !running.IsCompleted()) {
        try {
            co_await running.WaitAsync();
        } catch (const std::exception& e) {
            spdlog::debug("[Hub] Interrupted attempt ended with an error before auto-resume. {}", DescribeException(e));
        }
        if (!self) {
            co_return;
        }
    }
    // Looked up after the wait: it is the end of the interrupted attempt that puts its row into
    // the waiting state.
    Row* waiting = FirstWaitingHubTransfer();
    if (waiting == nullptr) {
        co_return;
    }
    IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || session->State() != HubVisitorState::Browsing || session->Transfers() == nullptr ||
        !session->Transfers()->PeerCanTransferFiles()) {
        co_return;
    }
    QPointer<Row> row(waiting);
    // Another holder is running this transfer, so the row gives up its automatic resume instead of
    // competing for it.
    if (row->IsActiveElsewhere()) {
        row->ClearAutoResume();
        co_return;
    }
    if (TransferCoordinator().SlotState() != HubSessionTransferState::Idle) {
        co_return;
    }
    row->BeginAttempt();
    // An upload resume needs the batch id, so without one the row fails here with a restart as its
    // way on. A download without one goes on and is started afresh below.
    if (row->Direction() == HubTransferDirection::Upload && !row->BatchId()) {
        row->MarkFailed("resume_metadata_missing",
                        "This upload is missing its resume metadata and must be restarted from Files.",
                        HubTransferRetryKind::Restart);
        co_await PersistHubTransferSafeAsync(row);
        if (self) {
            NotifyHubTransfersChanged(true);
        }
        co_return;
    }
    if (ShowToast) {
        ShowToast("Reconnected", "Resuming transfer...", 0, 5);
    }
    // A row with a batch id is resumed; a download without one passes false and runs as new. Both
    // count as automatic, which keeps the lease and feeds the count of attempts that moved no
    // bytes.
    co_await StartHubTransferAttemptAsync(row, row->BatchId().has_value(), true);
}

}  // namespace brevantix
