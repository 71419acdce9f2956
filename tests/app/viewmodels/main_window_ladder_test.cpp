// The room connection ladder of the main window model against the stand-in service: the failure rows with the
// other side played by the test, the client race, and two models connecting after a role swap or through the
// relay.
#include "tests/app/viewmodels/two_models_fixture.hpp"

#include <boost/asio/ip/udp.hpp>

#include <future>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/errors.hpp"
#include "engine/net/udp_port_lease.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::main_window_ladder_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testkit::kLong;
using testkit::PumpUntil;

// Fixture in which the test plays the other side of a room by hand. What the helpers open is kept
// in m_sockets and m_strangers until the destructor, so a helper can return while its connection
// is still in use. The model's coroutines run on an executor that the test pumps, while socket
// work goes to m_pool, so a wait on the model has to go through PumpUntil and not through a plain
// block. A failed ASSERT inside a helper returns from that helper alone.
class LadderTest : public testkit::TwoModelsTest {
public:
    void Send(WebSocketSignaling& signaling, std::string text, std::string type) {
        // Blocks until the send is done. The model's executor is not pumped here, so the model
        // handles the message at the next PumpUntil.
        testkit::RunAwaitable(m_pool.GetExecutor(), signaling.SendAsync(std::move(text), std::move(type)), kLong);
    }

    // Runs `act` (if any), then waits until the model's own signaling has seen its socket close. The model does not
    // run meanwhile (nothing pumps its executor here), so its next message always finds the socket closed.
    void ActThenAwaitTheModelsClose(const std::function<void()>& act) {
        // The promise is shared with the handler, so a close raised while this function is already
        // returning still finds it alive.
        auto closed = std::make_shared<std::promise<void>>();
        const std::uint64_t subscription =
            m_mine->OnDisconnected().Add([closed](const std::optional<int>&, const std::optional<std::string>&) {
                // A second set_value on the same promise throws future_error, which must not
                // escape into the signaling that raised the event.
                try {
                    closed->set_value();
                } catch (const std::future_error&) {  // raised twice: the first one counts
                }
            });
        // The subscription stands before `act` runs, so a close caused by `act` cannot slip by
        // unnoticed.
        if (act) {
            act();
        }
        // If the socket closed before the subscription was added, the event is already past and
        // the promise would stay unset. Looking at IsConnected first covers that case; the future
        // covers a close that is still to come.
        const bool seen =
            !m_mine->IsConnected() || closed->get_future().wait_for(kLong) == std::future_status::ready;
        // Removed before the ASSERT, which would return from here and leave the handler
        // subscribed.
        m_mine->OnDisconnected().Remove(subscription);
        ASSERT_TRUE(seen) << "the model's signaling never saw its socket close";
    }

