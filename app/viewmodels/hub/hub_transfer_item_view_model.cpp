/*
 * Holds a transfer's live state, byte count and update time beside the stored record they started
 * from. Changes go to the live values and are signalled to the view; ToRecord merges them into a
 * copy when the transfer is to be saved, so the held record keeps its original values.
 */
#include "app/viewmodels/hub/hub_transfer_item_view_model.hpp"

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/hub/hub_transfer_rules.hpp"

namespace brevantix {

namespace {

// States not listed count as unsettled, including ones added to the enum later, and are changed to
// ReadyToResume on restoring.
bool IsSettled(HubTransferItemState state) {
    switch (state) {
        case HubTransferItemState::Queued:
        case HubTransferItemState::Completed:
        case HubTransferItemState::CancelledByUser:
        case HubTransferItemState::CancelledByOwner:
        case HubTransferItemState::Failed:
        case HubTransferItemState::ReadyToResume:
        case HubTransferItemState::WaitingForReconnect: return true;
        default: return false;
    }
}

}  // namespace

HubTransferItemViewModel::HubTransferItemViewModel(HubTransferSessionRecord record, bool restoring,
                                                   std::shared_ptr<Clock> clock, QObject* parent)
    : ViewModelBase(parent),
      m_record(std::move(record)),
      m_clock(std::move(clock)),
      m_state(ToItemState(m_record.State)),
      m_bytesTransferred(m_record.BytesTransferred),
      m_updatedAtUtc(m_record.UpdatedAtUtc) {
    if (restoring && !IsSettled(m_state)) {
        m_state = HubTransferItemState::ReadyToResume;
    }
}

// Leaves the update time alone; only ApplyDiskProgress moves it.
void HubTransferItemViewModel::SetState(HubTransferItemState state) {
    if (m_state == state) {
        return;
    }
    m_state = state;
    emit stateChanged();
    emit statusTextChanged();
}

void HubTransferItemViewModel::SetIsActiveElsewhere(bool value) {
    SetField(m_activeElsewhere, value, &HubTransferItemViewModel::isActiveElsewhereChanged,
             &HubTransferItemViewModel::statusTextChanged);
}

void HubTransferItemViewModel::ApplyDiskProgress(std::int64_t bytes) {
    // Stamped before the byte count changes, so a handler of the change signal already sees the
    // new time.
    m_updatedAtUtc = m_clock->UtcNow();
    SetField(m_bytesTransferred, std::max<std::int64_t>(bytes, 0), &HubTransferItemViewModel::bytesTransferredChanged);
}

// Being active elsewhere overrides the state, so even a Queued row is not pending then.
bool HubTransferItemViewModel::IsPending() const {
    if (m_activeElsewhere) {
        return false;
    }
    switch (m_state) {
        case HubTransferItemState::Queued:
        case HubTransferItemState::ReadyToResume: return true;
        case HubTransferItemState::Failed:
            // A receive policy's refusal stays refused unless the failure says how to try again.
            return !TransferStatusMessages::StatusForRejectionCode(m_record.ErrorCode) ||
                   m_record.Payload.RetryKind != HubTransferRetryKind::None;
        default: return false;
    }
}

HubTransferLifecycle HubTransferItemViewModel::ToLifecycle(HubTransferItemState state) {
    // The qualified name picks the free function; unqualified, this member would call itself.
    return brevantix::ToLifecycle(state);
}

HubTransferSessionRecord HubTransferItemViewModel::ToRecord() const {
    HubTransferSessionRecord record = m_record;
    record.State = ToLifecycle(m_state);
    record.BytesTransferred = m_bytesTransferred;
    record.UpdatedAtUtc = m_updatedAtUtc;
    // The copy may carry the runner fields the record was loaded with, so they are cleared here.
    record.RunnerInstanceId.reset();
    record.RunnerLeaseUntilUtc.reset();
    return record;
}

QString HubTransferItemViewModel::statusText() const {
    return m_activeElsewhere ? QString::fromUtf8(ActiveElsewhereText) : QString();
}

double HubTransferItemViewModel::progress() const {
    // An unknown or zero total gives 0 instead of a division by zero.
    if (m_record.TotalBytes <= 0) {
        return 0.0;
    }
    // 150 of 200 bytes gives 0.75; 250 of 200 is held at 1.0.
    return std::clamp(static_cast<double>(m_bytesTransferred) / static_cast<double>(m_record.TotalBytes), 0.0, 1.0);
}

}  // namespace brevantix
