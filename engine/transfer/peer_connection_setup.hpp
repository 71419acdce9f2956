#pragma once
// PeerConnectionSetUp: how a session gets its connection (a race of direct connections, a listener, a relay). The
// session owns its set-up and outlives it; the set-up hands the session a ConnectedTransport once it has one.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace brevantix::quic {
class QuicConnection;
class QuicStream;
}  // namespace brevantix::quic

namespace brevantix {

// A QUIC connection with its control, file and timeout streams open and their kind bytes exchanged.
struct ConnectedTransport {
    std::shared_ptr<quic::QuicConnection> Connection;
    std::shared_ptr<quic::QuicStream> Control;
    std::shared_ptr<quic::QuicStream> File;
    std::shared_ptr<quic::QuicStream> Timeout;
};

class PeerConnectionSetUp {
public:
    virtual ~PeerConnectionSetUp() = default;
    // The word the session's stop line starts with ("<Name> stopped.").
    virtual const char* Name() const = 0;
    // Runs within the session's stop, after its lifetime token was cancelled: ends the set-up's own work (races,
    // listeners, candidates) and closes every connection and stream it has not handed over.
    virtual boost::asio::awaitable<void> StopConnectingAsync() = 0;
};

}  // namespace brevantix
