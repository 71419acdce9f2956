/*
 * Checks the owner's connection loop and the life of its projects and members by playing the
 * server's side through the scripted socket. The tests deliver envelopes or close codes, advance
 * the virtual clock, and then compare states, sent envelopes, log lines and elapsed time. Because
 * time moves only when asked, waits are checked exactly where no jitter applies, and within a 500
 * ms band where it does. A parameterized suite repeats the send failure scenario for each kind of
 * exception, and a last test covers the static helpers and code validation without the fixture.
 */
#include "app/services/hub/owner/hub_owner_signaling.hpp"

#include <gtest/gtest.h>

#include "engine/core/json/core_json_context.hpp"
#include "tests/app/services/hub/hub_owner_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_owner_signaling_test {
namespace {

using namespace std::chrono_literals;
using HostState = HubHostConnectionState;
using ProjectState = HubProjectLifecycleState;
using Fixture = testing::HubOwnerFixture;

class HubOwnerSignalingTest : public Fixture {};

// Rethrows the stored error to read its message, because an exception_ptr cannot be inspected
// directly. Another exception type becomes "other failure", so a comparison fails with readable
// text instead of an escaping exception. The pointer must not be null, as std::rethrow_exception
// requires.
std::string ClosedReason(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HubSignalingClosedException& e) {
        return e.what();
    } catch (...) {
        return "other failure";
    }
}

// Follows one project through the whole cycle: the first activation opens the socket, ready
// triggers the registration, and removing the last project stops the owner and disposes the
// socket.
TEST_F(HubOwnerSignalingTest, FirstActivationStartsTheLoopAndTheLastDeactivationStopsIt) {
    std::vector<HostState> states;
    // Subscribed before the activation, so that the first recorded state is the one the activation
    // causes.
    m_owner->StateChanged().Add([&](const HostState& state) { states.push_back(state); });
    auto channel = NewChannel('A');
    Activate(channel);
    EXPECT_EQ(states.front(), HostState::Connecting);
    ReachOnline();
    const auto connects = Socket()->Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_FALSE(connects[0].Joiner);
    EXPECT_EQ(connects[0].Token, "owner-token");
    EXPECT_EQ(connects[0].HardwareHash, "hw-1");
    const auto sent = Socket()->Sent();
    // One envelope in total: the register is the only thing sent up to ready, and it carries the
    // server code as data and the client code as the Hub code.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (HubSignalingEnvelope{"hub_project_register", testing::ServerCode('A'), std::nullopt,
                                             channel->HubCode()}));
    Registered(channel);
    EXPECT_TRUE(m_owner->IsConnected());

    // The handler is stored in the socket itself, so it holds a weak pointer; a shared one would
    // form a cycle and keep the socket alive. It acknowledges the unregister from within the send,
    // which lets the deactivation finish without its timeout.
    Socket()->OnSend = [weak = std::weak_ptr<testing::FakeHubSocket>(Socket()),
                        code = channel->HubCode()](const HubSignalingEnvelope& e) {
        auto socket = weak.lock();
        if (socket && e.Type == "hub_project_unregister") {
            socket->Deliver("hub_project_unregistered", "{}", std::nullopt, code);
        }
    };
    auto done = Start(m_owner->DeactivateProjectAsync(channel));
    ASSERT_TRUE(m_time.RunUntil([&] { return Ready(done); }));
    EXPECT_EQ(m_time.Clock->Elapsed(), 0s) << "an acknowledged unregister does not wait";
    EXPECT_EQ(channel->State(), ProjectState::Inactive);
    EXPECT_EQ(m_owner->State(), HostState::Stopped);
    EXPECT_EQ(states.back(), HostState::Stopped);
    EXPECT_TRUE(Socket()->Disposed());
}

