/*
 * Drives real QUIC handshakes over loopback and checks what each side sees when they succeed and
 * which exception surfaces when they fail. Tests build listener and client options from the
 * fixture's helpers, change one ingredient such as a pin, protocol, port or timeout, and then
 * connect. Accepting has to be spawned before a blocking connect wherever the server's outcome
 * matters as well, since Run holds the test thread until the connect ends. The pin tests also read
 * the captured log, because the exception kind alone doesn't tell which thumbprints were compared.
 */
#include <spdlog/spdlog.h>

#include "tests/quic/quic_test_support.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::quic::test {
namespace {

using testkit::LogCapture;

class Handshake : public QuicTest {};

TEST_F(Handshake, PinnedPeersConnectBothWays) {
    auto p = Connect();
    EXPECT_EQ(p.client->NegotiatedApplicationProtocol(), "fileShare");
    EXPECT_EQ(p.server->NegotiatedApplicationProtocol(), "fileShare");
    // The ports are compared crosswise: what one side calls remote must be the other side's local
    // port.
    EXPECT_EQ(p.client->RemoteEndPoint().Port, p.listener->LocalEndPoint().Port);
    EXPECT_EQ(p.server->RemoteEndPoint().Port, p.client->LocalEndPoint().Port);
    EXPECT_EQ(p.server->RemoteEndPoint().ToString(), "127.0.0.1:" + std::to_string(p.client->LocalEndPoint().Port));
    EXPECT_FALSE(p.client->RemoteCertificate().empty());
    EXPECT_FALSE(p.server->RemoteCertificate().empty());
}

TEST_F(Handshake, LowerCaseThumbprintIsAccepted) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    // Takes the string by value, so the certificate's own thumbprint stays untouched. The cast to
    // unsigned char matters because std::tolower is undefined for negative char values.
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, lower(clientCert->Thumbprint())));
    listener->Start();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    auto client = Run(QuicConnection::ConnectAsync(
        Executor(), ClientOptions(listener->LocalEndPoint().Port, clientCert, lower(serverCert->Thumbprint()))));
    auto server = Wait(accepted);
    // The pins were lower case, but the certificates that actually arrived must still hash to the
    // unmodified thumbprints.
    EXPECT_EQ(ComputeThumbprint(client->RemoteCertificate()), serverCert->Thumbprint());
    EXPECT_EQ(ComputeThumbprint(server->RemoteCertificate()), clientCert->Thumbprint());
}

TEST_F(Handshake, ClientRefusesWrongServerThumbprint) {
    LogCapture log;
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    // A third certificate supplies a well-formed thumbprint that neither peer presents, so the
    // mismatch is the only reason to refuse.
    auto other = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, clientCert->Thumbprint()));
    listener->Start();
    auto options = ClientOptions(listener->LocalEndPoint().Port, clientCert, other->Thumbprint());
    // An explicit try block is used because the error kind is inspected too. FAIL returns from the
    // test instead of throwing, so the handler can't swallow it.
    try {
        Run(QuicConnection::ConnectAsync(Executor(), options));
        FAIL() << "connected despite the wrong pin";
    } catch (const QuicHandshakeException& e) {
        EXPECT_EQ(e.Kind(), QuicErrc::HandshakeFailed);
    }
    EXPECT_NE(log.Text().find("warning [Peer] Certificate mismatch! Actual: " + serverCert->Thumbprint() +
                              " Expected: " + other->Thumbprint()),
              std::string::npos)
        << log.Text();
}

TEST_F(Handshake, ServerRefusesWrongClientThumbprintAndReportsIt) {
    LogCapture log;
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto other = SessionCertificate::CreateSelfSigned();
    auto lo = ListenerOptions(serverCert, other->Thumbprint());
    // Same pin as ListenerOptions already set, but with a label. The label opens the logged
    // message, which reads "Relay certificate mismatch!" here and "Certificate mismatch!" without
    // one.
    lo.ValidateClientCertificate = MakeThumbprintPin(other->Thumbprint(), "Relay certificate");
    auto listener = QuicListener::Bind(Executor(), lo);
    listener->Start();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    auto options = ClientOptions(listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint());
    // In TLS 1.3 the server judges the client's certificate only after the client has sent its
    // last handshake flight. ConnectAsync must still report the refusal and not return a
    // connection that dies a moment later.
    EXPECT_THROW(Run(QuicConnection::ConnectAsync(Executor(), options)), QuicHandshakeException);
    EXPECT_THROW(Wait(accepted), QuicHandshakeException);
    EXPECT_NE(log.Text().find("warning [Peer] Relay certificate mismatch! Actual: " + clientCert->Thumbprint() +
                              " Expected: " + other->Thumbprint()),
              std::string::npos)
        << log.Text();
}

