#pragma once
// Endpoint: one UDP socket and the connections it serves. Owns the receive loop (recvmmsg, GRO), sends with
// GSO, routes datagrams by destination connection id, and, when it belongs to a listener, creates server
// connections for new Initial packets and queues them for AcceptConnectionAsync. All state is touched on its
// strand, which its connections share.
#include <boost/asio/ip/udp.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine/quic/detail/op.hpp"
#include "engine/quic/quic_options.hpp"

namespace brevantix::quic::detail {

class ConnectionImpl;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // Binds (or adopts) the socket; throws the bind kinds. dualStack: IPv6 any-address with V6ONLY off.
    static std::shared_ptr<Endpoint> Open(const asio::any_io_executor& executor, bool ipv6, bool dualStack,
                                          uint16_t port, int adoptFd, bool segmentOffload);
    ~Endpoint();

    Strand& GetStrand() noexcept { return m_strand; }
    const IpEndpoint& LocalEndPoint() const noexcept { return m_local; }
    const sockaddr_storage& LocalAddress(socklen_t& len) const noexcept {
        len = m_localLen;
        return m_localAddr;
    }
    bool IsIpv6() const noexcept { return m_localAddr.ss_family == AF_INET6; }
    void CancelOp(uint64_t id);

    // Strand only.
    void StartReceiving();
    void Register(const std::string& cid, const std::shared_ptr<ConnectionImpl>& connection);
    void Unregister(const std::string& cid);
    void Add(const std::shared_ptr<ConnectionImpl>& connection);
    void Remove(const std::shared_ptr<ConnectionImpl>& connection);
    // Sends len bytes as datagrams of `segment` bytes (the last may be shorter); returns the bytes that left.
    // Less than len means the socket is full: call WaitWritable and send the rest later.
    size_t Send(const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t len, size_t segment);
    void WaitWritable(const std::shared_ptr<ConnectionImpl>& connection);
    size_t MaxSegments() const noexcept { return m_gso ? 64 : 16; }

    // Listener side (strand only).
    void Listen(QuicListenerOptions options);
    void StopListening();
    void AcceptConnection(Waiter<std::shared_ptr<ConnectionImpl>> waiter);
    void OnServerHandshakeDone(const std::shared_ptr<ConnectionImpl>& connection);
    void OnServerHandshakeFailed(const std::shared_ptr<ConnectionImpl>& connection, const QuicFailure& failure);
    void SendDatagram(const IpEndpoint& to, std::vector<uint8_t> payload, Waiter<size_t> waiter);

    // Called by the owners when they let go (listener handle closed, client connection gone).
    void ReleaseOwner();

    // Called when the execution context shuts down. Closing connections stay registered here until their timer
    // finishes them, and each holds its endpoint; calls still waiting here or on a connection may own their
    // owners. Once no handler can run any more none of that ends, so the endpoint drops its connections and the
    // pending calls (theirs and its own, unrun) to break the cycles. Only while no thread runs the context.
    void DropConnectionsAtShutdown();

private:
    Endpoint(const asio::any_io_executor& executor);
    void OnReadable();
    void Dispatch(const sockaddr_storage& from, socklen_t fromLen, uint8_t* data, size_t len, uint64_t now,
                  std::unordered_set<ConnectionImpl*>& touched, std::vector<std::shared_ptr<ConnectionImpl>>& keep);
    void OnWritable();
    void CloseIfUnused();
    void CancelOnStrand(uint64_t id);

    Strand m_strand;
    asio::ip::udp::socket m_socket;
    IpEndpoint m_local;
    sockaddr_storage m_localAddr{};
    socklen_t m_localLen = 0;
    bool m_gso = false;
    bool m_gro = false;
    bool m_receiving = false;
    bool m_waitingWritable = false;
    bool m_ownerReleased = false;

    std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> m_byCid;
    std::string m_cidKey;  // lookup key of the datagram being dispatched
    std::unordered_set<std::shared_ptr<ConnectionImpl>> m_connections;
    std::vector<std::weak_ptr<ConnectionImpl>> m_blocked;  // waiting for the socket to drain

    struct ReceiveBuffers;
    std::unique_ptr<ReceiveBuffers> m_rx;

    // Listener state.
    std::optional<QuicListenerOptions> m_listen;
    using AcceptItem = std::variant<std::shared_ptr<ConnectionImpl>, QuicFailure>;
    std::deque<AcceptItem> m_acceptQueue;
    std::deque<Waiter<std::shared_ptr<ConnectionImpl>>> m_acceptWaiters;
};

}  // namespace brevantix::quic::detail