TEST_F(HubOwnerSignalingTest, ProjectsRegisterInCodeOrderAndASecondChannelWithTheSameCodeIsRefused) {
    // Activated out of order on purpose. The expected order is that of the derived client codes,
    // which need not match the order of the digits used here.
    std::vector<std::shared_ptr<Channel>> channels{NewChannel('C'), NewChannel('1'), NewChannel('9')};
    for (const auto& channel : channels) Activate(channel);
    auto duplicate = NewChannel('C');
    // Started by hand instead of through Activate, because the exception has to be caught and its
    // message compared.
    auto refused = Start(m_owner->ActivateProjectAsync(duplicate));
    m_time.Settle();
    try {
        refused.get();
        ADD_FAILURE() << "expected InvalidOperationException";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "This Hub project is already active in the owner connection.");
    }
    ReachOnline();
    std::vector<std::string> registered;
    // No project is acknowledged in this test, so the sent list holds just the three registers.
    for (const auto& e : Socket()->Sent()) registered.push_back(e.HubCode.value_or(""));
    std::vector<std::string> codes;
    for (const auto& channel : channels) codes.push_back(channel->HubCode());
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(registered, codes);

    // Deactivating the refused duplicate leaves the first channel of that code alone.
    auto done = Start(m_owner->DeactivateProjectAsync(duplicate));
    m_time.RunUntil([&] { return Ready(done); });
    // Still Registering, the state it had after ready, since no acknowledgement was delivered; a
    // deactivation matched by code alone would have made it Inactive.
    EXPECT_EQ(channels[0]->State(), ProjectState::Registering);
}

TEST_F(HubOwnerSignalingTest, BackoffDoublesToFifteenSecondsAndReadyResetsIt) {
    m_connectSucceeds = false;
    Activate(NewChannel('A'));
    // Seven sockets give six gaps. Their bases add up to 45 s and the jitter to less than 3 s,
    // well inside the 200 s limit.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_madeAt.size() >= 7; }, 200s));
    // Doubling gives 1, 2, 4 and 8 s; the next step would be 16 s and is capped at 15 s, where it
    // stays. A refused connect takes no virtual time, so each gap is purely the wait plus its
    // jitter.
    const std::vector<std::chrono::seconds> bases{1s, 2s, 4s, 8s, 15s, 15s};
    for (size_t i = 0; i < bases.size(); ++i) {
        const auto gap = m_madeAt[i + 1] - m_madeAt[i];
        EXPECT_GE(gap, bases[i]) << i;
        EXPECT_LT(gap, bases[i] + 500ms) << i;
    }
    // A session that reaches ready resets the next wait to 1 s.
    m_connectSucceeds = true;
    // The switch affects only the next socket made, so the wait already running at the capped
    // length has to pass first.
    const size_t before = m_madeAt.size();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_madeAt.size() > before; }, 200s));
    ReachOnline();
    const auto droppedAt = m_time.Clock->Elapsed();
    Socket()->End(1006);
    // The socket numbered before + 1 is the session that reached ready; one more is the reconnect
    // after the drop. Without the reset that reconnect would come 15 s later instead of 1 s.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_madeAt.size() > before + 1; }));
    EXPECT_GE(m_madeAt.back() - droppedAt, 1s);
    EXPECT_LT(m_madeAt.back() - droppedAt, 1500ms);
}

// The connect succeeds, but the test never delivers "hub_host_ready", so the session ends by its
// own timeout.
TEST_F(HubOwnerSignalingTest, NoReadyWithinFifteenSecondsEndsTheSession) {
    testkit::LogCapture log;
    auto channel = NewChannel('A');
    Activate(channel);
    ASSERT_TRUE(m_time.RunUntil([&] { return m_madeAt.size() >= 2; }));
    // 15 s of waiting for ready plus the first backoff of 1 s makes 16 s, and the jitter adds less
    // than 500 ms.
    const auto gap = m_madeAt[1] - m_madeAt[0];
    EXPECT_GE(gap, 16s);
    EXPECT_LT(gap, 16500ms);
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[HubOwner] Shared Hub signaling connection ended."));
    EXPECT_EQ(channel->State(), ProjectState::WaitingForHost);
    EXPECT_TRUE(m_factory.At(0)->Disposed());
}

