/*
 * Drives one client-side hub transfer as a row for QML, built from a session record and a state
 * machine that holds the live state. The Mark and Update methods fire triggers and write fields.
 * The getters compute texts and button states afresh from those fields, so a change has to raise
 * the signals of whatever depends on it. Accepted transitions do this through the handler
 * connected in the constructor. Commands check a Can method and pass their action to the handler
 * given to SetActionHandler. ToRecord merges the live state back into a copy of the record.
 */
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"

#include <algorithm>
#include <cmath>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_transfer_rules.hpp"
#include "engine/receive/transfer_storage_status.hpp"

namespace brevantix {

namespace {

using S = HubTransferItemState;
using T = HubTransferItemTrigger;

// The range test depends on the declaration order of HubTransferItemState: an enumerator placed
// between Gathering and PostProcessing counts as transient, and through IsBusy it affects the
// buttons and the storage texts.
bool IsTransient(S state) {
    return (state >= S::Gathering && state <= S::PostProcessing) || state == S::Deferring || state == S::Cancelling;
}

std::string Items(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " item" : " items");
}

// Puts a list behind a pointer to const, so the payload copies made by the update methods share
// one list instead of duplicating it, and no copy can alter another's.
template <class V>
std::shared_ptr<const std::vector<V>> Share(std::vector<V> values) {
    return std::make_shared<const std::vector<V>>(std::move(values));
}

// A missing text becomes a null QString, which QML shows as an empty string.
QString FromOptional(const std::optional<std::string>& text) {
    return text ? ToQString(*text) : QString();
}

}  // namespace

HubTransferItemViewModel::HubTransferItemViewModel(HubTransferSessionRecord record, bool restoring,
                                                   std::shared_ptr<Clock> clock, QObject* parent,
                                                   const AppRuntime* runtime)
    : ViewModelBase(parent),
      m_record(std::move(record)),
      m_clock(clock ? std::move(clock) : Clock::System()),
      m_runtime(runtime) {
    S initial = ToItemState(m_record.State);
    // A restored record has no running attempt behind it, so an in-between state would leave the
    // row busy with nothing to finish it. A record that maps to Gathering therefore starts as
    // ReadyToResume, while Completed stays as it is.
    if (restoring && IsTransient(initial)) {
        initial = S::ReadyToResume;
    }
    m_machine = std::make_unique<HubTransferItemMachine>(initial);
    // The live retry kind is kept apart from the payload from here on. SetRetryKind changes only
    // this field, and ToRecord writes it back.
    m_retryKind = m_record.Payload.RetryKind;
    // Connected after the machine has its initial state, so construction itself raises no signals.
    // The raw this is valid for as long as the handler exists, because the machine is owned by
    // this object.
    m_machine->Transitioned().Add([this](const S&, const S&, const T&) { NotifyStateChanged(); });
}

HubTransferItemViewModel::~HubTransferItemViewModel() = default;

HubTransferItemState HubTransferItemViewModel::State() const {
    return m_machine->State();
}

HubTransferLifecycle HubTransferItemViewModel::Lifecycle() const {
    return ToLifecycle(State());
}

HubTransferLifecycle HubTransferItemViewModel::ToLifecycle(HubTransferItemState state) {
    // The namespace qualifier is required: without it the name would resolve to this static member
    // and the call would recurse without end.
    return brevantix::ToLifecycle(state);
}

void HubTransferItemViewModel::Touch() {
    m_record.UpdatedAtUtc = m_clock->UtcNow();
}

// A trigger the machine does not accept in the current state returns false and leaves both the
// state and the update time alone. The Mark methods rely on this and ignore the result.
bool HubTransferItemViewModel::Fire(HubTransferItemTrigger trigger) {
    if (!m_machine->CanFire(trigger)) {
        return false;
    }
    // The update time is stamped before the transition's notifications read it.
    Touch();
    return m_machine->TryFire(trigger);
}

// ---- Setters ----

void HubTransferItemViewModel::SetBatchId(std::optional<std::string> batchId) {
    SetField(m_record.BatchId, std::move(batchId), &HubTransferItemViewModel::batchIdChanged);
}

// The total feeds the percentage, the byte text and the final statistics, and it also decides
// whether the bar is shown at all, since ShowProgress hides it for totals below 1.
void HubTransferItemViewModel::SetTotalBytes(std::int64_t value) {
    SetField(m_record.TotalBytes, value, &HubTransferItemViewModel::totalBytesChanged,
             &HubTransferItemViewModel::progressPercentChanged, &HubTransferItemViewModel::progressTextChanged,
             &HubTransferItemViewModel::bytesTextChanged, &HubTransferItemViewModel::showProgressChanged,
             &HubTransferItemViewModel::finalStatsTextChanged);
}

void HubTransferItemViewModel::SetBytesTransferred(std::int64_t value) {
    SetField(m_record.BytesTransferred, value, &HubTransferItemViewModel::bytesTransferredChanged,
             &HubTransferItemViewModel::progressPercentChanged, &HubTransferItemViewModel::progressTextChanged,
             &HubTransferItemViewModel::bytesTextChanged);
}

void HubTransferItemViewModel::SetFileCount(std::int32_t value) {
    SetField(m_record.FileCount, value, &HubTransferItemViewModel::fileCountChanged,
             &HubTransferItemViewModel::summaryChanged);
}

