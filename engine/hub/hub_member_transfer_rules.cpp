/*
 * Relates incoming transfer ids and pushed states to the transfer the member is running.
 * ApplyHubTransferState asks Matches whether the state is about that transfer, then picks at most
 * one effect and returns it with the support flag meant for HubStopAcknowledgementSupport. Nothing
 * here changes the running transfer.
 */
#include "engine/hub/hub_member_transfer_rules.hpp"

#include "engine/hub/hub_transfer_refusals.hpp"

namespace brevantix {

bool HubMemberRunningTransfer::Matches(const Guid& transferId) const {
    if (transferId.IsEmpty()) {
        return false;
    }
    return transferId == TransferId || transferId == RequestTransferId || transferId == SavedTransferId;
}

bool HubMemberRunningTransfer::IsAnsweredBy(const Guid& responseTransferId) const {
    return responseTransferId.IsEmpty() || responseTransferId == TransferId;
}

void HubStopAcknowledgementSupport::ObserveResponse(bool supportsStopAcknowledgement) {
    if (supportsStopAcknowledgement) {
        // Supported is final: neither observer leaves it once set, while NotSupported still gives
        // way to a later true.
        m_value = Value::Supported;
    } else if (m_value == Value::Unknown) {
        m_value = Value::NotSupported;
    }
}

void HubStopAcknowledgementSupport::ObserveState(bool supportsStopAcknowledgement) {
    if (supportsStopAcknowledgement) {
        m_value = Value::Supported;
    }
}

HubTransferStateOutcome ApplyHubTransferState(const HubTransferState& state,
                                              const std::optional<HubMemberRunningTransfer>& running) {
    HubTransferStateOutcome outcome{.SupportsStopAcknowledgement = state.SupportsStopAcknowledgement};
    const bool aboutRunning = running && running->Matches(state.TransferId);
    // Returns even when nothing matches, so an acknowledgement that also carries the deferred code
    // cannot reach the DeferredByOwner case below.
    if (state.State == HubTransferLifecycle::ReadyToResume && state.ActionId) {
        // state.ActionId holds a value here, so an absent AwaitedActionId compares unequal.
        if (aboutRunning && running->Direction && state.Direction == *running->Direction &&
            state.ActionId == running->AwaitedActionId) {
            outcome.Effect = HubTransferStateEffect::StopAcknowledged;
        }
        return outcome;
    }
    if (state.State == HubTransferLifecycle::CancelledByOwner && state.ErrorCode == HubTransferCodes::RemovedByOwner &&
        !aboutRunning) {
        outcome.Effect = HubTransferStateEffect::RemovedByOwner;
        return outcome;
    }
    if (state.State == HubTransferLifecycle::ReadyToResume && state.ErrorCode == HubTransferCodes::DeferredByOwner &&
        aboutRunning) {
        outcome.Effect = HubTransferStateEffect::DeferredByOwner;
    }
    return outcome;
}

}  // namespace brevantix