TEST_F(HubOwnerSignalingTest, SignedOutPollsEveryTwoSecondsAndARefreshEndsTheWaitEarly) {
    // Cleared before the activation, so the very first fetch finds no credentials. The activation
    // still returns normally.
    m_credentials.reset();
    auto channel = NewChannel('A');
    Activate(channel);
    m_time.Settle();
    EXPECT_EQ(m_owner->State(), HostState::AuthenticationRequired);
    EXPECT_EQ(m_credentialCalls, 1);
    ASSERT_TRUE(m_time.RunUntil([&] { return m_credentialCalls == 2; }));
    // The first fetch happens at 0 s and the second at exactly 2 s, as this poll has no jitter. No
    // socket is made while signed out.
    EXPECT_EQ(m_time.Clock->Elapsed(), 2s);
    EXPECT_EQ(m_factory.Count(), 0u);

    // Waiting for online returns at once with the reason instead of hanging until somebody signs
    // in.
    auto online = Start(channel->WaitForOnlineAsync({}));
    m_time.Settle();
    ASSERT_TRUE(Ready(online));
    EXPECT_EQ(online.get().Status, HubProjectAvailabilityStatus::AuthenticationRequired);

    m_credentials = HubOwnerCredentials{"fresh", "", ""};
    m_owner->RequestCredentialRefresh();
    // Settle leaves the clock where it is, so the third fetch at 2 s proves that the refresh cut
    // the wait short; the regular poll would come at 4 s.
    m_time.Settle();
    EXPECT_EQ(m_credentialCalls, 3);
    EXPECT_EQ(m_time.Clock->Elapsed(), 2s);
    ASSERT_EQ(m_factory.Count(), 1u);
    const auto connect = Socket()->Connects().at(0);
    EXPECT_EQ(connect.PublicKey, std::nullopt) << "blank credentials stay out of the query";
    EXPECT_EQ(connect.HardwareHash, std::nullopt);
}

// Uses two close codes to tell a rejected token, which calls the action, from another rejection,
// which is only logged.
TEST_F(HubOwnerSignalingTest, TokenRejectionCallsTheActionOnceAndTheNextPassFetchesAnew) {
    testkit::LogCapture log;
    Activate(NewChannel('A'));
    ReachOnline();
    EXPECT_EQ(m_credentialCalls, 1);
    // Close code 4000 is handled as a token rejection.
    Socket()->End(4000, "session expired");
    m_time.Settle();
    EXPECT_EQ(m_tokenRejected, 1);
    EXPECT_TRUE(log.Contains(spdlog::level::info,
                             "[HubOwner] Hub signaling rejected the token; a fresh one will be requested."));
    // Each connection pass fetches its own credentials, so the second socket goes with the second
    // fetch, while the action is not called again.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_factory.Count() == 2; }));
    EXPECT_EQ(m_credentialCalls, 2);
    EXPECT_EQ(m_tokenRejected, 1);

    // Another rejection status is remembered for the online wait and logged.
    Socket()->Deliver("hub_host_ready", "{}");
    m_time.Settle();
    // Code 4002 is a rejection of another kind: it logs a warning with the status name, and the
    // token counter stays at 1.
    Socket()->End(4002);
    m_time.Settle();
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[HubOwner] Hub host connection rejected: HardwareHashRequired (close 4002)."));
    EXPECT_EQ(m_tokenRejected, 1);
}

TEST_F(HubOwnerSignalingTest, ARefreshKeepsConnectedMembersAndRecyclesOnceTheLastHasGone) {
    auto channel = NewChannel('A');
    Activate(channel);
    ReachOnline();
    Registered(channel);
    // The connected member is what holds the refresh back in the steps that follow.
    auto member = Join(channel, "c1");
    ASSERT_TRUE(member);

    m_owner->RequestCredentialRefresh();
    m_time.Settle();
    EXPECT_EQ(m_owner->State(), HostState::RefreshPending);
    EXPECT_TRUE(m_owner->IsConnected());

    // A new member meanwhile is refused without a connection.
    EXPECT_EQ(Join(channel, "c2"), nullptr);
    const auto refusal = Socket()->Sent().back();
    EXPECT_EQ(refusal.Type, "hub_join_rejected");
    EXPECT_EQ(refusal.ConnectionId, "c2");
    EXPECT_EQ(refusal.HubCode, channel->HubCode());
    const auto rejected = CoreJsonContext::Default().Deserialize<HubJoinRejected>(refusal.Data.value_or(""));
    EXPECT_EQ(rejected, HubJoinRejected::HostRefreshing());

    m_time.RunFor(5s);
    EXPECT_EQ(m_factory.Count(), 1u) << "the socket stays while a member is connected";
    // The member's pending offer is untouched by the refresh request.
    EXPECT_FALSE(member->OfferTask().IsCompleted());

    // Removing the last member fails its open tasks with "connection_closed" and releases the
    // pending refresh.
    m_owner->RemoveConnection(channel->HubCode(), "c1");
    EXPECT_EQ(ClosedReason(member->OfferTask().Exception()), "connection_closed");
    ASSERT_TRUE(m_time.RunUntil([&] { return m_factory.Count() == 2; }));
    // The clock stood at 5 s when the member left, so the new socket comes within 100 ms and does
    // not go through the 1 s backoff.
    EXPECT_LE(m_time.Clock->Elapsed(), 5s + 100ms);
    ReachOnline();
    Registered(channel);
    // Runs on for a while to show that the refresh request was used up and does not recycle the
    // new connection as well.
    m_time.RunFor(5s);
    EXPECT_EQ(m_factory.Count(), 2u) << "recycled exactly once";
    EXPECT_EQ(m_credentialCalls, 2);
}

