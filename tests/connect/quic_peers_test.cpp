// The Client and Server peers on loopback without signaling: hole punching, candidate promotion, stream kinds,
// certificate pinning both ways, the race's use of reserved ports, port conflicts and repeated stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using asio::ip::udp;

constexpr auto kWait = std::chrono::seconds(30);

// The disconnections a peer reports; shared with the handler, which may run on any thread.
struct DisconnectLog {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Messages;

    static std::shared_ptr<DisconnectLog> Attach(QuicPeer& peer) {
        auto log = std::make_shared<DisconnectLog>();
        peer.OnDisconnected.Add([log](const PeerDisconnectedEvent& ended) {
            std::lock_guard lock(log->Mutex);
            log->Messages.push_back(ended.Message + (ended.PeerLeft ? " (left)" : ""));
            log->Changed.notify_all();
        });
        return log;
    }

    std::vector<std::string> WaitForOne() {
        std::unique_lock lock(Mutex);
        Changed.wait_for(lock, kWait, [&] { return !Messages.empty(); });
        return Messages;
    }
};

class QuicPeersTest : public ::testing::Test {
protected:
    ~QuicPeersTest() override {
        for (auto& peer : m_peers) {
            try {
                Run(peer->StopAsync());
            } catch (...) {
                // Clean-up: a peer that fails to stop must not keep the others from stopping.
            }
            peer->Dispose();
        }
        m_peers.clear();
        m_pool.Stop();
    }

    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation), kWait);
    }
    template <class T>
    T Wait(const Task<T>& task) {
        return Run(task.WaitAsync());
    }

    std::shared_ptr<QuicPeer> NewServer() {
        auto server = Server::CreateSession(m_pool.GetExecutor());
        m_peers.push_back(server);
        return server;
    }
    std::shared_ptr<QuicPeer> NewClient() {
        auto client = Client::CreateSession(m_pool.GetExecutor());
        m_peers.push_back(client);
        return client;
    }

    // `count` reserved ports, free for the peer to bind, held by leases.
    std::vector<UdpPortLeasePtr> ReservePorts(int count) {
        std::vector<UdpPortLeasePtr> leases;
        auto attempt = m_allocator->CreateAttempt(UdpPortPool::Empty());
        for (int i = 0; i < count; ++i) {
            auto lease = m_allocator->ReserveAutomatic(UdpPortLeaseSource::Automatic, {});
            lease->ReleaseSocket();
            leases.push_back(lease);
        }
        return leases;
    }

    static std::vector<int32_t> PortsOf(const std::vector<UdpPortLeasePtr>& leases) {
        std::vector<int32_t> ports;
        for (const auto& lease : leases) ports.push_back(lease->Port());
        return ports;
    }

    // A QUIC connection from a raw client with `certificate` to the server's port.
    std::shared_ptr<quic::QuicConnection> RawConnect(uint16_t port,
                                                     std::shared_ptr<const quic::SessionCertificate> certificate) {
        quic::QuicClientOptions options;
        options.RemoteEndPoint = IpEndpoint{make_address("127.0.0.1"), port};
        options.ClientCertificate = std::move(certificate);
        options.ValidateServerCertificate = [](std::span<const uint8_t>) { return true; };
        return Run(quic::QuicConnection::ConnectAsync(m_pool.GetExecutor(), options));
    }

    // `flush` false for streams the server is expected to close (a flush could then fail).
    std::shared_ptr<quic::QuicStream> OpenTyped(quic::QuicConnection& connection, uint8_t kind, bool flush = true) {
        auto stream = Run(connection.OpenBidirectionalStreamAsync());
        Run(stream->WriteAsync(std::span<const uint8_t>(&kind, 1)));
        if (flush) Run(stream->FlushAsync());
        return stream;
    }

    // Declared first, destroyed last: the peers' loops log until the pool has stopped.
    testkit::LogCapture m_log;
    WorkerPool m_pool{3};
    testkit::TempDir m_dir;
    std::shared_ptr<UdpPortAllocator> m_allocator = std::make_shared<UdpPortAllocator>(m_dir / "leases", std::nullopt);
    std::vector<std::shared_ptr<QuicPeer>> m_peers;
};

