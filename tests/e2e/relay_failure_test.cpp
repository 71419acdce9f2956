// Relay starts that fail leave the reason the ladders read, a false GotConnectedToPeer and a stopped peer.
#include "engine/core/async/cancellable.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_stream.hpp"
#include "tests/e2e/room_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::relay_failure_test {
namespace {

// SetUp leaves both sides in one room with their relay data fetched but no peer started. The tests
// start one side by hand with chosen values, so m_client and m_server of the base stay empty and
// each test disposes the peers it makes.
class RelayFailureTest : public RoomTest {
protected:
    void SetUp() override {
        JoinRoom();
        Run(m_creator.Signaling->RequestRelayAsync());
        Run(m_joiner.Signaling->RequestRelayAsync());
        m_serverInfo = Wait(m_creator.Signaling->RelayInfoTcs().GetTask());
        m_clientInfo = Wait(m_joiner.Signaling->RelayInfoTcs().GetTask());
        // The tests dereference these optionals directly. A fatal failure in SetUp keeps the test
        // body from running on an absent one.
        ASSERT_TRUE(m_serverInfo.token && m_clientInfo.token && m_serverInfo.session_id && m_serverInfo.port);
    }

    struct ServerCase {
        std::string Host;
        std::string Token;
        std::string Thumbprint;
    };

    // A fresh server's relay start on a port it reserves itself; returns the server once the start ended.
    std::shared_ptr<QuicPeer> StartServer(const ServerCase& c) {
        auto server = NewServer();
        // A failed start ends normally instead of throwing here, so callers read the outcome from
        // RelayFailureReason and GotConnectedToPeer. Port 0 is what makes the server reserve its
        // own.
        Run(Server::Of(server)->StartRelayAsync(c.Host, *m_serverInfo.port, *m_serverInfo.relay_url_base,
                                                *m_serverInfo.session_id, c.Token, 0, c.Thumbprint));
        return server;
    }

    RelayInfo m_serverInfo;
    RelayInfo m_clientInfo;
    // No peer in these tests presents this certificate. It only supplies a well-formed, non-empty
    // thumbprint for starts that end before a peer certificate matters.
    std::string m_thumbprint = quic::SessionCertificate::CreateSelfSigned()->Thumbprint();
};

TEST_F(RelayFailureTest, LatchAndInputFailuresBecomeReasons) {
    struct Row {
        const char* Name;
        ServerCase Case;
        std::chrono::milliseconds SyncLimit;
        std::string Reason;
    };
    // Each row departs from a working start in one value: the token, the host or the thumbprint.
    // In the first, the creator's start carries the joiner's token and is answered with 403.
    const Row rows[] = {
        {"latch answers 403 (the other side's token)",
         {"127.0.0.1", *m_clientInfo.token, m_thumbprint},
         10000ms,
         "exception: HttpRequestException: Relay latch sync failed with status 403"},
        {"relay host is a name: the punch loop's error replaces the sync's 504",
         {"localhost", *m_serverInfo.token, m_thumbprint},
         200ms,
         "exception: FormatException: An invalid IP address was specified: 'localhost'."},
        {"empty expected thumbprint is refused before any request",
         {"127.0.0.1", *m_serverInfo.token, ""},
         10000ms,
         "exception: ArgumentException: The relay start requires the expected certificate thumbprint of the peer."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        standin::Faults faults;
        faults.LatchSyncLimit = row.SyncLimit;
        m_standIn->SetFaults(faults);
        auto& log = m_log;
        // The log is shared by all rows, so it is emptied before the start; otherwise the count of
        // exactly one "Server stopped." line would include earlier rows.
        log.Clear();
        auto server = StartServer(row.Case);
        EXPECT_EQ(server->RelayFailureReason(), row.Reason);
        // Failure has to complete this task with false. If it were left pending, Wait would run
        // into its time limit instead.
        EXPECT_FALSE(Wait(server->GotConnectedToPeer.GetTask()));
        EXPECT_TRUE(server->IsRelayed());
        EXPECT_TRUE(server->PortLeases().Ports().empty()) << "the failed start stopped the server";
        EXPECT_TRUE(log.LinesStartingWith("[Relay] Latch ready").empty())
            << "ready is never called after a failed sync";
        EXPECT_EQ(log.LinesStartingWith("Server stopped.").size(), 1u);
        server->Dispose();
    }

    // The client side records its own failures the same way.
    auto& log = m_log;
    log.Clear();
    auto client = NewClient();
    auto lease = m_joiner.Allocator->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
    // The start needs the port number for itself, so the reserving socket lets go of it first. The
    // lease is then attached to the client, which must have given it up once the start has failed.
    lease->ReleaseSocket();
    client->PortLeases().Attach(lease);
    // The mirror of the first row: the joiner's start carries the creator's token and gets the
    // same 403.
    Run(Client::Of(client)->StartRelayAsync(*m_clientInfo.relay_host, *m_clientInfo.port, *m_clientInfo.relay_url_base,
                                            *m_clientInfo.session_id, *m_serverInfo.token, m_thumbprint,
                                            lease->Port()));
    EXPECT_EQ(client->RelayFailureReason(), "exception: HttpRequestException: Relay latch sync failed with status 403");
    EXPECT_FALSE(Wait(client->GotConnectedToPeer.GetTask()));
    EXPECT_TRUE(client->PortLeases().Ports().empty());
    EXPECT_FALSE(log.LinesStartingWith("[Relay] Latch sync failed. Status=403").empty());
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.Text.find(*m_serverInfo.token), std::string::npos) << "the latch token is never logged";
    }
    client->Dispose();
}

