#include "app/services/hub/owner/hub_project_runtime.hpp"

#include <gtest/gtest.h>

#include "tests/app/services/hub/hub_runtime_fixture.hpp"

namespace brevantix::testing::hub_project_runtime_test {
namespace {

using State = HubOwnerClientState;

std::optional<std::string> CloseReasonOf(const std::shared_ptr<HubHostSession>& session) {
    // The reason is shared with the runtime and guarded by the session's lock. A copy is returned,
    // so callers compare it without holding the lock.
    std::lock_guard lock(session->SyncRoot());
    return session->CloseReason;
}

class HubProjectRuntimeTest : public HubRuntimeFixture {};

TEST_F(HubProjectRuntimeTest, BlankEmailsAreRefusedWithoutALookUp) {
    Start();
    // The three forms of a blank address: none at all, empty, and nothing but spaces and a tab.
    const std::vector<std::optional<std::string>> blanks{std::nullopt, "", "  \t "};
    int index = 0;
    for (const auto& email : blanks) {
        SCOPED_TRACE(email.value_or("<none>"));
        const std::string id = "c-blank-" + std::to_string(index++);
        auto join = NewJoin(id, email);
        RaiseJoin(join);
        // index was already raised when the id was built, so it equals the number of joins so far:
        // for c-blank-0 it is 1, and one removal is expected.
        ASSERT_TRUE(m_changes.WaitFor([&] { return join->Rejects == 1 && m_channel->RemovedIds().size() == size_t(index); }));
        EXPECT_TRUE(WaitGone(id));
        std::lock_guard lock(join->Mutex);
        EXPECT_EQ(join->RejectCode, "email_not_allowed");
    }
    // A blank address is refused before the directory is asked, and no ladder starts.
    EXPECT_EQ(m_directory->Lookups, 0);
    EXPECT_EQ(m_ladder->Count(), 0u);
}

TEST_F(HubProjectRuntimeTest, AStrangerIsRefusedWithTheTextAndLeavesTheTable) {
    Start();
    auto join = NewJoin("c-1", "stranger@example.test");
    join->FailReject = true;  // a refusal that cannot be sent still closes the session
    RaiseJoin(join);
    // Waits for the removal as well as the refusal, because the removal must follow even though
    // sending the refusal fails.
    ASSERT_TRUE(m_changes.WaitFor([&] { return join->Rejects == 1 && !m_channel->RemovedIds().empty(); }));
    EXPECT_TRUE(WaitGone("c-1"));
    {
        std::lock_guard lock(join->Mutex);
        EXPECT_EQ(join->RejectCode, "email_not_allowed");
        EXPECT_EQ(join->RejectText,
                  "Your email address is not on this project's allowed list. Ask the project's creator to add you to "
                  "the project's members.");
    }
    EXPECT_EQ(m_directory->Lookups, 1);
    EXPECT_EQ(join->Accepts, 0);
    EXPECT_EQ(m_channel->RemovedIds(), std::vector<std::string>{"c-1"});
    EXPECT_EQ(m_runtime->ClientCount(), 0);
}

TEST_F(HubProjectRuntimeTest, AMemberNegotiatesThenBrowsesAndOnlyThenCounts) {
    Start();
    // Spaces around the address and its letter case must not keep a member out.
    auto join = NewJoin("c-1", "  MEMBER@example.TEST");
    auto run = JoinToLadder(join);
    ASSERT_TRUE(run);
    auto session = SessionOf("c-1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ClientState(), State::DirectNegotiation);
    EXPECT_EQ(join->AcceptedProject, m_project.ProjectId);
    // An accepted member who is still negotiating is not a client yet; the count rises only after
    // Connect.
    EXPECT_EQ(m_runtime->ClientCount(), 0);

    Connect(run, "c-1");
    EXPECT_EQ(m_runtime->ClientCount(), 1);
    EXPECT_EQ(m_channel->RemovedIds(), std::vector<std::string>{"c-1"});  // ladder traffic ends with the ladder
    EXPECT_FALSE(session->MemberId.IsEmpty());
}

TEST_F(HubProjectRuntimeTest, PhasesMoveDownTheLadder) {
    Start();
    auto run = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto session = SessionOf("c-1");
    run->OnPhase(HubConnectionPhase::Direct);
    EXPECT_EQ(session->ClientState(), State::DirectNegotiation);
    run->OnPhase(HubConnectionPhase::Relay);  // straight from direct: through the swapped roles
    EXPECT_EQ(session->ClientState(), State::RelayNegotiation);

    // The 1 picks the second ladder run, since c-1 has already used run 0.
    auto second = JoinToLadder(NewJoin("c-2", "member@example.test"), 1);
    auto other = SessionOf("c-2");
    second->OnPhase(HubConnectionPhase::RoleSwap);
    EXPECT_EQ(other->ClientState(), State::RoleSwapNegotiation);
    Connect(second, "c-2");
}

TEST_F(HubProjectRuntimeTest, AFailedLadderClosesWithItsCode) {
    Start();
    // A ladder may fail without a code or with an empty one. Both become "ladder_failed", so a
    // closed session has a reason in each case.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"relay_failed", "relay_failed"}, {std::nullopt, "ladder_failed"}, {"", "ladder_failed"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "c-" + std::to_string(i);
        // Each case starts exactly one ladder, so the loop index is also the index of its run.
        auto run = JoinToLadder(NewJoin(id, "member@example.test"), i);
        auto session = SessionOf(id);
        run->Result.TrySetResult(HubLadderResult{false, nullptr, HubTransportRole::Server, false, cases[i].first});
        ASSERT_TRUE(WaitGone(id));
        EXPECT_EQ(CloseReasonOf(session), cases[i].second);
        EXPECT_EQ(session->ClientState(), State::Closed);
    }
}

TEST_F(HubProjectRuntimeTest, AFailedAcceptanceClosesWithoutARefusal) {
    Start();
    auto join = NewJoin("c-1", "member@example.test");
    join->FailAccept = true;
    RaiseJoin(join);
    // Accepts counts the attempt even though it fails. The session must then disappear without a
    // refusal being sent.
    ASSERT_TRUE(m_changes.WaitFor([&] { return join->Accepts == 1 && SessionOf("c-1") == nullptr; }));
    EXPECT_EQ(join->Rejects, 0);
    EXPECT_EQ(m_ladder->Count(), 0u);
    EXPECT_EQ(m_channel->RemovedIds(), std::vector<std::string>{"c-1"});
}

TEST_F(HubProjectRuntimeTest, AMemberLookUpThatFailsClosesTheJoinWithARefusalToTryAgain) {
    Start();
    m_directory->FailLookups = true;
    auto join = NewJoin("c-1", "member@example.test");
    RaiseJoin(join);
    ASSERT_TRUE(m_changes.WaitFor([&] { return join->Rejects == 1 && SessionOf("c-1") == nullptr; }));
    {
        std::lock_guard lock(join->Mutex);
        // A list that cannot be read says nothing about membership, so the code differs from
        // "email_not_allowed" and the text invites another try.
        EXPECT_EQ(join->RejectCode, "host_refreshing");
        EXPECT_EQ(join->RejectText, "The project is updating its connection. Please try again shortly.");
    }
    EXPECT_EQ(join->Accepts, 0);
    EXPECT_EQ(m_ladder->Count(), 0u);
    EXPECT_EQ(m_channel->RemovedIds(), std::vector<std::string>{"c-1"});

    // The member's retry is answered as usual once the list can be read.
    m_directory->FailLookups = false;
    // No run index is needed for the retry, because the failed join never reached the ladder.
    auto retry = NewJoin("c-2", "member@example.test");
    ASSERT_TRUE(JoinToLadder(retry));
    EXPECT_EQ(retry->Accepts, 1);
}

TEST_F(HubProjectRuntimeTest, ASecondJoinWithTheSameIdStopsTheFirstSession) {
    Start();
    auto firstRun = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto first = SessionOf("c-1");
    auto firstTransport = Connect(firstRun, "c-1");

    auto secondRun = JoinToLadder(NewJoin("c-1", "member@example.test"), 1);
    // These checks need no wait: the first session is already closed by the time the second join
    // has its ladder run.
    EXPECT_EQ(first->ClientState(), State::Closed);
    EXPECT_EQ(CloseReasonOf(first), "connection_lost");
    EXPECT_EQ(firstTransport->Disposals, 1);
    auto second = SessionOf("c-1");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    // The first session's close leaves the signaling entry, which now belongs to the second join.
    EXPECT_EQ(m_channel->RemovedIds(), std::vector<std::string>{"c-1"});
    // The first session no longer counts, so the total is 1 and not 2.
    Connect(secondRun, "c-1");
    EXPECT_EQ(m_runtime->ClientCount(), 1);
}

TEST_F(HubProjectRuntimeTest, StoppingASessionTwiceChangesNothingTheSecondTime) {
    Start();
    auto run = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto session = SessionOf("c-1");
    auto transport = Connect(run, "c-1");
    Run(m_runtime->StopSessionAsync(session, "member_removed"));
    EXPECT_EQ(session->ClientState(), State::Closed);
    // Both numbers are taken after the first stop, so that anything the second one causes would
    // show.
    const int changes = m_runtimeChanges;
    const auto removals = m_channel->RemovedIds().size();
    Run(m_runtime->StopSessionAsync(session, "connection_lost"));
    EXPECT_EQ(m_runtimeChanges, changes);
    EXPECT_EQ(m_channel->RemovedIds().size(), removals);
    EXPECT_EQ(transport->Disposals, 1);
    // The first reason stays; the "connection_lost" of the second stop does not replace it.
    EXPECT_EQ(CloseReasonOf(session), "member_removed");
}

TEST_F(HubProjectRuntimeTest, AFailingDisposalStillCompletesTheClose) {
    Start();
    auto run = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto session = SessionOf("c-1");
    auto transport = Connect(run, "c-1");
    transport->FailDispose = true;
    // The caller gets the disposal's error, but only after the session is closed and out of the
    // table. Otherwise a broken transport would leave its entry behind.
    EXPECT_THROW(Run(m_runtime->StopSessionAsync(session, "member_removed")), IOException);
    EXPECT_EQ(session->ClientState(), State::Closed);
    EXPECT_EQ(SessionOf("c-1"), nullptr);
    EXPECT_FALSE(session->Token().CanBeCanceled());  // its source is gone with the close
}

TEST_F(HubProjectRuntimeTest, PresenceOfflineEndsTheNegotiationAndSignalingCompleteDoesNot) {
    Start();
    auto run = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto session = SessionOf("c-1");
    // The channel fails the member's ladder waits, which ends the run with their reason.
    m_channel->OnRemove = [run](const std::string&) {
        run->Result.TrySetResult(
            HubLadderResult{false, nullptr, HubTransportRole::Server, false, std::string("connection_closed")});
    };
    m_channel->PresenceChanged().Raise("c-1", "signaling_complete");
    // An unknown word is ignored just like "signaling_complete": nothing is removed and the
    // negotiation goes on.
    m_channel->PresenceChanged().Raise("c-1", "typing");
    EXPECT_TRUE(m_channel->RemovedIds().empty());
    EXPECT_EQ(session->ClientState(), State::DirectNegotiation);

    // Offline does not close the session directly. The runtime removes the connection from the
    // channel, the hook above then fails the run, and the run's code becomes the close reason.
    m_channel->PresenceChanged().Raise("c-1", "offline");
    ASSERT_TRUE(WaitGone("c-1"));
    EXPECT_EQ(CloseReasonOf(session), "connection_closed");
}

TEST_F(HubProjectRuntimeTest, LosingTheOwnerSocketFailsOnlyNegotiatingSessions) {
    Start();
    auto browsingRun = JoinToLadder(NewJoin("c-1", "member@example.test"));
    Connect(browsingRun, "c-1");
    JoinToLadder(NewJoin("c-2", "member@example.test"), 1);
    auto negotiating = SessionOf("c-2");

    // A browsing session has its own transport and no longer needs signaling, so only c-2, still
    // negotiating, is closed.
    m_channel->StateChanged().Raise(HubProjectLifecycleState::WaitingForHost);
    ASSERT_TRUE(WaitGone("c-2"));
    EXPECT_EQ(CloseReasonOf(negotiating), "signaling_disconnected");
    EXPECT_EQ(SessionOf("c-1")->ClientState(), State::Browsing);
    EXPECT_EQ(m_runtime->ClientCount(), 1);
}

TEST_F(HubProjectRuntimeTest, ClosingForAnEmailClosesThatMembersSessions) {
    AddMember(m_project.ProjectId, "other@example.test");
    Start();
    Connect(JoinToLadder(NewJoin("c-1", "member@example.test")), "c-1");
    // The same member in other letter case, so this address has two sessions when the close is
    // asked for.
    Connect(JoinToLadder(NewJoin("c-2", "MEMBER@EXAMPLE.TEST"), 1), "c-2");
    Connect(JoinToLadder(NewJoin("c-3", "other@example.test"), 2), "c-3");
    auto first = SessionOf("c-1");
    auto second = SessionOf("c-2");

    // Spaces and letter case are ignored here as well. c-1 and c-2 both close and c-3 remains,
    // which leaves one session and one client.
    Run(m_runtime->CloseSessionsForEmailAsync(" Member@Example.TEST "));
    EXPECT_EQ(CloseReasonOf(first), "member_removed");
    EXPECT_EQ(CloseReasonOf(second), "member_removed");
    EXPECT_EQ(m_runtime->Sessions().size(), 1u);
    EXPECT_EQ(m_runtime->ClientCount(), 1);
}

TEST_F(HubProjectRuntimeTest, ReconciliationClosesRemovedMembers) {
    AddMember(m_project.ProjectId, "other@example.test");
    Start();
    Connect(JoinToLadder(NewJoin("c-1", "member@example.test")), "c-1");
    Connect(JoinToLadder(NewJoin("c-2", "other@example.test"), 1), "c-2");
    auto removed = SessionOf("c-1");
    // The member is deleted in the store without telling the runtime, so reconciliation has to
    // find the difference by itself.
    ASSERT_TRUE(Run(m_members.DeleteAsync(m_project.ProjectId, "MEMBER@example.test")));

    Run(m_runtime->ReconcileMembersAsync());
    EXPECT_EQ(CloseReasonOf(removed), "member_removed");
    ASSERT_EQ(m_runtime->Sessions().size(), 1u);
    EXPECT_EQ(m_runtime->Sessions()[0]->SessionId(), "c-2");
}

TEST_F(HubProjectRuntimeTest, StartAndStop) {
    Run(m_runtime->StopAsync());  // never started: nothing to undo
    EXPECT_EQ(m_channel->Deactivations, 0);

    m_channel->FailActivation = true;
    EXPECT_THROW(Start(), InvalidOperationException);
    // A start that fails must take back its subscriptions, or the next one would handle each event
    // twice.
    EXPECT_EQ(m_channel->Subscriptions(), 0u);
    EXPECT_FALSE(m_runtime->IsStarted());
    EXPECT_EQ(m_runtime->Name(), "Design files");  // the project stays set

    m_channel->FailActivation = false;
    Start();
    // Starting a started runtime does nothing; a repeated subscription would double the 3 expected
    // below.
    Start();
    EXPECT_EQ(m_channel->Activations, 2);  // the failed one and one more
    EXPECT_EQ(m_channel->Subscriptions(), 3u);

    auto run = JoinToLadder(NewJoin("c-1", "member@example.test"));
    auto session = SessionOf("c-1");
    Run(m_runtime->StopAsync());
    EXPECT_EQ(CloseReasonOf(session), "project_stopped");
    // Stopping also cancels the token of a ladder that is still running, so the negotiation does
    // not go on after its session has closed.
    EXPECT_TRUE(run->Token.IsCancellationRequested());
    EXPECT_EQ(m_channel->Deactivations, 1);
    EXPECT_EQ(m_channel->Subscriptions(), 0u);
    EXPECT_TRUE(m_runtime->Sessions().empty());
    EXPECT_FALSE(m_runtime->IsStarted());
}

TEST_F(HubProjectRuntimeTest, TheLiveProjectOutlivesItsRow) {
    Start();
    // The status changes after Start, so the first read below must come from the row and not from
    // what the runtime was started with.
    Run(m_projects.SetStatusAsync(m_project.ProjectId, HubProjectStatus::Inactive, m_project.Revision));
    auto live = Run(m_runtime->GetLiveProjectAsync());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->Status, HubProjectStatus::Inactive);
    Run(m_projects.DeleteAsync(m_project.ProjectId));
    live = Run(m_runtime->GetLiveProjectAsync());
    ASSERT_TRUE(live);
    // With the row gone the last project read is returned, so the status is still Inactive and not
    // the one from the start.
    EXPECT_EQ(live->Status, HubProjectStatus::Inactive);
    EXPECT_EQ(m_runtime->Name(), "Design files");
}

}  // namespace
}  // namespace brevantix::testing::hub_project_runtime_test
