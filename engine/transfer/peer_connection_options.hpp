#pragma once
// QUIC set-up that both peer roles share: the relay's address as the service gives it, and the fixed session
// settings every peer connection runs with.
#include <cstdint>
#include <string>

#include "engine/quic/quic_options.hpp"

namespace brevantix {

// The relay at `host` (an IP address; no name is looked up) and `port`. Throws FormatException when `host` is no
// IP address and ArgumentOutOfRangeException when `port` is outside 1-65535.
IpEndpoint ParseRelayEndPoint(const std::string& host, std::int32_t port);

// Puts the peer session's fixed values over `settings`: idle timeout, keep-alive interval, the stream and
// connection error codes, and at most `maxInboundStreams` inbound streams of each kind.
void ApplyPeerSessionSettings(quic::QuicConnectionSettings& settings, std::uint64_t maxInboundStreams);

}  // namespace brevantix
