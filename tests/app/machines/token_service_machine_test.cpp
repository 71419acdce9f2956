/*
 * Checks the token service machine in two ways: its transition table, and the log lines that
 * appear as a sequence of triggers is fired. The two belong together, since a trigger the table
 * marks as ignored must not log.
 */
#include "app/machines/token_service_machine.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/machine_table.hpp"

namespace brevantix {
namespace {

TEST(HubMachineTables, TokenServiceMachine) {
    testkit::CheckMachineTable<TokenServiceMachine>({
        .ClassName = "TokenServiceMachine",
        .States = "Available 0, Unavailable 1",
        .Triggers = "RequestSucceeded 0, RequestFailed 1",
        .Initial = "Available",
        .Rules =
            {
                {"Available", "RequestSucceeded ignored; RequestFailed → Unavailable"},
                {"Unavailable", "RequestSucceeded → Available; RequestFailed ignored"},
            },
        .Permits = 2,
        .Ignores = 2,
        .Reentries = 0,
    });
}

TEST(TokenServiceMachine, LogsOnlyWhenTheServiceChanges) {
    // Has to exist before the triggers fire in order to catch their entries.
    testkit::LogCapture log;
    TokenServiceMachine machine;
    using T = TokenServiceTrigger;
    // Six triggers give three lines: the first success is ignored in Available, the first failure
    // logs, its repeat is ignored, the next success logs the recovery, its repeat is ignored, and
    // the last failure logs again.
    for (auto trigger : {T::RequestSucceeded, T::RequestFailed, T::RequestFailed, T::RequestSucceeded,
                         T::RequestSucceeded, T::RequestFailed}) {
        machine.TryFire(trigger);
    }
    std::vector<std::string> lines;
    for (const auto& entry : log.Entries()) {
        // Entries with another prefix are left out, so they cannot upset the exact comparison
        // below.
        if (entry.Text.starts_with("[AuthManager]")) lines.push_back(entry.Text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[AuthManager] Token service is temporarily unavailable or timed out. Token requests will "
                         "be retried.",
                         "[AuthManager] Token service connection restored.",
                         "[AuthManager] Token service is temporarily unavailable or timed out. Token requests will "
                         "be retried.",
                     }));
}

}  // namespace
}  // namespace brevantix