    // A joiner's offer over loopback ports, naming `thumbprint` as its certificate.
    std::string StrangerOffer(const std::shared_ptr<SignalingUtils>& utils, const std::string& thumbprint) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), utils->ConstructOfferAsync(thumbprint, std::nullopt, 1),
                                     kLong);
    }

    // A joiner played by the test: it offers under another certificate's thumbprint, then connects with its own
    // to the answer's candidates, so the creator refuses its certificate.
    void ConnectWithTheWrongCertificate(WebSocketSignaling& other) {
        auto utils = std::make_shared<SignalingUtils>("", UdpPortPool::Empty());
        // The offer promises a certificate whose thumbprint is 64 times 'A'. The client made below
        // presents its own certificate, so the creator's comparison fails although the network
        // path works.
        Send(other, StrangerOffer(utils, std::string(64, 'A')), "offer");
        // Pumping is what lets the model read the offer and send its answer; a plain wait on the
        // task would stall both sides.
        ASSERT_TRUE(PumpUntil([&] { return other.AnswerTcs().GetTask().IsCompleted(); }, kLong));
        utils->ProcessAnswer(*other.AnswerTcs().GetTask().TryGetResult());
        // Without a candidate the client would fail for lack of an endpoint, and the row would no
        // longer test the certificate check.
        ASSERT_FALSE(utils->PeerCandidates().empty());
        auto client = Client::CreateSession(m_pool.GetExecutor());
        // The client takes over the port leases before the hold sockets are released, and both
        // steps come before StartAsync is given the reserved ports. In another order the ports
        // would be without an owner for a moment, or still be held when the client wants them.
        utils->AttachPortLeases(client->PortLeases());
        utils->ReleaseHoldSockets();
        // Spawned and not awaited: the handshake needs the creator's side to run as well, and that
        // happens when the test pumps after this helper has returned.
        Task<void> start =
            SpawnTask(m_pool.GetExecutor(),
                      Client::Of(client)->StartAsync(utils->PeerCandidates(), utils->ServerThumbprint().value_or(""),
                                                     utils->ReservedPorts()),
                      "stranger client");
        // The start is still running at this point, so its utils, client and task are stored; the
        // destructor stops the client and waits for the task.
        m_strangers.push_back({utils, client, start});
    }

    // The creator makes a room and the joiner joins it while the service points the first answers at a closed
    // port; returns once both are in the room.
    void MeetWithUnreachableAnswers(int answers, standin::Faults faults = {}, bool connects = true) {
        // The count replaces whatever the caller set in this field; the other faults of the caller
        // stay as they are.
        faults.UnreachableAnswers = answers;
        m_standIn->SetFaults(faults);
        auto optionsA = OptionsFor(m_a, "tok-a", "a");
        auto optionsB = OptionsFor(m_b, "tok-b", "b");
        // An unreachable answer costs the full direct limit, so one second keeps the runs short.
        // The relay gets three seconds, as it is expected to connect in some of these tests.
        optionsA.Timeouts.DirectConnect = 1s;
        optionsB.Timeouts.DirectConnect = 1s;
        optionsA.Timeouts.RelayConnect = 3s;
        optionsB.Timeouts.RelayConnect = 3s;
        Make(m_a, std::move(optionsA));
        Make(m_b, std::move(optionsB));
        Task<void> created = SpawnTask(Executor(), m_a.Model->CreateRoom(), "create");
        // The room code exists once the creator is waiting; the joiner copies it in the next step,
        // so joining earlier would use an empty or stale code.
        ASSERT_TRUE(PumpUntil([&] { return m_a.Model->State() == S::WaitingForConnection; }, kLong));
        m_b.Model->room()->SetRoomCode(m_a.Model->room()->roomCode());
        Task<void> joined = SpawnTask(Executor(), m_b.Model->JoinRoom(), "join");
        // Both tasks cover the whole ladder, not just entering the room: right after they
        // complete, the models are expected in their final state.
        ASSERT_TRUE(PumpUntil([&] { return created.IsCompleted() && joined.IsCompleted(); }, kLong));
        // A ladder that fails on its last rung leaves both models in the lobby, since the room
        // ends with it.
        const S expected = connects ? S::InRoom_Idle : S::Lobby;
        ASSERT_EQ(m_a.Model->State(), expected);
        ASSERT_EQ(m_b.Model->State(), expected);
    }

    // Each side keeps the other's certificate for a reconnect, under one code, and saw no failure.
    void ExpectEachKeepsTheOthersCertificate() {
        MainWindowViewModel& a = *m_a.Model;
        MainWindowViewModel& b = *m_b.Model;
        // Checked before the dereferences below; an ASSERT stops here if either side has no
        // reconnect info.
        ASSERT_TRUE(a.CurrentReconnectInfo() && b.CurrentReconnectInfo());
        // The comparison is crosswise: what a kept must match the certificate b holds now, and the
        // reverse. A certificate changed during a role swap would show up here.
        EXPECT_EQ(a.CurrentReconnectInfo()->PeerThumbprint, b.CurrentPeer()->Certificate()->Thumbprint());
        EXPECT_EQ(b.CurrentReconnectInfo()->PeerThumbprint, a.CurrentPeer()->Certificate()->Thumbprint());
        EXPECT_EQ(a.CurrentReconnectInfo()->ReconnectCode, b.CurrentReconnectInfo()->ReconnectCode);
        for (MainWindowViewModel* model : {&a, &b}) {
            for (int row = 0; row < model->Toasts().count(); ++row) {
                // Toasts with other titles are allowed, so the loop looks at the titles and not at
                // the count.
                EXPECT_NE(model->Toasts().At(row)->title(), QStringLiteral("Connection Error"));
            }
        }
    }

protected:
    // Short limits for the rows whose message never comes.
    MainWindowViewModel::Options FastOptions(Side& side, const std::string& token, const std::string& name) {
        // Starts from the fixture's options and shortens the waits that the failure rows let run
        // out. DirectConnect is also the lower bound that the client race test measures against,
        // so the two have to change together.
        auto options = OptionsFor(side, token, name);
        options.Timeouts.PeerInfoWait = 500ms;
        options.Timeouts.AnswerWait = 2s;
        options.Timeouts.DirectConnect = 500ms;
        options.Timeouts.SwapOfferWait = 300ms;
        options.Timeouts.SwapAnswerWait = 300ms;
        options.Timeouts.SwapConnect = 300ms;
        options.Timeouts.RelayInfoWait = 1s;
        return options;
    }

    // Opens a signaling socket as the test's own. A creator passes no room and gets one from the
    // service; a joiner passes the id of the creator's room.
    std::shared_ptr<WebSocketSignaling> Connect(Role role, std::optional<std::string> room, const std::string& token) {
        auto signaling = std::make_shared<WebSocketSignaling>(m_pool.GetExecutor(), m_standIn->WsBase());
        const auto connected = testkit::RunAwaitable(m_pool.GetExecutor(),
                                                     signaling->ConnectAsync(role, std::move(room), std::nullopt, token),
                                                     kLong);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_TRUE(connected.first);
        m_sockets.push_back(signaling);
        return signaling;
    }

    // Binding to port 0 makes the system pick a free port. The socket closes on return, so the
    // number names a port that nobody was listening on.
    static uint16_t ClosedUdpPort() {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return probe.local_endpoint().port();
    }

    // Strangers go first: each is stopped, its start is awaited, and then the peer is disposed, so
    // the start coroutine does not run on a disposed peer. The sockets follow. The pool belongs to
    // a base class and therefore still exists while this body runs.
    ~LadderTest() override {
        for (auto& stranger : m_strangers) {
            testkit::RunAwaitable(m_pool.GetExecutor(), stranger.Peer->StopAsync(), kLong);
            // Pumps as well as waits, since the model on the other end may have work of its own
            // before the stranger's start can finish.
            PumpUntil([&] { return stranger.Start.IsCompleted(); }, kLong);
            stranger.Peer->Dispose();
        }
        for (auto& socket : m_sockets) {
            testkit::RunAwaitable(m_pool.GetExecutor(), socket->DisposeAsync(), kLong);
        }
    }

    std::vector<std::shared_ptr<WebSocketSignaling>> m_sockets;
    std::shared_ptr<WebSocketSignaling> m_mine;  // the signaling the current row's model runs its ladder on
    // Everything a stranger's connection attempt uses, held together so that nothing is destroyed
    // while Start is running.
    struct Stranger {
        std::shared_ptr<SignalingUtils> Utils;
        std::shared_ptr<QuicPeer> Peer;
        Task<void> Start;
    };
    std::vector<Stranger> m_strangers;
};

