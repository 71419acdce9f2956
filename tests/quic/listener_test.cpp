/*
 * Exercises the listener and the connections it yields over real loopback sockets: many clients at
 * once, chosen local ports, raw datagrams, closing, packet loss and shutdown. The Listener tests
 * run on the fixture's threads and block on futures, so operations that depend on each other are
 * spawned first and awaited later. The shutdown test instead drives a context of its own from the
 * test thread, because it has to destroy that context while calls are still pending.
 */
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include <random>
#include <set>

#include "tests/quic/quic_test_support.hpp"

namespace brevantix::quic::test {
namespace {

class Listener : public QuicTest {};

// Several clients race into one listener from their own local ports: every handshake completes and each is a
// separate connection with its own streams.
TEST_F(Listener, SeveralClientsOnOneListener) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, clientCert->Thumbprint()));
    listener->Start();
    constexpr int kClients = 6;
    // All connects are started before the first accept, so finished handshakes may have to wait in
    // the listener until they are collected below.
    std::vector<std::future<std::shared_ptr<QuicConnection>>> connects;
    for (int i = 0; i < kClients; ++i)
        connects.push_back(Spawn(QuicConnection::ConnectAsync(
            Executor(), ClientOptions(listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint()))));
    std::vector<std::shared_ptr<QuicConnection>> servers;
    for (int i = 0; i < kClients; ++i) servers.push_back(Run(listener->AcceptConnectionAsync()));
    std::set<uint16_t> clientPorts;
    for (auto& f : connects) {
        auto client = Wait(f);
        clientPorts.insert(client->LocalEndPoint().Port);
        // Each client's stream arrives on exactly the server connection whose remote port is the client's.
        auto s = Run(client->OpenBidirectionalStreamAsync());
        // The client sends its own port number as text, at most five digits, so the 16-byte buffer
        // below is ample.
        auto port = std::to_string(client->LocalEndPoint().Port);
        Run(s->WriteAsync(Bytes(port), true));
        // Connections are accepted in whatever order the handshakes finish, so index i of one list
        // says nothing about the other. The port is what pairs them.
        auto it = std::find_if(servers.begin(), servers.end(),
                               [&](auto& c) { return c->RemoteEndPoint().Port == client->LocalEndPoint().Port; });
        ASSERT_NE(it, servers.end());
        auto in = Run((*it)->AcceptInboundStreamAsync());
        uint8_t buf[16];
        size_t n = Run(in->ReadAsync(buf));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), port);
    }
    // A set drops duplicates, so the size reaches 6 only if every client had a different local
    // port.
    EXPECT_EQ(clientPorts.size(), static_cast<size_t>(kClients));
}

TEST_F(Listener, ClientSendsFromTheGivenLocalPort) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, clientCert->Thumbprint()));
    listener->Start();
    // Reserve a free port, release it, then connect from it.
    asio::ip::udp::socket probe(m_io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const uint16_t port = probe.local_endpoint().port();
    // The probe must let go of the port before the client binds it, or the connect would fail with
    // address in use.
    probe.close();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    auto co = ClientOptions(listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint());
    co.LocalPort = port;
    auto client = Run(QuicConnection::ConnectAsync(Executor(), co));
    EXPECT_EQ(client->LocalEndPoint().Port, port);
    EXPECT_EQ(Wait(accepted)->RemoteEndPoint().Port, port);
}

// Hole punching: raw datagrams leave from the listener's own port, before and while it listens.
TEST_F(Listener, DatagramsLeaveFromTheListeningPort) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, std::string(40, 'A')));
    // Bound before anything is sent, so the system queues both datagrams until the loop below
    // reads them.
    asio::ip::udp::socket target(m_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const IpEndpoint to{asio::ip::make_address("127.0.0.1"), target.local_endpoint().port()};
    const uint8_t punch[] = {0xFF};
    Run(listener->SendDatagramAsync(to, punch));
    listener->Start();
    Run(listener->SendDatagramAsync(to, punch));
    for (int i = 0; i < 2; ++i) {
        // Larger than the one byte sent, so a received length of 1 shows the real datagram size
        // and not a truncated one.
        uint8_t buf[8];
        asio::ip::udp::endpoint from;
        auto f = target.async_receive_from(asio::buffer(buf), from, asio::use_future);
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), 1u);
        EXPECT_EQ(buf[0], 0xFF);
        EXPECT_EQ(from.port(), listener->LocalEndPoint().Port);
    }
}