TEST_F(Handshake, ClientWithoutCertificateIsRefused) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    // The client will present no certificate, so there is no real thumbprint to expect and a
    // filler of 40 characters takes its place.
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, std::string(40, 'A')));
    listener->Start();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    auto options = ClientOptions(listener->LocalEndPoint().Port, nullptr, serverCert->Thumbprint());
    EXPECT_THROW(Run(QuicConnection::ConnectAsync(Executor(), options)), QuicHandshakeException);
    EXPECT_THROW(Wait(accepted), QuicHandshakeException);
}

TEST_F(Handshake, OtherApplicationProtocolIsRefused) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, clientCert->Thumbprint()));
    listener->Start();
    auto options = ClientOptions(listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint());
    // Both pins are correct, which leaves the protocol list as the only difference from a connect
    // that succeeds. Only the client's side is checked, so no accept is spawned.
    options.ApplicationProtocols = {"otherApp"};
    EXPECT_THROW(Run(QuicConnection::ConnectAsync(Executor(), options)), QuicHandshakeException);
}

TEST_F(Handshake, NobodyListeningTimesOut) {
    auto clientCert = SessionCertificate::CreateSelfSigned();
    // A bound socket that never answers.
    auto silent = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(silent, clientCert->Thumbprint()));  // not started
    auto options = ClientOptions(listener->LocalEndPoint().Port, clientCert, silent->Thumbprint());
    // Must stay well below the 30 s limit of Run. If that limit came first, Run would throw
    // std::runtime_error, which the handler below doesn't catch.
    options.Settings.HandshakeTimeout = 500ms;
    try {
        Run(QuicConnection::ConnectAsync(Executor(), options));
        FAIL();
    } catch (const QuicHandshakeException& e) {
        EXPECT_EQ(e.Kind(), QuicErrc::HandshakeTimeout);
    }
}

TEST_F(Handshake, ConnectIsCancellable) {
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto silent = SessionCertificate::CreateSelfSigned();
    // Left unstarted so that the connect stays pending and there is something to cancel.
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(silent, clientCert->Thumbprint()));
    auto options = ClientOptions(listener->LocalEndPoint().Port, clientCert, silent->Thumbprint());
    // Emits a cancellation every 20 ms until the future is ready, at most 500 times, so about 10
    // s. The result must be the cancellation exception and not a handshake failure.
    auto f = SpawnAndCancel(QuicConnection::ConnectAsync(Executor(), options));
    EXPECT_THROW(Wait(f), OperationCanceledException);
}

TEST_F(Handshake, BindConflictIsAddressInUse) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    // Has to stay alive to the end of the test, since it holds the port that both later attempts
    // collide with.
    auto first = QuicListener::Bind(Executor(), ListenerOptions(serverCert, std::string(40, 'A')));
    auto lo = ListenerOptions(serverCert, std::string(40, 'A'));
    // Replaces the port 0 from ListenerOptions, which would let the system pick a free port and
    // avoid the conflict.
    lo.LocalPort = first->LocalEndPoint().Port;
    try {
        QuicListener::Bind(Executor(), lo);
        FAIL();
    } catch (const QuicAddressInUseException& e) {
        EXPECT_EQ(e.Kind(), QuicErrc::AddressInUse);
        EXPECT_EQ(e.Step(), QuicStep::Bind);
    }
    // A client may not send from it either.
    auto co = ClientOptions(first->LocalEndPoint().Port, serverCert, serverCert->Thumbprint());
    co.LocalPort = first->LocalEndPoint().Port;
    EXPECT_THROW(Run(QuicConnection::ConnectAsync(Executor(), co)), QuicAddressInUseException);
}

TEST_F(Handshake, Ipv6Loopback) {
    // Only the client's target changes to ::1; the listener gets the same options as for IPv4, so
    // it must be reachable over both families.
    auto p = Connect({}, true);
    EXPECT_TRUE(p.client->RemoteEndPoint().Address.is_v6());
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(p.client->RemoteEndPoint().ToString(), "[::1]:" + std::to_string(p.listener->LocalEndPoint().Port));
}

}  // namespace
}  // namespace brevantix::quic::test