void HubTransferItemViewModel::SetErrorCode(std::optional<std::string> value) {
    // The code decides the failure title and, through IsPolicyBlocked, whether the item can be
    // resumed, so a changed code refreshes the whole set of state signals.
    if (SetField(m_record.ErrorCode, std::move(value), &HubTransferItemViewModel::errorCodeChanged)) {
        NotifyStateChanged();
    }
}

void HubTransferItemViewModel::SetErrorDetail(std::optional<std::string> value) {
    if (SetField(m_record.ErrorDetail, std::move(value), &HubTransferItemViewModel::errorDetailChanged)) {
        NotifyStateChanged();
    }
}

void HubTransferItemViewModel::SetRetryKind(HubTransferRetryKind value) {
    if (SetField(m_retryKind, value, &HubTransferItemViewModel::retryKindChanged)) {
        NotifyStateChanged();
    }
}

void HubTransferItemViewModel::SetPauseInitiator(brevantix::PauseInitiator value) {
    if (SetField(m_pauseInitiator, value, &HubTransferItemViewModel::pauseInitiatorChanged)) {
        NotifyStateChanged();
    }
}

// Raises a narrower set than the other setters: the texts and buttons that read the storage state,
// followed by the commands. The transfer's own state does not change here.
void HubTransferItemViewModel::SetStorageState(TransferStorageState value) {
    if (SetField(m_storageState, value, &HubTransferItemViewModel::storageStateChanged,
                 &HubTransferItemViewModel::stateTextChanged, &HubTransferItemViewModel::speedTextChanged,
                 &HubTransferItemViewModel::etaTextChanged, &HubTransferItemViewModel::canRetryStorageChanged,
                 &HubTransferItemViewModel::canSaveForLaterChanged)) {
        NotifyCommands();
    }
}

void HubTransferItemViewModel::SetReceiveApproval(brevantix::ReceiveApprovalState value) {
    if (SetField(m_receiveApproval, value, &HubTransferItemViewModel::receiveApprovalChanged)) {
        NotifyStateChanged();
    }
}

void HubTransferItemViewModel::SetIsActiveElsewhere(bool value) {
    if (SetField(m_activeElsewhere, value, &HubTransferItemViewModel::isActiveElsewhereChanged)) {
        NotifyStateChanged();
    }
}

// Raises no signal and does not stamp the update time. The caller does both where needed, choosing
// the signals that match the payload fields it changed.
void HubTransferItemViewModel::SetPayload(HubTransferPayload payload) {
    m_record.Payload = std::move(payload);
}

// The handler is looked up on each run, so a new one also serves commands that already exist. The
// executor is taken when a command is created, so one passed later reaches only commands not yet
// created. Without an executor argument the earlier one stays.
void HubTransferItemViewModel::SetActionHandler(ActionHandler handler, std::optional<UiExecutor> ui) {
    m_handler = std::move(handler);
    if (ui) {
        m_ui = ui;
    }
    NotifyCommands();
}

// ---- Derived ----

std::string HubTransferItemViewModel::DirectionLabel() const {
    return m_record.Direction == HubTransferDirection::Upload ? "Upload" : "Download";
}

// A stored summary wins. The fallback counts files and treats a negative count as 0, which also
// keeps the cast to an unsigned size from wrapping: -1 gives "0 items" and 1 gives "1 item".
std::string HubTransferItemViewModel::Summary() const {
    if (!IsBlank(m_record.Payload.Summary)) {
        return *m_record.Payload.Summary;
    }
    return Items(static_cast<std::size_t>(std::max<std::int32_t>(m_record.FileCount, 0)));
}

// Shows at most three names and counts the rest: five names a to e give "5 items • a, b, c (+2
// more)", while exactly three give no suffix.
std::string HubTransferItemViewModel::ItemPreview() const {
    const auto& names = m_record.Payload.ItemNames;
    if (!names || names->empty()) {
        return Summary();
    }
    std::string text = Items(names->size()) + " \u2022 ";
    for (std::size_t i = 0; i < names->size() && i < 3; ++i) {
        text += (i == 0 ? "" : ", ") + (*names)[i];
    }
    if (names->size() > 3) {
        text += " (+" + std::to_string(names->size() - 3) + " more)";
    }
    return text;
}

std::string HubTransferItemViewModel::DestinationText() const {
    if (m_record.Direction == HubTransferDirection::Upload) {
        return IsBlank(m_record.Payload.DestinationDisplay) ? "Hub destination" : *m_record.Payload.DestinationDisplay;
    }
    return IsBlank(m_record.Payload.DestinationPath) ? "Download destination" : *m_record.Payload.DestinationPath;
}

// The path recorded on completion is preferred over the chosen destination. Blank paths count as
// absent, so a returned value is never blank.
std::optional<std::string> HubTransferItemViewModel::OpenLocationPath() const {
    if (!IsBlank(m_record.Payload.CompletedPath)) {
        return m_record.Payload.CompletedPath;
    }
    if (!IsBlank(m_record.Payload.DestinationPath)) {
        return m_record.Payload.DestinationPath;
    }
    return std::nullopt;
}