TEST_F(Listener, ClosedListenerFailsPendingAccept) {
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto listener = QuicListener::Bind(Executor(), ListenerOptions(serverCert, std::string(40, 'A')));
    listener->Start();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    // The accept must end with an exception, whether or not its coroutine has already begun to
    // wait. An accept left hanging would show up as the 30 s timeout of Wait, which is a different
    // exception type.
    listener->Close();
    EXPECT_THROW(Wait(accepted), QuicOperationAbortedException);
}

// Loss: 2 % of the datagrams each side receives are dropped; the transfer still arrives intact both ways.
TEST_F(Listener, TransferSurvivesPacketLoss) {
    QuicConnectionSettings settings;
    // Fixed seed, so the sequence of draws repeats between runs, though thread timing still
    // decides which datagram gets which draw.
    auto rng = std::make_shared<std::mt19937>(7);
    // Connect hands the same settings to both peers and the context runs on three threads, so the
    // hook can be called concurrently while std::mt19937 isn't thread-safe.
    auto mutex = std::make_shared<std::mutex>();
    settings.DropIncomingDatagram = [rng, mutex] {
        std::lock_guard lock(*mutex);
        // Draws 0 to 99 inclusive; only 0 and 1 count as a drop, which gives 2 in 100.
        return std::uniform_int_distribution<int>(0, 99)(*rng) < 2;
    };
    auto p = Connect(settings);
    auto accepted = Spawn(p.server->AcceptInboundStreamAsync());
    auto c = Run(p.client->OpenBidirectionalStreamAsync());
    std::vector<uint8_t> data(4 * 1024 * 1024);
    // The first term repeats every 256 bytes; the second adds one per 8192 bytes, so misplaced
    // blocks show up. Byte 0 is 0, while byte 8192 is 1, because 8192 * 31 is a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
    // Spawned, not awaited: a QUIC peer learns of a stream only from its first frames, so the
    // accept needs this write under way. Flow control could also stall 4 MiB while nobody reads.
    auto write = Spawn(c->WriteAsync(data, true));
    auto s = Wait(accepted);
    // The stream is passed as a parameter because parameters are copied into the coroutine frame.
    // A capture would live in the temporary lambda, which is gone while the coroutine still runs.
    auto echo = Spawn([](std::shared_ptr<QuicStream> s) -> asio::awaitable<size_t> {
        std::vector<uint8_t> buf(64 * 1024);
        size_t total = 0;
        for (;;) {
            size_t n = co_await s->ReadAsync(buf);
            if (n == 0) break;
            total += n;
            co_await s->WriteAsync(std::span<const uint8_t>(buf.data(), n));
        }
        // Ends the echo direction; without it the client's read loop would never see the 0 that
        // makes it return.
        s->CompleteWrites();
        co_return total;
    }(s));
    auto back = Run([](std::shared_ptr<QuicStream> c) -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> out, buf(64 * 1024);
        for (;;) {
            size_t n = co_await c->ReadAsync(buf);
            if (n == 0) co_return out;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
    }(c), 120s);
    // Also rethrows a failure of the writing side, which the comparison alone wouldn't explain.
    Wait(write);
    EXPECT_EQ(Wait(echo), data.size());
    EXPECT_TRUE(back == data);
}

