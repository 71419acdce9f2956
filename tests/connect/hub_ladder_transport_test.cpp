#include "engine/connect/hub_ladder_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/session_certificate.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_ladder_transport_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto Client = HubTransportRole::Client;
constexpr auto Server = HubTransportRole::Server;

class HubLadderTransportTest : public ::testing::Test {
protected:
    std::shared_ptr<HubLadderTransport> Make(HubTransportRole role,
                                             const UdpPortPool& listenerPool = UdpPortPool::Empty()) {
        HubLadderTransport::Options options;
        options.Allocator = m_allocator;
        options.LocalAddresses = [] { return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}; };
        auto transport = std::make_shared<HubLadderTransport>(role, "", listenerPool, m_workers.GetExecutor(),
                                                              std::move(options));
        m_transports.push_back(transport);
        return transport;
    }
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation));
    }
    void TearDown() override {
        for (auto& transport : m_transports) Run(transport->DisposeAsync());
    }
    std::string Offer(HubLadderTransport& transport, int ports = 3) {
        const std::string thumbprint = transport.Peer()->Certificate()->Thumbprint();
        return Run(transport.CandidateExchange()->ConstructOfferAsync(thumbprint, std::nullopt, ports, {}));
    }
    // A UDP port on loopback where nothing answers QUIC.
    int32_t SilentPort() {
        if (!m_silent.is_open()) {
            m_silent.open(asio::ip::udp::v4());
            m_silent.bind({asio::ip::make_address("127.0.0.1"), 0});
        }
        return m_silent.local_endpoint().port();
    }

    testkit::TempDir m_dir;
    std::shared_ptr<UdpPortAllocator> m_allocator =
        std::make_shared<UdpPortAllocator>(m_dir / "leases", std::nullopt, 0);
    WorkerPool m_workers{3};
    asio::io_context m_context;
    asio::ip::udp::socket m_silent{m_context};
    std::vector<std::shared_ptr<HubLadderTransport>> m_transports;
};

TEST_F(HubLadderTransportTest, DirectConnectionBetweenTwoTransports) {
    auto owner = Make(Server);
    auto member = Make(Client);
    ASSERT_TRUE(brevantix::Server::Of(owner->Peer()));
    ASSERT_TRUE(brevantix::Client::Of(member->Peer()));
    EXPECT_FALSE(owner->Peer()->OwnsCertificate());
    EXPECT_EQ(owner->Peer()->Certificate(), owner->Certificate());

    const std::string answer = Run(owner->CreateAnswerAndStartServerAsync(Offer(*member), {}));
    EXPECT_EQ(owner->RemoteThumbprint(), member->Certificate()->Thumbprint());
    EXPECT_FALSE(member->HasPeerCandidates());
    member->CandidateExchange()->ProcessAnswer(answer);
    member->SetRemoteThumbprint(member->CandidateExchange()->ServerThumbprint());
    EXPECT_TRUE(member->HasPeerCandidates());
    EXPECT_EQ(member->RemoteThumbprint(), owner->Certificate()->Thumbprint());

    EXPECT_TRUE(Run(member->RaceClientConnectionAsync(10s, {})));
    EXPECT_TRUE(Run(owner->WaitServerConnectedAsync(10s, {})));
    EXPECT_TRUE(member->IsPeerConnected());
    EXPECT_TRUE(owner->IsPeerConnected());
    EXPECT_EQ(member->RelayFailureReason(), std::nullopt);

    // Disposal stops and drops everything; a second disposal does nothing.
    auto memberPeer = member->Peer();
    Run(member->DisposeAsync());
    EXPECT_EQ(member->Peer(), nullptr);
    EXPECT_EQ(member->CandidateExchange(), nullptr);
    EXPECT_EQ(member->Certificate(), nullptr);
    EXPECT_TRUE(memberPeer->IsDisposed());
    EXPECT_TRUE(memberPeer->PortLeases().Ports().empty());
    Run(member->DisposeAsync());
    EXPECT_FALSE(member->IsPeerConnected());
    EXPECT_FALSE(member->HasPeerCandidates());
    EXPECT_FALSE(Run(member->WaitServerConnectedAsync(1s, {})));
}

