// An owner and a member with real hub hosts (hub_hosts_fixture.hpp): the member's hub page joins the owner's project
// by its Hub code, follows the phases to browsing and lists the project root; the owner's removal of the member shows
// the refusal, and a retry after the member is restored browses a fresh tree.
#include "tests/app/viewmodels/hub/hub_hosts_fixture.hpp"

namespace brevantix::hub_joined_hosts_test {
namespace {

using testkit::JoinedHostsTest;
using namespace std::chrono_literals;
constexpr auto kWait = testkit::hosts::kWait;
constexpr const char* kMember = testkit::hosts::kMember;

TEST_F(JoinedHostsTest, AMemberJoinsBrowsesIsRefusedAfterRemovalAndRetriesOnceRestored) {
    Hub().SetNewHubCode(HubCode::DeriveClientCode(m_project.ServerCode));
    const Task<void> adding = SpawnTask(Executor(), Hub().AddJoinedHub(), "add the owner's code");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(testkit::PumpUntil([&] { return adding.IsCompleted(); }, kWait));
    ASSERT_FALSE(m_phases.empty());
    EXPECT_EQ(m_phases.front(), "Connecting to coordination server...");
    EXPECT_EQ(m_phases.back(), "Browsing");
    EXPECT_TRUE(Hub().ShowJoinedConnectionDetails());
    EXPECT_FALSE(Hub().IsJoining());

    // The tree lists the project root; the row and the branding know the owner now.
    ASSERT_TRUE(testkit::PumpUntil([&] { return RootNames() == Roots(); }, kWait));
    JoinedHubDisplay* row = Hub().SelectedJoinedHub();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Title(), "Studio");
    EXPECT_EQ(row->Subtitle(), "owner@example.test");
    EXPECT_EQ(row->Hub().ProjectId, m_project.ProjectId);
    EXPECT_TRUE(Hub().JoinedBranding().HasPeer);
    QPointer<HubRemoteTreeViewModel> first = Hub().RemoteTree();

    // The owner takes the member off the list and closes the connection: the rejoin is refused.
    Await(m_members.DeleteAsync(m_project.ProjectId, kMember));
    Await(m_owner->Runtime().MemberRemovedAsync(m_project.ProjectId.ToString(), m_project.Revision, kMember));
    ASSERT_TRUE(WaitForPhase("Access denied")) << Hub().JoinedPhaseText();
    EXPECT_TRUE(Hub().ShowJoinedRetry());
    EXPECT_TRUE(Hub().ShowJoinedDenied());
    ASSERT_TRUE(Hub().JoinedAccessDeniedMessage().has_value());
    EXPECT_FALSE(Hub().JoinedAccessDeniedMessage()->empty());

    // Restored, a retry browses again on a fresh tree.
    AddMember();
    const Task<void> retrying = SpawnTask(Executor(), Hub().RetryJoinedHub(), "retry");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(testkit::PumpUntil([&] { return retrying.IsCompleted(); }, kWait));
    EXPECT_FALSE(Hub().ShowJoinedRetry());
    EXPECT_EQ(Hub().JoinedAccessDeniedMessage(), std::nullopt);
    ASSERT_NE(Hub().RemoteTree(), nullptr);
    EXPECT_NE(Hub().RemoteTree(), first.data());
    EXPECT_TRUE(testkit::PumpUntil([&] { return RootNames() == Roots(); }, kWait));
}

}  // namespace
}  // namespace brevantix::hub_joined_hosts_test
