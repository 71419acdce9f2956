// The visitor session's join loop over a scripted signaling factory, a scripted ladder and virtual time.
#include "app/services/hub/visitor/hub_visitor_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/utils/random_source.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/services/hub/fake_hub_socket.hpp"
#include "tests/app/services/hub/stub_ladder_transport.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_visitor_session_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHubSocket;
using testing::ScriptedSocketFactory;
using S = HubVisitorState;

// Also used by the logging check, which requires that this code never appears in a log entry.
constexpr auto kCode = "ABCDEFGHJKMNPQRSTVWX";
constexpr auto kOwnerInfo = R"({"remote_email":"owner@example.test","remote_user_id":7,"local_user_id":3})";

// Gives the same value whatever bound is asked for, so the random part of each retry delay is
// exactly 123 ms and the tests can compare delays for equality.
class FixedRandom final : public IRandom {
public:
    int Next(int) override { return 123; }
};

// Each run waits until the test finishes it or the run is cancelled.
class ScriptedLadder final : public IHubConnectionLadder {
public:
    // One call of the ladder: the test completes Result to decide how it ends, and uses OnPhase to
    // report progress in the meantime.
    struct Run {
        TaskCompletionSource<HubLadderResult> Result{"scripted ladder run"};
        HubPhaseCallback OnPhase;
    };
    // The run is stored before the wait begins, so a test that sees Runs grow can finish that run
    // straight away.
    asio::awaitable<HubLadderResult> RunAsync(HubTransportRole role, std::shared_ptr<IHubLadderSignaling>,
                                              std::string stunServer, CancellationToken token,
                                              HubPhaseCallback onPhase) override {
        EXPECT_EQ(role, HubTransportRole::Client);
        EXPECT_EQ(stunServer, "stun.example.test:3478");
        auto run = std::make_shared<Run>();
        run->OnPhase = std::move(onPhase);
        Runs.push_back(run);
        try {
            // Cancelling the token ends the wait, and the catch turns it into an ordinary
            // unsuccessful result. This is how deselecting during negotiation gets out of a run
            // that the test never finishes.
            co_return co_await run->Result.GetTask().WaitAsync(token);
        } catch (const OperationCanceledException&) {
            co_return HubLadderResult{false, nullptr, HubTransportRole::Client, false, "cancelled"};
        }
    }
    std::vector<std::shared_ptr<Run>> Runs;
};

class HubVisitorSessionTest : public ::testing::Test {
public:
    // Wires the session to virtual time and scripted parts. The token source doubles as a probe:
    // it is asked once for each join attempt, so the gaps between the recorded times are the retry
    // delays.
    HubVisitorSessionTest() {
        m_ladder = std::make_shared<ScriptedLadder>();
        HubVisitorSession::Dependencies deps;
        deps.SignalingBaseUrl = "ws://unused";
        deps.StunServer = "stun.example.test:3478";
        deps.Tokens = [this](CancellationToken) -> asio::awaitable<std::optional<std::string>> {
            m_tokenTimes.push_back(m_time.Clock->Elapsed());
            // Stores the number of invalidations at the moment of the fetch, which shows whether
            // the old token was dropped before the new one was asked for.
            m_invalidationsAtFetch.push_back(m_invalidations);
            // Read at each fetch, so a test can change the failure or the token between
            // selections. A failure takes precedence over Token.
            if (TokenFailure) std::rethrow_exception(TokenFailure);
            co_return Token;
        };
        deps.PublicKey = "MPK";
        deps.Ladder = m_ladder;
        deps.SocketFactory = m_sockets.Function();
        deps.CatalogFactory = [](std::shared_ptr<QuicPeer>) { return nullptr; };
        deps.TokenInvalidated = [this] { ++m_invalidations; };
        deps.ReceivePolicy = [](const std::string&) { return ReceiveStoragePolicy::Rename; };
        deps.ProbeSettings = [] { return DiagnosticsProbeSettings{}; };
        deps.Executor = m_time.Executor();
        deps.TimeSource = m_time.Clock;
        // Without a fixed source the delays would vary from run to run.
        deps.RandomFactory = [] { return std::make_unique<FixedRandom>(); };
        m_session = HubVisitorSession::Create(std::move(deps));
        // Records each raise, including one that repeats the current state, so expected sequences
        // can contain the same state twice.
        m_session->StateChanged.Add([this](const HubVisitorState& state) { m_states.push_back(state); });
        m_hub.Code = kCode;
    }
    // The session lets go of its peer before the peers are disposed. Deselecting again is fine for
    // a test that has already done so.
    ~HubVisitorSessionTest() override {
        Deselect();
        for (auto& peer : m_peers) peer->Dispose();
    }

