/*
 * Holds UDP port leases in a map keyed by port, behind one mutex. The stopping order is
 * MarkDisposed, then Release: once the flag is set Attach stores nothing more, so a release that
 * follows leaves no lease behind. The destructor's Release, with no port to keep, disposes
 * whatever is still held.
 */
#include "engine/net/peer_port_leases.hpp"

#include <fmt/format.h>

namespace brevantix {

PeerPortLeases::~PeerPortLeases() {
    Release();
}

void PeerPortLeases::Attach(UdpPortLeasePtr lease) {
    if (!lease) {
        throw ArgumentException("A port lease is required.");
    }
    std::lock_guard lock(m_mutex);
    // Checked under the same lock that MarkDisposed takes, so no lease can slip in after the flag
    // is set.
    if (m_disposed) {
        lease->Dispose();
        throw ObjectDisposedException("Cannot access a disposed object. Object name: 'QuicPeer'.");
    }
    const int32_t port = lease->Port();
    const UdpPortLeaseSource source = lease->Source();
    auto [it, stored] = m_leases.emplace(port, lease);
    if (!stored) {
        lease->Dispose();
    }
    if (source == UdpPortLeaseSource::Fallback) {
        m_fallbackMessage = fmt::format(
            "Could not reserve a configured UDP port. Using automatic UDP port {} for this connection. Router rules "
            "for "
            "your configured ranges may not cover this port.",
            port);
    }
}

void PeerPortLeases::Release(std::optional<int32_t> keep) {
    // Leases are moved out under the lock and disposed after it is released, so the mutex is not
    // held during the Dispose calls.
    std::vector<UdpPortLeasePtr> released;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_leases.begin(); it != m_leases.end();) {
            if (keep && it->first == *keep) {
                ++it;
                continue;
            }
            released.push_back(std::move(it->second));
            it = m_leases.erase(it);
        }
    }
    for (auto& lease : released) {
        lease->Dispose();
    }
}

std::optional<std::string> PeerPortLeases::FallbackMessage() const {
    std::lock_guard lock(m_mutex);
    return m_fallbackMessage;
}

std::vector<int32_t> PeerPortLeases::Ports() const {
    std::lock_guard lock(m_mutex);
    std::vector<int32_t> ports;
    for (const auto& [port, lease] : m_leases) ports.push_back(port);
    return ports;
}

bool PeerPortLeases::MarkDisposed() {
    std::lock_guard lock(m_mutex);
    m_disposed = true;
    return !m_leases.empty();
}

}  // namespace brevantix
