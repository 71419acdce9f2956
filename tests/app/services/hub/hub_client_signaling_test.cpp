#include "app/services/hub/visitor/hub_client_signaling.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/connect/signaling_rejection.hpp"
#include "tests/app/services/hub/fake_hub_socket.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_client_signaling_test {
namespace {

namespace asio = boost::asio;
using testing::FakeHubSocket;

constexpr auto kOwnerInfo = R"({"remote_email":"owner@example.test","remote_user_id":"7","local_user_id":3})";

class HubClientSignalingTest : public ::testing::Test {
protected:
    HubClientSignalingTest() {
        m_socket = std::make_shared<FakeHubSocket>();
        m_signaling = std::make_unique<HubClientSignaling>(m_time.Executor(), "ws://unused",
                                                           [this] { return m_socket; });
        m_socket->ConnectAnswer.TrySetResult({true, std::nullopt});
        auto connect = asio::co_spawn(m_time.Io, m_signaling->ConnectAsync("ABCD-1234", "tok", "PK"), asio::use_future);
        m_time.Settle();
        EXPECT_TRUE(connect.get().first);
    }

    // The join outcome after the envelopes, or none while it is still open.
    std::optional<HubJoinOutcome> OutcomeAfter(const std::vector<HubSignalingEnvelope>& envelopes) {
        for (const auto& envelope : envelopes) m_socket->Deliver(envelope);
        m_time.Settle();
        return m_signaling->JoinOutcomeTask().TryGetResult();
    }

    testkit::VirtualTime m_time;
    std::shared_ptr<FakeHubSocket> m_socket;
    std::unique_ptr<HubClientSignaling> m_signaling;
};

HubSignalingEnvelope E(std::string type, std::string data) { return {std::move(type), std::move(data), {}, {}}; }

TEST_F(HubClientSignalingTest, ConnectsAsClientWithTheCodeAndNoHardwareHash) {
    const auto connects = m_socket->Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].Joiner);
    EXPECT_EQ(connects[0].HubCode, "ABCD-1234");
    EXPECT_EQ(connects[0].Token, "tok");
    EXPECT_EQ(connects[0].PublicKey, "PK");
    EXPECT_EQ(connects[0].HardwareHash, std::nullopt);
}

TEST(HubClientSignalingOutcome, EnvelopesToOutcomes) {
    const auto rejected = [](std::string code, std::string text) {
        HubJoinOutcome outcome;
        outcome.Rejection = HubJoinRejected{std::move(code), std::move(text)};
        return outcome;
    };
    HubJoinOutcome offline;
    offline.Offline = true;
    struct Case {
        const char* Name;
        std::vector<HubSignalingEnvelope> Envelopes;
        std::optional<HubJoinOutcome> Expected;  // none: the join is still open
    };
    const Case cases[] = {
        {"presence online", {E("presence", "online")}, std::nullopt},
        {"presence offline", {E("presence", "offline")}, offline},
        {"owner refusal", {E("hub_join_rejected", R"({"reason_code":"email_not_allowed","display_message":"No."})")},
         rejected("email_not_allowed", "No.")},
        {"refusal null", {E("hub_join_rejected", "null")},
         rejected("rejected", "The project owner denied this request.")},
        {"refusal unreadable", {E("hub_join_rejected", "{nope")}, std::nullopt},
        {"hub error", {E("hub_error", R"({"code":"hub_offline","message":"The hub is not online."})")},
         HubJoinOutcome::Failed("hub_offline")},
        {"hub error null", {E("hub_error", "null")}, HubJoinOutcome::Failed("hub_error")},
        {"hub error without code", {E("hub_error", R"({"code":null,"message":"x"})")}, HubJoinOutcome::Failed("hub_error")},
        {"accepted after a refusal",
         {E("hub_join_rejected", "null"), E("hub_join_accepted", R"({"project_name":"P"})")},
         rejected("rejected", "The project owner denied this request.")},
        {"unknown type", {E("surprise", "{}")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testkit::VirtualTime time;
        auto socket = std::make_shared<FakeHubSocket>();
        HubClientSignaling signaling(time.Executor(), "ws://unused", [socket] { return socket; });
        for (const auto& envelope : c.Envelopes) socket->Deliver(envelope);
        time.Settle();
        EXPECT_EQ(signaling.JoinOutcomeTask().TryGetResult(), c.Expected);
    }
}

TEST_F(HubClientSignalingTest, AcceptanceCarriesTheOwnerAndTheProject) {
    const auto outcome = OutcomeAfter({E("peer_info", kOwnerInfo),
                                       E("hub_join_accepted",
                                         R"({"project_name":"Renders","project_id":"6f1c2a4e-0b3d-4c55-9e7a-1f2b3c4d5e6f"})")});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->Accepted);
    ASSERT_TRUE(outcome->Owner);
    EXPECT_EQ(outcome->Owner->remote_email, "owner@example.test");
    EXPECT_EQ(outcome->Owner, *m_signaling->OwnerPeerInfoTask().TryGetResult()) << "the same record, not a copy";
    EXPECT_EQ(m_signaling->AcceptedProjectName(), "Renders");
    EXPECT_EQ(m_signaling->AcceptedProjectId(), Guid::Parse("6f1c2a4e-0b3d-4c55-9e7a-1f2b3c4d5e6f"));
}

TEST_F(HubClientSignalingTest, AcceptanceBeforeThePeerInfoAndWithAZeroProjectId) {
    testkit::LogCapture log;
    const auto outcome =
        OutcomeAfter({E("hub_join_accepted", R"({"project_name":"P","project_id":"00000000-0000-0000-0000-000000000000"})"),
                      E("peer_info", kOwnerInfo)});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->Accepted);
    EXPECT_EQ(outcome->Owner, nullptr);
    EXPECT_TRUE(m_signaling->OwnerPeerInfoTask().IsCompletedSuccessfully());
    EXPECT_EQ(m_signaling->AcceptedProjectId(), std::nullopt);

    // Unreadable acceptance data still accepts, without a name.
    auto socket = std::make_shared<FakeHubSocket>();
    HubClientSignaling other(m_time.Executor(), "ws://unused", [socket] { return socket; });
    socket->Deliver(E("hub_join_accepted", "[1,2"));
    m_time.Settle();
    EXPECT_TRUE(other.JoinOutcomeTask().TryGetResult()->Accepted);
    EXPECT_EQ(other.AcceptedProjectName(), std::nullopt);
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[HubClientSignaling] Failed to parse hub_join_accepted."));
}