    void Select() {
        m_session->Select(m_hub);
        m_time.Settle();
    }
    void Deselect() {
        // The future is polled with a zero wait inside RunUntil, which keeps the session's work
        // going until it is done. The final get() rethrows whatever DeselectAsync threw.
        auto done = asio::co_spawn(m_time.Io, m_session->DeselectAsync(), asio::use_future);
        ASSERT_TRUE(m_time.RunUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
        done.get();
    }
    // Runs until the `count`-th socket has been asked to connect.
    std::shared_ptr<FakeHubSocket> NextSocket(size_t count) {
        // `count` starts at one and covers all sockets of the test, so the second attempt is
        // NextSocket(2). The wait goes on until the connect call itself, because a socket that
        // merely exists has no recorded connect to inspect.
        EXPECT_TRUE(m_time.RunUntil([&] {
            return m_sockets.Count() >= count && !m_sockets.At(count - 1)->Connects().empty();
        }));
        return m_sockets.At(count - 1);
    }
    // Completes the pending connect with success, which takes the session to
    // AwaitingAuthorization.
    void Open(const std::shared_ptr<FakeHubSocket>& socket) {
        socket->ConnectAnswer.TrySetResult({true, std::nullopt});
        m_time.Settle();
    }
    // The owner's details go first and the acceptance second, the same order in which the visitor
    // owner fixture sends them.
    void Accept(const std::shared_ptr<FakeHubSocket>& socket) {
        socket->Deliver("peer_info", kOwnerInfo);
        socket->Deliver("hub_join_accepted", R"({"project_name":"Design files"})");
        m_time.Settle();
    }
    // Signaling opened and the owner accepted: the ladder's `index`-th run.
    std::shared_ptr<ScriptedLadder::Run> ToLadder(size_t socketCount) {
        // Taken before the socket is opened, so a run left from an earlier connection does not
        // satisfy the wait. The result is null only when the ladder has not run at all.
        const size_t runs = m_ladder->Runs.size();
        auto socket = NextSocket(socketCount);
        Open(socket);
        Accept(socket);
        EXPECT_TRUE(m_time.RunUntil([&] { return m_ladder->Runs.size() > runs; }));
        return m_ladder->Runs.empty() ? nullptr : m_ladder->Runs.back();
    }
    // The peer is never connected; tests raise its events by hand. It is kept in m_peers so that
    // the destructor can dispose it.
    std::shared_ptr<QuicPeer> NewPeer() {
        auto peer = std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(), m_time.Executor());
        m_peers.push_back(peer);
        return peer;
    }
    // Finishes the given run with a new transport and waits for Browsing. `relay` goes into the
    // ladder's result, and this flag is what IsRelayActive later reports.
    std::shared_ptr<testing::StubLadderTransport> Connect(const std::shared_ptr<ScriptedLadder::Run>& run, bool relay = false) {
        auto transport = std::make_shared<testing::StubLadderTransport>(NewPeer());
        m_transports.push_back(transport);
        run->Result.TrySetResult(HubLadderResult{true, transport, HubTransportRole::Client, relay, std::nullopt});
        EXPECT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::Browsing; }));
        m_time.Settle();
        return transport;
    }

    // Declared first and so destroyed last, as the session and the peers hold its executor and
    // clock.
    testkit::VirtualTime m_time;
    ScriptedSocketFactory m_sockets;
    std::shared_ptr<ScriptedLadder> m_ladder;
    std::shared_ptr<HubVisitorSession> m_session;
    std::vector<std::shared_ptr<QuicPeer>> m_peers;
    // Kept for the whole test so that the number of disposals can be checked after later
    // selections too.
    std::vector<std::shared_ptr<testing::StubLadderTransport>> m_transports;
    JoinedHub m_hub;
    // The number of the socket that the next selection will open, for the cases that call
    // NextSocket or ToLadder.
    size_t m_next = 1;
    std::optional<std::string> Token = "member-token";
    // When set, the token fetch throws this in place of returning Token.
    std::exception_ptr TokenFailure;
    int m_invalidations = 0;
    std::vector<testkit::ManualClock::Duration> m_tokenTimes;
    std::vector<int> m_invalidationsAtFetch;
    std::vector<HubVisitorState> m_states;
};

