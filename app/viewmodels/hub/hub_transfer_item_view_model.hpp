#pragma once
// HubTransferItemViewModel: one member-side hub transfer row, made from its stored record. It keeps the record and
// its own row state, and gives the record back for the store with the row's state and progress.
#include <QtQml/qqmlregistration.h>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_transfer_machines.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

// Thread-safety: UI thread only.
class HubTransferItemViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(bool isActiveElsewhere READ IsActiveElsewhere NOTIFY isActiveElsewhereChanged)
    Q_PROPERTY(qint64 bytesTransferred READ bytesTransferred NOTIFY bytesTransferredChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes CONSTANT)
    Q_PROPERTY(double progress READ progress NOTIFY bytesTransferredChanged)

public:
    static constexpr const char* ActiveElsewhereText = "Active in another app window";

    // With `restoring`, a transient stored state (anything but Queued, Completed, CancelledByUser, CancelledByOwner,
    // Failed, ReadyToResume and WaitingForReconnect) starts the row in ReadyToResume.
    HubTransferItemViewModel(HubTransferSessionRecord record, bool restoring,
                             std::shared_ptr<Clock> clock = Clock::System(), QObject* parent = nullptr);

    const Guid& TransferId() const { return m_record.TransferId; }
    const std::string& HubReference() const { return m_record.ProjectRef; }
    HubTransferDirection Direction() const { return m_record.Direction; }
    const std::optional<std::string>& BatchId() const { return m_record.BatchId; }
    std::int64_t TotalBytes() const { return m_record.TotalBytes; }
    std::int64_t BytesTransferred() const { return m_bytesTransferred; }
    const HubTransferPayload& Payload() const { return m_record.Payload; }
    const DateTimeOffset& CreatedAtUtc() const { return m_record.CreatedAtUtc; }
    const DateTimeOffset& UpdatedAtUtc() const { return m_updatedAtUtc; }

    HubTransferItemState State() const { return m_state; }
    void SetState(HubTransferItemState state);

    bool IsActiveElsewhere() const { return m_activeElsewhere; }
    void SetIsActiveElsewhere(bool value);

    // The bytes on disk (0 when negative), stamped now.
    void ApplyDiskProgress(std::int64_t bytes);

    // A saved transfer that this window may start: not active elsewhere, not waiting for a reconnect, and Queued,
    // ReadyToResume, or Failed (a failure that a receive policy refused only when it can be retried).
    bool IsPending() const;

    // The stored lifecycle of a row state.
    static HubTransferLifecycle ToLifecycle(HubTransferItemState state);
    // The record for the store: the row's state, bytes and update time; no runner lease (the store keeps the
    // stored one).
    HubTransferSessionRecord ToRecord() const;

    QString statusText() const;
    qint64 bytesTransferred() const { return m_bytesTransferred; }
    qint64 totalBytes() const { return m_record.TotalBytes; }
    double progress() const;

signals:
    void statusTextChanged();
    void isActiveElsewhereChanged();
    void bytesTransferredChanged();
    void stateChanged();

private:
    HubTransferSessionRecord m_record;
    std::shared_ptr<Clock> m_clock;
    HubTransferItemState m_state;
    std::int64_t m_bytesTransferred;
    DateTimeOffset m_updatedAtUtc;
    bool m_activeElsewhere = false;
};

}  // namespace brevantix