TEST_F(HubLadderTransportTest, RoleSwitchesKeepTheCertificate) {
    auto transport = Make(Client);
    const auto certificate = transport->Certificate();
    const std::string first = Offer(*transport);
    auto* firstExchange = transport->CandidateExchange();
    auto firstPeer = transport->Peer();
    const auto firstLeases = firstExchange->Leases();

    Run(transport->SwitchRoleAsync(Server, {}));
    ASSERT_TRUE(brevantix::Server::Of(transport->Peer()));
    EXPECT_TRUE(firstPeer->IsDisposed()) << "the dropped peer is stopped and disposed";
    EXPECT_NE(transport->CandidateExchange(), nullptr);
    EXPECT_TRUE(transport->CandidateExchange()->ReservedPorts().empty()) << "a fresh exchange";
    for (const auto& lease : firstLeases) EXPECT_TRUE(lease->IsDisposed());

    Run(transport->SwitchRoleAsync(Client, {}));
    ASSERT_TRUE(brevantix::Client::Of(transport->Peer()));
    EXPECT_EQ(transport->Certificate(), certificate);
    EXPECT_EQ(transport->Peer()->Certificate(), certificate);
    EXPECT_FALSE(transport->Peer()->OwnsCertificate());
    EXPECT_EQ(ReadOffer(Offer(*transport))->ClientThumbprint, ReadOffer(first)->ClientThumbprint)
        << "the thumbprint of the second offer equals the first";
}

// Every peer the transport creates reports the listener pool as its preferred ports in connection diagnostics.
TEST_F(HubLadderTransportTest, EveryPeerCarriesTheListenerPoolForDiagnostics) {
    const UdpPortPool pool = UdpPortPool::Parse("41000-41002,41010");
    auto transport = Make(Server, pool);
    EXPECT_EQ(transport->Peer()->DiagnosticsListenerPorts(), pool);
    Run(transport->SwitchRoleAsync(Client, {}));
    EXPECT_EQ(transport->Peer()->DiagnosticsListenerPorts(), pool);
    Run(transport->ResetPeerAsync(Client, {}));
    EXPECT_EQ(transport->Peer()->DiagnosticsListenerPorts(), pool);
}

