/*
 * Builds the transition tables of four hub state machines and gives the text name of each of their
 * states and triggers. Each constructor passes its machine's name and first state to
 * HubStateMachine, then lists with Configure and Permit which trigger leads from which state to
 * which; a pair that is not listed is not permitted. The tables hold no actions: work that belongs
 * to a transition is up to the code that fires the trigger. The machines share no state with one
 * another.
 */
#include "engine/hub/hub_transfer_machines.hpp"

namespace brevantix {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a name. The views refer to string literals and stay valid for the life of the
// process.
std::string_view EnumName(HubTransferItemState value) {
    switch (value) {
        case HubTransferItemState::Queued:
            return "Queued";
        case HubTransferItemState::Gathering:
            return "Gathering";
        case HubTransferItemState::Preparing:
            return "Preparing";
        case HubTransferItemState::PreChecking:
            return "PreChecking";
        case HubTransferItemState::AwaitingApproval:
            return "AwaitingApproval";
        case HubTransferItemState::Transferring:
            return "Transferring";
        case HubTransferItemState::Paused:
            return "Paused";
        case HubTransferItemState::Finalizing:
            return "Finalizing";
        case HubTransferItemState::PostProcessing:
            return "PostProcessing";
        case HubTransferItemState::Completed:
            return "Completed";
        case HubTransferItemState::CancelledByUser:
            return "CancelledByUser";
        case HubTransferItemState::CancelledByOwner:
            return "CancelledByOwner";
        case HubTransferItemState::Failed:
            return "Failed";
        case HubTransferItemState::Deferring:
            return "Deferring";
        case HubTransferItemState::ReadyToResume:
            return "ReadyToResume";
        case HubTransferItemState::Cancelling:
            return "Cancelling";
        case HubTransferItemState::WaitingForReconnect:
            return "WaitingForReconnect";
    }
    // Reached only by a number outside the enum, such as 17 cast to the type, since the last state
    // is 16; the caller then gets an empty view.
    return {};
}

std::string_view EnumName(HubTransferItemTrigger value) {
    switch (value) {
        case HubTransferItemTrigger::ReconnectRequested:
            return "ReconnectRequested";
        case HubTransferItemTrigger::StopAutoResume:
            return "StopAutoResume";
        case HubTransferItemTrigger::Begin:
            return "Begin";
        case HubTransferItemTrigger::PreCheckBegin:
            return "PreCheckBegin";
        case HubTransferItemTrigger::Approved:
            return "Approved";
        case HubTransferItemTrigger::Rejected:
            return "Rejected";
        case HubTransferItemTrigger::DataStarted:
            return "DataStarted";
        case HubTransferItemTrigger::Pause:
            return "Pause";
        case HubTransferItemTrigger::Resume:
            return "Resume";
        case HubTransferItemTrigger::DataComplete:
            return "DataComplete";
        case HubTransferItemTrigger::PostBegin:
            return "PostBegin";
        case HubTransferItemTrigger::PostEnd:
            return "PostEnd";
        case HubTransferItemTrigger::CancelByUser:
            return "CancelByUser";
        case HubTransferItemTrigger::CancelByOwner:
            return "CancelByOwner";
        case HubTransferItemTrigger::Fail:
            return "Fail";
        case HubTransferItemTrigger::Retry:
            return "Retry";
        case HubTransferItemTrigger::Reset:
            return "Reset";
        case HubTransferItemTrigger::Defer:
            return "Defer";
        case HubTransferItemTrigger::Deferred:
            return "Deferred";
        case HubTransferItemTrigger::SessionLost:
            return "SessionLost";
        case HubTransferItemTrigger::Recover:
            return "Recover";
        case HubTransferItemTrigger::CancelComplete:
            return "CancelComplete";
    }
    return {};
}

// The full path is Queued, Gathering, PreChecking, Transferring, Finalizing, PostProcessing,
// Completed. The pre-check and the post-processing can each be skipped. The table is the same
// whatever the initial state, so a machine created midway follows the same rules from there on.
HubTransferItemMachine::HubTransferItemMachine(HubTransferItemState initial)
    : HubStateMachine("HubTransferItemMachine", initial) {
    using S = HubTransferItemState;
    using T = HubTransferItemTrigger;
    // The two cancels differ here and wherever both are permitted: a user's cancel passes through
    // Cancelling and needs CancelComplete, while an owner's cancel ends the transfer at once.
    Configure(S::Queued)
        .Permit(T::Begin, S::Gathering)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed);
    // DataStarted goes straight to Transferring when no pre-check was begun. An interruption takes
    // one step with SessionLost or Recover, but two with Defer, which waits in Deferring for
    // Deferred.
    Configure(S::Gathering)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::PreCheckBegin, S::PreChecking)
        .Permit(T::DataStarted, S::Transferring)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // The exits equal those of Gathering, so a machine created here goes on without a Begin, which
    // has a rule only in Queued.
    Configure(S::Preparing)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::PreCheckBegin, S::PreChecking)
        .Permit(T::DataStarted, S::Transferring)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // DataStarted means something else here than in Gathering: the verdict is still open, so it
    // leads to AwaitingApproval and not to Transferring. A rejection ends in Failed, from which
    // Retry is possible.
    Configure(S::PreChecking)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::Approved, S::Transferring)
        .Permit(T::Rejected, S::Failed)
        .Permit(T::DataStarted, S::AwaitingApproval)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // Entered when data starts before the verdict. Approved then leads to Transferring by itself;
    // DataStarted must not be fired again, as neither this state nor Transferring has a rule for
    // it.
    Configure(S::AwaitingApproval)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::Approved, S::Transferring)
        .Permit(T::Rejected, S::Failed)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // The only state that accepts Pause or DataComplete, so a paused transfer must be resumed
    // before it can complete.
    Configure(S::Transferring)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::Pause, S::Paused)
        .Permit(T::DataComplete, S::Finalizing)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // Resume continues in Transferring as long as the pause lasts. If the session is lost
    // meanwhile, the row moves to ReadyToResume, where the same trigger leads back to Gathering
    // instead.
    Configure(S::Paused)
        .Permit(T::Resume, S::Transferring)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::CancelByOwner, S::CancelledByOwner)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::Deferring)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // All data has arrived at this point, and SessionLost, Defer and CancelByOwner have no rule
    // from here on; Recover is what still leads to ReadyToResume. PostEnd without PostBegin
    // completes a transfer that has no post-processing.
    Configure(S::Finalizing)
        .Permit(T::PostBegin, S::PostProcessing)
        .Permit(T::PostEnd, S::Completed)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Recover, S::ReadyToResume);
    // The exits of Finalizing without PostBegin, so post-processing cannot be begun twice.
    Configure(S::PostProcessing)
        .Permit(T::PostEnd, S::Completed)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Recover, S::ReadyToResume);
    // A finished row leaves only by Reset. Retry has a rule just in CancelledByOwner and Failed,
    // so code that offers a retry must tell the end states apart.
    Configure(S::Completed).Permit(T::Reset, S::Queued);
    Configure(S::CancelledByUser).Permit(T::Reset, S::Queued);
    Configure(S::CancelledByOwner).Permit(T::Retry, S::Queued).Permit(T::Reset, S::Queued);
    Configure(S::Failed).Permit(T::Retry, S::Queued).Permit(T::Reset, S::Queued);
    // Resume has no rule until the deferral is settled. A session lost meanwhile gives the same
    // result as Deferred, so whichever fires first moves the row and the other then finds no rule.
    Configure(S::Deferring)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Deferred, S::ReadyToResume)
        .Permit(T::SessionLost, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
    // The meeting point of the interrupted paths. Resume starts over at Gathering, so a resumed
    // transfer can go through the pre-check again. SessionLost and Recover have no rule here, so a
    // second report of the same loss needs a CanFire test.
    Configure(S::ReadyToResume)
        .Permit(T::ReconnectRequested, S::WaitingForReconnect)
        .Permit(T::Resume, S::Gathering)
        .Permit(T::CancelByUser, S::Cancelling)
        .Permit(T::Fail, S::Failed);
    // CancelledByUser is reached only from here, through CancelComplete. Recover turns an
    // unfinished cancel back into a resumable row, and a repeated CancelByUser has no rule.
    Configure(S::Cancelling)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Recover, S::ReadyToResume)
        .Permit(T::CancelComplete, S::CancelledByUser);
    // Resume goes directly to Gathering, while giving up the wait leads to ReadyToResume. Defer
    // skips Deferring here, so no Deferred must follow it.
    Configure(S::WaitingForReconnect)
        .Permit(T::StopAutoResume, S::ReadyToResume)
        .Permit(T::Resume, S::Gathering)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Defer, S::ReadyToResume)
        .Permit(T::Recover, S::ReadyToResume);
}