// Contrasts a refusal that is retried, because the Hub is already online elsewhere, with one that
// is final until something else changes.
TEST_F(HubOwnerSignalingTest, RegistrationRefusals) {
    auto channel = NewChannel('A');
    Activate(channel);
    ReachOnline();
    ASSERT_EQ(CountSent("hub_project_register"), 1u);
    Socket()->Deliver("hub_project_rejected", R"({"code":"hub_already_online","message":"held"})", std::nullopt,
                      channel->HubCode());
    m_time.Settle();
    EXPECT_EQ(channel->State(), ProjectState::RegistrationRetryDelay);
    // The retry is due after exactly 1 s: nothing is sent at 999 ms, and the second register goes
    // out with the last millisecond.
    m_time.RunFor(999ms);
    EXPECT_EQ(CountSent("hub_project_register"), 1u);
    m_time.RunFor(1ms);
    EXPECT_EQ(CountSent("hub_project_register"), 2u);
    EXPECT_EQ(channel->State(), ProjectState::Registering);

    // A "hub_error" without a connection id is a registration error too; an unreadable one counts as "hub_error".
    Socket()->Deliver("hub_error", "{broken", std::nullopt, channel->HubCode());
    m_time.Settle();
    EXPECT_EQ(channel->State(), ProjectState::RegistrationRejected);
    EXPECT_EQ(channel->LastError(), "hub_error");
    // Five seconds is well past the 1 s retry delay, so an unchanged count of 2 shows that no
    // retry was scheduled.
    m_time.RunFor(5s);
    EXPECT_EQ(CountSent("hub_project_register"), 2u);
    // The wait ends at once with the stored error, as a rejected project would not come online by
    // itself.
    auto online = Start(channel->WaitForOnlineAsync({}));
    m_time.Settle();
    EXPECT_EQ(online.get(), HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::RegistrationRejected,
                                                                 "hub_error"));
}

// Two projects share the socket, each with one member, so the test can show that stopping one
// leaves the other and its member alone.
TEST_F(HubOwnerSignalingTest, AnUnacknowledgedDeactivationTakesThreeSecondsAndStopsOnlyItsMembers) {
    testkit::LogCapture log;
    auto first = NewChannel('A');
    auto second = NewChannel('B');
    Activate(first);
    Activate(second);
    ReachOnline();
    Registered(first);
    Registered(second);
    auto leaving = Join(first, "c1");
    auto staying = Join(second, "c2");
    ASSERT_TRUE(leaving && staying);

    const auto start = m_time.Clock->Elapsed();
    auto done = Start(m_owner->DeactivateProjectAsync(first));
    ASSERT_TRUE(m_time.RunUntil([&] { return Ready(done); }));
    done.get();
    // No handler acknowledges the unregister here, so the deactivation waits out its full timeout
    // of 3 s before it removes the project.
    EXPECT_EQ(m_time.Clock->Elapsed() - start, 3s);
    EXPECT_EQ(first->State(), ProjectState::Inactive);
    // Both tasks are checked because a member can be awaited on several at once; each has to fail,
    // or its waiter would hang.
    EXPECT_EQ(ClosedReason(leaving->AnswerTask().Exception()), "project_stopped");
    EXPECT_EQ(ClosedReason(leaving->RelayInfoTask().Exception()), "project_stopped");
    EXPECT_FALSE(staying->AnswerTask().IsCompleted());
    EXPECT_EQ(second->State(), ProjectState::Online);
    // The owner stays online because a second project is still active; only the last deactivation
    // stops it.
    EXPECT_EQ(m_owner->State(), HostState::Online);
    // The log names the project by its short reference, not by the Hub code itself.
    EXPECT_NE(log.Text().find("[HubOwner] Project unregister was not acknowledged for " +
                              HubOwnerSignaling::HubLogRef(first->HubCode()) + "."),
              std::string::npos);

    // Losing the socket fails the other members with signaling_disconnected and sends the project back to wait.
    Socket()->End(1006);
    m_time.Settle();
    EXPECT_EQ(ClosedReason(staying->AnswerTask().Exception()), "signaling_disconnected");
    EXPECT_EQ(second->State(), ProjectState::WaitingForHost);
}

