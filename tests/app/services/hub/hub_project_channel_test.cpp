#include <gtest/gtest.h>

#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "tests/app/services/hub/hub_owner_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_project_channel_test {
namespace {

using namespace std::chrono_literals;
using ProjectState = HubProjectLifecycleState;
using Status = HubProjectAvailabilityStatus;

class HubProjectChannelTest : public testing::HubOwnerFixture {
protected:
    // The channel is activated before the socket comes up, and registration is confirmed last. An
    // open, ready socket alone does not make the project online, as OnlineWaitOutcomes shows.
    void SetUp() override {
        m_channel = NewChannel('A');
        Activate(m_channel);
        ReachOnline();
        Registered(m_channel);
    }
    void Deliver(const std::string& type, const std::string& data, const std::string& connectionId) {
        Socket()->Deliver(type, data, connectionId, m_channel->HubCode());
        // Lets the handlers finish, so a test can check the effect right after the call.
        m_time.Settle();
    }
    std::shared_ptr<Channel> m_channel;
};

TEST_F(HubProjectChannelTest, AMemberConnectionStartsWithItsFirstReadablePeerInfo) {
    testkit::LogCapture log;
    int joins = 0;
    std::shared_ptr<HubOwnerSignaling::OwnerConnection> joined;
    m_channel->JoinRequested().Add([&](const auto& connection) {
        ++joins;
        joined = connection;
    });
    // None of these three may start a connection: an offer without a known member, text that is
    // not JSON, and a JSON null, which parses but holds no peer info.
    Deliver("offer", "too early", "c1");
    Deliver("peer_info", "{unreadable", "c1");
    Deliver("peer_info", "null", "c1");
    EXPECT_EQ(joins, 0);
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[HubOwner] Failed to parse peer_info."));

    Deliver("peer_info", R"({"remote_email":"first@example.test"})", "c1");
    // A second peer_info for a known id neither raises another join nor replaces the first
    // address.
    Deliver("peer_info", R"({"remote_email":"second@example.test"})", "c1");
    ASSERT_EQ(joins, 1);
    EXPECT_EQ(joined->ConnectionId(), "c1");
    EXPECT_EQ(joined->MemberPeerInfo()->remote_email, "first@example.test");
    EXPECT_FALSE(joined->OfferTask().IsCompleted()) << "the early offer was dropped";

    Deliver("offer", "o1", "c1");
    // The first offer completes the task and a later one changes nothing, so the result below
    // stays "o1".
    Deliver("offer", "o2", "c1");
    Deliver("answer", "a1", "c1");
    Deliver("swap_roles", "s1", "c1");
    // The error's code is kept on the connection, while the tasks that have already completed keep
    // their results.
    Deliver("hub_error", R"({"code":"peer_gone","message":"x"})", "c1");
    Deliver("mystery", "{}", "c1");
    EXPECT_EQ(joined->OfferTask().TryGetResult(), "o1");
    EXPECT_EQ(joined->AnswerTask().TryGetResult(), "a1");
    EXPECT_EQ(joined->SwapRolesTask().TryGetResult(), "s1");
    EXPECT_EQ(joined->ErrorCode(), "peer_gone");
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[HubOwner] Unhandled message type mystery."));

    std::vector<std::pair<std::string, std::string>> presence;
    m_channel->PresenceChanged().Add([&](const std::string& id, const std::string& word) {
        presence.emplace_back(id, word);
    });
    // Presence words are passed on as they came and in order, with the connection's id.
    Deliver("presence", "signaling_complete", "c1");
    Deliver("presence", "disconnected", "c1");
    EXPECT_EQ(presence, (std::vector<std::pair<std::string, std::string>>{{"c1", "signaling_complete"},
                                                                           {"c1", "disconnected"}}));
}

TEST_F(HubProjectChannelTest, RelayInfoNullMeansUnavailableAndUnreadableLeavesTheWaitOpen) {
    auto first = Join(m_channel, "c1");
    auto second = Join(m_channel, "c2");
    ASSERT_TRUE(first && second);
    // Unreadable relay info is skipped without failing the wait, so the valid message further down
    // can still complete it with port 5.
    Deliver("relay_info", "[not relay", "c1");
    EXPECT_FALSE(first->RelayInfoTask().IsCompleted());
    // A null is an answer in its own right: the wait ends with relay_available false instead of
    // staying open.
    Deliver("relay_info", "null", "c2");
    EXPECT_EQ(second->RelayInfoTask().TryGetResult()->relay_available, false);
    Deliver("relay_info", R"({"relay_available":true,"relay_host":"127.0.0.1","port":5})", "c1");
    EXPECT_EQ(first->RelayInfoTask().TryGetResult()->port, 5);
}

TEST_F(HubProjectChannelTest, ARemovedConnectionIsAdmittedAfreshByItsNextPeerInfo) {
    auto first = Join(m_channel, "c1");
    m_owner->RemoveConnection(m_channel->HubCode(), "c1");
    // Removal fails the waits that are still open, so nobody is left waiting on the old
    // connection.
    EXPECT_TRUE(first->OfferTask().IsFaulted());
    auto again = Join(m_channel, "c1");
    ASSERT_TRUE(again);
    // The same id now belongs to a new object; the old one stays failed and is not revived.
    EXPECT_NE(again, first);
}

TEST_F(HubProjectChannelTest, OnlineWaitOutcomes) {
    auto online = Start(m_channel->WaitForOnlineAsync({}));
    m_time.Settle();
    ASSERT_TRUE(Ready(online));
    EXPECT_EQ(online.get(), HubProjectAvailabilityResult::Online());

    // A lost socket sends the project back to wait; the next ready and registration bring it online.
    Socket()->End(1006);
    m_time.Settle();
    auto back = Start(m_channel->WaitForOnlineAsync({}));
    m_time.Settle();
    EXPECT_FALSE(Ready(back));
    ReachOnline();
    EXPECT_FALSE(Ready(back));
    Registered(m_channel);
    m_time.Settle();
    ASSERT_TRUE(Ready(back));
    EXPECT_TRUE(back.get().IsOnline());

    // Rejected with a final code.
    Socket()->End(1006);
    ReachOnline();
    // A rejection concerns the whole project, so it carries a hub code but no connection id.
    Socket()->Deliver("hub_project_rejected", R"({"code":"hub_code_revoked","message":"no"})", std::nullopt,
                      m_channel->HubCode());
    m_time.Settle();
    // This wait starts after the rejection has arrived, so the channel must have kept the outcome
    // for it.
    auto rejected = Start(m_channel->WaitForOnlineAsync({}));
    m_time.Settle();
    EXPECT_EQ(rejected.get(), HubProjectAvailabilityResult::Failed(Status::RegistrationRejected, "hub_code_revoked"));

    // The owner socket closed with 4002 while the wait runs.
    Socket()->End(1006);
    // Runs only until the socket is open, without the ready message, so that the wait is still
    // pending when the close arrives.
    ASSERT_TRUE(m_time.RunUntil([&] { return Socket()->IsOpen(); }));
    auto refused = Start(m_channel->WaitForOnlineAsync({}));
    m_time.Settle();
    EXPECT_FALSE(Ready(refused));
    // After a close with 1006 the owner connects again and waits stay open. 4002 ends the wait
    // with a result.
    Socket()->End(4002);
    m_time.Settle();
    ASSERT_TRUE(Ready(refused));
    EXPECT_EQ(refused.get(), HubProjectAvailabilityResult::Failed(
                                 Status::HardwareHashRequired,
                                 "This device could not be authorized. Try signing in again."));
}

TEST_F(HubProjectChannelTest, CancellingTheOnlineWaitRemovesBothSubscriptions) {
    // With the project offline the wait cannot finish at once and has to subscribe.
    Socket()->End(1006);
    m_time.Settle();
    // Other handlers may already be registered, so the test compares with these counts instead of
    // with zero.
    const size_t channelHandlers = m_channel->StateChanged().Count();
    const size_t ownerHandlers = m_owner->StateChanged().Count();
    CancellationSource cancel;
    auto wait = Start(m_channel->WaitForOnlineAsync(cancel.Token()));
    m_time.Settle();
    EXPECT_EQ(m_channel->StateChanged().Count(), channelHandlers + 1);
    EXPECT_EQ(m_owner->StateChanged().Count(), ownerHandlers + 1);
    cancel.Cancel();
    m_time.Settle();
    ASSERT_TRUE(Ready(wait));
    EXPECT_THROW(wait.get(), OperationCanceledException);
    EXPECT_EQ(m_channel->StateChanged().Count(), channelHandlers);
    EXPECT_EQ(m_owner->StateChanged().Count(), ownerHandlers);
}

TEST_F(HubProjectChannelTest, DisposalFailsEveryMemberWithHostStopped) {
    auto member = Join(m_channel, "c1");
    auto done = Start(m_owner->DisposeAsync());
    ASSERT_TRUE(m_time.RunUntil([&] { return Ready(done); }));
    EXPECT_EQ(m_time.Clock->Elapsed(), 0s) << "no unregister is sent or awaited";
    try {
        // Rethrowing the stored exception is the way to reach its type and its text.
        std::rethrow_exception(member->OfferTask().Exception());
    } catch (const HubSignalingClosedException& e) {
        EXPECT_STREQ(e.what(), "host_stopped");
    }
    EXPECT_EQ(m_channel->State(), ProjectState::Inactive);
    EXPECT_EQ(m_owner->State(), HubHostConnectionState::Stopped);
    for (const auto& type : Socket()->SentTypes()) EXPECT_NE(type, "hub_project_unregister");
    // A wait begun after disposal ends at once with Inactive instead of waiting for a host that
    // will not return.
    auto stopped = Start(m_channel->WaitForOnlineAsync({}));
    m_time.Settle();
    EXPECT_EQ(stopped.get().Status, Status::Inactive);
}

}  // namespace
}  // namespace brevantix::hub_project_channel_test