// The order of the checks is the priority of the messages: activity elsewhere hides everything,
// then a reconnect, then an open receive approval, then a storage problem, and only then the plain
// state.
std::string HubTransferItemViewModel::StateText() const {
    const S state = State();
    const bool upload = m_record.Direction == HubTransferDirection::Upload;
    if (m_activeElsewhere) {
        return ActiveElsewhereText;
    }
    if (state == S::WaitingForReconnect) {
        return "Reconnecting...";
    }
    if (m_receiveApproval == ReceiveApprovalState::Inspecting ||
        m_receiveApproval == ReceiveApprovalState::AwaitingConfirmation) {
        return "Checking destination...";
    }
    // Storage trouble replaces the state's text only while work is under way. A paused item keeps
    // its pause text, which says who has to resume it.
    if (m_storageState != TransferStorageState::Available && state != S::Paused && IsBusy()) {
        return TransferStorageStatus::Text(m_storageState);
    }
    switch (state) {
        case S::Queued: return "Waiting to start";
        case S::Gathering: return upload ? "Scanning files..." : "Gathering files...";
        case S::Preparing: return "Preparing transfer...";
        case S::PreChecking: return "Waiting for approval...";
        case S::AwaitingApproval: return "Waiting for the project owner...";
        case S::Transferring: return upload ? "Uploading..." : "Downloading...";
        case S::Paused:
            if (m_pauseInitiator == PauseInitiator::Remote) {
                return "Paused by project owner";
            }
            if (m_pauseInitiator == PauseInitiator::Both) {
                return "Paused by you and project owner";
            }
            return "Paused";
        case S::Finalizing: return "Finishing transfer...";
        case S::PostProcessing: return "Finishing up...";
        case S::Completed: return "Completed";
        case S::CancelledByUser: return "Cancelled";
        case S::CancelledByOwner: return "Cancelled by project owner";
        case S::Failed:
            // A known rejection code gives its own title; any other code, or none, falls back to
            // the general text.
            if (const auto status = TransferStatusMessages::StatusForRejectionCode(m_record.ErrorCode)) {
                return TransferStatusMessages::RejectionTitle(*status);
            }
            return "Transfer failed";
        case S::Deferring: return "Saving transfer for later...";
        case S::ReadyToResume: return "Ready to resume";
        case S::Cancelling: return "Cancelling...";
        case S::WaitingForReconnect: return "Reconnecting...";
    }
    // Reached only with a value outside the enumerators. The switch has no default, so a new state
    // needs its own case or its row shows an empty text.
    return "";
}

bool HubTransferItemViewModel::ShowStateText() const {
    const S state = State();
    return state == S::WaitingForReconnect || state != S::ReadyToResume;
}

// Waiting for a reconnect counts as busy although no attempt is running, which keeps
// CanDeletePending false while an automatic resume is still expected.
bool HubTransferItemViewModel::IsBusy() const {
    const S state = State();
    return IsTransient(state) || state == S::WaitingForReconnect;
}

// Failed is left out because a failed item may be tried again. CanDismiss does include it, so the
// two tests are not interchangeable.
bool HubTransferItemViewModel::IsTerminal() const {
    const S state = State();
    return state == S::Completed || state == S::CancelledByUser || state == S::CancelledByOwner;
}

// Looks at the error code alone, not at the state. The block therefore lasts until the code is
// replaced or cleared, as BeginAttempt does.
bool HubTransferItemViewModel::IsPolicyBlocked() const {
    return TransferStatusMessages::StatusForRejectionCode(m_record.ErrorCode).has_value();
}

// Accepts the same cases as CanResume apart from Paused, so a new rule for failed items belongs in
// both.
bool HubTransferItemViewModel::IsPending() const {
    const S state = State();
    if (m_activeElsewhere || state == S::WaitingForReconnect) {
        return false;
    }
    if (state == S::Queued || state == S::ReadyToResume) {
        return true;
    }
    // A receive policy's refusal stays refused unless the failure says how to try again.
    return state == S::Failed && (!IsPolicyBlocked() || m_retryKind != HubTransferRetryKind::None);
}

bool HubTransferItemViewModel::IsCompletedResult() const {
    return State() == S::Completed;
}

bool HubTransferItemViewModel::IsFailedResult() const {
    return State() == S::Failed;
}

bool HubTransferItemViewModel::IsPreparing() const {
    const S state = State();
    return state == S::Queued || state == S::Gathering || state == S::Preparing;
}

bool HubTransferItemViewModel::IsActionable() const {
    return ShowActions();
}

bool HubTransferItemViewModel::ResumeAfterReconnect() const {
    return State() == S::WaitingForReconnect;
}

// ShowProgress returns false whenever this is true, so the wait indicator and the progress bar are
// never shown together.
bool HubTransferItemViewModel::ShowWaitIndicator() const {
    const S state = State();
    return state == S::Gathering || state == S::PreChecking || state == S::AwaitingApproval ||
           state == S::Finalizing || state == S::PostProcessing;
}

bool HubTransferItemViewModel::ShowProgress() const {
    const S state = State();
    if (m_record.TotalBytes < 1 || ShowWaitIndicator()) {
        return false;
    }
    // A refusal that offers no retry hides the bar. Other failures keep it, so the row still shows
    // how far the transfer got.
    if (state == S::Failed && IsPolicyBlocked() && m_retryKind == HubTransferRetryKind::None) {
        return false;
    }
    return state != S::Completed && state != S::CancelledByUser;
}

