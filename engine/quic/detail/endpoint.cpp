#include "engine/quic/detail/endpoint.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "engine/quic/detail/connection_impl.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace brevantix::quic::detail {

namespace {

constexpr size_t kEndpointCidLen = 18;
constexpr size_t kRxBatch = 16;
constexpr size_t kRxBufSize = 65536;
constexpr int kSocketBuffer = 8 * 1024 * 1024;

QuicFailure BindFailure(const boost::system::error_code& ec, uint16_t port) {
    QuicErrc kind = QuicErrc::SocketError;
    if (ec == boost::asio::error::address_in_use) kind = QuicErrc::AddressInUse;
    if (ec == boost::asio::error::access_denied || ec.value() == EPERM) kind = QuicErrc::AccessDenied;
    return Fail(kind, QuicStep::Bind, std::nullopt, fmt::format("UDP port {}: {}", port, ec.message()));
}

// Tracks the endpoints of one execution context, so that its shutdown can release them (see
// Endpoint::DropConnectionsAtShutdown).
class EndpointRegistry final : public asio::execution_context::service {
public:
    using key_type = EndpointRegistry;
    static inline asio::execution_context::id id;

    explicit EndpointRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void Track(const std::shared_ptr<Endpoint>& endpoint) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_endpoints, [](const std::weak_ptr<Endpoint>& e) { return e.expired(); });
        m_endpoints.push_back(endpoint);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Endpoint>> endpoints;
        {
            std::lock_guard lock(m_mutex);
            endpoints.swap(m_endpoints);
        }
        for (auto& weak : endpoints) {
            if (auto endpoint = weak.lock()) endpoint->DropConnectionsAtShutdown();
        }
    }

    std::mutex m_mutex;
    std::vector<std::weak_ptr<Endpoint>> m_endpoints;
};

}  // namespace

struct Endpoint::ReceiveBuffers {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kRxBatch * kRxBufSize]};  // not zero-filled
    mmsghdr msgs[kRxBatch]{};
    iovec iov[kRxBatch]{};
    sockaddr_storage names[kRxBatch]{};
    alignas(cmsghdr) char control[kRxBatch][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
};

Endpoint::Endpoint(const asio::any_io_executor& executor)
    : m_strand(asio::make_strand(executor)), m_socket(m_strand) {}

Endpoint::~Endpoint() = default;

std::shared_ptr<Endpoint> Endpoint::Open(const asio::any_io_executor& executor, bool ipv6, bool dualStack,
                                         uint16_t port, int adoptFd, bool segmentOffload) {
    std::shared_ptr<Endpoint> ep(new Endpoint(executor));
    boost::system::error_code ec;
    auto& sock = ep->m_socket;
    if (adoptFd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(adoptFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            ThrowQuicFailure(BindFailure({errno, boost::system::system_category()}, port));
        sock.assign(ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), adoptFd, ec);
        if (ec) ThrowQuicFailure(BindFailure(ec, port));
    } else {
        sock.open(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (!ec && ipv6) sock.set_option(asio::ip::v6_only(!dualStack), ec);
        if (!ec) {
            // Exclusive bind: no SO_REUSEADDR.
            sock.bind(asio::ip::udp::endpoint(ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                                                   : asio::ip::address(asio::ip::address_v4::any()),
                                              port),
                      ec);
        }
        if (ec) ThrowQuicFailure(BindFailure(ec, port));
    }
    sock.non_blocking(true, ec);
    const int fd = sock.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    if (segmentOffload) {
        int one = 1;
        ep->m_gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
        int segment = 0;
        socklen_t optlen = sizeof segment;
        ep->m_gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &optlen) == 0;
    }
    ep->m_localLen = sizeof ep->m_localAddr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ep->m_localAddr), &ep->m_localLen);
    auto local = sock.local_endpoint(ec);
    ep->m_local = IpEndpoint{local.address(), local.port()};
    ep->m_rx = std::make_unique<ReceiveBuffers>();
    asio::use_service<EndpointRegistry>(asio::query(executor, asio::execution::context)).Track(ep);
    return ep;
}

void Endpoint::DropConnectionsAtShutdown() {
    // Moved out first, so the members are empty while the connections (and whatever they own) are destroyed.
    auto byCid = std::move(m_byCid);
    auto connections = std::move(m_connections);
    auto accepted = std::move(m_acceptQueue);
    auto acceptWaiters = std::move(m_acceptWaiters);
    m_byCid.clear();
    m_connections.clear();
    m_acceptQueue.clear();
    m_acceptWaiters.clear();
    // A call still waiting on a connection may own it (and through it this endpoint): its handler goes too.
    for (const auto& connection : connections) connection->DropWaitersAtShutdown();
}

void Endpoint::CancelOp(uint64_t id) {
    asio::post(m_strand, [self = shared_from_this(), id] { self->CancelOnStrand(id); });
}

