/*
 * Pins the complete transition tables of four hub state machines. Each test hands the shared table
 * checker the expected names, numbers, starting state and rules of one machine, written as text in
 * the form "trigger → next state". The totals repeat what the rules say: each arrow is one permit
 * and each "reenters" one reentry. A changed transition therefore has to be changed here too, in
 * the rule text and, when one is added or removed, in the total.
 */
#include "engine/hub/hub_transfer_machines.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix::hub_transfer_machines_test {
namespace {

// The plain path is Begin, DataStarted, DataComplete, PostBegin and PostEnd, which leads from
// Queued through Gathering, Transferring, Finalizing and PostProcessing to Completed. Finalizing
// also takes PostEnd directly when there is no post-processing step. An interrupted item gathers
// in ReadyToResume, and Resume sends it back to Gathering, while a Paused item resumes straight
// into Transferring.
TEST(HubMachineTables, HubTransferItemMachine) {
    // A cancel by the user goes through Cancelling and needs CancelComplete to reach
    // CancelledByUser; a cancel by the owner ends the item at once and is not accepted from
    // Finalizing on. Retry works from Failed and CancelledByOwner, while Completed and
    // CancelledByUser accept only Reset. DataStarted depends on the state: from Gathering it
    // starts the transfer, from PreChecking it leads to AwaitingApproval, where Approved is still
    // needed.
    testkit::CheckMachineTable<HubTransferItemMachine>({
        .ClassName = "HubTransferItemMachine",
        .States = "Queued 0, Gathering 1, Preparing 2, PreChecking 3, AwaitingApproval 4, Transferring 5, Paused 6, "
                  "Finalizing 7, PostProcessing 8, Completed 9, CancelledByUser 10, CancelledByOwner 11, Failed 12, "
                  "Deferring 13, ReadyToResume 14, Cancelling 15, WaitingForReconnect 16",
        .Triggers =
            "ReconnectRequested 0, StopAutoResume 1, Begin 2, PreCheckBegin 3, Approved 4, Rejected 5, DataStarted 6, "
            "Pause 7, Resume 8, DataComplete 9, PostBegin 10, PostEnd 11, CancelByUser 12, CancelByOwner 13, Fail 14, "
            "Retry 15, Reset 16, Defer 17, Deferred 18, SessionLost 19, Recover 20, CancelComplete 21",
        .Initial = "",
        .Rules =
            {
                {"Queued",
                 "Begin → Gathering; CancelByUser → Cancelling; CancelByOwner → CancelledByOwner; Fail → Failed"},
                {"Gathering",
                 "ReconnectRequested → WaitingForReconnect; PreCheckBegin → PreChecking; DataStarted → Transferring; "
                 "CancelByUser → Cancelling; CancelByOwner → CancelledByOwner; Fail → Failed; Defer → Deferring; "
                 "SessionLost → ReadyToResume; Recover → ReadyToResume"},
                {"Preparing",
                 "ReconnectRequested → WaitingForReconnect; PreCheckBegin → PreChecking; DataStarted → Transferring; "
                 "CancelByUser → Cancelling; CancelByOwner → CancelledByOwner; Fail → Failed; Defer → Deferring; "
                 "SessionLost → ReadyToResume; Recover → ReadyToResume"},
                {"PreChecking",
                 "ReconnectRequested → WaitingForReconnect; Approved → Transferring; Rejected → Failed; DataStarted → "
                 "AwaitingApproval; CancelByOwner → CancelledByOwner; Fail → Failed; Defer → Deferring; SessionLost → "
                 "ReadyToResume; Recover → ReadyToResume"},
                {"AwaitingApproval",
                 "ReconnectRequested → WaitingForReconnect; Approved → Transferring; Rejected → Failed; CancelByOwner "
                 "→ CancelledByOwner; Fail → Failed; Defer → Deferring; SessionLost → ReadyToResume; Recover → "
                 "ReadyToResume"},
                {"Transferring",
                 "ReconnectRequested → WaitingForReconnect; Pause → Paused; DataComplete → Finalizing; CancelByUser → "
                 "Cancelling; CancelByOwner → CancelledByOwner; Fail → Failed; Defer → Deferring; SessionLost → "
                 "ReadyToResume; Recover → ReadyToResume"},
                {"Paused",
                 "Resume → Transferring; CancelByUser → Cancelling; CancelByOwner → CancelledByOwner; Fail → Failed; "
                 "Defer → Deferring; SessionLost → ReadyToResume; Recover → ReadyToResume"},
                {"Finalizing",
                 "PostBegin → PostProcessing; PostEnd → Completed; CancelByUser → Cancelling; Fail → Failed; Recover → "
                 "ReadyToResume"},
                {"PostProcessing",
                 "PostEnd → Completed; CancelByUser → Cancelling; Fail → Failed; Recover → ReadyToResume"},
                {"Completed", "Reset → Queued"},
                {"CancelledByUser", "Reset → Queued"},
                {"CancelledByOwner", "Retry → Queued; Reset → Queued"},
                {"Failed", "Retry → Queued; Reset → Queued"},
                {"Deferring",
                 "Fail → Failed; Deferred → ReadyToResume; SessionLost → ReadyToResume; Recover → ReadyToResume"},
                {"ReadyToResume",
                 "ReconnectRequested → WaitingForReconnect; Resume → Gathering; CancelByUser → Cancelling; Fail → "
                 "Failed"},
                {"Cancelling", "Fail → Failed; Recover → ReadyToResume; CancelComplete → CancelledByUser"},
                {"WaitingForReconnect",
                 "StopAutoResume → ReadyToResume; Resume → Gathering; Fail → Failed; Defer → ReadyToResume; Recover → "
                 "ReadyToResume"},
            },
        .Permits = 86,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Acquire is accepted only in Idle, so the session serves one transfer at a time. How it becomes
// free depends on draining: Release ends a Busy session, but after Drain only Released leads back
// to Idle.
TEST(HubMachineTables, HubSessionTransferMachine) {
    testkit::CheckMachineTable<HubSessionTransferMachine>({
        .ClassName = "HubSessionTransferMachine",
        .States = "Idle 0, Busy 1, Draining 2",
        .Triggers = "Acquire 0, Drain 1, Release 2, Released 3",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "Acquire → Busy"},
                {"Busy", "Drain → Draining; Release → Idle"},
                {"Draining", "Released → Idle"},
            },
        .Permits = 4,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Every state but Idle accepts Finish, so an owner transfer can be ended from wherever it stands.
// AcceptOffer and DrainPreparation are open only while Preparing, and streaming may start from
// Preparing or Accepting. Once Draining, Finish is the only way on.
TEST(HubMachineTables, HubOwnerTransferMachine) {
    testkit::CheckMachineTable<HubOwnerTransferMachine>({
        .ClassName = "HubOwnerTransferMachine",
        .States = "Idle 0, Preparing 1, Accepting 2, Draining 3, Transferring 4",
        .Triggers = "Begin 0, AcceptOffer 1, DrainPreparation 2, StartStreaming 3, Finish 4",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "Begin → Preparing"},
                {"Preparing",
                 "AcceptOffer → Accepting; DrainPreparation → Draining; StartStreaming → Transferring; Finish → Idle"},
                {"Accepting", "StartStreaming → Transferring; Finish → Idle"},
                {"Draining", "Finish → Idle"},
                {"Transferring", "Finish → Idle"},
            },
        .Permits = 9,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Some names are both trigger and state: in "Loaded → Loaded" the left one is the trigger.
// Reconnect drops every state but Unloaded back to Unloaded.
TEST(HubMachineTables, HubRemoteNodeMachine) {
    // Invalidate depends on whether a load is running. During Loading or Reloading it moves to
    // ReloadQueued, which remembers that the running load is already out of date; a further
    // Invalidate there reenters the state and is the one reentry counted. In Loaded it only marks
    // the node Stale, and the next Expand loads it again.
    testkit::CheckMachineTable<HubRemoteNodeMachine>({
        .ClassName = "HubRemoteNodeMachine",
        .States = "Unloaded 0, Loading 1, Loaded 2, Reloading 3, Failed 4, ReloadQueued 5, Stale 6",
        .Triggers = "Expand 0, Loaded 1, Reload 2, Failed 3, Retry 4, Reconnect 5, Invalidate 6",
        .Initial = "Unloaded",
        .Rules =
            {
                {"Unloaded", "Expand → Loading"},
                {"Loading", "Loaded → Loaded; Failed → Failed; Reconnect → Unloaded; Invalidate → ReloadQueued"},
                {"Loaded", "Reload → Reloading; Reconnect → Unloaded; Invalidate → Stale"},
                {"Reloading", "Loaded → Loaded; Failed → Failed; Reconnect → Unloaded; Invalidate → ReloadQueued"},
                {"Failed", "Retry → Loading; Reconnect → Unloaded"},
                {"ReloadQueued", "Loaded → Loaded; Failed → Failed; Reconnect → Unloaded; Invalidate reenters"},
                {"Stale", "Expand → Loading; Reconnect → Unloaded"},
            },
        .Permits = 19,
        .Ignores = 0,
        .Reentries = 1,
    });
}

}  // namespace
}  // namespace brevantix::hub_transfer_machines_test