TEST_F(HubLadderTransportTest, WrongPeerKindAndMissingRelayState) {
    auto client = Make(Client);
    auto server = Make(Server);
    auto expectInvalid = [this](asio::awaitable<void> operation, const std::string& message) {
        try {
            Run(std::move(operation));
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const InvalidOperationException& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    auto discard = [](auto operation) -> asio::awaitable<void> { (void)co_await std::move(operation); };
    expectInvalid(discard(client->CreateAnswerAndStartServerAsync("{}", {})), "Server transport is not established.");
    expectInvalid(discard(server->RaceClientConnectionAsync(1s, {})), "Client transport is not established.");
    expectInvalid(client->PrepareRelayAsync(RelayInfo{}, Client, "a", {}),
                  "The remote thumbprint is not known; the relay peer cannot be validated.");
    Run(client->DisposeAsync());
    client->SetRemoteThumbprint("ABC");
    expectInvalid(client->PrepareRelayAsync(RelayInfo{}, Client, "a", {}), "relay_negotiation_state_unavailable");
}

TEST_F(HubLadderTransportTest, WaitServerConnected) {
    auto transport = Make(Server);
    testkit::LogCapture log;
    EXPECT_THROW(Run(transport->WaitServerConnectedAsync(200ms, {})), TimeoutException);

    // Without a limit the wait ends with the peer's report, or with the caller's cancellation.
    auto peer = transport->Peer();
    auto waiting = SpawnTask(m_workers.GetExecutor(),
                             transport->WaitServerConnectedAsync(IHubLadderTransport::Infinite, {}), "wait");
    EXPECT_FALSE(waiting.IsCompleted());
    peer->GotConnectedToPeer.TrySetResult(false);
    EXPECT_FALSE(Run(waiting.WaitAsync()));

    auto other = Make(Server);
    CancellationSource source;
    auto cancelled = SpawnTask(m_workers.GetExecutor(),
                               other->WaitServerConnectedAsync(IHubLadderTransport::Infinite, source.Token()), "wait");
    source.Cancel();
    EXPECT_THROW(Run(cancelled.WaitAsync()), OperationCanceledException);
}

TEST_F(HubLadderTransportTest, ClientRaceThatOutlivesItsLimit) {
    auto transport = Make(Client);
    Offer(*transport);
    const std::string answer = WriteJson(Answer{{"127.0.0.1:" + std::to_string(SilentPort())}, "AB"});
    transport->CandidateExchange()->ProcessAnswer(answer);
    auto peer = transport->Peer();
    testkit::LogCapture log;
    EXPECT_FALSE(Run(transport->RaceClientConnectionAsync(300ms, {})));
    EXPECT_EQ(log.LinesStartingWith("[HubLadder] Client connection timed out or was cancelled after 300 ms.").size(),
              1u);
    EXPECT_TRUE(peer->LifetimeToken().IsCancellationRequested()) << "the client was stopped";
    EXPECT_TRUE(peer->PortLeases().Ports().empty()) << "the stopped client let go of its ports";
    EXPECT_FALSE(transport->IsPeerConnected());

    // The caller's cancellation during the race is raised instead of false (a fresh transport: the
    // stopped client's sockets may still hold the first one's ports for a moment).
    transport = Make(Client);
    Offer(*transport);
    transport->CandidateExchange()->ProcessAnswer(answer);
    CancellationSource source;
    source.CancelAfter(200ms, m_workers.GetExecutor());  // while the client still races the silent candidate
    auto racing = SpawnTask(m_workers.GetExecutor(), transport->RaceClientConnectionAsync(1h, source.Token()), "race");
    EXPECT_THROW(Run(racing.WaitAsync()), OperationCanceledException);
}

TEST(HubLadderClientWait, StartFailureAndStopFailure) {
    WorkerPool workers(2);
    auto run = [&](auto operation) { return testkit::RunAwaitable(workers.GetExecutor(), std::move(operation)); };
    // The start ends with a failure before the limit: it propagates.
    TaskCompletionSource<void> failed;
    failed.TrySetException(std::make_exception_ptr(IOException("bind failed")));
    TaskCompletionSource<bool> never;
    auto noStop = [] { return []() -> asio::awaitable<void> { co_return; }(); };
    EXPECT_THROW(
        run(HubLadderTransport::WaitForClientConnectionAsync(failed.GetTask(), never.GetTask(), noStop, 10s, {})),
        IOException);

    // The start succeeds: the connected task's result.
    TaskCompletionSource<void> started;
    started.TrySetResult();
    TaskCompletionSource<bool> connected;
    connected.TrySetResult(true);
    EXPECT_TRUE(
        run(HubLadderTransport::WaitForClientConnectionAsync(started.GetTask(), connected.GetTask(), noStop, 10s, {})));

    // The limit passes; the stop fails and the in-flight start fails later: both are logged and ignored.
    TaskCompletionSource<void> inFlight;
    auto failingStop = [inFlight]() mutable {
        return [](TaskCompletionSource<void> start) -> asio::awaitable<void> {
            start.TrySetException(std::make_exception_ptr(IOException("race broke")));
            throw IOException("stop broke");
            co_return;
        }(inFlight);
    };
    testkit::LogCapture log;
    EXPECT_FALSE(run(
        HubLadderTransport::WaitForClientConnectionAsync(inFlight.GetTask(), never.GetTask(), failingStop, 100ms, {})));
    EXPECT_EQ(log.LinesStartingWith("[HubLadder] Ignoring client stop failure after timeout.").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[HubLadder] Ignoring in-flight client race failure after timeout.").size(), 1u);
}

TEST_F(HubLadderTransportTest, ResetPeerKeepsTheReservedPortForTheRelay) {
    auto transport = Make(Client);
    Offer(*transport);
    const int32_t firstPort = transport->CandidateExchange()->ReservedPorts().front();
    transport->SetRemoteThumbprint("00");
    Run(transport->ResetPeerAsync(Client, {}));
    ASSERT_EQ(transport->CandidateExchange()->ReservedPorts().size(), 3u) << "the exchange stays";
    auto peer = transport->Peer();

    // A relay whose latch refuses the connection: the attempt reports its failure through the peer.
    const RelayInfo details{true, "127.0.0.1", SilentPort(), "dG9rZW4=", "client", "http://127.0.0.1:1", "s"};
    Run(transport->PrepareRelayAsync(details, Client, "a", {}));
    EXPECT_EQ(transport->CandidateExchange()->ReservedPorts(), std::vector<int32_t>{firstPort});
    EXPECT_FALSE(Run(transport->WaitRelayConnectedAsync(20s, {})));
    ASSERT_TRUE(transport->RelayFailureReason());
    EXPECT_TRUE(transport->RelayFailureReason()->starts_with("exception: ")) << *transport->RelayFailureReason();
    EXPECT_TRUE(peer->IsRelayed());
}

}  // namespace
}  // namespace brevantix::hub_ladder_transport_test