void Endpoint::CancelOnStrand(uint64_t id) {
    for (auto it = m_acceptWaiters.begin(); it != m_acceptWaiters.end(); ++it) {
        if (it->Id() == id) {
            it->Complete(Canceled(QuicStep::Accept), nullptr);
            m_acceptWaiters.erase(it);
            return;
        }
    }
    // A client connect is initiated on the endpoint; its waiter lives in the connection.
    for (auto& c : m_connections) c->CancelOp(id);
}

// ---- registry -------------------------------------------------------------------------------------------------

void Endpoint::Register(const std::string& cid, const std::shared_ptr<ConnectionImpl>& connection) {
    m_byCid[cid] = connection;
}

void Endpoint::Unregister(const std::string& cid) {
    m_byCid.erase(cid);
}

void Endpoint::Add(const std::shared_ptr<ConnectionImpl>& connection) {
    m_connections.insert(connection);
}

void Endpoint::Remove(const std::shared_ptr<ConnectionImpl>& connection) {
    m_connections.erase(connection);
    CloseIfUnused();
}

void Endpoint::ReleaseOwner() {
    m_ownerReleased = true;
    StopListening();
    CloseIfUnused();
}

void Endpoint::CloseIfUnused() {
    if (!m_ownerReleased || !m_connections.empty()) return;
    boost::system::error_code ec;
    m_socket.close(ec);
}

// ---- receive --------------------------------------------------------------------------------------------------

void Endpoint::StartReceiving() {
    if (m_receiving || !m_socket.is_open()) return;
    m_receiving = true;
    m_socket.async_wait(asio::ip::udp::socket::wait_read,
                        asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                            self->m_receiving = false;
                            if (ec) return;
                            self->OnReadable();
                        }));
}

void Endpoint::OnReadable() {
    auto& rx = *m_rx;
    std::unordered_set<ConnectionImpl*> touched;
    std::vector<std::shared_ptr<ConnectionImpl>> keep;
    const int fd = m_socket.native_handle();
    for (int round = 0; round < 8; ++round) {
        for (size_t i = 0; i < kRxBatch; ++i) {
            rx.iov[i] = iovec{rx.data.get() + i * kRxBufSize, kRxBufSize};
            auto& h = rx.msgs[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &rx.names[i];
            h.msg_namelen = sizeof rx.names[i];
            h.msg_iov = &rx.iov[i];
            h.msg_iovlen = 1;
            h.msg_control = rx.control[i];
            h.msg_controllen = sizeof rx.control[i];
        }
        int n = ::recvmmsg(fd, rx.msgs, kRxBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        const uint64_t now = NowNs();
        for (int i = 0; i < n; ++i) {
            const size_t len = rx.msgs[i].msg_len;
            size_t segment = len;
            auto& h = rx.msgs[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int gso = 0;
                    std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
                    if (gso > 0) segment = static_cast<size_t>(gso);
                }
            }
            uint8_t* data = rx.data.get() + i * kRxBufSize;
            for (size_t off = 0; off < len; off += segment)
                Dispatch(rx.names[i], h.msg_namelen, data + off, std::min(segment, len - off), now, touched, keep);
        }
        if (static_cast<size_t>(n) < kRxBatch) break;
    }
    for (auto& c : keep) c->AfterBatch();
    StartReceiving();
}

void Endpoint::Dispatch(const sockaddr_storage& from, socklen_t fromLen, uint8_t* data, size_t len, uint64_t now,
                        std::unordered_set<ConnectionImpl*>& touched,
                        std::vector<std::shared_ptr<ConnectionImpl>>& keep) {
    if (len == 0) return;
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kEndpointCidLen) != 0) return;  // not QUIC v1 for us
    m_cidKey.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);  // reused: no allocation per datagram
    auto it = m_byCid.find(m_cidKey);
    if (it != m_byCid.end()) {
        // `keep` holds every connection of the batch, so a plain pointer is enough for the datagrams after the
        // first (most of a batch goes to one connection).
        ConnectionImpl* conn = it->second.get();
        if ((keep.empty() || keep.back().get() != conn) && touched.insert(conn).second) keep.push_back(it->second);
        conn->OnDatagram(data, len, now);
        return;
    }
    if (!m_listen || !(data[0] & 0x80)) return;
    if (m_listen->Settings.DropIncomingDatagram && m_listen->Settings.DropIncomingDatagram()) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    std::shared_ptr<ConnectionImpl> conn;
    try {
        conn = ConnectionImpl::CreateServer(shared_from_this(), *m_listen, hd, reinterpret_cast<const sockaddr*>(&from),
                                            fromLen);
    } catch (const std::exception& e) {
        spdlog::error("[Quic] Could not accept a connection: {}", e.what());
        return;
    }
    if (touched.insert(conn.get()).second) keep.push_back(conn);
    conn->OnDatagram(data, len, now);
}

// ---- send -----------------------------------------------------------------------------------------------------