TEST(ServerPunchTargets, AnOfferCannotMakeThisSideSendEverywhere) {
    std::vector<address> addresses{make_address("0.0.0.0"),         make_address("::"),
                                   make_address("224.0.0.251"),     make_address("ff02::1"),
                                   make_address("255.255.255.255"), make_address("127.0.0.1")};
    for (int i = 1; i <= 40; ++i) addresses.push_back(make_address("127.0.2." + std::to_string(i)));
    std::vector<int32_t> ports{0, -1, 65536};
    for (int p = 30000; p < 30100; ++p) ports.push_back(p);

    const auto [kept, keptPorts] = Server::BoundPunchTargets(addresses, ports);
    ASSERT_EQ(kept.size(), Server::MaxPunchAddresses);
    EXPECT_EQ(kept.front(), make_address("127.0.0.1"));
    EXPECT_EQ(kept.back(), make_address("127.0.2.31"));
    ASSERT_EQ(keptPorts.size(), Server::MaxPunchPorts);
    EXPECT_EQ(keptPorts.front(), 30000);
    EXPECT_EQ(keptPorts.back(), 30063);

    const auto [none, noPorts] = Server::BoundPunchTargets({}, {});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noPorts.empty());
}

TEST_F(QuicPeersTest, ServerPunchesThreeTimesPerTargetFromItsListeningPortThenListens) {
    // Receivers on 127.0.0.1 and 127.0.0.2 with the same three port numbers.
    asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> receivers;
    std::vector<int32_t> ports;
    for (int tries = 0; ports.size() < 3 && tries < 50; ++tries) {
        auto first = std::make_unique<udp::socket>(io, udp::endpoint(make_address("127.0.0.1"), 0));
        const uint16_t port = first->local_endpoint().port();
        try {
            auto second = std::make_unique<udp::socket>(io, udp::endpoint(make_address("127.0.0.2"), port));
            receivers.push_back(std::move(first));
            receivers.push_back(std::move(second));
            ports.push_back(port);
        } catch (const boost::system::system_error&) {
        }
    }
    ASSERT_EQ(ports.size(), 3u);

    auto& log = m_log;
    auto server = NewServer();
    const auto leases = ReservePorts(1);
    const int32_t listenPort = leases[0]->Port();
    server->PortLeases().Attach(leases[0]->Retain());
    Run(Server::Of(server)->StartAsync(listenPort, "ABC", {make_address("127.0.0.1"), make_address("127.0.0.2")},
                                       ports));
    EXPECT_EQ(log.LinesStartingWith("[Server] Starting cross-product hole punching from singular port " +
                                    std::to_string(listenPort) + " (2 IPs x 3 ports = 6 targets)...")
                  .size(),
              1u);
    // The sends were awaited before the start returned, so every datagram is queued at its receiver already.
    for (auto& receiver : receivers) {
        receiver->non_blocking(true);
        int count = 0;
        for (;;) {
            uint8_t buffer[16];
            udp::endpoint from;
            boost::system::error_code error;
            const size_t size = receiver->receive_from(asio::buffer(buffer), from, 0, error);
            if (error) break;
            ++count;
            EXPECT_EQ(size, 1u);
            EXPECT_EQ(buffer[0], 0xFF);
            EXPECT_EQ(from.port(), listenPort) << "punches leave from the listening port";
        }
        EXPECT_EQ(count, 3) << receiver->local_endpoint();
    }
    EXPECT_EQ(
        log.LinesStartingWith("[Server] QUIC Server actively listening on [::]:" + std::to_string(listenPort)).size(),
        1u);

    // Without targets nothing is sent and the listener still starts.
    auto quiet = NewServer();
    const auto more = ReservePorts(1);
    Run(Server::Of(quiet)->StartAsync(more[0]->Port(), "ABC", {}, {}));
    EXPECT_EQ(
        log.LinesStartingWith("[Server] QUIC Server actively listening on [::]:" + std::to_string(more[0]->Port()))
            .size(),
        1u);
}

