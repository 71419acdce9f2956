#pragma once
// UdpPortLease: one reference-counted handle on the reservation of a local UDP port.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/net/unique_fd.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

// Every failure to coordinate or find a local UDP port; messages are user texts, causes nested.
class UdpPortAllocationException : public IOException {
public:
    explicit UdpPortAllocationException(const std::string& message) : IOException(message) {}
};

enum class UdpPortLeaseSource : int32_t {
    Configured = 0,  // a port of the configured pool
    Automatic = 1,   // chosen by the system, the pool being empty
    Fallback = 2,    // chosen by the system although the pool has ports
};

class UdpPortLease;
using UdpPortLeasePtr = std::shared_ptr<UdpPortLease>;

// A lease shares its reservation (the claim on the port's lock file, the placeholder socket and
// the reference count) with every lease retained from it. The claim, and with it the port, is
// released when the last lease is disposed; destroying an undisposed lease disposes it.
// Thread-safety: all members may be called from any thread; operations of one reservation
// serialise on its lock, and Dispose detaches the reservation once even when raced.
class UdpPortLease {
public:
    struct Reservation {
        Reservation(int32_t port, UniqueFd claim, UniqueFd socket)
            : Port(port), Claim(std::move(claim)), Socket(std::move(socket)) {}
        std::mutex Mutex;
        const int32_t Port;
        UniqueFd Claim;   // the open, exclusively locked lock file
        UniqueFd Socket;  // the placeholder socket, or none
        int32_t Count = 1;
    };

    // A lease on a new reservation (reference count 1) of `claim` and `socket`.
    static UdpPortLeasePtr Create(int32_t port, UdpPortLeaseSource source, UniqueFd claim, UniqueFd socket);

    UdpPortLease(std::shared_ptr<Reservation> reservation, UdpPortLeaseSource source);
    ~UdpPortLease();
    UdpPortLease(const UdpPortLease&) = delete;
    UdpPortLease& operator=(const UdpPortLease&) = delete;

    int32_t Port() const noexcept { return m_port; }
    UdpPortLeaseSource Source() const noexcept { return m_source; }
    bool IsDisposed() const;

    // A further lease on the same reservation (count + 1).
    UdpPortLeasePtr Retain();
    // Closes the placeholder socket (if any) so that another socket can bind the port; the claim stays.
    void ReleaseSocket();
    // Binds a placeholder socket on the port again when there is none; a bind error is passed on.
    void HoldSocket();
    // Count - 1; at 0 the socket and then the claim are closed. A second call does nothing.
    void Dispose() noexcept;

    // Whether the reservation currently holds a placeholder socket (for tests and diagnostics).
    bool HoldsSocket() const;

private:
    // The reservation, locked and checked alive; throws ObjectDisposedException otherwise.
    std::pair<std::shared_ptr<Reservation>, std::unique_lock<std::mutex>> Lock() const;

    const int32_t m_port;
    const UdpPortLeaseSource m_source;
    mutable std::mutex m_mutex;  // guards m_reservation only
    std::shared_ptr<Reservation> m_reservation;
};

}  // namespace brevantix
