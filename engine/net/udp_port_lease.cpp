#include "engine/net/udp_port_lease.hpp"

#include "engine/net/udp_port_allocator.hpp"

namespace brevantix {

UdpPortLeasePtr UdpPortLease::Create(int32_t port, UdpPortLeaseSource source, UniqueFd claim, UniqueFd socket) {
    return std::make_shared<UdpPortLease>(std::make_shared<Reservation>(port, std::move(claim), std::move(socket)),
                                          source);
}

UdpPortLease::UdpPortLease(std::shared_ptr<Reservation> reservation, UdpPortLeaseSource source)
    : m_port(reservation->Port), m_source(source), m_reservation(std::move(reservation)) {}

UdpPortLease::~UdpPortLease() {
    Dispose();
}

bool UdpPortLease::IsDisposed() const {
    std::lock_guard lock(m_mutex);
    return m_reservation == nullptr;
}

std::pair<std::shared_ptr<UdpPortLease::Reservation>, std::unique_lock<std::mutex>> UdpPortLease::Lock() const {
    std::shared_ptr<Reservation> reservation;
    {
        std::lock_guard lock(m_mutex);
        reservation = m_reservation;
    }
    if (!reservation) {
        throw ObjectDisposedException("Cannot access a disposed object. Object name: 'UdpPortLease'.");
    }
    std::unique_lock lock(reservation->Mutex);
    if (reservation->Count == 0) {
        throw ObjectDisposedException("Cannot access a disposed object. Object name: 'UdpPortLease'.");
    }
    return {std::move(reservation), std::move(lock)};
}

UdpPortLeasePtr UdpPortLease::Retain() {
    auto [reservation, lock] = Lock();
    ++reservation->Count;
    return std::make_shared<UdpPortLease>(reservation, m_source);
}

void UdpPortLease::ReleaseSocket() {
    auto [reservation, lock] = Lock();
    reservation->Socket.Reset();
}

void UdpPortLease::HoldSocket() {
    auto [reservation, lock] = Lock();
    if (!reservation->Socket) {
        reservation->Socket = UdpPortAllocator::Bind(reservation->Port);
    }
}

bool UdpPortLease::HoldsSocket() const {
    auto [reservation, lock] = Lock();
    return reservation->Socket.IsValid();
}

void UdpPortLease::Dispose() noexcept {
    std::shared_ptr<Reservation> reservation;
    {
        std::lock_guard lock(m_mutex);
        reservation = std::move(m_reservation);
        m_reservation = nullptr;
    }
    if (!reservation) {
        return;
    }
    std::lock_guard lock(reservation->Mutex);
    if (reservation->Count > 0 && --reservation->Count == 0) {
        reservation->Socket.Reset();
        reservation->Claim.Reset();  // closing the handle releases the flock
    }
}

}  // namespace brevantix