// A send can fail in three ways: the write meets a reset connection (an I/O error), the socket closed meanwhile, or
// the send is cancelled. Each is handled alike: a registration is retried after 1 s, a deactivation goes on.
struct SendFailure {
    const char* Name;
    // Builds a new exception for each failed send.
    std::function<std::exception_ptr()> Make;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SendFailure& failure, std::ostream* out) { *out << failure.Name; }

class HubOwnerSendFailureTest : public Fixture, public ::testing::WithParamInterface<SendFailure> {
protected:
    // Fails the next `count` sends of `type` with the case's failure.
    void FailNext(const std::string& type, int count) {
        // The lambda is mutable because it counts down its own copy of the count. With a count of
        // 1, the first matching send fails and its retry goes through; other types pass at any
        // time. A further call replaces the previous hook.
        m_failSend = [this, type, left = count](const HubSignalingEnvelope& envelope) mutable -> std::exception_ptr {
            if (envelope.Type != type || left == 0) return nullptr;
            --left;
            return GetParam().Make();
        };
    }
};

// Walks through the three moments at which a send can fail: registration after ready, registration
// during an activation, and unregistration. In each, the shared connection has to survive.
TEST_P(HubOwnerSendFailureTest, AFailedRegisterIsRetriedAndAFailedUnregisterStillRemovesTheProject) {
    testkit::LogCapture log;
    auto first = NewChannel('A');
    Activate(first);
    // Set after the activation but before ready, because the register goes out only once ready
    // arrives.
    FailNext("hub_project_register", 1);
    ReachOnline();
    EXPECT_EQ(first->State(), ProjectState::RegistrationRetryDelay);
    EXPECT_EQ(first->LastError(), "signaling_send_failed");
    m_time.RunFor(999ms);
    // Still zero: the failed attempt is not counted as sent, and the retry is not due yet.
    EXPECT_EQ(CountSent("hub_project_register"), 0u);
    m_time.RunFor(1ms);
    EXPECT_EQ(CountSent("hub_project_register"), 1u) << "retried after 1 s";
    Registered(first);
    EXPECT_EQ(m_factory.Count(), 1u) << "the shared connection stayed";
    EXPECT_EQ(m_owner->State(), HostState::Online);

    // An activation on the connected owner whose own register send fails returns and retries too.
    FailNext("hub_project_register", 1);
    // The owner is already online, so this activation sends the register itself. Activate calls
    // get() on the result, so a send failure that escaped would surface here.
    auto second = NewChannel('B');
    Activate(second);
    EXPECT_EQ(second->State(), ProjectState::RegistrationRetryDelay);
    m_time.RunFor(1s);
    // One successful register for each project; both came from the retry.
    EXPECT_EQ(CountSent("hub_project_register"), 2u);
    Registered(second);

    // A deactivation whose unregister send fails removes the project and stops its members at once.
    auto member = Join(first, "c1");
    ASSERT_TRUE(member);
    FailNext("hub_project_unregister", 1);
    const auto start = m_time.Clock->Elapsed();
    auto done = Start(m_owner->DeactivateProjectAsync(first));
    ASSERT_TRUE(m_time.RunUntil([&] { return Ready(done); }));
    EXPECT_NO_THROW(done.get());
    // No time passes, since an unregister that never left cannot be acknowledged and the 3 s wait
    // is skipped.
    EXPECT_EQ(m_time.Clock->Elapsed(), start);
    EXPECT_EQ(first->State(), ProjectState::Inactive);
    EXPECT_EQ(ClosedReason(member->OfferTask().Exception()), "project_stopped");
    EXPECT_EQ(second->State(), ProjectState::Online);
    EXPECT_EQ(log.LinesStartingWith("[HubOwner] Project unregister was not acknowledged for " +
                                    HubOwnerSignaling::HubLogRef(first->HubCode()) + ".")
                  .size(),
              1u);
    // The code is free again: a new channel for it activates and registers.
    auto again = NewChannel('A');
    Activate(again);
    // The earlier two plus this one. The register is sent straight away, with no delay left over
    // from the removed project.
    EXPECT_EQ(CountSent("hub_project_register"), 3u);
    Registered(again);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HubOwnerSendFailureTest,
    ::testing::Values(SendFailure{"IOError", [] { return testing::FakeHubSocket::WriteFailure(); }},
                      SendFailure{"ClosedSignaling",
                                  [] { return std::make_exception_ptr(HubSignalingClosedException()); }},
                      SendFailure{"Cancelled", [] { return std::make_exception_ptr(OperationCanceledException()); }}),
    [](const ::testing::TestParamInfo<SendFailure>& info) { return std::string(info.param.Name); });