// The toasts listed, for failure messages.
std::string Titles(MainWindowViewModel& model) {
    // Each toast is written as "title: message; ". The relay failure test searches this text for a
    // title and message joined in that way, so the format matters beyond the failure output.
    std::string titles;
    for (int row = 0; row < model.Toasts().count(); ++row) {
        titles += model.Toasts().At(row)->title().toStdString() + ": " + model.Toasts().At(row)->message().toStdString() + "; ";
    }
    return titles;
}

std::string AnswerTo(uint16_t port, const std::string& thumbprint) {
    return R"({"candidates":["127.0.0.1:)" + std::to_string(port) + R"("],"server_thumbprint":")" + thumbprint +
           R"("})";
}

// ---- Failure rows: the other side is the test ----

TEST_F(LadderTest, FailureRowsEndTheRunAsTheirTableSays) {
    testkit::LogCapture log;
    using Other = std::function<void(LadderTest&, WebSocketSignaling&)>;
    // Filled by position in the table below, so a new field belongs at the end with a default, as
    // NoPorts is.
    struct Row {
        const char* Name;
        Role ModelRole;
        standin::Faults Faults;
        Other Counterpart;  // what the other side does once both are in the room
        // Whether the run itself cancelled the session source it was given.
        bool SessionCancelled;
        const char* Title;  // none: no toast
        std::string Message;  // the start of the toast's message
        // True when the failure ends the room and the model is back in the lobby; false when it
        // must not be in the lobby.
        bool Disconnect;
        bool CodeCleared;
        bool NoPorts = false;  // the model finds every UDP port taken
    };
    const uint16_t closed = ClosedUdpPort();
    // The model writes its offer while its executor is pumped, so this wait also drives the run up
    // to the point where it expects an answer.
    const auto waitForOffer = [](LadderTest&, WebSocketSignaling& other) {
        ASSERT_TRUE(PumpUntil([&] { return other.OfferTcs().GetTask().IsCompleted(); }, kLong));
    };
    // Returns a step that answers once the offer is in. The answer and the waiting lambda are
    // captured by value, because the step is stored in the table and runs long after this call.
    const auto answerWith = [waitForOffer](std::string answer) {
        return [waitForOffer, answer](LadderTest& test, WebSocketSignaling& other) {
            waitForOffer(test, other);
            test.Send(other, answer, "answer");
        };
    };
    standin::Faults noPeerInfo;
    noPeerInfo.DropMessageTypes = {"peer_info"};
    standin::Faults relayUnavailable;
    relayUnavailable.RelayUnavailable = true;
    standin::Faults noRelayInfo;
    noRelayInfo.DropRelayInfo = true;
    standin::Faults joinerGoneAfterPeerInfo;
    // In both CloseSide faults the side that is closed is the model's own: false closes the
    // joiner, true the creator. 1001 is the WebSocket close code for "going away", and the model
    // is expected to report it as its peer having left.
    joinerGoneAfterPeerInfo.CloseSideAfter = standin::CloseSide{false, "peer_info", 1001, "going away"};
    standin::Faults creatorGoneAfterOffer;
    creatorGoneAfterOffer.CloseSideAfter = standin::CloseSide{true, "offer", 1001, "going away"};
    const std::string guidance = RoomViewModel::TroubleshootingText();
    // This text stops in the middle of the list of solutions on purpose: the toast is compared by
    // prefix, so the beginning is enough.
    const std::string unavailable =
        "Failed to connect to peer due to strict firewalls or symmetric NAT routing, and a relay server was not "
        "available to fall back on. Try the following solutions:\n1. Ask your ISP/IT department";
    // In the rows that answer with the closed port, the counterpart does nothing after its answer.
    // The request to swap roles therefore gets no reply, and the run has to go on to the relay by
    // itself. The row without a UDP port is the one that keeps the room: no cancel, no disconnect,
    // and the code stays.
    const std::vector<Row> rows{
        {"joiner, no peer_info", Role::Client, noPeerInfo, {}, true, "Connection Timeout",
         "Peer identity was not received. Please try again.", true, true},
        {"joiner, no UDP port for the offer", Role::Client, {}, {}, false, "UDP port unavailable",
         "No available local UDP port could be reserved. Close unused connections and try again.", false, false,
         true},
        {"joiner, offer not sent", Role::Client, joinerGoneAfterPeerInfo,
         [](LadderTest& test, WebSocketSignaling&) { test.ActThenAwaitTheModelsClose({}); }, true, "Connection Error",
         "Your peer has gone away.", true, true},
        {"joiner, no answer", Role::Client, {}, waitForOffer, true, "Connection Timeout",
         "Peer did not respond in time. Please try again.", true, true},
        {"joiner, answer unreadable", Role::Client, {}, answerWith("not json"), true, "Connection Error",
         "Could not connect to peer: ", true, true},
        {"joiner, answer without candidates", Role::Client, {}, answerWith(R"({"candidates":[],"server_thumbprint":"AB"})"),
         true, "Connection Error", "Could not connect to peer: No valid endpoints discovered.", true, true},
        {"joiner, direct and swap fail, relay unavailable", Role::Client, relayUnavailable,
         answerWith(AnswerTo(closed, "AB")), true, "Connection Error", unavailable, true, true},
        {"joiner, no relay details", Role::Client, noRelayInfo, answerWith(AnswerTo(closed, "AB")), true,
         "Connection Error", guidance, true, true},
        {"creator, answer cannot be built", Role::Server, {},
         [](LadderTest& test, WebSocketSignaling& other) { test.Send(other, "not an offer", "offer"); }, true,
         "Connection Error", "Failed to accept connection: ", true, true},
        {"creator, answer not sent", Role::Server, creatorGoneAfterOffer,
         [](LadderTest& test, WebSocketSignaling& other) {
             // The offer is sent inside ActThenAwaitTheModelsClose because the service closes the
             // model's socket in response to it. The model is not pumped until that close has been
             // seen, so it processes the offer with a dead socket and fails when it sends the
             // answer.
             auto utils = std::make_shared<SignalingUtils>("", UdpPortPool::Empty());
             test.ActThenAwaitTheModelsClose([&] { test.Send(other, test.StrangerOffer(utils, "AB"), "offer"); });
         },
         false, "Connection Error", "Your peer has gone away.", true, true},
        {"creator, connection ready with false", Role::Server, {},
         [](LadderTest& test, WebSocketSignaling& other) { test.ConnectWithTheWrongCertificate(other); }, true,
         "Connection Error", "Could not connect to peer. Please try again.", true, true},
        {"creator, swap_roles before the offer, relay unavailable", Role::Server, relayUnavailable,
         [](LadderTest& test, WebSocketSignaling& other) {
             // The request arrives before an offer does, so the creator changes roles while it
             // still waits for the joiner. The offer then travels the other way and shows up at
             // the test's socket. It gets no answer, which leaves the relay as the last way.
             test.Send(other, R"({"requested_by":"joiner","reason":"direct_connection_timeout"})", "swap_roles");
             // The creator, now the client, offers.
             ASSERT_TRUE(PumpUntil([&] { return other.OfferTcs().GetTask().IsCompleted(); }, kLong));
         },
         true, "Connection Error", unavailable, true, true},
    };

    Make(m_a, FastOptions(m_a, "tok-a", "a"));
    // A second model exists just for the row without ports, as the allocator is fixed when the
    // model is made. It uses the same token as the first because it takes the same place in the
    // row.
    auto noPorts = FastOptions(m_b, "tok-a", "b");
    noPorts.PortAllocator = NoPortsAllocator();
    Make(m_b, std::move(noPorts));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        MainWindowViewModel& a = row.NoPorts ? *m_b.Model : *m_a.Model;
        // Set before either socket connects, so that the faults already apply to the first
        // messages, peer_info among them.
        m_standIn->SetFaults(row.Faults);
        std::shared_ptr<WebSocketSignaling> mine;
        std::shared_ptr<WebSocketSignaling> other;
        // Whoever is the creator connects first, because the joiner needs the room id from the
        // creator's room info. The model uses "tok-a" in either role and the test "tok-b".
        if (row.ModelRole == Role::Client) {
            other = Connect(Role::Server, std::nullopt, "tok-b");
            ASSERT_TRUE(PumpUntil([&] { return other->RoomInfoTcs().GetTask().IsCompleted(); }, kLong));
            mine = Connect(Role::Client, other->RoomInfoTcs().GetTask().TryGetResult()->id, "tok-a");
        } else {
            mine = Connect(Role::Server, std::nullopt, "tok-a");
            ASSERT_TRUE(PumpUntil([&] { return mine->RoomInfoTcs().GetTask().IsCompleted(); }, kLong));
            other = Connect(Role::Client, mine->RoomInfoTcs().GetTask().TryGetResult()->id, "tok-b");
        }
        // Has to be set before the counterpart runs, since ActThenAwaitTheModelsClose watches this
        // socket.
        m_mine = mine;
        // The kind of peer must fit the role: true makes a client, false a server. A mismatch ends
        // the ladder as an unexpected failure, which the next test provokes.
        a.CreateSessionPeer(row.ModelRole == Role::Client);
        // A code is needed so that the check below can tell a cleared code from one that was never
        // set.
        a.room()->SetRoomCode(QStringLiteral("ROOM"));
        // Leaves the lobby for WaitingForConnection; without this the check for a return to the
        // lobby would pass with nothing having happened.
        ASSERT_TRUE(a.TryFire(T::Wait));
        // The previous row's toasts are gone before this one starts.
        PumpUntil([] { return false; }, 50ms);
        a.ClearPersistentToasts();
        ASSERT_EQ(a.Toasts().count(), 0) << Titles(a);
        CancellationSource session;
        // Spawned so that the counterpart can act while the ladder is under way. The run gets the
        // session source and its token, so a cancel by the run also reaches its own waits.
        Task<LadderResult> run = SpawnTask(
            Executor(), a.RunConnectionLadderAsync(mine, session, session.Token(), row.ModelRole, std::nullopt),
            "ladder run");
        if (row.Counterpart) {
            row.Counterpart(*this, *other);
        }
        ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }, kLong));
        const LadderResult result = *run.TryGetResult();
        EXPECT_FALSE(result.Connected);
        EXPECT_FALSE(result.RemoteThumbprint);
        EXPECT_EQ(session.IsCancellationRequested(), row.SessionCancelled);
        // Compared as two booleans, so a row with Disconnect false also fails if the model did go
        // to the lobby.
        EXPECT_EQ(a.State() == S::Lobby, row.Disconnect);
        EXPECT_EQ(a.room()->roomCode().isEmpty(), row.CodeCleared);
        EXPECT_FALSE(a.IsSignalingRoleSwapInProgress());  // the flags hold their values from before the run
        if (row.Title) {
            // The toast may be listed slightly after the run completes, so it is waited for before
            // the count is checked.
            ASSERT_TRUE(PumpUntil([&] { return a.Toasts().count() > 0; }, kLong));
            ASSERT_EQ(a.Toasts().count(), 1) << Titles(a);
            const AppToast* shown = a.Toasts().At(a.Toasts().count() - 1);
            EXPECT_EQ(shown->title().toStdString(), row.Title);
            // Compares as many characters as the row gives. "Could not connect to peer: " checks
            // the first 27 and leaves the error text behind them open, as it comes from the
            // parser.
            EXPECT_EQ(shown->message().toStdString().substr(0, row.Message.size()), row.Message);
            EXPECT_TRUE(shown->isPersistent());
            EXPECT_EQ(shown->kind(), 3);
        } else {
            EXPECT_EQ(a.Toasts().count(), 0) << Titles(a);
        }
        // A row that keeps the room leaves the model outside the lobby, so the test ends the room
        // itself.
        if (a.State() != S::Lobby) {
            ASSERT_TRUE(a.TryFire(T::Disconnect));
        }
    }
    // The creator asked to swap became the client and offered; its run logged each step.
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Received swap_roles request while waiting for peer."));
    // Comes from the row in which the service drops the relay details, so that RelayInfoWait runs
    // out.
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[UI] Relay request timed out. Showing strict-firewall troubleshooting guidance."));
}