// An application that quits mid-session stops its workers while calls still wait, then destroys the context.
// Coroutines that wait on a listener, a connection or a stream, each owning what it waits on, are then destroyed
// with the context instead of being kept alive by their own pending calls.
TEST(ContextShutdown, CallsStillWaitingReleaseWhatTheyOwn) {
    // Weak pointers declared outside the block can tell, after the context is gone, whether the
    // objects died, without keeping them alive.
    std::weak_ptr<QuicListener> listener;
    std::weak_ptr<QuicConnection> server;
    std::weak_ptr<QuicStream> stream;
    {
        // Declared first in the block and therefore destroyed last, after the local handles and
        // futures.
        asio::io_context io;
        // Runs the context on this thread until `result` is ready.
        auto drive = [&io](auto& result) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            // A zero wait only polls the future. Each run_one_for returns after 100 ms at the
            // latest, so the deadline is checked even when no handler becomes ready.
            while (result.wait_for(0s) != std::future_status::ready) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the operation did not finish";
                io.run_one_for(100ms);
            }
        };
        auto serverCert = SessionCertificate::CreateSelfSigned();
        auto clientCert = SessionCertificate::CreateSelfSigned();
        QuicListenerOptions lo;
        lo.ServerCertificate = serverCert;
        lo.ValidateClientCertificate = MakeThumbprintPin(clientCert->Thumbprint());
        auto l = QuicListener::Bind(io.get_executor(), lo);
        l->Start();
        auto accepted = asio::co_spawn(io, l->AcceptConnectionAsync(), asio::use_future);
        QuicClientOptions co;
        co.RemoteEndPoint = IpEndpoint{asio::ip::make_address("127.0.0.1"), l->LocalEndPoint().Port};
        co.ClientCertificate = clientCert;
        co.ValidateServerCertificate = MakeThumbprintPin(serverCert->Thumbprint());
        auto connected = asio::co_spawn(io, QuicConnection::ConnectAsync(io.get_executor(), co), asio::use_future);
        drive(connected);
        drive(accepted);
        auto client = connected.get();
        auto s = accepted.get();
        auto opened = asio::co_spawn(io, client->OpenBidirectionalStreamAsync(), asio::use_future);
        drive(opened);
        auto st = opened.get();

        // The three coroutines take their shared_ptr by value, so each frame becomes an owner of
        // the object it waits on.
        asio::co_spawn(
            io, [](std::shared_ptr<QuicListener> l) -> asio::awaitable<void> { co_await l->AcceptConnectionAsync(); }(l),
            asio::detached);
        asio::co_spawn(
            io, [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> { co_await c->AcceptInboundStreamAsync(); }(s),
            asio::detached);
        asio::co_spawn(
            io,
            [](std::shared_ptr<QuicStream> st) -> asio::awaitable<void> {
                // Lives in the coroutine frame, so the read's target exists for as long as the
                // read can be pending.
                uint8_t byte = 0;
                co_await st->ReadAsync(std::span(&byte, 1));
            }(st),
            asio::detached);
        // co_spawn only queues the start of a coroutine. Polling until no handler is ready runs
        // all three up to their pending call without blocking.
        while (io.poll() > 0) {
        }  // every call now waits in the QUIC layer
        listener = l;
        server = s;
        stream = st;
        // Drops the test's own references, leaving the suspended coroutines to keep the objects
        // alive.
        l.reset();
        s.reset();
        st.reset();
        io.stop();
        // Without this check the final expectations would prove little, since the objects could
        // have died before the context was destroyed.
        ASSERT_FALSE(listener.expired());
        ASSERT_FALSE(server.expired());
        ASSERT_FALSE(stream.expired());
    }
    // Destroying the context destroys its pending handlers and with them the coroutine frames. A
    // cycle, in which an object stores the handler that owns it, would keep the weak pointer from
    // expiring.
    EXPECT_TRUE(listener.expired());
    EXPECT_TRUE(server.expired());
    EXPECT_TRUE(stream.expired());
}

}  // namespace
}  // namespace brevantix::quic::test
