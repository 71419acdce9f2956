#pragma once
// The port leases a peer holds for the life of its connection, one per port, and the message it
// shows when it had to fall back from the configured ports.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/udp_port_lease.hpp"

namespace brevantix {

// Thread-safety: every member takes the one lease lock.
class PeerPortLeases {
public:
    PeerPortLeases() = default;
    ~PeerPortLeases();
    PeerPortLeases(const PeerPortLeases&) = delete;
    PeerPortLeases& operator=(const PeerPortLeases&) = delete;

    // Stores `lease` under its port; a second lease for a held port is disposed instead. A
    // Fallback lease (stored or not) sets the fallback message. After MarkDisposed the lease is
    // disposed and ObjectDisposedException naming "QuicPeer" is thrown.
    void Attach(UdpPortLeasePtr lease);

    // Disposes and removes every lease except the one of `keep`.
    void Release(std::optional<int32_t> keep = std::nullopt);

    // "Could not reserve a configured UDP port. Using automatic UDP port <port> ..." or none.
    std::optional<std::string> FallbackMessage() const;

    std::vector<int32_t> Ports() const;

    // The owner is disposed: later attaches fail. Returns whether leases are still held (the
    // owner then starts its stop, which releases them).
    bool MarkDisposed();

private:
    mutable std::mutex m_mutex;
    std::map<int32_t, UdpPortLeasePtr> m_leases;
    std::optional<std::string> m_fallbackMessage;
    bool m_disposed = false;
};

}  // namespace brevantix
