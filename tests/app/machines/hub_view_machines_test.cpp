/*
 * Pins the transition tables of five Hub view state machines, one test per machine. Each test
 * hands CheckMachineTable a description written as text: states and triggers with their numbers,
 * the initial state, and for each state the triggers it takes with their targets. Permits equals
 * the number of arrows in Rules, and the zeros for Ignores and Reentries match rules that list
 * neither. A change to a machine's numbering or moves has to be matched here.
 */
#include "app/machines/hub_view_machines.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix::hub_view_machines_test {
namespace {

// The two selections can swap directly without passing through None, and 2 + 2 + 2 arrows make the
// 6 permits. Selecting the kind that is already selected is not listed as a move.
TEST(HubMachineTables, HubSelectionMachine) {
    testkit::CheckMachineTable<HubSelectionMachine>({
        .ClassName = "HubSelectionMachine",
        .States = "None 0, CreatedSelected 1, JoinedSelected 2",
        .Triggers = "SelectCreated 0, SelectJoined 1, Clear 2",
        .Initial = "None",
        .Rules =
            {
                {"None", "SelectCreated → CreatedSelected; SelectJoined → JoinedSelected"},
                {"CreatedSelected", "SelectJoined → JoinedSelected; Clear → None"},
                {"JoinedSelected", "SelectCreated → CreatedSelected; Clear → None"},
            },
        .Permits = 6,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Departing is reached only through Confirming, and Reset leads back to Idle from both later
// states.
TEST(HubMachineTables, HubDepartureMachine) {
    testkit::CheckMachineTable<HubDepartureMachine>({
        .ClassName = "HubDepartureMachine",
        .States = "Idle 0, Confirming 1, Departing 2",
        .Triggers = "Begin 0, Confirm 1, Reset 2",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "Begin → Confirming"},
                {"Confirming", "Confirm → Departing; Reset → Idle"},
                {"Departing", "Reset → Idle"},
            },
        .Permits = 4,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Open names both a trigger and a state, so "Open → Open" under Closed is a move to the other
// state and not a re-entry.
TEST(HubMachineTables, HubUploadWizardMachine) {
    testkit::CheckMachineTable<HubUploadWizardMachine>({
        .ClassName = "HubUploadWizardMachine",
        .States = "Closed 0, Open 1",
        .Triggers = "Open 0, Close 1",
        .Initial = "Closed",
        .Rules =
            {
                {"Closed", "Open → Open"},
                {"Open", "Close → Closed"},
            },
        .Permits = 2,
        .Ignores = 0,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubAccessModeMachine) {
    testkit::CheckMachineTable<HubAccessModeMachine>({
        .ClassName = "HubAccessModeMachine",
        .States = "Permissive 0, Restrictive 1",
        .Triggers = "UsePermissive 0, UseRestrictive 1",
        .Initial = "",
        .Rules =
            {
                {"Permissive", "UseRestrictive → Restrictive"},
                {"Restrictive", "UsePermissive → Permissive"},
            },
        .Permits = 2,
        .Ignores = 0,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubPermissionsPanelMachine) {
    testkit::CheckMachineTable<HubPermissionsPanelMachine>({
        .ClassName = "HubPermissionsPanelMachine",
        .States = "Closed 0, Open 1",
        .Triggers = "Open 0, Close 1",
        .Initial = "",
        .Rules =
            {
                {"Closed", "Open → Open"},
                {"Open", "Close → Closed"},
            },
        .Permits = 2,
        .Ignores = 0,
        .Reentries = 0,
    });
}

}  // namespace
}  // namespace brevantix::hub_view_machines_test