TEST_F(HubVisitorSessionTest, AnExpiredSessionRetriesWithDoublingBackoffAndDropsTheTokenEachTime) {
    Select();
    for (size_t attempt = 1; attempt <= 7; ++attempt) {
        auto socket = NextSocket(attempt);
        EXPECT_EQ(socket->Connects()[0].HubCode, kCode);
        EXPECT_EQ(socket->Connects()[0].Token, "member-token");
        // The close code is delivered before the connect fails, so it is known when the session
        // handles the failure. Without it a failed connect leads to Offline and not to a retry.
        socket->End(4000, "Session expired");
        socket->ConnectAnswer.TrySetResult({false, "closed"});
        m_time.Settle();
    }
    ASSERT_GE(m_tokenTimes.size(), 7u);
    // The base delay doubles from 1 s to 8 s, and the next one stops at 15 s where doubling would
    // give 16; each has the fixed 123 ms on top. Seven attempts give these six gaps.
    const std::chrono::milliseconds expected[] = {1123ms, 2123ms, 4123ms, 8123ms, 15123ms, 15123ms};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m_tokenTimes[i + 1] - m_tokenTimes[i], expected[i]) << "retry " << i + 1;
        // The first fetch sees no invalidation, the second sees one, and so on: one dropped token
        // for each failure.
        EXPECT_EQ(m_invalidationsAtFetch[i + 1], static_cast<int>(i + 1)) << "the token is dropped before retry " << i;
    }
    EXPECT_EQ(m_session->LastJoinOutcome()->Error, "token_expired");
    // Not reconnecting: each retry goes through Failed and back to OpeningSignaling.
    EXPECT_EQ(std::vector<S>(m_states.begin(), m_states.begin() + 3),
              (std::vector<S>{S::OpeningSignaling, S::Failed, S::OpeningSignaling}));
}

TEST_F(HubVisitorSessionTest, ARefreshingHostIsRetriedAndAnotherRejectionDeniesAccess) {
    Select();
    auto first = NextSocket(1);
    Open(first);
    EXPECT_EQ(m_session->State(), S::AwaitingAuthorization);
    // This reason counts as temporary: the session retries after the first backoff delay of 1 s
    // plus 123 ms.
    first->Deliver("hub_join_rejected", R"({"reason_code":"host_refreshing","display_message":"Try again."})");
    m_time.Settle();

    auto second = NextSocket(2);
    EXPECT_TRUE(first->Disposed());
    EXPECT_EQ(m_tokenTimes[1] - m_tokenTimes[0], 1123ms);
    Open(second);
    second->Deliver("hub_join_rejected", R"({"reason_code":"email_not_allowed","display_message":"Not on the list."})");
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::AccessDenied; }));
    // Four times the longest backoff seen above, so a retry would have shown up as a third socket.
    m_time.RunFor(60s);
    EXPECT_EQ(m_sockets.Count(), 2u) << "a denial ends the loop";
    const auto outcome = m_session->LastJoinOutcome();
    // Checked with ASSERT because the next lines dereference both.
    ASSERT_TRUE(outcome && outcome->Rejection);
    EXPECT_EQ(outcome->Rejection->ReasonCode, "email_not_allowed");
    EXPECT_EQ(outcome->Rejection->DisplayMessage, "Not on the list.");
    EXPECT_TRUE(second->Disposed());
}

TEST_F(HubVisitorSessionTest, AnOwnerWhoDoesNotDecideIn30SecondsLeavesTheSessionOffline) {
    Select();
    Open(NextSocket(1));
    // One second short of the limit, so the state must not have changed yet; the next wait allows
    // two more seconds.
    m_time.RunFor(29s);
    EXPECT_EQ(m_session->State(), S::AwaitingAuthorization);
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::Offline; }, 2s));
    EXPECT_EQ(m_session->LastJoinOutcome()->Error, "authorization_timeout");
    EXPECT_TRUE(m_sockets.At(0)->Disposed());
}

TEST_F(HubVisitorSessionTest, TokenFailuresAndBlankTokensEndTheLoopWithoutSignaling) {
    // An exception from the token source is not passed on; it ends the loop as "token_unavailable"
    // before a socket is made.
    TokenFailure = std::make_exception_ptr(HttpRequestException("service unavailable"));
    Select();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::Offline; }));
    EXPECT_EQ(m_session->LastJoinOutcome()->Error, "token_unavailable");
    EXPECT_EQ(m_sockets.Count(), 0u);

    // Offline permits a new selection.
    TokenFailure = nullptr;
    // A token of spaces counts as no token. The result is AuthenticationRequired and not Offline,
    // because the fetch itself worked.
    Token = "  ";
    Select();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::AuthenticationRequired; }));
    EXPECT_EQ(m_sockets.Count(), 0u);
}

