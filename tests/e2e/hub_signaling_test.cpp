// Hub signaling end to end on the stand-in: one owner socket carries two projects, members join them by their Hub
// codes and are accepted or refused by the owner's join handler, and a service restart sends both projects back to
// wait for the host and registers them again once the service is ready. No secret reaches a log line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/visitor/hub_client_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_signaling_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Channel = HubOwnerSignaling::ProjectChannel;
using ProjectState = HubProjectLifecycleState;
constexpr auto kWait = std::chrono::seconds(30);
constexpr auto kRefusal = "Your email address is not on this project's allowed list.";

// The states one channel went through, waited on from the test thread.
struct StateLog {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<ProjectState> States;

    size_t Count(ProjectState state) {
        std::lock_guard lock(Mutex);
        return static_cast<size_t>(std::count(States.begin(), States.end(), state));
    }
    bool WaitFor(ProjectState state, size_t times) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, kWait, [&] {
            return static_cast<size_t>(std::count(States.begin(), States.end(), state)) >= times;
        });
    }
};

class HubSignalingEndToEnd : public ::testing::Test {
protected:
    HubSignalingEndToEnd() {
        standin::Options options;
        options.Tokens["owner-tok-7f3a"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok-91c2"] = standin::Identity{2, "member@example.test", 3, "Client Co", false, ""};
        options.Tokens["stranger-tok-55d0"] = standin::Identity{3, "stranger@example.test", 4, "Elsewhere", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_owner = HubOwnerSignaling::Create(
            m_workers.GetExecutor(), m_standIn->WsBase(),
            [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                co_return HubOwnerCredentials{"owner-tok-7f3a", "OPK", "hw-owner"};
            },
            {});
    }

    ~HubSignalingEndToEnd() override {
        for (auto& member : m_members) Run(member->DisposeAsync());
        Run(m_owner->DisposeAsync());
        m_members.clear();
        m_workers.Stop();
        m_standIn->Stop();
    }

    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kWait);
    }

    // A project whose join handler accepts member@example.test and refuses everyone else.
    std::shared_ptr<Channel> AddProject(const std::string& name, StateLog& states) {
        m_serverCodes.push_back(HubCode::NewServerCode());
        auto channel = std::make_shared<Channel>(m_owner, m_serverCodes.back());
        channel->StateChanged().Add([&states](const ProjectState& state) {
            std::lock_guard lock(states.Mutex);
            states.States.push_back(state);
            states.Changed.notify_all();
        });
        auto executor = m_workers.GetExecutor();
        channel->JoinRequested().Add([executor, name](const std::shared_ptr<HubOwnerSignaling::OwnerConnection>& c) {
            // The handler runs on the receive loop: the answer goes to the worker pool.
            if (c->MemberPeerInfo()->remote_email == "member@example.test") {
                Spawn(executor, c->SendAcceptAsync(name, std::nullopt), "accept a member");
            } else {
                Spawn(executor, c->SendRejectAsync("email_not_allowed", kRefusal), "refuse a member");
            }
        });
        Run(m_owner->ActivateProjectAsync(channel));
        return channel;
    }

    // A member's join attempt with `token` on the channel's Hub code (as the member types it, grouped).
    std::pair<HubJoinOutcome, std::shared_ptr<HubClientSignaling>> Join(const Channel& channel,
                                                                        const std::string& token) {
        auto member = std::make_shared<HubClientSignaling>(m_workers.GetExecutor(), m_standIn->WsBase());
        m_members.push_back(member);
        EXPECT_TRUE(Run(member->ConnectAsync(HubCode::GroupClientCode(channel.HubCode()), token, "MPK")).first);
        return {Run(member->JoinOutcomeTask().WaitAsync()), member};
    }

