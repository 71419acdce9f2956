/*
 * Calls TaskbarAttention::Flash() once with a fake wmctrl in place and once with a PATH that lacks
 * it, then compares the exact arguments and the captured log lines.
 */
#include "app/services/shell/taskbar_attention.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing::taskbar_attention_test {
namespace {

TEST(TaskbarAttentionTest, RunsWmctrlOnTheActiveWindow) {
    testkit::FakeCommand wmctrl("wmctrl");
    testkit::LogCapture log;
    TaskbarAttention::Flash();
    EXPECT_EQ(wmctrl.WaitForCall(), (std::vector<std::string>{"-r", ":ACTIVE:", "-b", "add,demands_attention"}));
    EXPECT_TRUE(log.Contains(spdlog::level::info, "[TaskbarAttention] Requesting user attention."));
}

TEST(TaskbarAttentionTest, WithoutWmctrlOneInformationAndOneDebugLine) {
    testkit::ScopedEnvironment path("PATH", testkit::FakeCommand::PathWithout("wmctrl"));
    testkit::LogCapture log;
    TaskbarAttention::Flash();
    const auto entries = log.Entries();
    // The count is asserted before indexing, so a missing line ends the test instead of reading
    // past the vector.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Level, spdlog::level::info);
    EXPECT_EQ(entries[0].Text, "[TaskbarAttention] Requesting user attention.");
    EXPECT_EQ(entries[1].Level, spdlog::level::debug);
    // A prefix is enough here; the reason that follows it is left open.
    EXPECT_TRUE(entries[1].Text.starts_with("[TaskbarAttention] Could not run wmctrl: ")) << entries[1].Text;
}

}  // namespace
}  // namespace brevantix::testing::taskbar_attention_test
