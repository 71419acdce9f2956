/*
 * Checks the logo machine's states, triggers, start state and per-state rules against a written
 * table.
 */
#include "app/machines/workspace_logo_machine.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix {
namespace {

TEST(HubMachineTables, WorkspaceLogoMachine) {
    // Permits is the number of arrows in Rules (1 + 3 + 1 + 2 = 7) and Ignores the number of
    // ignored triggers, so both totals change with the rules.
    testkit::CheckMachineTable<WorkspaceLogoMachine>({
        .ClassName = "WorkspaceLogoMachine",
        .States = "Empty 0, Loading 1, Ready 2, Unavailable 3",
        .Triggers = "Reset 0, Load 1, Loaded 2, Failed 3",
        .Initial = "Empty",
        .Rules =
            {
                {"Empty", "Load → Loading; Reset ignored"},
                {"Loading", "Reset → Empty; Loaded → Ready; Failed → Unavailable"},
                {"Ready", "Reset → Empty; Loaded ignored"},
                {"Unavailable", "Reset → Empty; Load → Loading"},
            },
        .Permits = 7,
        .Ignores = 2,
        .Reentries = 0,
    });
}

}  // namespace
}  // namespace brevantix