TEST_F(HubVisitorSessionTest, SelectingWhileALoopRunsOrFromFailedChangesNothing) {
    Select();
    NextSocket(1);
    // The loop of the first selection is still waiting for its socket, so this call must not open
    // another.
    Select();
    m_time.Settle();
    EXPECT_EQ(m_sockets.Count(), 1u);

    Open(m_sockets.At(0));
    Accept(m_sockets.At(0));
    ASSERT_TRUE(m_time.RunUntil([&] { return m_ladder->Runs.size() == 1; }));
    // The ladder's own error code becomes the join outcome's error.
    m_ladder->Runs[0]->Result.TrySetResult(HubLadderResult{false, nullptr, HubTransportRole::Client, false, "no_candidates"});
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->State() == S::Failed; }));
    EXPECT_EQ(m_session->LastJoinOutcome()->Error, "no_candidates");
    // Unlike Offline, Failed does not accept a new selection; the session has to be deselected
    // first, as the end of this test does.
    Select();
    m_time.RunFor(30s);
    EXPECT_EQ(m_session->State(), S::Failed);
    EXPECT_EQ(m_sockets.Count(), 1u);

    Deselect();
    EXPECT_EQ(m_session->State(), S::Disconnected);
    Select();
    EXPECT_EQ(m_session->State(), S::OpeningSignaling);
}

TEST_F(HubVisitorSessionTest, ARelayConnectionWalksTheNegotiationStatesAndBrowses) {
    testkit::LogCapture log;
    Select();
    auto run = ToLadder(1);
    ASSERT_TRUE(run);
    EXPECT_EQ(m_session->State(), S::DirectNegotiation);
    EXPECT_EQ(m_session->ProjectName(), "Design files");
    // Drops the states of the join, so that the comparison below covers only what the phase
    // callbacks raise.
    m_states.clear();
    run->OnPhase(HubConnectionPhase::Direct);
    run->OnPhase(HubConnectionPhase::Relay);
    // DirectNegotiation appears although the session was already in that state: a phase report
    // raises the event even when nothing changes.
    EXPECT_EQ(m_states, (std::vector<S>{S::DirectNegotiation, S::RelayNegotiation}));
    EXPECT_EQ(m_session->State(), S::RelayNegotiation);
    // Negotiating a relay does not make it active; that comes only with the ladder's result.
    EXPECT_FALSE(m_session->IsRelayActive());

    auto transport = Connect(run, true);
    EXPECT_TRUE(m_session->IsRelayActive());
    EXPECT_EQ(m_session->CurrentPeer(), transport->Peer());
    EXPECT_EQ(transport->Peer()->HubCapabilities(), 7);
    // The completion message has to be sent before the socket is closed, so it is looked for among
    // the types that socket sent.
    const auto sent = m_sockets.At(0)->SentTypes();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "hub_signaling_complete"), sent.end());
    EXPECT_TRUE(m_sockets.At(0)->Disposed()) << "signaling closes while browsing";

    EXPECT_TRUE(log.Contains(spdlog::level::info,
                             "[HubVisitor] Browsing joined Hub " + HubVisitorSession::HubRef(kCode) + "."));
    // The line above names the hub through HubRef; this loop checks that no entry contains the
    // code itself.
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.Text.find(kCode), std::string::npos) << entry.Text;
    }
}

TEST_F(HubVisitorSessionTest, TheRoleSwapRungMovesDownOneState) {
    Select();
    auto run = ToLadder(1);
    run->OnPhase(HubConnectionPhase::RoleSwap);
    EXPECT_EQ(m_session->State(), S::RoleSwapNegotiation);
    run->OnPhase(HubConnectionPhase::Relay);
    EXPECT_EQ(m_session->State(), S::RelayNegotiation);
    // The last phase was Relay but the result says the connection is not relayed, and the result
    // decides.
    Connect(run);
    EXPECT_FALSE(m_session->IsRelayActive());
}