size_t Endpoint::Send(const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t len, size_t segment) {
    if (len == 0 || !m_socket.is_open()) return len;
    const int fd = m_socket.native_handle();
    if (segment == 0 || segment > len) segment = len;
    if (m_gso && len > segment) {
        iovec iov{const_cast<uint8_t*>(data), len};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = toLen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        ssize_t r;
        do r = ::sendmsg(fd, &msg, 0);
        while (r < 0 && errno == EINTR);
        if (r >= 0) return len;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
            spdlog::debug("[Quic] UDP segmentation offload refused ({}); sending datagrams one by one", std::strerror(errno));
            m_gso = false;
        } else {
            spdlog::debug("[Quic] sendmsg failed: {}", std::strerror(errno));
            return len;  // lost like any datagram; QUIC recovers
        }
    }
    size_t sent = 0;
    while (sent < len) {
        const size_t n = std::min(segment, len - sent);
        ssize_t r;
        do r = ::sendto(fd, data + sent, n, 0, to, toLen);
        while (r < 0 && errno == EINTR);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent;
        if (r < 0) spdlog::debug("[Quic] sendto failed: {}", std::strerror(errno));
        sent += n;
    }
    return sent;
}

void Endpoint::WaitWritable(const std::shared_ptr<ConnectionImpl>& connection) {
    m_blocked.push_back(connection);
    if (m_waitingWritable || !m_socket.is_open()) return;
    m_waitingWritable = true;
    m_socket.async_wait(asio::ip::udp::socket::wait_write,
                        asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                            self->m_waitingWritable = false;
                            if (!ec) self->OnWritable();
                        }));
}

void Endpoint::OnWritable() {
    auto blocked = std::move(m_blocked);
    m_blocked.clear();
    for (auto& w : blocked)
        if (auto c = w.lock()) c->OnWritable();
}

void Endpoint::SendDatagram(const IpEndpoint& to, std::vector<uint8_t> payload, Waiter<size_t> waiter) {
    if (!m_socket.is_open()) {
        waiter.Complete(Fail(QuicErrc::OperationAborted, QuicStep::SendDatagram), 0);
        return;
    }
    auto address = to.Address;
    if (IsIpv6() && address.is_v4())
        address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    auto buffer = std::make_shared<std::vector<uint8_t>>(std::move(payload));
    m_socket.async_send_to(asio::buffer(*buffer), asio::ip::udp::endpoint(address, to.Port),
                           asio::bind_executor(m_strand, [buffer, waiter = std::move(waiter)](
                                                             boost::system::error_code ec, size_t n) mutable {
                               if (ec)
                                   waiter.Complete(QuicFailure{ec, QuicStep::SendDatagram, std::nullopt, ec.message()}, 0);
                               else
                                   waiter.Complete({}, n);
                           }));
}

// ---- listener -------------------------------------------------------------------------------------------------

void Endpoint::Listen(QuicListenerOptions options) {
    m_listen = std::move(options);
    StartReceiving();
}

void Endpoint::StopListening() {
    m_listen.reset();
    for (auto& w : m_acceptWaiters)
        w.Complete(Fail(QuicErrc::OperationAborted, QuicStep::Accept, std::nullopt, "the listener was closed"), nullptr);
    m_acceptWaiters.clear();
    auto queued = std::move(m_acceptQueue);
    m_acceptQueue.clear();
    for (auto& item : queued)
        if (auto* c = std::get_if<std::shared_ptr<ConnectionImpl>>(&item)) (*c)->Dispose();
    auto connections = m_connections;
    for (auto& c : connections) c->AbandonUnaccepted();
}

void Endpoint::AcceptConnection(Waiter<std::shared_ptr<ConnectionImpl>> waiter) {
    if (!m_acceptQueue.empty()) {
        auto item = std::move(m_acceptQueue.front());
        m_acceptQueue.pop_front();
        if (auto* c = std::get_if<std::shared_ptr<ConnectionImpl>>(&item))
            waiter.Complete({}, std::move(*c));
        else
            waiter.Complete(std::get<QuicFailure>(item), nullptr);
        return;
    }
    if (!m_listen) {
        waiter.Complete(Fail(QuicErrc::OperationAborted, QuicStep::Accept, std::nullopt, "the listener is not listening"), nullptr);
        return;
    }
    m_acceptWaiters.push_back(std::move(waiter));
}

void Endpoint::OnServerHandshakeDone(const std::shared_ptr<ConnectionImpl>& connection) {
    if (!m_listen) {
        connection->Dispose();
        return;
    }
    if (!m_acceptWaiters.empty()) {
        m_acceptWaiters.front().Complete({}, connection);
        m_acceptWaiters.pop_front();
    } else {
        m_acceptQueue.emplace_back(connection);
    }
}

void Endpoint::OnServerHandshakeFailed(const std::shared_ptr<ConnectionImpl>&, const QuicFailure& failure) {
    if (!m_listen) return;
    auto f = failure;
    f.Step = QuicStep::Accept;
    if (!m_acceptWaiters.empty()) {
        m_acceptWaiters.front().Complete(f, nullptr);
        m_acceptWaiters.pop_front();
    } else {
        m_acceptQueue.emplace_back(f);
    }
}

}  // namespace brevantix::quic::detail
