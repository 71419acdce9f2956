/*
 * Pins the transition tables of the app visibility and window close machines as text, through
 * CheckMachineTable. Both machines end in a state whose rule is "none", which no trigger leaves.
 */
#include "app/machines/window_machines.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix {
namespace {

// Quit is open from both the visible and the hidden state, but CancelQuit leads to Visible, so an
// app that was hidden in the tray comes back visible. The arrows add up to 2 + 2 + 2 + 0 = 6.
TEST(HubMachineTables, HubAppVisibilityMachine) {
    testkit::CheckMachineTable<HubAppVisibilityMachine>({
        .ClassName = "HubAppVisibilityMachine",
        .States = "Visible 0, HiddenInTray 1, Exiting 2, Exited 3",
        .Triggers = "HideToTray 0, Show 1, Quit 2, CancelQuit 3, ExitCompleted 4",
        .Initial = "Visible",
        .Rules =
            {
                {"Visible", "HideToTray → HiddenInTray; Quit → Exiting"},
                {"HiddenInTray", "Show → Visible; Quit → Exiting"},
                {"Exiting", "CancelQuit → Visible; ExitCompleted → Exited"},
                {"Exited", "none"},
            },
        .Permits = 6,
        .Ignores = 0,
        .Reentries = 0,
    });
}

// Cancel works only while edits are being resolved; after Confirm the one move left is
// ShutdownCompleted.
TEST(HubMachineTables, HubWindowCloseMachine) {
    testkit::CheckMachineTable<HubWindowCloseMachine>({
        .ClassName = "HubWindowCloseMachine",
        .States = "Idle 0, ResolvingEdits 1, ShuttingDown 2, Completed 3",
        .Triggers = "Begin 0, Cancel 1, Confirm 2, ShutdownCompleted 3",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "Begin → ResolvingEdits"},
                {"ResolvingEdits", "Cancel → Idle; Confirm → ShuttingDown"},
                {"ShuttingDown", "ShutdownCompleted → Completed"},
                {"Completed", "none"},
            },
        .Permits = 4,
        .Ignores = 0,
        .Reentries = 0,
    });
}

}  // namespace
}  // namespace brevantix