TEST_F(HubVisitorSessionTest, ALostPeerReconnectsAfterOneSecondAndBrowsesAgain) {
    Select();
    // One failed attempt first: the delay has grown to 2 s before the connection succeeds.
    auto first = NextSocket(1);
    first->End(4000);
    first->ConnectAnswer.TrySetResult({false, "closed"});
    // The ladder did not run for the failed attempt, so the second socket leads to its first run.
    auto transport = Connect(ToLadder(2));

    m_states.clear();
    const auto lostAt = m_time.Clock->Elapsed();
    transport->Peer()->OnDisconnected.Raise(PeerDisconnectedEvent{"You got disconnected from your peer.", false});
    m_time.Settle();
    EXPECT_EQ(m_session->State(), S::ReconnectDelay);
    // The lost transport is given up as soon as the delay starts, not when the next connection is
    // made.
    EXPECT_EQ(transport->Disposals, 1);
    EXPECT_EQ(m_session->CurrentPeer(), nullptr);

    auto socket = NextSocket(3);
    // The delay is 1 s plus 123 ms and not 2123 ms, so the successful connection has reset the
    // backoff.
    EXPECT_EQ(m_tokenTimes.back() - lostAt, 1123ms);
    EXPECT_EQ(m_session->State(), S::Reconnecting);
    Open(socket);
    Accept(socket);
    // A reconnection goes through signaling and the ladder again from the start.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_ladder->Runs.size() == 2; }));
    m_ladder->Runs[1]->OnPhase(HubConnectionPhase::Relay);  // phases do not move a reconnection
    EXPECT_EQ(m_session->State(), S::Reconnecting);
    Connect(m_ladder->Runs[1]);
    // Reconnecting is listed twice because a repeated state is recorded as well.
    EXPECT_EQ(m_states, (std::vector<S>{S::ReconnectDelay, S::Reconnecting, S::Reconnecting, S::Browsing}));
}

// Deselecting from each state ends in Disconnected with the signaling and the peer closed.
TEST_F(HubVisitorSessionTest, DeselectingFromEveryStateDisconnectsAndDisposesEverything) {
    // Reach starts right after a selection and drives the session to Expected. It takes the
    // fixture as a parameter, so the table needs no captures.
    struct Case {
        const char* Name;
        std::function<void(HubVisitorSessionTest&)> Reach;
        HubVisitorState Expected;
    };
    const std::vector<Case> cases = {
        {"opening signaling", [](HubVisitorSessionTest& t) { t.NextSocket(t.m_next); },
         S::OpeningSignaling},
        {"awaiting authorization", [](HubVisitorSessionTest& t) { t.Open(t.NextSocket(t.m_next)); },
         S::AwaitingAuthorization},
        {"negotiating", [](HubVisitorSessionTest& t) { t.ToLadder(t.m_next); }, S::DirectNegotiation},
        {"browsing", [](HubVisitorSessionTest& t) { t.Connect(t.ToLadder(t.m_next)); }, S::Browsing},
        {"reconnect delay",
         [](HubVisitorSessionTest& t) {
             auto transport = t.Connect(t.ToLadder(t.m_next));
             // Virtual time is not moved on after the loss, so the session is still in its delay
             // when it is deselected.
             transport->Peer()->OnDisconnected.Raise(PeerDisconnectedEvent{"lost", false});
             t.m_time.Settle();
         },
         S::ReconnectDelay},
        {"access denied",
         [](HubVisitorSessionTest& t) {
             auto socket = t.NextSocket(t.m_next);
             t.Open(socket);
             socket->Deliver("hub_join_rejected", R"({"reason_code":"email_not_allowed","display_message":"No."})");
             t.m_time.Settle();
         },
         S::AccessDenied},
        {"offline",
         [](HubVisitorSessionTest& t) {
             auto socket = t.NextSocket(t.m_next);
             // The connect fails without a close code, which ends the loop as Offline and starts
             // no retry.
             socket->ConnectAnswer.TrySetResult({false, "unreachable"});
             t.m_time.Settle();
         },
         S::Offline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t socketsBefore = m_sockets.Count();
        // Sockets are counted over the whole test. Each case opens one, so the third case, for
        // example, waits for socket 3.
        m_next = socketsBefore + 1;
        Select();
        c.Reach(*this);
        // Stops here if the case did not reach its state, since deselecting from another state
        // would prove nothing about it.
        ASSERT_EQ(m_session->State(), c.Expected);
        Deselect();
        EXPECT_EQ(m_session->State(), S::Disconnected);
        EXPECT_EQ(m_states.back(), S::Disconnected);
        EXPECT_EQ(m_session->CurrentPeer(), nullptr);
        EXPECT_FALSE(m_session->IsRelayActive());
        // Looks only at the sockets of this case; the earlier ones were checked in their own
        // round.
        for (size_t i = socketsBefore; i < m_sockets.Count(); ++i) {
            EXPECT_TRUE(m_sockets.At(i)->Disposed());
        }
        // Covers the transports of earlier cases too: a later selection that disposed one again
        // would bring its count to 2.
        for (const auto& transport : m_transports) EXPECT_EQ(transport->Disposals, 1);
    }
}

}  // namespace
}  // namespace brevantix::hub_visitor_session_test

