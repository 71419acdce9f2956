#pragma once
// The loopback QUIC set-up shared by the two-session fixtures: one connection with its three marked streams, and
// the start of a session on them (what the connection set-up does once it holds the streams).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix::testing {

struct LoopbackPair {
    std::shared_ptr<const quic::SessionCertificate> ClientCertificate, ServerCertificate;
    std::shared_ptr<quic::QuicListener> Listener;
    std::shared_ptr<quic::QuicConnection> ClientConnection, ServerConnection;
    // Control, file and timeout stream, in that order, on each side.
    std::vector<std::shared_ptr<quic::QuicStream>> ClientStreams, ServerStreams;
};

// Connects a client to a listener on 127.0.0.1 with pinned certificates; the client opens the three streams and
// marks them (1 control, 2 file, 3 timeout), the server accepts them and sorts them by their marker.
inline LoopbackPair ConnectLoopbackPair(const boost::asio::any_io_executor& executor,
                                        quic::QuicConnectionSettings settings = {},
                                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
    LoopbackPair pair;
    auto serverCert = quic::SessionCertificate::CreateSelfSigned();
    auto clientCert = quic::SessionCertificate::CreateSelfSigned();
    pair.ServerCertificate = serverCert;
    pair.ClientCertificate = clientCert;
    quic::QuicListenerOptions lo;
    lo.ServerCertificate = serverCert;
    lo.ValidateClientCertificate = quic::MakeThumbprintPin(clientCert->Thumbprint());
    lo.Settings = settings;
    pair.Listener = quic::QuicListener::Bind(executor, lo);
    pair.Listener->Start();
    auto accepted = boost::asio::co_spawn(executor, pair.Listener->AcceptConnectionAsync(), boost::asio::use_future);

    quic::QuicClientOptions co;
    co.RemoteEndPoint =
        IpEndpoint{boost::asio::ip::make_address("127.0.0.1"), pair.Listener->LocalEndPoint().Port};
    co.ClientCertificate = clientCert;
    co.ValidateServerCertificate = quic::MakeThumbprintPin(serverCert->Thumbprint());
    co.Settings = settings;
    pair.ClientConnection = testkit::RunAwaitable(executor, quic::QuicConnection::ConnectAsync(executor, co), timeout);
    if (accepted.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("the listener accepted no connection");
    }
    pair.ServerConnection = accepted.get();

    for (std::uint8_t marker = 1; marker <= 3; ++marker) {
        auto stream = testkit::RunAwaitable(executor, pair.ClientConnection->OpenBidirectionalStreamAsync(), timeout);
        testkit::RunAwaitable(executor, stream->WriteAsync(std::span(&marker, 1)), timeout);
        pair.ClientStreams.push_back(stream);
    }
    pair.ServerStreams.resize(3);
    for (int i = 0; i < 3; ++i) {
        auto stream = testkit::RunAwaitable(executor, pair.ServerConnection->AcceptInboundStreamAsync(), timeout);
        std::uint8_t marker = 0;
        if (testkit::RunAwaitable(executor, stream->ReadAsync(std::span(&marker, 1)), timeout) != 1 || marker < 1 ||
            marker > 3 || pair.ServerStreams[marker - 1]) {
            throw std::runtime_error("a loopback stream arrived without a valid marker");
        }
        pair.ServerStreams[marker - 1] = stream;
    }
    return pair;
}

// A session stopped the way a loopback test ends it: its lifetime cancelled, its connection closed, and its
// transfer loops waited for (the connection set-up's own stop also tears down listeners and candidates).
class LoopbackPeer : public QuicPeer {
public:
    using QuicPeer::QuicPeer;

    boost::asio::awaitable<void> StopAsync() override {
        if (auto lifetime = LifetimeSource()) {
            lifetime->Cancel();
        }
        if (auto connection = Connection()) {
            co_await connection->CloseAsync(0);
        }
        co_await TransferLoopsEndedAsync();
    }
};

// Hands the connection and its streams to `peer` and starts its loops, as the connection set-up does.
inline void StartLoopbackSession(QuicPeer& peer, std::shared_ptr<quic::QuicConnection> connection,
                                 const std::vector<std::shared_ptr<quic::QuicStream>>& streams) {
    peer.SetLifetimeSource(CancellationSource());
    peer.SetConnection(std::move(connection));
    peer.SetControlStream(streams[0]);
    peer.SetFileStream(streams[1]);
    peer.SetTimeoutStream(streams[2]);
    peer.SetControlReady();
    peer.CompleteIfBothStreamsReady();
    peer.SetFileReady();
    peer.CompleteIfBothStreamsReady();
    peer.Fire(PeerTrigger::Connect);
    peer.GotConnectedToPeer.TrySetResult(true);
    peer.StartControlLoop();
    peer.StartLivenessLoop();
    peer.StartStreamAcceptLoop();
}

}  // namespace brevantix::testing