TEST_F(HubOwnerSignalingTest, AnIOErrorEndsTheSessionAndTheLoopReconnects) {
    testkit::LogCapture log;
    // Used up by the first socket; the second one connects normally, which lets the loop recover.
    m_connectFailure = std::make_exception_ptr(IOException("Connection reset by peer"));
    auto channel = NewChannel('A');
    Activate(channel);
    ASSERT_TRUE(m_time.RunUntil([&] { return m_madeAt.size() >= 2; }));
    // An exception from the connect leads to the same first backoff as a lost session: 1 s plus
    // jitter.
    EXPECT_GE(m_madeAt[1] - m_madeAt[0], 1s);
    EXPECT_LT(m_madeAt[1] - m_madeAt[0], 1500ms);
    EXPECT_EQ(log.LinesStartingWith("[HubOwner] Shared Hub signaling connection ended.").size(), 1u);
    EXPECT_TRUE(m_factory.At(0)->Disposed());
    ReachOnline();
    EXPECT_EQ(CountSent("hub_project_register"), 1u);
}

TEST_F(HubOwnerSignalingTest, EnvelopesOfAStaleSocketOrAnUnknownHubAreIgnored) {
    testkit::LogCapture log;
    auto channel = NewChannel('A');
    Activate(channel);
    ReachOnline();
    // Keeps the old socket, as Socket() returns the new one after the reconnect.
    auto stale = Socket();
    stale->End(1006);
    ASSERT_TRUE(m_time.RunUntil([&] { return m_factory.Count() == 2; }));
    // Late envelopes from the replaced socket. If they were accepted, the owner and the project
    // would appear online although the new connection has not reported ready.
    stale->Deliver("hub_host_ready", "{}");
    stale->Deliver("hub_project_registered", "{}", std::nullopt, channel->HubCode());
    m_time.Settle();
    EXPECT_NE(m_owner->State(), HostState::Online);
    EXPECT_EQ(channel->State(), ProjectState::WaitingForHost);

    ReachOnline();
    // Three codes that match no active project: none at all, a short word, and twenty times F.
    // Each is dropped with one log line, hence the count of 3.
    for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("nope"),
                                                    std::optional<std::string>(std::string(20, 'F'))}) {
        Socket()->Deliver("hub_project_registered", "{}", std::nullopt, code);
    }
    m_time.Settle();
    EXPECT_EQ(channel->State(), ProjectState::Registering);
    EXPECT_EQ(log.LinesStartingWith("[HubOwner] Dropped hub_project_registered for an unknown Hub.").size(), 3u);
    // A grouped, lower-case code names the same Hub.
    std::string grouped = HubCode::GroupClientCode(channel->HubCode());
    std::transform(grouped.begin(), grouped.end(), grouped.begin(), ::tolower);
    Socket()->Deliver("hub_project_registered", "{}", std::nullopt, grouped);
    m_time.Settle();
    EXPECT_EQ(channel->State(), ProjectState::Online);
}