// Two runs over one signaling connection: the first is cancelled from outside and must leave no
// trace in the room, the second fails in a way the ladder has no message for and must still show a
// toast.
TEST_F(LadderTest, ACancelledRunEndsQuietlyAndARunThatFailsWithoutAWordSaysSo) {
    testkit::LogCapture log;
    Make(m_a, FastOptions(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    auto mine = Connect(Role::Server, std::nullopt, "tok-a");
    ASSERT_TRUE(PumpUntil([&] { return mine->RoomInfoTcs().GetTask().IsCompleted(); }, kLong));
    a.CreateSessionPeer(false);
    a.room()->SetRoomCode(QStringLiteral("ROOM"));
    ASSERT_TRUE(a.TryFire(T::Wait));

    // The creator waits for the peer without a limit; cancelling the token ends the run without a toast.
    CancellationSource session;
    // Separate from the session source, so the test can tell the end of the wait from the end of
    // the session: cancelling this one must leave the other untouched.
    CancellationSource wait;
    Task<LadderResult> run =
        SpawnTask(Executor(), a.RunConnectionLadderAsync(mine, session, wait.Token(), Role::Server, std::nullopt),
                  "ladder run");
    // Gives the run time to reach its wait, so that the cancel meets a waiting run and not one
    // that has yet to start.
    PumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(run.IsCompleted());
    wait.Cancel();
    ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }, kLong));
    // The fields are connected, role, reconnect code and remote thumbprint; a run cancelled before
    // a peer came has neither of the last two.
    EXPECT_EQ(*run.TryGetResult(), (LadderResult{false, Role::Server, std::nullopt, std::nullopt}));
    EXPECT_FALSE(session.IsCancellationRequested());
    // The model stays where it was, since whoever cancels decides what becomes of the room.
    EXPECT_EQ(a.State(), S::WaitingForConnection);
    EXPECT_EQ(a.Toasts().count(), 0);
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Connection ladder cancelled."));

    // A session peer of the wrong kind is an unexpected failure: the overlay does not close without a word.
    a.CreateSessionPeer(true);
    // A new source, because the token of `wait` is already cancelled and would end this run
    // quietly as well.
    CancellationSource second;
    // A joiner has to be present; otherwise the creator would go on waiting for one and not get as
    // far as using the session peer.
    auto other = Connect(Role::Client, mine->RoomInfoTcs().GetTask().TryGetResult()->id, "tok-b");
    const LadderResult failed =
        Await(a.RunConnectionLadderAsync(mine, second, second.Token(), Role::Server, std::nullopt));
    EXPECT_FALSE(failed.Connected);
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[UI] Connection ladder failed unexpectedly."));
    ASSERT_EQ(a.Toasts().count(), 1);
    EXPECT_EQ(a.Toasts().At(0)->title(), QStringLiteral("Connection Error"));
    EXPECT_EQ(a.Toasts().At(0)->message(), QStringLiteral("Could not connect to peer. Please try again."));
    EXPECT_TRUE(a.Toasts().At(0)->isPersistent());
}

