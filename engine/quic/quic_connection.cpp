/*
 * Public connection and stream calls become work on the connection's strand here. An awaited call
 * puts its arguments in a start closure, Initiate posts that closure with a Waiter, and Unwrap
 * turns the completed tuple into a value or an exception. Dispose, CompleteWrites and Abort post
 * and return at once, so they report no outcome. Posted closures hold shared pointers to the
 * connection and stream state instead of the handle, which may be destroyed before they run.
 */
#include "engine/quic/quic_connection.hpp"

#include <boost/asio/ip/udp.hpp>

#include "engine/quic/detail/connection_impl.hpp"
#include "engine/quic/detail/endpoint.hpp"

namespace brevantix::quic {

using detail::ConnectionImpl;
using detail::Initiate;
using detail::Unwrap;
using detail::Waiter;

// An Asio awaitable starts suspended, so the argument checks and the socket binding run, and
// throw, when the result is awaited rather than at the call.
boost::asio::awaitable<std::shared_ptr<QuicConnection>> QuicConnection::ConnectAsync(
    boost::asio::any_io_executor executor, QuicClientOptions options) {
    if (!options.ValidateServerCertificate)
        throw ArgumentException("A server certificate validator is required.");
    if (options.RemoteEndPoint.Port == 0 || options.RemoteEndPoint.Address.is_unspecified())
        throw ArgumentException("The remote endpoint is not set.");
    const bool ipv6 = options.RemoteEndPoint.Address.is_v6();
    // The socket's address family follows the remote address. Binding errors leave directly as
    // exceptions, because no Waiter exists yet.
    auto endpoint = detail::Endpoint::Open(executor, ipv6, true, options.LocalPort, options.AdoptSocket,
                                           options.Settings.UseSegmentOffload);
    boost::asio::ip::udp::endpoint remote(options.RemoteEndPoint.Address, options.RemoteEndPoint.Port);

    // Held by pointer: moving a coroutine parameter into a lambda capture miscompiles with GCC 12.
    auto shared = std::make_shared<const QuicClientOptions>(options);
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [shared, remote](detail::Endpoint& ep, Waiter<std::shared_ptr<ConnectionImpl>> waiter) {
            const QuicClientOptions& options = *shared;
            std::shared_ptr<ConnectionImpl> connection;
            try {
                // remote is the closure's own copy, so the sockaddr passed here stays valid for
                // the whole call.
                connection = ConnectionImpl::CreateClient(ep.shared_from_this(), options, remote.data(),
                                                          static_cast<socklen_t>(remote.size()));
            } catch (const std::exception& e) {
                // This code runs in a strand handler, where an escaping exception would reach the
                // thread running the context and leave the caller suspended. It is therefore
                // delivered through the waiter.
                waiter.Complete(detail::Fail(QuicErrc::ProtocolError, QuicStep::Connect, std::nullopt, e.what()), nullptr);
                ep.ReleaseOwner();
                return;
            }
            // The socket belongs to this one connection: it closes when the connection is gone.
            ep.ReleaseOwner();
            ep.StartReceiving();
            // The waiter moves into the connection, so ConnectAsync stays suspended until the
            // connection completes it.
            connection->StartConnect(std::move(waiter));
        };
    // The endpoint is the owner for this operation, as no connection exists yet. Cancelling a
    // connect therefore calls Endpoint::CancelOp with the waiter's id.
    auto result = co_await Initiate<std::shared_ptr<ConnectionImpl>>(endpoint, std::move(start));
    co_return std::make_shared<QuicConnection>(Unwrap(std::move(result)));
}

// impl must not be null: Dispose, which the destructor also runs, dereferences it unchecked.
QuicConnection::QuicConnection(std::shared_ptr<ConnectionImpl> impl) : m_impl(std::move(impl)) {}

QuicConnection::~QuicConnection() {
    Dispose();
}

// There is no disposed flag, so an explicit Dispose followed by destruction posts impl->Dispose
// twice.
void QuicConnection::Dispose() noexcept {
    boost::asio::post(m_impl->GetStrand(), [impl = m_impl] { impl->Dispose(); });
}

boost::asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::OpenBidirectionalStreamAsync() {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [](ConnectionImpl& c, Waiter<std::shared_ptr<detail::StreamState>> w) { c.OpenStream(std::move(w)); };
    auto result = co_await Initiate<std::shared_ptr<detail::StreamState>>(m_impl, std::move(start));
    // m_impl is read after the suspension, so this QuicConnection must outlive the awaited call.
    // The new stream then shares ownership of the connection.
    co_return std::make_shared<QuicStream>(m_impl, Unwrap(std::move(result)));
}

boost::asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::AcceptInboundStreamAsync() {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [](ConnectionImpl& c, Waiter<std::shared_ptr<detail::StreamState>> w) { c.AcceptStream(std::move(w)); };
    auto result = co_await Initiate<std::shared_ptr<detail::StreamState>>(m_impl, std::move(start));
    co_return std::make_shared<QuicStream>(m_impl, Unwrap(std::move(result)));
}

boost::asio::awaitable<void> QuicConnection::CloseAsync(uint64_t applicationErrorCode) {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [applicationErrorCode](ConnectionImpl& c, Waiter<int> w) { c.Close(applicationErrorCode, std::move(w)); };
    auto result = co_await Initiate<int>(m_impl, std::move(start));
    // The int is only a placeholder value; Unwrap is called for the exception it throws on
    // failure.
    Unwrap(std::move(result));
}

// This and the next three accessors read on the calling thread without going through the strand,
// and they return references rather than copies.
const IpEndpoint& QuicConnection::RemoteEndPoint() const noexcept {
    return m_impl->RemoteEndPoint();
}
const IpEndpoint& QuicConnection::LocalEndPoint() const noexcept {
    return m_impl->LocalEndPoint();
}
const std::string& QuicConnection::NegotiatedApplicationProtocol() const noexcept {
    return m_impl->NegotiatedProtocol();
}
const std::vector<uint8_t>& QuicConnection::RemoteCertificate() const noexcept {
    return m_impl->PeerCertificate();
}

// ---- QuicStream -----------------------------------------------------------------------------------------------

QuicStream::QuicStream(std::shared_ptr<ConnectionImpl> connection, std::shared_ptr<detail::StreamState> state)
    : m_connection(std::move(connection)), m_state(std::move(state)), m_id(m_state->Id) {}

QuicStream::~QuicStream() {
    Dispose();
}

void QuicStream::Dispose() noexcept {
    // Only the first call posts, so destruction after an explicit Dispose does nothing more.
    if (m_disposed.exchange(true)) return;
    boost::asio::post(m_connection->GetStrand(), [c = m_connection, s = m_state] { c->DisposeStream(s); });
}

// The span is not copied: received bytes may be written straight into it on the strand, so the
// buffer must stay valid until the await finishes.
boost::asio::awaitable<size_t> QuicStream::ReadAsync(std::span<uint8_t> buffer) {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [s = m_state, buffer](ConnectionImpl& c, Waiter<size_t> w) {
        c.Read(s, buffer.data(), buffer.size(), std::move(w));
    };
    auto result = co_await Initiate<size_t>(m_connection, std::move(start));
    co_return Unwrap(std::move(result));
}

boost::asio::awaitable<void> QuicStream::WriteAsync(std::span<const uint8_t> data, bool completeWrites) {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [s = m_state, data, completeWrites](ConnectionImpl& c, Waiter<size_t> w) {
            // A null owner means the bytes are not queued in place. The caller's data must stay
            // valid until the await finishes.
            c.WriteStream(s, data.data(), data.size(), completeWrites, nullptr, std::move(w));
        };
    auto result = co_await Initiate<size_t>(m_connection, std::move(start));
    Unwrap(std::move(result));
}

boost::asio::awaitable<void> QuicStream::WriteAsync(std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                                                    bool completeWrites) {
    // Null would select the other overload's copying behaviour in WriteStream.
    if (!owner) throw ArgumentException("The owner of the written bytes is required.");
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [s = m_state, data, owner = std::move(owner), completeWrites](ConnectionImpl& c, Waiter<size_t> w) mutable {
            // Moving owner out is fine because InitiateOp runs the closure once. The bytes are
            // queued in place and kept until acknowledged, so they must not be changed just
            // because the await has finished.
            c.WriteStream(s, data.data(), data.size(), completeWrites, std::move(owner), std::move(w));
        };
    auto result = co_await Initiate<size_t>(m_connection, std::move(start));
    Unwrap(std::move(result));
}

// Waits for bytes to be handed to ngtcp2, not for their arrival. A flush recorded at offset 1500
// completes once SentOffset reaches 1500, even if SendBase is still 1000.
boost::asio::awaitable<void> QuicStream::FlushAsync() {
    // A named closure: GCC 12 mishandles the captures of a closure temporary inside co_await.
    auto start = [s = m_state](ConnectionImpl& c, Waiter<size_t> w) { c.Flush(s, std::move(w), false); };
    auto result = co_await Initiate<size_t>(m_connection, std::move(start));
    Unwrap(std::move(result));
}

// Passing true waits on SendBase instead: for offset 1500, the peer must have acknowledged
// everything below 1500.
boost::asio::awaitable<void> QuicStream::AcknowledgedAsync() {
    auto start = [s = m_state](ConnectionImpl& c, Waiter<size_t> w) { c.Flush(s, std::move(w), true); };
    auto result = co_await Initiate<size_t>(m_connection, std::move(start));
    Unwrap(std::move(result));
}

// The strand keeps posting order, so a write already started from the same thread reaches the
// connection first. HasUnsent also holds back the FIN while Writes is not empty.
void QuicStream::CompleteWrites() {
    boost::asio::post(m_connection->GetStrand(), [c = m_connection, s = m_state] { c->CompleteWrites(s); });
}

void QuicStream::Abort(QuicAbortDirection direction, uint64_t errorCode) {
    // Direction and code are captured by value, since Abort returns before the closure has
    // necessarily run.
    boost::asio::post(m_connection->GetStrand(), [c = m_connection, s = m_state, direction, errorCode] {
        c->Abort(s, direction, errorCode);
    });
}

}  // namespace brevantix::quic