std::string_view EnumName(HubSessionTransferState value) {
    switch (value) {
        case HubSessionTransferState::Idle:
            return "Idle";
        case HubSessionTransferState::Busy:
            return "Busy";
        case HubSessionTransferState::Draining:
            return "Draining";
    }
    return {};
}

std::string_view EnumName(HubSessionTransferTrigger value) {
    switch (value) {
        case HubSessionTransferTrigger::Acquire:
            return "Acquire";
        case HubSessionTransferTrigger::Drain:
            return "Drain";
        case HubSessionTransferTrigger::Release:
            return "Release";
        case HubSessionTransferTrigger::Released:
            return "Released";
    }
    return {};
}

// The slot is freed in one of two ways: Release from Busy, or Drain and later Released. The two
// similar trigger names are not interchangeable.
HubSessionTransferMachine::HubSessionTransferMachine()
    : HubStateMachine("HubSessionTransferMachine", HubSessionTransferState::Idle) {
    using S = HubSessionTransferState;
    using T = HubSessionTransferTrigger;
    // Acquire has a rule only in Idle, which is what keeps the slot to one holder: it is refused
    // both while Busy and while Draining.
    Configure(S::Idle).Permit(T::Acquire, S::Busy);
    Configure(S::Busy).Permit(T::Drain, S::Draining).Permit(T::Release, S::Idle);
    // A Release that comes after Drain has no rule, so it cannot free the slot early.
    Configure(S::Draining).Permit(T::Released, S::Idle);
}