TEST_F(HubClientSignalingTest, LadderWaitsAreOneShotAndSendsCarryNoRouting) {
    m_socket->Deliver(E("offer", "first"));
    m_socket->Deliver(E("offer", "second"));
    m_socket->Deliver(E("answer", "a"));
    m_socket->Deliver(E("swap_roles", "s"));
    m_socket->Deliver(E("relay_info", "{bad"));
    m_time.Settle();
    EXPECT_EQ(m_signaling->OfferTask().TryGetResult(), "first");
    EXPECT_EQ(m_signaling->AnswerTask().TryGetResult(), "a");
    EXPECT_EQ(m_signaling->SwapRolesTask().TryGetResult(), "s");
    EXPECT_FALSE(m_signaling->RelayInfoTask().IsCompleted()) << "unreadable relay_info leaves the wait open";
    m_socket->Deliver(E("relay_info", "null"));
    m_time.Settle();
    EXPECT_EQ(m_signaling->RelayInfoTask().TryGetResult()->relay_available, false);

    auto sends = asio::co_spawn(
        m_time.Io,
        [this]() -> asio::awaitable<void> {
            co_await m_signaling->SendOfferAsync("o");
            co_await m_signaling->SendAnswerAsync("n");
            co_await m_signaling->RequestRelayAsync();
        },
        asio::use_future);
    m_time.Settle();
    sends.get();
    const auto sent = m_socket->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (HubSignalingEnvelope{"offer", "o", std::nullopt, std::nullopt}));
    EXPECT_EQ(sent[1], (HubSignalingEnvelope{"answer", "n", std::nullopt, std::nullopt}));
    EXPECT_EQ(sent[2], (HubSignalingEnvelope{"relay_request", "{}", std::nullopt, std::nullopt}));
    EXPECT_TRUE(m_signaling->IsSignalingConnected());
}

TEST(HubClientSignalingClose, CloseStatusesTellRefusalFromDisconnection) {
    std::string title;
    std::string message4003;
    ASSERT_TRUE(SignalingRejection::TryDescribe(4003, title, message4003));
    struct Case {
        std::optional<int> Status;
        std::optional<HubJoinRejected> Rejection;
        std::optional<std::string> Error;
    };
    const Case cases[] = {
        {4000, std::nullopt, "signaling_disconnected"},
        {4003, HubJoinRejected{"close_4003", message4003}, std::nullopt},
        {4002, HubJoinRejected{"close_4002", "This device could not be authorized. Try signing in again."},
         std::nullopt},
        {1000, std::nullopt, "signaling_disconnected"},
        {std::nullopt, std::nullopt, "signaling_disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status.value_or(0));
        testkit::VirtualTime time;
        auto socket = std::make_shared<FakeHubSocket>();
        HubClientSignaling signaling(time.Executor(), "ws://unused", [socket] { return socket; });
        socket->ConnectAnswer.TrySetResult({true, std::nullopt});
        auto connect = asio::co_spawn(time.Io, signaling.ConnectAsync("C", std::nullopt, std::nullopt), asio::use_future);
        time.Settle();
        connect.get();
        socket->End(c.Status, "bye");
        time.Settle();
        const auto outcome = signaling.JoinOutcomeTask().TryGetResult();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->Rejection, c.Rejection);
        EXPECT_EQ(outcome->Error, c.Error);
        EXPECT_FALSE(outcome->Accepted);
        EXPECT_EQ(signaling.CloseStatus(), c.Status);
        EXPECT_EQ(HubClientSignaling::BuildCloseCodeRejection(c.Status), c.Rejection);
        // The ladder's waits fail with the disconnection.
        EXPECT_TRUE(signaling.OfferTask().IsFaulted());
        try {
            std::rethrow_exception(signaling.RelayInfoTask().Exception());
        } catch (const HubSignalingClosedException& e) {
            EXPECT_STREQ(e.what(), "signaling_disconnected");
        }
        EXPECT_FALSE(signaling.IsSignalingConnected());
    }
}

TEST_F(HubClientSignalingTest, FailPendingKeepsTheJoinWaitAndTheFirstValue) {
    m_socket->Deliver(E("offer", "kept"));
    m_time.Settle();
    m_signaling->FailPending("connection_closed");
    EXPECT_EQ(m_signaling->OfferTask().TryGetResult(), "kept");
    EXPECT_TRUE(m_signaling->AnswerTask().IsFaulted());
    EXPECT_FALSE(m_signaling->JoinOutcomeTask().IsCompleted());
    try {
        std::rethrow_exception(m_signaling->AnswerTask().Exception());
    } catch (const HubSignalingClosedException& e) {
        EXPECT_STREQ(e.what(), "connection_closed");
    }
}

}  // namespace
}  // namespace brevantix::hub_client_signaling_test
