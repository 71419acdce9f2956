/*
 * Fronts a UDP endpoint whose work runs on its own strand. Bind opens the endpoint; Start and
 * Close post to the strand and return without waiting, while accepting and sending suspend the
 * calling coroutine until the endpoint completes a waiter. The posted closures hold the endpoint
 * by shared pointer and not the listener, so they stay valid when the listener is destroyed first.
 */
#include "engine/quic/quic_listener.hpp"

#include "engine/quic/detail/connection_impl.hpp"
#include "engine/quic/detail/endpoint.hpp"

namespace brevantix::quic {

using detail::ConnectionImpl;
using detail::Initiate;
using detail::Unwrap;
using detail::Waiter;

std::shared_ptr<QuicListener> QuicListener::Bind(boost::asio::any_io_executor executor, QuicListenerOptions options) {
    // Both checks run before the socket is opened, so a rejected call takes no port.
    if (!options.ServerCertificate) throw ArgumentException("A server certificate is required.");
    if (!options.ValidateClientCertificate) throw ArgumentException("A client certificate validator is required.");
    auto endpoint = detail::Endpoint::Open(executor, options.DualStack, options.DualStack, options.LocalPort, -1,
                                           options.Settings.UseSegmentOffload);
    return std::shared_ptr<QuicListener>(new QuicListener(std::move(endpoint), std::move(options)));
}

QuicListener::QuicListener(std::shared_ptr<detail::Endpoint> endpoint, QuicListenerOptions options)
    : m_endpoint(std::move(endpoint)), m_options(std::move(options)) {}

QuicListener::~QuicListener() {
    Close();
}

void QuicListener::Start() {
    // The options are copied because m_options stays with the listener; mutable lets the closure
    // move its copy into Listen.
    boost::asio::post(m_endpoint->GetStrand(), [ep = m_endpoint, options = m_options]() mutable {
        ep->Listen(std::move(options));
    });
}

void QuicListener::Close() {
    // The exchange lets one call through, so Close followed by the destructor releases the
    // endpoint once.
    if (m_closed.exchange(true)) return;
    boost::asio::post(m_endpoint->GetStrand(), [ep = m_endpoint] { ep->ReleaseOwner(); });
}

const IpEndpoint& QuicListener::LocalEndPoint() const noexcept {
    return m_endpoint->LocalEndPoint();
}

boost::asio::awaitable<std::shared_ptr<QuicConnection>> QuicListener::AcceptConnectionAsync() {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [](detail::Endpoint& ep, Waiter<std::shared_ptr<ConnectionImpl>> w) {
            ep.AcceptConnection(std::move(w));
        };
    auto result = co_await Initiate<std::shared_ptr<ConnectionImpl>>(m_endpoint, std::move(start));
    co_return std::make_shared<QuicConnection>(Unwrap(std::move(result)));
}

boost::asio::awaitable<void> QuicListener::SendDatagramAsync(const IpEndpoint& to, std::span<const uint8_t> payload) {
    // The body first runs when the awaitable is awaited, so the caller's payload and address must
    // live until then; afterwards the copies are used.
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [to, copy = std::move(copy)](detail::Endpoint& ep, Waiter<size_t> w) mutable {
            ep.SendDatagram(to, std::move(copy), std::move(w));
        };
    auto result = co_await Initiate<size_t>(m_endpoint, std::move(start));
    Unwrap(std::move(result));
}

}  // namespace brevantix::quic
