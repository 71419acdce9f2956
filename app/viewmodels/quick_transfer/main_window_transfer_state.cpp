// What the transfer room pages show: members derived from the screen state, the progress, the transfer phase, the
// receive approval, the storage state and the peer session, with the change notifications that keep them current.
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/net/connection_diagnostics.hpp"
#include "engine/receive/transfer_storage_status.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// Qt adds a connection on every connect call, so this must run once per model; a second run would
// emit each derived signal twice per change.
void MainWindowViewModel::InitializeTransferRoomState() {
    using M = MainWindowViewModel;
    // Each source change re-announces the members read from it.
    connect(this, &M::accountRecordChanged, this, &M::workspaceBrandingChanged);
    connect(m_room, &RoomViewModel::currentPeerInfoChanged, this, &M::workspaceBrandingChanged);
    // canSend reads the progress, the approval state and the staged items, so each of these three
    // must re-announce it. Phase transitions are announced separately below.
    for (auto source : {&M::progressChanged, &M::receiveApprovalChanged, &M::stagedItemsChanged}) {
        connect(this, source, this, &M::canSendChanged);
    }
    for (auto source : {&M::progressChanged, &M::receiveApprovalChanged}) {
        connect(this, source, this, &M::transferFlagsChanged);
    }
    connect(this, &M::stateChanged, this, &M::NotifyPeerSessionChanged);
    // The handler captures the bare model pointer, so the machine must not fire it once the model
    // is gone.
    m_phaseMachine->OnTransitioned([this](const PhaseMachine::Transition&) {
        emit transferFlagsChanged();
        emit canSendChanged();
        emit canCancelBatchOfferChanged();
    });
}

// These three getters combine m_state with the live peer's own state. A peer change that leaves
// m_state as it was does not pass through stateChanged, so it needs a call to this method to be
// announced.
void MainWindowViewModel::NotifyPeerSessionChanged() {
    emit canResumeChanged();
    emit isPausedByRemoteChanged();
    emit canSaveStorageTransferChanged();
}

QVariant MainWindowViewModel::workspaceBranding() const {
    return QVariant::fromValue(PeerBrandingValue(WorkspaceBranding()));
}

bool MainWindowViewModel::isSameWorkspace() const {
    return WorkspaceBranding().IsSameWorkspace;
}

bool MainWindowViewModel::showExternalBadge() const {
    return WorkspaceBranding().ShowExternalBadge();
}

// Anything other than active relay mode reports Direct, also when no connection exists yet. The
// enum leaves as a plain int, so its numeric values matter to whoever reads it.
int MainWindowViewModel::connectionRoute() const {
    return static_cast<int>(m_room->isRelayModeActive() ? ConnectionRouteStatus::Relay : ConnectionRouteStatus::Direct);
}

// Every condition must hold: with three items staged and nothing being sent, an approval state of
// Inspecting still gives false.
bool MainWindowViewModel::canSend() const {
    return m_stagedItems->count() > 0 && !m_progress.IsTransferInitiated && !m_progress.IsSending &&
           !isWebhookChecking() && !isWebhookProcessing() && !isReceivePolicyWaiting();
}

CommandBase* MainWindowViewModel::sendFilesCommand() {
    return LazyCommand(m_sendFilesCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SendFilesAsync(); }, {}, "send the staged files", this);
    });
}

// True when the local side has a pause to lift. With the initiator at Both, canResume and
// isPausedByRemote are true together, so the two must not be treated as opposites.
bool MainWindowViewModel::canResume() const {
    if (m_state != AppState::InRoom_Paused || !m_peer) {
        return false;
    }
    const PauseInitiator initiator = m_peer->CurrentPauseInitiator();
    return initiator == PauseInitiator::Local || initiator == PauseInitiator::Both;
}

bool MainWindowViewModel::isPausedByRemote() const {
    if (m_state != AppState::InRoom_Paused || !m_peer) {
        return false;
    }
    const PauseInitiator initiator = m_peer->CurrentPauseInitiator();
    return initiator == PauseInitiator::Remote || initiator == PauseInitiator::Both;
}

// Covers only the stage before data flows: once m_state is InRoom_Transferring this is false, even
// while IsSending stays true.
bool MainWindowViewModel::canCancelBatchOffer() const {
    return (m_state == AppState::InRoom_Gathering || m_state == AppState::InRoom_Negotiating) &&
           m_progress.IsSending && !isWebhookChecking() && !isWebhookProcessing();
}

bool MainWindowViewModel::showTransferControls() const {
    return !isWebhookChecking() && !isWebhookProcessing() && !isTransferFinalizing() && !isReceivePolicyWaiting();
}

bool MainWindowViewModel::isReceivePolicyWaiting() const {
    return m_receiveApproval == ReceiveApprovalState::Inspecting ||
           m_receiveApproval == ReceiveApprovalState::AwaitingConfirmation;
}

QString MainWindowViewModel::receivePolicyStatus() const {
    return isReceivePolicyWaiting() ? QStringLiteral("Checking destination...") : QString();
}

bool MainWindowViewModel::canOpenReceivedPath() const {
    return m_runtime != nullptr && m_runtime->Profile() == WindowPresentationProfile::Desktop &&
           !m_progress.ReceivedOutputPath.trimmed().isEmpty() && !m_progress.IsProgressVisible;
}

// The storage text only covers m_statusMessage and does not overwrite it, so the ordinary message
// shows again once the storage is Available or the room leaves the active states.
QString MainWindowViewModel::transferStatusMessage() const {
    return showStorageRecoveryActions() ? ToQString(TransferStorageStatus::Text(m_transferStorageState))
                                        : m_statusMessage;
}

// InRoom_Paused is not in the list, so a paused room shows its normal status even with a storage
// problem.
bool MainWindowViewModel::showStorageRecoveryActions() const {
    return m_transferStorageState != TransferStorageState::Available &&
           (m_state == AppState::InRoom_Gathering || m_state == AppState::InRoom_Negotiating ||
            m_state == AppState::InRoom_Transferring);
}

// The model's state alone is not enough: it may be InRoom_Gathering while the peer has no batch
// under way, so the peer itself must be Negotiating or Transferring.
bool MainWindowViewModel::canSaveStorageTransfer() const {
    if (!showStorageRecoveryActions() || !m_peer) {
        return false;
    }
    const PeerState session = m_peer->State();
    return session == PeerState::Negotiating || session == PeerState::Transferring;
}

}  // namespace brevantix