double HubTransferItemViewModel::ProgressPercent() const {
    // Completed reads 100 whatever the counters say, which also covers a transfer of zero bytes
    // that would otherwise stay at 0.
    if (State() == S::Completed) {
        return 100;
    }
    if (m_record.TotalBytes < 1) {
        return 0;
    }
    // Converting to double before multiplying avoids overflowing the 64-bit count. The clamp
    // handles counters that are briefly out of step: 150 of 100 bytes gives 100, not 150.
    const double percent =
        static_cast<double>(m_record.BytesTransferred) * 100.0 / static_cast<double>(m_record.TotalBytes);
    return std::clamp(percent, 0.0, 100.0);
}

// One decimal in the UI locale, so 42.34 reads "42.3%" where the separator is a point.
std::string HubTransferItemViewModel::ProgressText() const {
    return UiLocale().toString(ProgressPercent(), 'f', 1).toStdString() + "%";
}

QString HubTransferItemViewModel::FormatSize(std::int64_t bytes) {
    return FormatBytes(std::max<std::int64_t>(bytes, 0), ByteDecimals{0, 1});
}

// While the total is unknown the file count stands in for the sizes, and with neither the text is
// empty.
std::string HubTransferItemViewModel::BytesText() const {
    if (m_record.TotalBytes > 0) {
        return (FormatSize(m_record.BytesTransferred) + QStringLiteral(" of ") + FormatSize(m_record.TotalBytes))
            .toStdString();
    }
    if (m_record.FileCount >= 1) {
        return Items(static_cast<std::size_t>(m_record.FileCount));
    }
    return "";
}

std::optional<std::string> HubTransferItemViewModel::SpeedText() const {
    // The negated comparison also rejects a speed that is not a number, which a plain "<= 0" test
    // would let through.
    if (m_storageState != TransferStorageState::Available || !(m_speed > 0)) {
        return std::nullopt;
    }
    return (FormatSize(static_cast<std::int64_t>(m_speed)) + QStringLiteral("/s")).toStdString();
}

std::optional<std::string> HubTransferItemViewModel::EtaText() const {
    // The last estimate stays in m_remaining while storage is unavailable. It is hidden rather
    // than cleared, because nothing is moving towards it.
    if (m_storageState != TransferStorageState::Available || !m_remaining) {
        return std::nullopt;
    }
    return StaticUtils::FormatTimeShort(*m_remaining);
}

// Duration and average are independent additions: each is left out when missing or not positive,
// so a result with neither shows the size alone. A duration of 0.4 seconds reads "under 1s", and
// 89.6 is formatted as 90 seconds.
std::optional<std::string> HubTransferItemViewModel::FinalStatsText() const {
    if (State() != S::Completed) {
        return std::nullopt;
    }
    std::string text = FormatSize(m_record.TotalBytes).toStdString();
    const auto seconds = m_record.Payload.TotalSeconds;
    if (seconds && *seconds > 0) {
        // Whole seconds, rounded, so that the duration agrees with the average beside it; a transfer done
        // within the first second reads as such rather than as "0s".
        text += " in " + (*seconds < 1.0 ? std::string("under 1s")
                                         : StaticUtils::FormatTimeShort(std::chrono::seconds(std::llround(*seconds))));
    }
    const auto average = m_record.Payload.AverageSpeedBytesPerSecond;
    if (average && *average > 0) {
        text += " (" + FormatSize(static_cast<std::int64_t>(*average)).toStdString() + "/s average)";
    }
    return text;
}

bool HubTransferItemViewModel::HasError() const {
    return !IsBlank(m_record.ErrorDetail);
}

std::string HubTransferItemViewModel::OutcomeBrush() const {
    return "#FFCD5C5C";
}

bool HubTransferItemViewModel::CanDismiss() const {
    const S state = State();
    return state == S::Completed || state == S::Failed;
}

// An open receive approval blocks pausing even in Transferring, because the destination is still
// being checked. Cancelling stays possible then.
bool HubTransferItemViewModel::CanPause() const {
    return !m_activeElsewhere && State() == S::Transferring &&
           m_receiveApproval != ReceiveApprovalState::Inspecting &&
           m_receiveApproval != ReceiveApprovalState::AwaitingConfirmation;
}

bool HubTransferItemViewModel::CanResume() const {
    const S state = State();
    if (m_activeElsewhere || state == S::WaitingForReconnect) {
        return false;
    }
    switch (state) {
        case S::Queued:
        case S::ReadyToResume: return true;
        case S::Failed: return !IsPolicyBlocked() || m_retryKind != HubTransferRetryKind::None;
        // A pause held only by the project owner cannot be lifted here. With Both, the local part
        // can be, so the button is offered.
        case S::Paused: return m_pauseInitiator == PauseInitiator::Local || m_pauseInitiator == PauseInitiator::Both;
        default: return false;
    }
}

// A failed item reads "Resume" only when its retry kind says that earlier progress can be
// continued; any other kind reads "Retry".
std::string HubTransferItemViewModel::ResumeButtonText() const {
    const S state = State();
    if (state == S::Queued) {
        return "Start";
    }
    return state == S::Failed && m_retryKind != HubTransferRetryKind::Resume ? "Retry" : "Resume";
}

