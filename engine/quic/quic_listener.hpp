#pragma once
// QuicListener: a QUIC server on one local UDP port. Bind opens the socket (exclusive bind; throws
// QuicAddressInUseException when the port is taken or refused); SendDatagramAsync sends raw datagrams (hole
// punching) from that same socket before and while it listens; Start begins accepting. Any number of
// connections are accepted, demultiplexed by connection id; each one is returned by AcceptConnectionAsync after
// its handshake (client certificate validated). A handshake this side refused (certificate rejected, no common
// ALPN) is reported by AcceptConnectionAsync as QuicHandshakeException; attempts the client abandoned are not.
// Close (and the destructor) stops accepting and closes connections not yet accepted; accepted ones live on.
// Thread-safety: every member may be called from any thread or coroutine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <span>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_options.hpp"

namespace brevantix::quic {

namespace detail {
class Endpoint;
}

class QuicListener {
public:
    static std::shared_ptr<QuicListener> Bind(boost::asio::any_io_executor executor, QuicListenerOptions options);
    ~QuicListener();
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    void Start();
    boost::asio::awaitable<std::shared_ptr<QuicConnection>> AcceptConnectionAsync();
    boost::asio::awaitable<void> SendDatagramAsync(const IpEndpoint& to, std::span<const uint8_t> payload);
    const IpEndpoint& LocalEndPoint() const noexcept;
    void Close();

private:
    QuicListener(std::shared_ptr<detail::Endpoint> endpoint, QuicListenerOptions options);
    std::shared_ptr<detail::Endpoint> m_endpoint;
    QuicListenerOptions m_options;
    std::atomic<bool> m_closed{false};
};

}  // namespace brevantix::quic
