#include "engine/transfer/peer_connection_options.hpp"

#include "engine/core/errors.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

IpEndpoint ParseRelayEndPoint(const std::string& host, std::int32_t port) {
    boost::system::error_code parseError;
    const auto address = boost::asio::ip::make_address(host, parseError);
    if (parseError) {
        throw FormatException("An invalid IP address was specified: '" + host + "'.");
    }
    if (port < 1 || port > 65535) {
        throw ArgumentOutOfRangeException("The relay port " + std::to_string(port) + " is out of range.");
    }
    return IpEndpoint{address, static_cast<std::uint16_t>(port)};
}

void ApplyPeerSessionSettings(quic::QuicConnectionSettings& settings, std::uint64_t maxInboundStreams) {
    settings.IdleTimeout = QuicPeer::QuicIdleTimeout;
    settings.KeepAliveInterval = QuicPeer::QuicKeepAliveInterval;
    settings.DefaultStreamErrorCode = 10;
    settings.DefaultCloseErrorCode = 11;
    settings.MaxInboundBidirectionalStreams = maxInboundStreams;
    settings.MaxInboundUnidirectionalStreams = maxInboundStreams;
}

}  // namespace brevantix