namespace brevantix::hub_visitor_session_test {
namespace {

// Checks how a final status becomes the code and text shown to the user, and which outcomes make
// the visitor cancel the owner's side. Completed, cancelled and deferred runs do not; a failure
// such as changed files does.
TEST(HubVisitorOutcomes, StatusesToOutcomesAndWhoTellsTheOwner) {
    struct Case {
        FileTransferStatus Status;
        bool Success;
        std::optional<std::string> Code;
        std::optional<std::string> Text;
        bool CancelsOwner;
    };
    const Case cases[] = {
        {FileTransferStatus::Completed, true, std::nullopt, std::nullopt, false},
        {FileTransferStatus::Cancelled, false, "cancelled", "The download was cancelled.", false},
        {FileTransferStatus::Deferred, false, "deferred", "The download was saved for later.", false},
        {FileTransferStatus::CancelledFilesChanged, false, "CancelledFilesChanged",
         TransferStatusMessages::ForFailure(FileTransferStatus::CancelledFilesChanged, "gone"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumName(c.Status)));
        // "gone" is the detail of the failure. It shows up only in the changed-files text, while
        // the other statuses have fixed texts or none.
        const auto outcome =
            HubVisitorSession::BuildOutcome(c.Status, "batch", 3, 42, "gone", "download", "/tmp/saved");
        EXPECT_EQ(outcome.Success, c.Success);
        EXPECT_EQ(outcome.ErrorCode, c.Code);
        EXPECT_EQ(outcome.DisplayMessage, c.Text);
        EXPECT_EQ(outcome.BatchId, "batch");
        EXPECT_EQ(outcome.FileCount, 3);
        EXPECT_EQ(outcome.TotalBytes, 42);
        // The path is passed in for every status but kept only when the run succeeded.
        EXPECT_EQ(outcome.CompletedPath, c.Success ? std::optional<std::string>("/tmp/saved") : std::nullopt);
        EXPECT_EQ(HubVisitorSession::ShouldCancelOwner(outcome), c.CancelsOwner);
    }
    // The status alone would not tell the two apart from a plain cancel, so the code is checked
    // too: a lost connection leaves the owner's side alone for a resume, whereas a time-out ends
    // it.
    EXPECT_FALSE(HubVisitorSession::ShouldCancelOwner(
        HubTransferRunOutcome::Failed(FileTransferStatus::Cancelled, "connection_lost", "ended")));
    EXPECT_TRUE(HubVisitorSession::ShouldCancelOwner(
        HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "timeout", "late")));
}

TEST(HubVisitorOutcomes, EmptyFolderMarkersAreNotCountedAndBadManifestsReadAsNone) {
    NetworkManifest manifest;
    manifest.BatchId = "b";
    // Two of the four paths are folder markers, one of them in capitals and each in a different
    // folder. Leaving them out whatever their case gives a count of 2.
    for (const char* path : {"a.txt", "Empty/.brevantix-temp", "Other/.BREVANTIX-TEMP", "Other/b.bin"}) {
        NetworkManifestFile file;
        file.RelativePath = path;
        manifest.Files.push_back(file);
    }
    EXPECT_EQ(HubVisitorSession::CountFiles(manifest), 2);
    // Null, blank and malformed input all read as no manifest, and none of them throws.
    EXPECT_EQ(HubVisitorSession::DeserializeManifest(std::nullopt), std::nullopt);
    EXPECT_EQ(HubVisitorSession::DeserializeManifest("  "), std::nullopt);
    EXPECT_EQ(HubVisitorSession::DeserializeManifest("{not json"), std::nullopt);
    // A manifest that is written out and read back must compare equal, markers included.
    EXPECT_EQ(HubVisitorSession::DeserializeManifest(CoreJsonContext::Default().Serialize(manifest)), manifest);
}

}  // namespace
}  // namespace brevantix::hub_visitor_session_test
