/*
 * Fills a peer session's machine with its rule table, one block per state. A session leaves
 * Disconnected for Idle, passes through Negotiating into Transferring, and from there pauses,
 * completes or falls back to Idle. One callback serves as both entry and exit action of
 * Transferring.
 */
#include "engine/transfer/peer_state_machine.hpp"

namespace brevantix {

void ConfigurePeerStateMachine(PeerStateMachine& machine, std::function<void()> transferringChanged) {
    using S = PeerState;
    using T = PeerTrigger;
    // CallOnDisconnected fires Disconnect and then Cancel, so the second trigger arrives here; the
    // Ignore rules let it pass without a state change.
    machine.Configure(S::Disconnected).Permit(T::Connect, S::Idle).Ignore(T::Disconnect).Ignore(T::Cancel);
    machine.Configure(S::Idle)
        .Permit(T::OfferSent, S::Negotiating)
        .Permit(T::OfferReceived, S::Negotiating)
        .Permit(T::Disconnect, S::Disconnected)
        .Ignore(T::Cancel);
    machine.Configure(S::Negotiating)
        .Permit(T::Accept, S::Transferring)
        .Permit(T::Reject, S::Idle)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected);
    machine.Configure(S::Transferring)
        .Permit(T::Pause, S::Paused)
        .Permit(T::Finish, S::Completed)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected)
        .OnEntry([transferringChanged](const PeerStateMachine::Transition&) { transferringChanged(); })
        .OnExit([transferringChanged](const PeerStateMachine::Transition&) { transferringChanged(); });
    machine.Configure(S::Paused)
        .Permit(T::Resume, S::Transferring)
        .Permit(T::Cancel, S::Idle)
        .Permit(T::Disconnect, S::Disconnected);
    // The one state with a StartTransfer rule, which skips a new negotiation.
    machine.Configure(S::Completed)
        .Permit(T::StartTransfer, S::Transferring)
        .Permit(T::OfferSent, S::Negotiating)
        .Permit(T::OfferReceived, S::Negotiating)
        .Permit(T::Disconnect, S::Disconnected)
        .Permit(T::Cancel, S::Idle);
}

}  // namespace brevantix