// ---- The relay wait ----

// A relay peer whose connection result never comes ends the session with the time-out guidance; a failed result
// says whether the certificate was refused. Each ends the room.
TEST_F(LadderTest, RelayWaitFailuresEndTheSessionWithTheirToasts) {
    auto options = FastOptions(m_a, "tok-a", "a");
    // Decides how long the row without a result takes; the other rows settle the result
    // themselves.
    options.Timeouts.RelayConnect = 300ms;
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    struct Row {
        const char* Name;
        std::optional<std::string> Reason;  // none: the result never comes
        std::string Message;
    };
    const std::string guidance = RoomViewModel::TroubleshootingText();
    // The first line of the guidance is replaced by a text about the time-out, and the rest is
    // taken over from its first line break. The guidance must therefore contain a line break:
    // substr would throw on the npos that find returns without one.
    const std::string timedOut =
        "Connection to relay server timed out. This can be caused by strict network policies or temporary relay "
        "issues. Please try again, then try the following solutions:" +
        guidance.substr(guidance.find('\n'));
    const std::vector<Row> rows{
        {"no result in time", std::nullopt, timedOut},
        // The relay start gives up before this wait does: a time-out all the same.
        {"the relay start timed out", std::string("timeout"), timedOut},
        {"certificate refused", std::string("cert_pin_mismatch"),
         "Connection failed through relay server. Certificate validation failed."},
        {"authentication refused", std::string("auth_exception: handshake"),
         "Connection failed through relay server. Certificate validation failed."},
        {"relay refused", std::string("latch_sync_503"),
         "Connection failed through relay server. Could not establish relay connection."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        a.ClearPersistentToasts();
        // Each row needs a new peer, as the connection result can be settled once.
        std::shared_ptr<QuicPeer> peer = a.CreateSessionPeer(false);
        a.room()->SetRoomCode(QStringLiteral("ROOM"));
        ASSERT_TRUE(a.TryFire(T::Wait));
        CancellationSource session;
        // "CODE" is expected back in the result, whereas "THUMB" is not: a failed wait reports no
        // remote thumbprint.
        Task<LadderResult> waiting = SpawnTask(
            Executor(), a.WaitForRelayPeerAsync(peer, Role::Server, std::string("CODE"), std::string("THUMB"), session),
            "relay wait");
        if (row.Reason) {
            // The reason is stored before the result is settled, because the wait may read it as
            // soon as it resumes.
            peer->SetRelayFailureReason(*row.Reason);
            peer->GotConnectedToPeer.TrySetResult(false);
        }
        ASSERT_TRUE(PumpUntil([&] { return waiting.IsCompleted() && a.Toasts().count() > 0; }, kLong));
        EXPECT_EQ(*waiting.TryGetResult(), (LadderResult{false, Role::Server, std::string("CODE"), std::nullopt}));
        EXPECT_TRUE(session.IsCancellationRequested());
        EXPECT_EQ(a.State(), S::Lobby);
        EXPECT_TRUE(a.room()->roomCode().isEmpty());
        EXPECT_FALSE(a.room()->isRelayModeActive());
        ASSERT_EQ(a.Toasts().count(), 1) << Titles(a);
        EXPECT_EQ(a.Toasts().At(0)->title(), QStringLiteral("Connection Error"));
        // Compared in full here, unlike in the ladder rows, since these messages have no variable
        // tail.
        EXPECT_EQ(a.Toasts().At(0)->message().toStdString(), row.Message);
        EXPECT_TRUE(a.Toasts().At(0)->isPersistent());
    }
}

// ---- The client race ----

TEST_F(LadderTest, ClientRaceTimesOutStoppingTheClientOrFailsEarly) {
    Make(m_a, FastOptions(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    // A UDP socket that never answers: the handshake hangs until the limit.
    boost::asio::io_context io;
    // The port is bound but not read, so packets to it vanish without an error. A closed port
    // could be reported as unreachable and end the attempt before the limit. The socket has to
    // live as long as the loop.
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    struct Row {
        std::string Answer;
        // The second value is TimedOut: {false, true} is a race lost to the limit, {false, false}
        // one that failed before it.
        MainWindowViewModel::RaceResult Expected;
    };
    const std::vector<Row> rows{
        {AnswerTo(silent.local_endpoint().port(), "AB"), {false, true}},
        {R"({"candidates":[],"server_thumbprint":"AB"})", {false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Answer);
        auto client = Client::Of(a.CreateSessionPeer(true));
        auto candidates = std::make_shared<SignalingUtils>("", UdpPortPool::Empty());
        // The offer is not sent anywhere; it puts the object in the state in which an answer is
        // expected, so that ProcessAnswer works as in a real exchange.
        testkit::RunAwaitable(m_pool.GetExecutor(), candidates->ConstructOfferAsync("AB", std::nullopt, 1), kLong);
        candidates->ProcessAnswer(row.Answer);
        CancellationSource session;
        const auto started = std::chrono::steady_clock::now();
        const auto result = Await(a.RunClientConnectionRaceAsync(client, candidates, "direct", session));
        EXPECT_EQ(result, row.Expected);
        if (row.Expected.TimedOut) {
            // 500 ms is the DirectConnect limit from FastOptions. A shorter time would mean that
            // the race gave up for another reason and still called it a time-out.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
        }
        // Either way the client has ended: its connection result is in and false.
        EXPECT_EQ(client->Session()->GotConnectedToPeer.GetTask().TryGetResult(), std::optional<bool>(false));
        // The race must leave the session alive, or the ladder could not go on to the role swap or
        // the relay.
        EXPECT_FALSE(session.IsCancellationRequested());
    }
}

// ---- Two models through the rungs ----

TEST_F(LadderTest, UnreachableFirstAnswerConnectsAfterOneRoleSwap) {
    testkit::LogCapture log;
    MeetWithUnreachableAnswers(1);
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;
    // The creator ended as the client, the joiner as the server, directly.
    EXPECT_TRUE(Client::Of(a.CurrentPeer()));
    EXPECT_TRUE(Server::Of(b.CurrentPeer()));
    EXPECT_FALSE(a.room()->isRelayModeActive());
    EXPECT_TRUE(log.Contains(spdlog::level::debug,
                             "[UI] Direct connection timed out. Requesting one-shot role swap via signaling."));
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Swapped role connection established successfully"));
    ExpectEachKeepsTheOthersCertificate();
}

// Both the first answer and the one after the role swap point at the closed port, which leaves the
// relay as the rung that can connect.
TEST_F(LadderTest, TwoUnreachableAnswersConnectThroughTheRelay) {
    testkit::LogCapture log;
    MeetWithUnreachableAnswers(2);
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;
    EXPECT_TRUE(a.room()->isRelayModeActive());
    EXPECT_TRUE(b.room()->isRelayModeActive());
    EXPECT_GT(m_standIn->ForwardedDatagrams(), 0u);
    // The room role picks the latch letter: "a" for the joiner, "b" for the creator, after the swap as well.
    EXPECT_FALSE(log.LinesStartingWith("[UI] Relay latch role: a (session role: ").empty());
    EXPECT_FALSE(log.LinesStartingWith("[UI] Relay latch role: b (session role: ").empty());
    ExpectEachKeepsTheOthersCertificate();
}

TEST_F(LadderTest, ARelayThatCannotBeReachedEndsTheSessionWithTheRelayToast) {
    standin::Faults faults;
    faults.LatchSyncStatus = 500;
    // Passing false makes the helper expect both models in the lobby.
    MeetWithUnreachableAnswers(2, faults, false);
    // The side whose relay start fails first says so and ends the room; the other then sees it go offline.
    const std::string relayFailed =
        "Connection Error: Connection failed through relay server. Could not establish relay connection.";
    // Both sides may see their own relay start fail before they learn of the other's end, so the
    // count can be one or two. Which side is first is a matter of timing, and the loop accepts
    // either.
    int told = 0;
    for (MainWindowViewModel* model : {m_a.Model.get(), m_b.Model.get()}) {
        ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() > 0; }, kLong));
        const std::string titles = Titles(*model);
        // relayFailed is written in the "title: message" form of Titles, so one search covers both
        // parts.
        if (titles.find(relayFailed) != std::string::npos) {
            ++told;
            EXPECT_TRUE(model->room()->roomCode().isEmpty());
        } else {
            EXPECT_NE(titles.find("Host Offline"), std::string::npos) << titles;
        }
        EXPECT_FALSE(model->room()->isRelayModeActive());
        EXPECT_FALSE(model->IsSignalingRoleSwapInProgress());
    }
    EXPECT_GE(told, 1);
}

}  // namespace
}  // namespace brevantix::main_window_ladder_test