std::string_view EnumName(HubOwnerTransferState value) {
    switch (value) {
        case HubOwnerTransferState::Idle:
            return "Idle";
        case HubOwnerTransferState::Preparing:
            return "Preparing";
        case HubOwnerTransferState::Accepting:
            return "Accepting";
        case HubOwnerTransferState::Draining:
            return "Draining";
        case HubOwnerTransferState::Transferring:
            return "Transferring";
    }
    return {};
}

std::string_view EnumName(HubOwnerTransferTrigger value) {
    switch (value) {
        case HubOwnerTransferTrigger::Begin:
            return "Begin";
        case HubOwnerTransferTrigger::AcceptOffer:
            return "AcceptOffer";
        case HubOwnerTransferTrigger::DrainPreparation:
            return "DrainPreparation";
        case HubOwnerTransferTrigger::StartStreaming:
            return "StartStreaming";
        case HubOwnerTransferTrigger::Finish:
            return "Finish";
    }
    return {};
}

// Begin is permitted only in Idle, so a second transfer cannot enter the slot before Finish has
// returned it there.
HubOwnerTransferMachine::HubOwnerTransferMachine()
    : HubStateMachine("HubOwnerTransferMachine", HubOwnerTransferState::Idle) {
    using S = HubOwnerTransferState;
    using T = HubOwnerTransferTrigger;
    Configure(S::Idle).Permit(T::Begin, S::Preparing);
    // Streaming may start from here directly or after AcceptOffer. Finish also covers a
    // preparation that is given up.
    Configure(S::Preparing)
        .Permit(T::AcceptOffer, S::Accepting)
        .Permit(T::DrainPreparation, S::Draining)
        .Permit(T::StartStreaming, S::Transferring)
        .Permit(T::Finish, S::Idle);
    Configure(S::Accepting).Permit(T::StartStreaming, S::Transferring).Permit(T::Finish, S::Idle);
    // With no StartStreaming rule, a preparation being drained can no longer turn into a transfer.
    Configure(S::Draining).Permit(T::Finish, S::Idle);
    // Finish is permitted in every state but Idle, so cleanup code that may run twice should test
    // CanFire first.
    Configure(S::Transferring).Permit(T::Finish, S::Idle);
}