TEST_F(QuicPeersTest, ASetUpHandleKeepsItsSessionAliveAndNamesOnlyItsOwnKind) {
    std::shared_ptr<QuicPeer> session = Client::CreateSession(m_pool.GetExecutor());
    const std::weak_ptr<QuicPeer> weak = session;
    std::shared_ptr<Client> client = Client::Of(session);
    ASSERT_TRUE(client);
    EXPECT_FALSE(Server::Of(session));
    EXPECT_FALSE(Client::Of(std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(),
                                                       m_pool.GetExecutor())))
        << "a session handed its transport directly has no set-up";

    // A handle alone keeps the session alive: a start that holds only the handle never runs on a freed session.
    session.reset();
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(client->Session(), weak.lock());
    client.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(QuicPeersTest, FirstCandidateWithAllThreeStreamsIsPromotedAndTheOthersClosed) {
    auto& log = m_log;
    auto certificate = quic::SessionCertificate::CreateSelfSigned();
    auto server = NewServer();
    const auto leases = ReservePorts(1);
    const auto port = static_cast<uint16_t>(leases[0]->Port());
    Run(Server::Of(server)->StartAsync(port, certificate->Thumbprint(), {}, {}));

    // Candidate A opens control and file but never its timeout stream.
    auto a = RawConnect(port, certificate);
    auto aControl = OpenTyped(*a, 1);
    auto aFile = OpenTyped(*a, 2);

    // Candidate B: a stream that ends before its first byte, an unknown kind, control twice, file, timeout.
    auto b = RawConnect(port, certificate);
    auto empty = Run(b->OpenBidirectionalStreamAsync());
    Run(empty->WriteAsync({}, true));
    auto unknown = OpenTyped(*b, 4, false);
    auto bControl = OpenTyped(*b, 1);
    auto bControlAgain = OpenTyped(*b, 1, false);
    auto bFile = OpenTyped(*b, 2);
    EXPECT_FALSE(server->GotConnectedToPeer.GetTask().IsCompleted()) << "no candidate has all three streams yet";
    auto bTimeout = OpenTyped(*b, 3);

    EXPECT_TRUE(Wait(server->GotConnectedToPeer.GetTask()));
    EXPECT_TRUE(Server::Of(server)->IsPromoted());
    EXPECT_EQ(server->State(), PeerState::Idle);
    EXPECT_EQ(Server::Of(server)->CandidateCount(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[Server] Unknown stream type: 4").size(), 1u);

    // The loser's connection is closed by the server.
    EXPECT_THROW(Run(a->AcceptInboundStreamAsync()), quic::QuicTransportException);
    // The duplicate control stream was closed; the first one carries the session's control messages.
    uint8_t byte = 0;
    EXPECT_EQ(Run(bControlAgain->ReadAsync(std::span<uint8_t>(&byte, 1))), 0u) << "the server closed it";

    // A second stop completes and logs again.
    Run(server->StopAsync());
    Run(server->StopAsync());
    EXPECT_EQ(log.LinesStartingWith("Server stopped.").size(), 2u);
    EXPECT_FALSE(Server::Of(server)->IsPromoted());
    a->Dispose();
    b->Dispose();
}

TEST_F(QuicPeersTest, ServerRefusesAClientCertificateWithAnotherThumbprint) {
    auto& log = m_log;
    auto server = NewServer();
    auto disconnects = DisconnectLog::Attach(*server);
    const auto leases = ReservePorts(1);
    const auto port = static_cast<uint16_t>(leases[0]->Port());
    server->PortLeases().Attach(leases[0]->Retain());
    Run(Server::Of(server)->StartAsync(port, "0000000000000000000000000000000000000000", {}, {}));
    EXPECT_ANY_THROW(RawConnect(port, quic::SessionCertificate::CreateSelfSigned()));
    EXPECT_FALSE(Wait(server->GotConnectedToPeer.GetTask()));
    EXPECT_EQ(disconnects->WaitForOne(),
              std::vector<std::string>{"Your peer has provided an invalid certificate. (left)"});
    EXPECT_FALSE(log.LinesStartingWith("[Peer] Certificate mismatch!").empty());
}

TEST_F(QuicPeersTest, ListenerPortInUseIsTheBindConflictTheAnswerSideRetriesOn) {
    UniqueFd holder = UdpPortAllocator::Bind(0);
    sockaddr_in6 bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int32_t port = ntohs(bound.sin6_port);
    auto server = NewServer();
    try {
        Run(Server::Of(server)->StartAsync(port, "ABC", {}, {}));
        ADD_FAILURE() << "the start succeeded on a taken port";
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Local UDP port " + std::to_string(port) + " is already in use or access is denied.");
        EXPECT_TRUE(UdpPortAllocator::IsBindConflict(std::current_exception()));
    }
}

TEST_F(QuicPeersTest, ClientRacesOneCandidatePerReservedPortAndKeepsOnlyTheWinnersClaim) {
    auto& log = m_log;
    auto server = NewServer();
    auto client = NewClient();
    const auto serverLease = ReservePorts(1);
    const auto serverPort = static_cast<uint16_t>(serverLease[0]->Port());
    Run(Server::Of(server)->StartAsync(serverPort, client->Certificate()->Thumbprint(), {}, {}));

    // A decoy with another certificate first, then the server twice; 25 reserved ports.
    quic::QuicListenerOptions decoyOptions;
    decoyOptions.ServerCertificate = quic::SessionCertificate::CreateSelfSigned();
    decoyOptions.ValidateClientCertificate = [](std::span<const uint8_t>) { return true; };
    auto decoy = quic::QuicListener::Bind(m_pool.GetExecutor(), decoyOptions);
    decoy->Start();
    const std::vector<IpEndpoint> candidates{{make_address("127.0.0.1"), decoy->LocalEndPoint().Port},
                                             {make_address("127.0.0.1"), serverPort},
                                             {make_address("127.0.0.1"), serverPort}};
    const auto leases = ReservePorts(25);
    for (const auto& lease : leases) client->PortLeases().Attach(lease->Retain());
    Run(Client::Of(client)->StartAsync(candidates, server->Certificate()->Thumbprint(), PortsOf(leases)));
    EXPECT_TRUE(Wait(client->GotConnectedToPeer.GetTask()));
    EXPECT_TRUE(Wait(server->GotConnectedToPeer.GetTask()));

    std::set<std::string> racing;
    for (const auto& line : log.LinesStartingWith("[Client] Racing candidate: ")) racing.insert(line);
    std::set<std::string> expected;
    for (size_t i = 0; i < 3; ++i) {
        expected.insert("[Client] Racing candidate: " + candidates[i].ToString() + " from local port " +
                        std::to_string(leases[i]->Port()) + "...");
    }
    EXPECT_EQ(racing, expected) << "candidate i goes out from reserved port i";

    Wait(Client::Of(client)->RaceCompletion());
    const int32_t winner = client->Connection()->LocalEndPoint().Port;
    EXPECT_TRUE(winner == leases[1]->Port() || winner == leases[2]->Port());
    EXPECT_EQ(client->PortLeases().Ports(), std::vector<int32_t>{winner});

    Run(client->StopAsync());
    Run(client->StopAsync());
    EXPECT_EQ(log.LinesStartingWith("Client stopped.").size(), 2u);
    EXPECT_TRUE(client->PortLeases().Ports().empty());
    decoy->Close();
}

TEST_F(QuicPeersTest, ClientWithMoreCandidatesThanPortsOrAWrongThumbprintReportsTheFirewallMessage) {
    auto& log = m_log;
    quic::QuicListenerOptions decoyOptions;
    decoyOptions.ServerCertificate = quic::SessionCertificate::CreateSelfSigned();
    decoyOptions.ValidateClientCertificate = [](std::span<const uint8_t>) { return true; };
    auto decoy = quic::QuicListener::Bind(m_pool.GetExecutor(), decoyOptions);
    decoy->Start();
    std::vector<IpEndpoint> candidates;
    for (int i = 0; i < 30; ++i) {
        candidates.push_back({make_address("127.0.0." + std::to_string(1 + i % 2)), decoy->LocalEndPoint().Port});
    }
    auto client = NewClient();
    auto disconnects = DisconnectLog::Attach(*client);
    const auto leases = ReservePorts(25);
    Run(Client::Of(client)->StartAsync(candidates, "0000000000000000000000000000000000000000", PortsOf(leases)));
    EXPECT_FALSE(Wait(client->GotConnectedToPeer.GetTask()));
    EXPECT_EQ(log.LinesStartingWith("[Client] Racing candidate: ").size(), 25u);
    EXPECT_EQ(log.LinesStartingWith("[Client] Out of reserved ports, skipping remaining candidate: " +
                                    candidates[25].ToString()),
              std::vector<std::string>{"[Client] Out of reserved ports, skipping remaining candidate: " +
                                       candidates[25].ToString()});
    EXPECT_EQ(log.LinesStartingWith("[Peer] Certificate mismatch!").size(), 25u);
    EXPECT_EQ(disconnects->WaitForOne(), std::vector<std::string>{Client::FirewallMessage});
    EXPECT_EQ(client->State(), PeerState::Disconnected);

    // No candidates at all ends the same way at once.
    auto bare = NewClient();
    Run(Client::Of(bare)->StartAsync({}, "ABC", {}));
    EXPECT_FALSE(Wait(bare->GotConnectedToPeer.GetTask()));
    decoy->Close();
}

}  // namespace
}  // namespace brevantix