bool HubTransferItemViewModel::CanCancel() const {
    if (m_activeElsewhere) {
        return false;
    }
    const S state = State();
    if (state == S::Gathering || state == S::Preparing || state == S::Transferring || state == S::Paused ||
        state == S::WaitingForReconnect) {
        return true;
    }
    // Busy states not listed above can be cancelled only while the receive approval is open.
    // Deferring, for example, has no cancel button by itself but gets one during Inspecting.
    return IsBusy() && (m_receiveApproval == ReceiveApprovalState::Inspecting ||
                        m_receiveApproval == ReceiveApprovalState::AwaitingConfirmation);
}

bool HubTransferItemViewModel::CanRetryStorage() const {
    return !m_activeElsewhere && IsBusy() && m_storageState != TransferStorageState::Available;
}

// Needs both a storage problem in a busy item and a state that can be cancelled, so it is never
// offered where CanRetryStorage is false.
bool HubTransferItemViewModel::CanSaveForLater() const {
    return CanRetryStorage() && CanCancel();
}

bool HubTransferItemViewModel::CanOpenFolder() const {
    // A runtime passed to the constructor takes precedence over the current one. It is held as a
    // plain pointer, so it has to outlive this object.
    const AppRuntime& runtime = m_runtime != nullptr ? *m_runtime : AppRuntime::Current();
    return runtime.Profile() != WindowPresentationProfile::Container && State() == S::Completed &&
           m_record.Direction == HubTransferDirection::Download && OpenLocationPath().has_value();
}

bool HubTransferItemViewModel::CanDeletePending() const {
    return !m_activeElsewhere && !IsTerminal() && !IsBusy();
}

bool HubTransferItemViewModel::ShowActions() const {
    return CanPause() || CanResume() || CanCancel() || CanOpenFolder();
}

bool HubTransferItemViewModel::ShowFooter() const {
    return ShowWaitIndicator() || ShowActions();
}

// ---- Commands ----

CommandBase* HubTransferItemViewModel::MakeCommand(QPointer<CommandBase>& slot, HubTransferUiAction action,
                                                   bool (HubTransferItemViewModel::*can)() const) {
    // The factory captures by reference, which works only because it runs inside this call. The
    // two functions given to the command outlive the call and therefore capture by value.
    return LazyCommand(slot, [&]() -> CommandBase* {
        // Without an executor from SetActionHandler the current UI context supplies it, so that
        // context must exist when a command is first requested.
        UiExecutor ui = m_ui ? *m_ui : UiContext::Current()->GetExecutor();
        // The guarded pointer becomes null when the item is destroyed, so a command run or queried
        // after that does nothing or reports itself disabled.
        QPointer<HubTransferItemViewModel> self(this);
        return new AsyncCommand(
            ui,
            [self, action](const QVariant&) -> boost::asio::awaitable<void> {
                if (!self || !self->m_handler) {
                    co_return;
                }
                // The copy lives in the coroutine frame. Replacing m_handler during the await
                // would otherwise destroy the callable that is still running.
                const ActionHandler handler = self->m_handler;
                co_await handler(self, action);
            },
            [self, can](const QVariant&) { return self && ((*self).*can)(); }, "run a hub transfer action", this);
    });
}

CommandBase* HubTransferItemViewModel::PauseCommand() {
    return MakeCommand(m_pause, HubTransferUiAction::Pause, &HubTransferItemViewModel::CanPause);
}
CommandBase* HubTransferItemViewModel::ResumeCommand() {
    return MakeCommand(m_resume, HubTransferUiAction::Resume, &HubTransferItemViewModel::CanResume);
}
CommandBase* HubTransferItemViewModel::CancelCommand() {
    return MakeCommand(m_cancel, HubTransferUiAction::Cancel, &HubTransferItemViewModel::CanCancel);
}
CommandBase* HubTransferItemViewModel::OpenFolderCommand() {
    return MakeCommand(m_openFolder, HubTransferUiAction::OpenFolder, &HubTransferItemViewModel::CanOpenFolder);
}
CommandBase* HubTransferItemViewModel::DeletePendingCommand() {
    return MakeCommand(m_deletePending, HubTransferUiAction::DeletePending,
                       &HubTransferItemViewModel::CanDeletePending);
}
CommandBase* HubTransferItemViewModel::RetryStorageCommand() {
    return MakeCommand(m_retryStorage, HubTransferUiAction::RetryStorage, &HubTransferItemViewModel::CanRetryStorage);
}
CommandBase* HubTransferItemViewModel::SaveForLaterCommand() {
    return MakeCommand(m_saveForLater, HubTransferUiAction::SaveForLater, &HubTransferItemViewModel::CanSaveForLater);
}

void HubTransferItemViewModel::NotifyCommands() {
    // Slots are empty until QML or other code asks for the command, and those are skipped. A new
    // command has to be added to this list or its button will not follow state changes.
    for (const QPointer<CommandBase>* command :
         {&m_pause, &m_retryStorage, &m_saveForLater, &m_resume, &m_cancel, &m_openFolder, &m_deletePending}) {
        if (*command) {
            (*command)->RaiseCanExecuteChanged();
        }
    }
}

// ---- Notifications ----

