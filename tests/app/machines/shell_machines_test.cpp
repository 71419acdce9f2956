/*
 * Pins the transition tables of the startup and quick transfer invite machines as text, through
 * the shared CheckMachineTable helper. Ignores and Reentries are not given, so the defaults of the
 * table type apply.
 */
#include "app/machines/shell_machines.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix {
namespace {

// Checking and Applying exclude each other: each starts from Idle and must Complete before the
// other can begin.
TEST(HubMachineTables, StartupOperationMachine) {
    testkit::CheckMachineTable<StartupOperationMachine>({
        .ClassName = "StartupOperationMachine",
        .States = "Idle 0, Checking 1, Applying 2",
        .Triggers = "Check 0, Apply 1, Complete 2",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "Check → Checking; Apply → Applying"},
                {"Checking", "Complete → Idle"},
                {"Applying", "Complete → Idle"},
            },
        .Permits = 4,
    });
}

// StartupPending can be skipped, but once entered its only way on is Begin.
TEST(HubMachineTables, QuickTransferInviteMachine) {
    testkit::CheckMachineTable<QuickTransferInviteMachine>({
        .ClassName = "QuickTransferInviteMachine",
        .States = "Idle 0, StartupPending 1, Handling 2",
        .Triggers = "QueueStartup 0, Begin 1, Finish 2",
        .Initial = "Idle",
        .Rules =
            {
                {"Idle", "QueueStartup → StartupPending; Begin → Handling"},
                {"StartupPending", "Begin → Handling"},
                {"Handling", "Finish → Idle"},
            },
        .Permits = 4,
    });
}

}  // namespace
}  // namespace brevantix