namespace brevantix::main_window_ladder_test {
namespace {

// ---- Peer replacement and the failure chain ----

TEST_F(LadderTest, ReplacingThePeerTwiceKeepsTheSessionCertificateBatchesAndSendingFlag) {
    Make(m_a, FastOptions(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    // Without a session peer or certificate the first replacement makes both.
    const std::shared_ptr<QuicPeer> first = Await(a.ReplacePeerForRoleAsync(Role::Server));
    ASSERT_TRUE(Server::Of(first));
    // The maps are compared as shared pointers below, so the later peers must hold the very same
    // objects; copies with equal ids would not pass.
    auto sending = std::make_shared<VirtualBatchMap>();
    sending->BatchId = "sending-batch";
    auto receiving = std::make_shared<VirtualBatchMap>();
    receiving->BatchId = "receiving-batch";
    first->SetSenderMap(sending);
    first->SetReceiverMap(receiving);
    // Set to true because a new peer that did not inherit the flag would presumably show the other
    // value.
    first->SetIsSending(true);

    // The second replacement starts from a peer that was itself a replacement, which shows that
    // the state is handed on again and not just from the first peer.
    const std::shared_ptr<QuicPeer> second = Await(a.ReplacePeerForRoleAsync(Role::Client));
    const std::shared_ptr<QuicPeer> third = Await(a.ReplacePeerForRoleAsync(Role::Server));
    EXPECT_TRUE(Client::Of(second));
    EXPECT_TRUE(Server::Of(third));
    EXPECT_EQ(a.CurrentPeer(), third);
    for (const auto& peer : {second, third}) {
        // The certificate has to survive, because the other side recognises this one by its
        // thumbprint when it reconnects.
        EXPECT_EQ(peer->Certificate(), first->Certificate());
        EXPECT_EQ(peer->SenderMap(), sending);
        EXPECT_EQ(peer->GetReceiverMap(), receiving);
        EXPECT_TRUE(peer->IsSending());
    }
    // The swap flag may be up during a replacement, but it must be down again once the replacement
    // is done.
    EXPECT_FALSE(a.IsSignalingRoleSwapInProgress());
    // The replaced peers' ends are no peer leaving: no toast, no state change.
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(a.Toasts().count(), 0) << Titles(a);
    EXPECT_EQ(a.State(), S::Lobby);
}

TEST(LadderSupportTest, FindExceptionWalksTheChainOfCauses) {
    // Builds an exception with a cause. throw_with_nested stores the exception being handled at
    // that moment, so it has to be called inside the inner catch; the outer catch then captures
    // the combined object as a pointer.
    const auto nested = [](auto outer, auto inner) {
        try {
            try {
                throw inner;
            } catch (...) {
                std::throw_with_nested(outer);
            }
        } catch (...) {
            return std::current_exception();
        }
    };
    const std::exception_ptr port = std::make_exception_ptr(UdpPortAllocationException("no port"));
    const std::exception_ptr wrapped = nested(InvalidOperationException("outer"), UdpPortAllocationException("deep"));
    // A chain of the same shape without the wanted type, so the search has to reach its end and
    // return null.
    const std::exception_ptr unrelated = nested(InvalidOperationException("outer"), ArgumentException("inner"));

    // A null pointer is valid input and yields null.
    EXPECT_EQ(FindException<UdpPortAllocationException>(nullptr), nullptr);
    // With no chain to walk, the pointer passed in comes back itself.
    EXPECT_EQ(FindException<UdpPortAllocationException>(port), port);
    EXPECT_EQ(FindException<UdpPortAllocationException>(unrelated), nullptr);
    // The match is the inner link, so the result must be the cause and not the whole chain.
    const std::exception_ptr found = FindException<UdpPortAllocationException>(wrapped);
    ASSERT_NE(found, nullptr);
    // An exception_ptr cannot be inspected directly; rethrowing it is the way to read its message.
    // "deep" proves that the inner exception was returned.
    try {
        std::rethrow_exception(found);
    } catch (const UdpPortAllocationException& e) {
        EXPECT_STREQ(e.what(), "deep");
    }
    // A base kind finds the outermost link that derives from it.
    EXPECT_EQ(FindException<InvalidOperationException>(wrapped), wrapped);
    // Neither link was thrown as an IOException, so a result here means that one of them derives
    // from it.
    EXPECT_NE(FindException<IOException>(wrapped), nullptr);
}

}  // namespace
}  // namespace brevantix::main_window_ladder_test