void HubTransferItemViewModel::NotifyStateChanged() {
    using VM = HubTransferItemViewModel;
    // The properties that depend on the state or on the flags beside it. A new one of that kind
    // must be added here, or QML keeps showing its old value. Percentage and final statistics are
    // included because Completed changes both without any byte moving.
    for (auto signal : {&VM::stateChanged,           &VM::resumeAfterReconnectChanged, &VM::progressPercentChanged,
                        &VM::progressTextChanged,    &VM::lifecycleChanged,            &VM::stateTextChanged,
                        &VM::showStateTextChanged,   &VM::isBusyChanged,               &VM::isActionableChanged,
                        &VM::isTerminalChanged,      &VM::isPendingChanged,            &VM::isPreparingChanged,
                        &VM::isCompletedResultChanged, &VM::isFailedResultChanged,     &VM::canDismissChanged,
                        &VM::showWaitIndicatorChanged, &VM::showProgressChanged,       &VM::hasErrorChanged,
                        &VM::isPolicyBlockedChanged, &VM::outcomeBrushChanged,         &VM::canPauseChanged,
                        &VM::canRetryStorageChanged, &VM::canSaveForLaterChanged,      &VM::canResumeChanged,
                        &VM::resumeButtonTextChanged, &VM::canCancelChanged,           &VM::canOpenFolderChanged,
                        &VM::showActionsChanged,     &VM::showFooterChanged,           &VM::openLocationPathChanged,
                        &VM::canDeletePendingChanged, &VM::finalStatsTextChanged}) {
        Notify(signal);
    }
    NotifyCommands();
}

void HubTransferItemViewModel::NotifyProgressChanged() {
    using VM = HubTransferItemViewModel;
    // The percentage is not in this list; SetBytesTransferred and SetTotalBytes raise it. Code
    // that writes the counters directly would have to raise it itself.
    for (auto signal : {&VM::showProgressChanged, &VM::progressTextChanged, &VM::bytesTextChanged,
                        &VM::speedTextChanged, &VM::etaTextChanged, &VM::finalStatsTextChanged}) {
        Notify(signal);
    }
}

// ---- Transitions ----

void HubTransferItemViewModel::BeginAttempt() {
    // A waiting item must leave the reconnect state first, since none of the later steps handles
    // it.
    if (State() == S::WaitingForReconnect) {
        Fire(T::Resume);
    }
    // Cleared before Retry is fired, so the signals of that transition no longer show the previous
    // failure's title or detail.
    SetErrorCode(std::nullopt);
    SetErrorDetail(std::nullopt);
    if (State() == S::Failed) {
        Fire(T::Retry);
    }
    // The state is read again, so an item that Retry has just moved to ReadyToResume or Queued is
    // started in the same call.
    if (State() == S::ReadyToResume) {
        Fire(T::Resume);
    } else if (State() == S::Queued) {
        Fire(T::Begin);
    }
}

// The trigger depends on what the item was waiting for: data after gathering or preparing, consent
// after a check or approval. Other states are left alone, so a late progress report does not wake
// a paused item.
void HubTransferItemViewModel::MarkTransferring() {
    const S state = State();
    if (state == S::Gathering || state == S::Preparing) {
        Fire(T::DataStarted);
    } else if (state == S::PreChecking || state == S::AwaitingApproval) {
        Fire(T::Approved);
    }
}

void HubTransferItemViewModel::MarkPaused(brevantix::PauseInitiator initiator) {
    // Set before the trigger, so the transition's signals already give the right pause text. A
    // call on an item that is already paused only updates the initiator, for example from Remote
    // to Both.
    SetPauseInitiator(initiator);
    if (State() == S::Transferring) {
        Fire(T::Pause);
    }
    NotifyStateChanged();
}

void HubTransferItemViewModel::MarkLiveResumed() {
    if (State() == S::Paused) {
        Fire(T::Resume);
    }
    // Cleared even if the item was not paused, because a leftover initiator would make
    // MarkReadyToResume refuse the automatic wait.
    SetPauseInitiator(PauseInitiator::None);
    NotifyStateChanged();
}

// Each step reads the state anew, so an item still in Transferring can pass through Finalizing and
// on to post-processing in one call.
void HubTransferItemViewModel::MarkPostProcessing() {
    if (State() == S::Transferring) {
        Fire(T::DataComplete);
    }
    if (State() == S::Finalizing) {
        Fire(T::PostBegin);
    }
    NotifyStateChanged();
}

void HubTransferItemViewModel::MarkCompleted() {
    // A short transfer may finish before any progress was reported. This catches up the missing
    // step, so the checks below find the item in Transferring.
    MarkTransferring();
    if (State() == S::Transferring) {
        Fire(T::DataComplete);
    }
    if (State() == S::Finalizing || State() == S::PostProcessing) {
        Fire(T::PostEnd);
    }
    // The last report may fall short of the total, so 90 of 100 becomes 100 of 100. A count
    // already above the total is kept.
    SetBytesTransferred(std::max(m_record.BytesTransferred, m_record.TotalBytes));
    m_record.CompletedAtUtc = m_clock->UtcNow();
    SetRetryKind(HubTransferRetryKind::None);
    ClearAuthorizationLease();
    NotifyStateChanged();
}

void HubTransferItemViewModel::MarkFailed(std::string code, std::string detail, HubTransferRetryKind retryKind) {
    ClearAuthorizationLease();
    // Code, detail and retry kind are in place before Fail is fired, because the transition's
    // listeners read all three for the title, the error text and the resume button.
    SetErrorCode(std::move(code));
    SetErrorDetail(std::move(detail));
    SetRetryKind(retryKind);
    Fire(T::Fail);
    // Stamped again because Fire leaves the time alone when the trigger is refused, while the
    // error fields have changed anyway.
    Touch();
    Notify(&HubTransferItemViewModel::itemPreviewChanged);
    NotifyStateChanged();
}

