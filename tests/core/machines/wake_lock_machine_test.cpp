/*
 * Pins the whole transition table of HubWakeLockMachine: state and trigger numbers, the initial
 * state and each permitted move. Permits counts the arrows in the rules, 1 + 2 + 1 + 1 + 2 = 7, so
 * adding or removing a rule means changing that number too.
 */
#include "engine/core/machines/wake_lock_machine.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix {
namespace {

TEST(HubMachineTables, HubWakeLockMachine) {
    testkit::CheckMachineTable<HubWakeLockMachine>({
        .ClassName = "HubWakeLockMachine",
        .States = "Released 0, Acquiring 1, Held 2, Releasing 3, Failed 4",
        .Triggers = "Acquire 0, Acquired 1, AcquireFailed 2, Release 3, Released 4",
        .Initial = "Released",
        .Rules =
            {
                {"Released", "Acquire → Acquiring"},
                {"Acquiring", "Acquired → Held; AcquireFailed → Failed"},
                {"Held", "Release → Releasing"},
                {"Releasing", "Released → Released"},
                {"Failed", "Acquire → Acquiring; Release → Released"},
            },
        .Permits = 7,
        .Ignores = 0,
        .Reentries = 0,
    });
}

}  // namespace
}  // namespace brevantix
