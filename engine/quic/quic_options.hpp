#pragma once
// Addresses and options of the QUIC layer.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/ip_endpoint.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix::quic {

inline constexpr const char* kApplicationProtocol = "fileShare";
inline constexpr const char* kPeerServerName = "brevantix-peer";

// Transport behaviour shared by client and server connections. The defaults are the session's values.
struct QuicConnectionSettings {
    std::chrono::milliseconds IdleTimeout{60'000};
    std::chrono::milliseconds KeepAliveInterval{2'000};  // zero: no keep-alive
    std::chrono::milliseconds HandshakeTimeout{10'000};
    uint64_t DefaultStreamErrorCode = 10;  // used when a stream is disposed with its read side still open
    uint64_t DefaultCloseErrorCode = 11;   // used when a connection is disposed without CloseAsync
    uint64_t MaxInboundBidirectionalStreams = 100;  // replenished as inbound streams close
    uint64_t MaxInboundUnidirectionalStreams = 100;
    // MaxUdpPayload: largest datagram sent. Packets start at 1200 bytes and grow by path-MTU discovery unless
    // SendFullPayloadAtOnce (loopback and benchmarks: the full size from the first packet).
    size_t MaxUdpPayload = 1452;
    bool SendFullPayloadAtOnce = false;
    bool UseBbr = true;             // BBR; CUBIC otherwise
    bool UseSegmentOffload = true;  // UDP GSO on send and GRO on receive where the kernel has them
    size_t StreamSendBufferLimit = 4 * 1024 * 1024;  // WriteAsync waits while this much is unacknowledged
    // WriteAsync on any stream also waits while the connection's streams hold this much, so that a connection's
    // send buffers stay bounded however many streams it has; it must lie above StreamSendBufferLimit plus one write,
    // so that one busy stream alone never holds back the writes of another. Only bytes that may still go count: a
    // stream reset locally lets go of its share at once, one stopped by its peer once the connection finds its
    // sending side shut, or when the stream closes. 0: no bound.
    size_t ConnectionSendBufferLimit = 8 * 1024 * 1024;
    uint64_t StreamReceiveWindow = 4 * 1024 * 1024;
    uint64_t ConnectionReceiveWindow = 16 * 1024 * 1024;
    // DropIncomingDatagram: test hook, asked for every received datagram; true drops it.
    std::function<bool()> DropIncomingDatagram;
    // Test hooks. CorruptIncomingDatagram: asked for every datagram of 64 bytes or more reaching a connection; true
    // flips the last payload byte of its last packet. InitiateKeyUpdate: asked before each send; true starts a
    // key update where one may start now. CipherSuites: GnuTLS priority items replacing the offered AEADs
    // (e.g. "+AES-256-GCM"); empty: the default list.
    std::function<bool()> CorruptIncomingDatagram;
    std::function<bool()> InitiateKeyUpdate;
    std::string CipherSuites;
};

struct QuicClientOptions {
    IpEndpoint RemoteEndPoint;
    // LocalPort: the local UDP port to send from (0: any). The socket binds the IPv6 any-address (dual stack)
    // for an IPv6 remote and the IPv4 any-address otherwise, without address reuse.
    uint16_t LocalPort = 0;
    // AdoptSocket: an already bound UDP socket (file descriptor) to use instead of binding LocalPort; the
    // connection owns it from then on. -1: none.
    int AdoptSocket = -1;
    std::string ServerName = kPeerServerName;
    std::vector<std::string> ApplicationProtocols{kApplicationProtocol};
    std::shared_ptr<const SessionCertificate> ClientCertificate;  // may be null: present none
    CertificateValidator ValidateServerCertificate;                // required
    QuicConnectionSettings Settings;
};

struct QuicListenerOptions {
    uint16_t LocalPort = 0;  // 0: any free port
    bool DualStack = true;   // IPv6 any-address with IPV6_V6ONLY off; false: IPv4 any-address
    std::vector<std::string> ApplicationProtocols{kApplicationProtocol};
    std::shared_ptr<const SessionCertificate> ServerCertificate;  // required
    bool RequireClientCertificate = true;
    CertificateValidator ValidateClientCertificate;  // required
    QuicConnectionSettings Settings;
};

}  // namespace brevantix::quic