void HubTransferItemViewModel::MarkReadyToResume(bool deferred, bool automaticResume) {
    // Read before anything fires, since the steps below change the state and reset the initiator.
    // A pause by either side rules out the automatic wait: a Paused item with automaticResume set
    // still gets waiting = false.
    const bool eligible = State() != S::Paused && m_pauseInitiator == PauseInitiator::None;
    const bool waiting = eligible && automaticResume;
    if (waiting) {
        Fire(T::ReconnectRequested);
    }
    // Saving for later takes two triggers: Defer, then Deferred once the item is in Deferring. An
    // item that did not get there is reported as a lost session instead, after Recover if it was
    // finalizing.
    if (deferred) {
        Fire(T::Defer);
    } else if (State() == S::Finalizing) {
        Fire(T::Recover);
    }
    if (State() == S::Deferring) {
        Fire(T::Deferred);
    } else {
        Fire(T::SessionLost);
    }
    SetRetryKind(HubTransferRetryKind::Resume);
    SetPauseInitiator(PauseInitiator::None);
    // The lease is kept only while an automatic resume is expected; otherwise it is dropped with
    // the session.
    if (!waiting) {
        ClearAuthorizationLease();
    }
    NotifyStateChanged();
}

void HubTransferItemViewModel::ClearAutoResume() {
    if (State() == S::WaitingForReconnect) {
        Fire(T::StopAutoResume);
        NotifyStateChanged();
    }
}

// ---- Updates ----

void HubTransferItemViewModel::UpdateProgress(const ProgressInfo& progress) {
    // The first report is what moves a gathering, preparing or approved item to Transferring, so
    // this runs before the numbers are published.
    MarkTransferring();
    // The old total is still in place when this raises its signals; the clamp in ProgressPercent
    // absorbs a count above it until the next line catches up.
    SetBytesTransferred(progress.BytesTransferred);
    SetTotalBytes(progress.TotalBytes);
    m_speed = progress.SpeedBytesPerSecond;
    m_remaining = progress.EstimatedTimeRemaining;
    // A missing or non-finite average leaves the last usable one in the payload for the final
    // statistics.
    if (progress.AverageSpeedBytesPerSecond && std::isfinite(*progress.AverageSpeedBytesPerSecond)) {
        m_record.Payload.AverageSpeedBytesPerSecond = progress.AverageSpeedBytesPerSecond;
    }
    if (progress.Elapsed) {
        // The integer division drops what lies below 100 ticks and the second division yields
        // seconds: 1,234,567,890 ticks become 12,345,678 and then 1.2345678.
        m_record.Payload.TotalSeconds =
            static_cast<double>(progress.Elapsed->count() / 100) / 10'000'000.0;
    }
    Touch();
    NotifyProgressChanged();
}

void HubTransferItemViewModel::UpdateCheckpoint(const HubTransferCheckpoint& checkpoint) {
    // The manifest is parsed before any field changes, so a blank or empty one throws and leaves
    // the item as it was.
    const auto parsed = IsBlank(checkpoint.ManifestJson)
                            ? std::nullopt
                            : CoreJsonContext::Default().Deserialize<NetworkManifest>(checkpoint.ManifestJson);
    if (!parsed) {
        throw InvalidDataException(EmptyCheckpointText);
    }
    const NetworkManifest& manifest = *parsed;
    SetBatchId(checkpoint.BatchId);
    SetFileCount(checkpoint.FileCount);
    SetTotalBytes(checkpoint.TotalBytes);
    HubTransferPayload payload = m_record.Payload;
    payload.ManifestJson = checkpoint.ManifestJson;
    // The optional parts overwrite only when present; a checkpoint without them keeps what an
    // earlier one stored.
    if (checkpoint.ReceiveStoragePolicy) {
        payload.ReceiveStoragePolicy = checkpoint.ReceiveStoragePolicy;
    }
    if (checkpoint.ApprovedOverwrites) {
        payload.ApprovedOverwrites = Share(*checkpoint.ApprovedOverwrites);
    }
    if (checkpoint.StagingPath) {
        payload.StagingPath = checkpoint.StagingPath;
    }
    std::vector<std::string> names = TopLevelTransferSelection::ItemNames(manifest);
    // The count has to be taken before the names are moved into the shared list on the next line.
    payload.Summary = Items(names.size());
    payload.ItemNames = Share(std::move(names));
    if (m_record.Direction == HubTransferDirection::Upload) {
        // The paths are copied out first, with an absent list read as empty, and then recomputed
        // against the manifest so that the stored sources match what it contains.
        const std::vector<std::string> sources =
            payload.SourcePaths ? *payload.SourcePaths : std::vector<std::string>{};
        payload.SourcePaths = Share(TopLevelTransferSelection::SourcePathsForManifest(sources, manifest));
    }
    SetPayload(std::move(payload));
    Touch();
    Notify(&HubTransferItemViewModel::payloadChanged);
    Notify(&HubTransferItemViewModel::summaryChanged);
    Notify(&HubTransferItemViewModel::itemPreviewChanged);
    NotifyProgressChanged();
}

