#pragma once
// QuicConnection: one QUIC v1 connection (TLS 1.3, ALPN "fileShare" by default) over ngtcp2. Client
// connections come from ConnectAsync, server connections from QuicListener::AcceptConnectionAsync.
// Thread-safety: every member may be called from any thread or coroutine; the connection's state lives on the
// strand of its UDP socket. The getters return values fixed before the connection was handed out.
//
//  - ConnectAsync: binds the local port (or adopts the given socket), runs the handshake, checks the server's
//    certificate with the validator, and returns once the server confirmed the handshake. Cancellable through
//    the caller's cancellation slot; bounded by Settings.HandshakeTimeout (QuicHandshakeException).
//  - OpenBidirectionalStreamAsync: waits while the peer's stream credit is used up.
//  - AcceptInboundStreamAsync: the next stream the peer opened, in order.
//  - CloseAsync(code): CONNECTION_CLOSE with an application code; pending operations end with
//    QuicOperationAbortedException, the peer's with QuicConnectionAbortedException carrying the code.
//  - Dispose (and the destructor): CloseAsync with Settings.DefaultCloseErrorCode unless already closed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_options.hpp"
#include "engine/quic/quic_stream.hpp"

namespace brevantix::quic {

class QuicConnection {
public:
    static boost::asio::awaitable<std::shared_ptr<QuicConnection>> ConnectAsync(boost::asio::any_io_executor executor,
                                                                                QuicClientOptions options);

    explicit QuicConnection(std::shared_ptr<detail::ConnectionImpl> impl);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    boost::asio::awaitable<std::shared_ptr<QuicStream>> OpenBidirectionalStreamAsync();
    boost::asio::awaitable<std::shared_ptr<QuicStream>> AcceptInboundStreamAsync();
    boost::asio::awaitable<void> CloseAsync(uint64_t applicationErrorCode);
    void Dispose() noexcept;

    const IpEndpoint& RemoteEndPoint() const noexcept;
    const IpEndpoint& LocalEndPoint() const noexcept;
    const std::string& NegotiatedApplicationProtocol() const noexcept;
    // DER of the certificate the peer presented (empty when it presented none).
    const std::vector<uint8_t>& RemoteCertificate() const noexcept;

private:
    std::shared_ptr<detail::ConnectionImpl> m_impl;
};

}  // namespace brevantix::quic