    testkit::LogCapture m_log;
    // Members, since the channels' handlers write to them until the owner is disposed.
    StateLog m_firstStates;
    StateLog m_secondStates;
    StateLog m_copyStates;
    WorkerPool m_workers{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::vector<std::string> m_serverCodes;
    std::vector<std::shared_ptr<HubClientSignaling>> m_members;
};

TEST_F(HubSignalingEndToEnd, OneOwnerSocketHostsTwoProjectsThatMembersJoinOrAreRefused) {
    auto& firstStates = m_firstStates;
    auto& secondStates = m_secondStates;
    auto first = AddProject("First", firstStates);
    auto second = AddProject("Second", secondStates);
    EXPECT_TRUE(Run(first->WaitForOnlineAsync({})).IsOnline());
    EXPECT_TRUE(Run(second->WaitForOnlineAsync({})).IsOnline());
    EXPECT_EQ(m_standIn->HubSockets(), (std::pair<int, int>{1, 0}));

    auto [accepted, member] = Join(*first, "member-tok-91c2");
    EXPECT_TRUE(accepted.Accepted);
    ASSERT_TRUE(accepted.Owner);
    EXPECT_EQ(accepted.Owner->remote_email, "owner@example.test");
    EXPECT_EQ(member->AcceptedProjectName(), "First");
    auto [acceptedSecond, memberSecond] = Join(*second, "member-tok-91c2");
    EXPECT_TRUE(acceptedSecond.Accepted);
    EXPECT_EQ(memberSecond->AcceptedProjectName(), "Second");

    auto [refused, stranger] = Join(*first, "stranger-tok-55d0");
    EXPECT_FALSE(refused.Accepted);
    EXPECT_EQ(refused.Rejection, (HubJoinRejected{"email_not_allowed", kRefusal}));

    // A code nobody hosts: the service reports the Hub offline.
    HubClientSignaling lost(m_workers.GetExecutor(), m_standIn->WsBase());
    EXPECT_TRUE(Run(lost.ConnectAsync(std::string(20, '0'), "member-tok-91c2", "MPK")).first);
    EXPECT_TRUE(Run(lost.JoinOutcomeTask().WaitAsync()).Offline);
    Run(lost.DisposeAsync());

    // The service drops every socket: both projects wait for the host, then register again after the next ready.
    m_standIn->CloseAll(1012, "restarting");
    EXPECT_TRUE(firstStates.WaitFor(ProjectState::WaitingForHost, 2));
    EXPECT_TRUE(secondStates.WaitFor(ProjectState::WaitingForHost, 2));
    EXPECT_TRUE(firstStates.WaitFor(ProjectState::Online, 2));
    EXPECT_TRUE(secondStates.WaitFor(ProjectState::Online, 2));
    EXPECT_TRUE(Run(first->WaitForOnlineAsync({})).IsOnline());
    const auto types = m_standIn->HubEnvelopeTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), "owner:hub_project_register"), 4);

    // The server codes, the tokens and the Hub codes stay out of every log line.
    const std::string log = m_log.Text();
    for (const auto& secret : {m_serverCodes[0], m_serverCodes[1], std::string("owner-tok-7f3a"),
                               std::string("member-tok-91c2"), std::string("stranger-tok-55d0"), first->HubCode(),
                               second->HubCode(), HubCode::GroupClientCode(first->HubCode())}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(HubSignalingEndToEnd, TheServiceRefusesADuplicateRegistrationAndATokenAfterStart) {
    auto channel = AddProject("Solo", m_firstStates);
    ASSERT_TRUE(Run(channel->WaitForOnlineAsync({})).IsOnline());

    // A second owner instance with the same project: "hub_already_online" is retried every second.
    auto other = HubOwnerSignaling::Create(
        m_workers.GetExecutor(), m_standIn->WsBase(),
        [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
            co_return HubOwnerCredentials{"owner-tok-7f3a", "OPK2", "hw-other"};
        },
        {});
    auto copy = std::make_shared<Channel>(other, m_serverCodes[0]);
    auto& copyStates = m_copyStates;
    copy->StateChanged().Add([&copyStates](const ProjectState& state) {
        std::lock_guard lock(copyStates.Mutex);
        copyStates.States.push_back(state);
        copyStates.Changed.notify_all();
    });
    Run(other->ActivateProjectAsync(copy));
    EXPECT_TRUE(copyStates.WaitFor(ProjectState::RegistrationRetryDelay, 2));
    EXPECT_EQ(copy->LastError(), "hub_already_online");
    Run(other->DisposeAsync());

    // A token refused after start: the member's join ends with the service's refusal.
    m_standIn->RefuseToken("stranger-tok-55d0", 4003);
    auto [refused, member] = Join(*channel, "stranger-tok-55d0");
    ASSERT_TRUE(refused.Rejection);
    EXPECT_EQ(refused.Rejection->ReasonCode, "close_4003");
    EXPECT_EQ(member->CloseStatus(), 4003);
}

TEST_F(HubSignalingEndToEnd, PostedHubFaultsRefuseTheRegistrationAndReportTheHubAsAnError) {
    m_standIn->SetFaults(standin::FaultsFromJson(R"({"RegistrationRejectCode":"hub_code_revoked",
                                                     "OfflineAsHubError":true})"));
    auto channel = AddProject("Revoked", m_firstStates);
    EXPECT_EQ(Run(channel->WaitForOnlineAsync({})),
              HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::RegistrationRejected,
                                                   "hub_code_revoked"));
    auto [outcome, member] = Join(*channel, "member-tok-91c2");
    EXPECT_EQ(outcome, HubJoinOutcome::Failed("hub_offline"));
}

}  // namespace
}  // namespace brevantix::e2e::hub_signaling_test