// Corrects the byte count only. Unlike UpdateProgress it fires no trigger, so it can be used on an
// item that is not running. A negative count is stored as 0.
void HubTransferItemViewModel::ApplyDiskProgress(std::int64_t bytes) {
    SetBytesTransferred(std::max<std::int64_t>(bytes, 0));
    Touch();
    NotifyProgressChanged();
}

// Unlike SetRetryKind, this also writes the kind to the payload at once and raises the signals
// even when the value is unchanged.
void HubTransferItemViewModel::ChangeRetryKind(HubTransferRetryKind kind) {
    m_retryKind = kind;
    m_record.Payload.RetryKind = kind;
    Notify(&HubTransferItemViewModel::retryKindChanged);
    NotifyStateChanged();
}

void HubTransferItemViewModel::UpdateUploadDestination(std::string token, std::string display) {
    HubTransferPayload payload = m_record.Payload;
    payload.DestinationToken = std::move(token);
    payload.DestinationDisplay = std::move(display);
    SetPayload(std::move(payload));
    Touch();
    Notify(&HubTransferItemViewModel::destinationTextChanged);
}

void HubTransferItemViewModel::UpdateSourcePaths(const std::vector<std::string>& paths) {
    HubTransferPayload payload = m_record.Payload;
    payload.SourcePaths = Share(paths);
    SetPayload(std::move(payload));
    Touch();
    Notify(&HubTransferItemViewModel::payloadChanged);
}

void HubTransferItemViewModel::SetCompletedPath(const std::optional<std::string>& path) {
    // A blank path is ignored rather than stored, so it cannot erase a path set earlier.
    if (IsBlank(path)) {
        return;
    }
    HubTransferPayload payload = m_record.Payload;
    payload.CompletedPath = path;
    SetPayload(std::move(payload));
    // No transition happens here, so the chain is raised by hand: the path decides CanOpenFolder,
    // which feeds ShowActions, which feeds ShowFooter.
    Notify(&HubTransferItemViewModel::openLocationPathChanged);
    Notify(&HubTransferItemViewModel::canOpenFolderChanged);
    Notify(&HubTransferItemViewModel::showActionsChanged);
    Notify(&HubTransferItemViewModel::showFooterChanged);
    if (m_openFolder) {
        m_openFolder->RaiseCanExecuteChanged();
    }
}

void HubTransferItemViewModel::SetFinalizationResult(const std::optional<TransferFinalizationResult>& result) {
    if (!result) {
        return;
    }
    HubTransferPayload payload = m_record.Payload;
    payload.FinalizationResult = result;
    // Stored before SetCompletedPath, which copies the payload again to add the path. In the
    // reverse order this older copy would overwrite that path.
    SetPayload(std::move(payload));
    SetCompletedPath(result->OpenPath);
    // Count and total are rebuilt from the files in the result: two files of 3 and 5 bytes give a
    // count of 2 and a total of 8, replacing the earlier figures.
    std::int64_t total = 0;
    std::int32_t count = 0;
    if (result->Files) {
        for (const auto& file : *result->Files) {
            total += file.Length;
        }
        count = static_cast<std::int32_t>(result->Files->size());
    }
    SetFileCount(count);
    SetTotalBytes(total);
}

// The record's own State and RetryKind can be stale, since the live values are in the machine and
// in m_retryKind, so a caller that needs the current record has to go through here. The runner
// fields are emptied in the copy; m_record itself stays unchanged.
HubTransferSessionRecord HubTransferItemViewModel::ToRecord() const {
    HubTransferSessionRecord record = m_record;
    record.Side = HubTransferSide::Client;
    record.State = ToLifecycle(State());
    record.Payload.RetryKind = m_retryKind;
    record.RunnerInstanceId.reset();
    record.RunnerLeaseUntilUtc.reset();
    return record;
}

// ---- QML ----

QString HubTransferItemViewModel::directionLabel() const {
    // The QString getters from here on convert on each read and cache nothing, so a QML binding
    // refreshes only when the matching signal is raised.
    return ToQString(DirectionLabel());
}
QString HubTransferItemViewModel::summaryText() const {
    return ToQString(Summary());
}
QString HubTransferItemViewModel::itemPreviewText() const {
    return ToQString(ItemPreview());
}
QString HubTransferItemViewModel::destinationText() const {
    return ToQString(DestinationText());
}
QString HubTransferItemViewModel::openLocationPathText() const {
    return FromOptional(OpenLocationPath());
}
QString HubTransferItemViewModel::stateText() const {
    return ToQString(StateText());
}
QString HubTransferItemViewModel::progressText() const {
    return ToQString(ProgressText());
}
QString HubTransferItemViewModel::bytesText() const {
    return ToQString(BytesText());
}
QString HubTransferItemViewModel::speedText() const {
    return FromOptional(SpeedText());
}
QString HubTransferItemViewModel::etaText() const {
    return FromOptional(EtaText());
}
QString HubTransferItemViewModel::finalStatsText() const {
    return FromOptional(FinalStatsText());
}
QString HubTransferItemViewModel::errorDetailText() const {
    return FromOptional(m_record.ErrorDetail);
}
QString HubTransferItemViewModel::outcomeBrush() const {
    return ToQString(OutcomeBrush());
}
QString HubTransferItemViewModel::resumeButtonText() const {
    return ToQString(ResumeButtonText());
}

}  // namespace brevantix