TEST_F(HubOwnerSignalingTest, SendsNeedAnOnlineProjectOnAConnectedOwner) {
    auto channel = NewChannel('A');
    Activate(channel);
    ReachOnline();
    // The owner is online but the project is not yet acknowledged, so the send is refused with an
    // exception.
    auto early = Start(m_owner->SendProjectMessageAsync(*channel, "offer", "{}", "c1"));
    m_time.Settle();
    EXPECT_THROW(early.get(), HubSignalingClosedException);
    Registered(channel);
    auto member = Join(channel, "c1");
    // The member is passed as a parameter, which the coroutine copies into its frame. A capture
    // would live in the temporary lambda, which is gone before the coroutine first runs.
    auto sends = Start([](std::shared_ptr<HubOwnerSignaling::OwnerConnection> c) -> boost::asio::awaitable<void> {
        co_await c->SendAcceptAsync("Renders", std::nullopt);
        co_await c->SendRejectAsync("email_not_allowed", "Not on the list.");
        co_await c->SendAnswerAsync("{\"a\":1}");
        co_await c->RequestRelayAsync();
    }(member));
    m_time.Settle();
    sends.get();
    auto sent = Socket()->Sent();
    ASSERT_GE(sent.size(), 4u);
    // Keeps the last four envelopes, dropping the register that was sent before them.
    sent.erase(sent.begin(), sent.end() - 4);
    // The missing second argument is left out of the JSON instead of being written as null.
    EXPECT_EQ(sent[0], (HubSignalingEnvelope{"hub_join_accepted", R"({"project_name":"Renders"})", "c1",
                                             channel->HubCode()}));
    EXPECT_EQ(sent[1].Type, "hub_join_rejected");
    // Compared as a parsed value, so the exact layout of the JSON does not matter.
    EXPECT_EQ(CoreJsonContext::Default().Deserialize<HubJoinRejected>(*sent[1].Data),
              (HubJoinRejected{"email_not_allowed", "Not on the list."}));
    EXPECT_EQ(sent[2], (HubSignalingEnvelope{"answer", "{\"a\":1}", "c1", channel->HubCode()}));
    EXPECT_EQ(sent[3], (HubSignalingEnvelope{"relay_request", "{}", "c1", channel->HubCode()}));
    EXPECT_TRUE(member->IsSignalingConnected());
    Socket()->End(1006);
    m_time.Settle();
    // The member reports the loss of the socket it was using, even though the test still holds the
    // member object.
    EXPECT_FALSE(member->IsSignalingConnected());
}

TEST(HubOwnerSignalingStatic, LogReferenceAndBackoffAndCodes) {
    EXPECT_EQ(HubOwnerSignaling::HubLogRef("ABC"), "B5D4045C3F46");
    // 8 s doubled is 16 s, which the cap cuts to 15 s; from there the value no longer grows.
    EXPECT_EQ(HubOwnerSignaling::NextBackoff(8s), 15s);
    EXPECT_EQ(HubOwnerSignaling::NextBackoff(15s), 15s);
    testkit::VirtualTime time;
    // The owner is never activated here, so empty callbacks are enough.
    auto owner = HubOwnerSignaling::Create(time.Executor(), "ws://unused", {}, {});
    try {
        // The constructor checks the code, so an invalid one fails here and not at activation.
        HubOwnerSignaling::ProjectChannel channel(owner, "not a code");
        ADD_FAILURE() << "expected ArgumentException";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "A valid Hub server code is required.");
        EXPECT_EQ(e.ParamName(), "serverCode");
    }
    // Surrounding spaces and lower case are accepted: the derived client code equals that of 64
    // upper-case letters.
    HubOwnerSignaling::ProjectChannel channel(owner, " " + std::string(64, 'a') + " ");
    EXPECT_EQ(channel.HubCode(), HubCode::DeriveClientCode(std::string(64, 'A')));
    EXPECT_EQ(channel.State(), HubProjectLifecycleState::Inactive);
}

}  // namespace
}  // namespace brevantix::hub_owner_signaling_test