TEST_F(RelayFailureTest, LatchRequestBeyondTenSecondsIsATimeout) {
    standin::Faults faults;
    // One second beyond the request's own limit, so a start that waited for the answer would take
    // at least 11 seconds.
    faults.LatchSyncDelay = 11000ms;
    m_standIn->SetFaults(faults);
    const auto started = std::chrono::steady_clock::now();
    auto server = StartServer({"127.0.0.1", *m_serverInfo.token, m_thumbprint});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(server->RelayFailureReason(), "timeout");
    EXPECT_FALSE(Wait(server->GotConnectedToPeer.GetTask()));
    // The lower bound shows that the request was really given its ten seconds, with half a second
    // of tolerance; the upper one shows that it ended before the delayed answer.
    EXPECT_GE(elapsed, 9500ms);
    EXPECT_LT(elapsed, 11000ms);
    server->Dispose();
}

TEST_F(RelayFailureTest, ForwardedConnectionWithAWrongControlHeader) {
    // The server expects this certificate's thumbprint and the hand-made client presents the
    // certificate, so the handshake passes and the control byte is the only thing left to refuse.
    auto certificate = quic::SessionCertificate::CreateSelfSigned();
    auto server = NewServer();
    // Spawned rather than run to its end: the start completes only after the test has played side
    // "a", which happens further down on this same thread.
    Task<void> start = SpawnTask(Executor(),
                                 Server::Of(server)->StartRelayAsync(
                                     *m_serverInfo.relay_host, *m_serverInfo.port, *m_serverInfo.relay_url_base,
                                     *m_serverInfo.session_id, *m_serverInfo.token, 0, certificate->Thumbprint()),
                                 "relay server start");

    // Side "a" by hand: the latch from a port of its own, then a QUIC connection whose first stream says "file".
    auto lease = m_joiner.Allocator->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
    lease->ReleaseSocket();
    // The trailing slashes and the blanks around the token are part of the test: coordination has
    // to succeed in spite of them.
    Run(QuicPeer::RunRelayCoordinationAsync(*m_clientInfo.relay_url_base + "//", *m_clientInfo.session_id, "a",
                                            *m_clientInfo.relay_host, *m_clientInfo.port,
                                            "  " + *m_clientInfo.token + "\n", lease->Port(), {}));
    quic::QuicClientOptions options;
    options.RemoteEndPoint =
        IpEndpoint{asio::ip::make_address(*m_clientInfo.relay_host), static_cast<uint16_t>(*m_clientInfo.port)};
    // The connection must leave from the port that was just latched, not from a fresh one.
    options.LocalPort = static_cast<uint16_t>(lease->Port());
    options.ClientCertificate = certificate;
    options.ValidateServerCertificate = quic::MakeThumbprintPin(server->Certificate()->Thumbprint());
    auto connection = Run(quic::QuicConnection::ConnectAsync(Executor(), options));
    auto stream = Run(connection->OpenBidirectionalStreamAsync());
    // The value comes back in the expected reason, "invalid_control_header: 2".
    const uint8_t wrong = 2;
    // No flush: the server closes the connection as soon as it reads the byte, so a flush issued after the write
    // may already see that close. The write alone goes out; the server's verdict is what the test waits for.
    Run(stream->WriteAsync(std::span<const uint8_t>(&wrong, 1)));

    Wait(start);
    EXPECT_EQ(server->RelayFailureReason(), "invalid_control_header: 2");
    EXPECT_FALSE(Wait(server->GotConnectedToPeer.GetTask()));
    EXPECT_TRUE(server->PortLeases().Ports().empty());
    connection->Dispose();
    server->Dispose();
}

}  // namespace
}  // namespace brevantix::e2e::relay_failure_test