std::string_view EnumName(HubRemoteNodeState value) {
    switch (value) {
        case HubRemoteNodeState::Unloaded:
            return "Unloaded";
        case HubRemoteNodeState::Loading:
            return "Loading";
        case HubRemoteNodeState::Loaded:
            return "Loaded";
        case HubRemoteNodeState::Reloading:
            return "Reloading";
        case HubRemoteNodeState::Failed:
            return "Failed";
        case HubRemoteNodeState::ReloadQueued:
            return "ReloadQueued";
        case HubRemoteNodeState::Stale:
            return "Stale";
    }
    return {};
}

// Loaded and Failed are names of both a state and a trigger, so a text made from these names
// should say which of the two it means.
std::string_view EnumName(HubRemoteNodeTrigger value) {
    switch (value) {
        case HubRemoteNodeTrigger::Expand:
            return "Expand";
        case HubRemoteNodeTrigger::Loaded:
            return "Loaded";
        case HubRemoteNodeTrigger::Reload:
            return "Reload";
        case HubRemoteNodeTrigger::Failed:
            return "Failed";
        case HubRemoteNodeTrigger::Retry:
            return "Retry";
        case HubRemoteNodeTrigger::Reconnect:
            return "Reconnect";
        case HubRemoteNodeTrigger::Invalidate:
            return "Invalidate";
    }
    return {};
}

// Reconnect returns every state except Unloaded, which has no rule for it, to Unloaded, so the
// node must be expanded again.
HubRemoteNodeMachine::HubRemoteNodeMachine() : HubStateMachine("HubRemoteNodeMachine", HubRemoteNodeState::Unloaded) {
    using S = HubRemoteNodeState;
    using T = HubRemoteNodeTrigger;
    Configure(S::Unloaded).Permit(T::Expand, S::Loading);
    // An invalidation cannot simply mark the node Stale while a load is running, so it is
    // remembered as ReloadQueued.
    Configure(S::Loading)
        .Permit(T::Loaded, S::Loaded)
        .Permit(T::Failed, S::Failed)
        .Permit(T::Reconnect, S::Unloaded)
        .Permit(T::Invalidate, S::ReloadQueued);
    // With no load running, an invalidation only marks the node Stale; the next Expand loads it
    // again.
    Configure(S::Loaded)
        .Permit(T::Reload, S::Reloading)
        .Permit(T::Reconnect, S::Unloaded)
        .Permit(T::Invalidate, S::Stale);
    Configure(S::Reloading)
        .Permit(T::Loaded, S::Loaded)
        .Permit(T::Failed, S::Failed)
        .Permit(T::Reconnect, S::Unloaded)
        .Permit(T::Invalidate, S::ReloadQueued);
    // Expand has no rule here: a failed node is loaded again through Retry, or through Expand
    // after a Reconnect.
    Configure(S::Failed).Permit(T::Retry, S::Loading).Permit(T::Reconnect, S::Unloaded);
    // Three invalidations during one load leave a single queued reload, as the second and third
    // only reenter. Loaded leads to Loaded just as from Loading, so a caller must read the queued
    // state before firing that trigger.
    Configure(S::ReloadQueued)
        .Permit(T::Loaded, S::Loaded)
        .Permit(T::Failed, S::Failed)
        .Permit(T::Reconnect, S::Unloaded)
        .PermitReentry(T::Invalidate);
    // Expand leads to Loading, not Reloading, which is entered only by Reload from Loaded.
    Configure(S::Stale).Permit(T::Expand, S::Loading).Permit(T::Reconnect, S::Unloaded);
}

}  // namespace brevantix
