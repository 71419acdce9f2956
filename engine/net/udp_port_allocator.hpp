#pragma once
// Cross-process reservation of local UDP ports: a port is taken by holding an exclusive flock on
// "udp-<port>.lock" in a folder shared by all instances of the user, plus a placeholder socket
// bound on it until the connection's own socket takes over.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/net/udp_port_lease.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class UdpPortAllocationAttempt;

// Binds a UDP socket on a port (0: the system chooses) and returns it; throws SocketException.
using UdpBindFunction = std::function<UniqueFd(int32_t port)>;

// Thread-safety: all members may be called concurrently; the cursor is atomic and the directory
// check runs once, concurrent first claims waiting for it.
class UdpPortAllocator : public std::enable_shared_from_this<UdpPortAllocator> {
public:
    static constexpr std::chrono::milliseconds DefaultBudget{1000};
    static constexpr int MaxAutomaticTries = 128;

    // `directory` is made absolute now; `seed` defaults to a secure random value in [0, 2^31 - 1).
    UdpPortAllocator(const std::filesystem::path& directory, std::optional<std::chrono::milliseconds> budget = {},
                     std::optional<uint64_t> seed = {}, UdpBindFunction bind = {});

    // The process-wide allocator over "BrevantixPortLeases" in the local application-data folder.
    static std::shared_ptr<UdpPortAllocator> Shared();

    // A new port search; successive attempts start one pool position further each.
    UdpPortAllocationAttempt CreateAttempt(const UdpPortPool& pool);

    // Whether `error` or one of its nested causes means a port is taken or refused.
    static bool IsBindConflict(const std::exception_ptr& error);

    // The default bind: a dual-stack IPv6 socket (IPV6_V6ONLY cleared) on [::]:port without
    // SO_REUSEADDR. On a system without IPv6 (ipv6.disable=1) an IPv4 socket on 0.0.0.0:port.
    static UniqueFd Bind(int32_t port);
    // One family explicitly, as Bind uses it.
    static UniqueFd BindFamily(int32_t port, bool ipv6);

    const std::filesystem::path& Directory() const noexcept { return m_directory; }
    std::chrono::milliseconds Budget() const noexcept { return m_budget; }

    // Claims the port's lock file: the open, locked handle, or none when another process or
    // reservation holds it. Throws UdpPortAllocationException when coordination is impossible.
    UniqueFd TryClaim(int32_t port);

    // A configured port: claimed and bound, or null when taken.
    UdpPortLeasePtr TryReservePreferred(int32_t port);
    // A port the system chooses, claimed; at most 128 tries within the budget.
    UdpPortLeasePtr ReserveAutomatic(UdpPortLeaseSource source, const CancellationToken& token);

private:
    void VerifyDirectory();

    std::filesystem::path m_directory;
    std::chrono::milliseconds m_budget;
    std::atomic<uint64_t> m_cursor;
    UdpBindFunction m_bind;
    std::mutex m_checkMutex;
    bool m_checked = false;           // under m_checkMutex
    std::exception_ptr m_checkError;  // under m_checkMutex; the remembered failure
};

// The port search of one connection attempt: at most 3 pool ports and 3 automatic ports, each
// pool position tried once, pool phases bounded by the budget in total.
// Thread-safety: used by one flow at a time.
class UdpPortAllocationAttempt {
public:
    UdpPortAllocationAttempt(std::shared_ptr<UdpPortAllocator> allocator, UdpPortPool pool, size_t start);

    // The blocking form.
    UdpPortLeasePtr ReserveNext(const CancellationToken& token = {});
    // ReserveNext on the blocking pool; exhausted socket resources (EMFILE, ENFILE, ENOBUFS)
    // become UdpPortAllocationException. The attempt must outlive the wait.
    boost::asio::awaitable<UdpPortLeasePtr> ReserveNextAsync(CancellationToken token = {});

    size_t Start() const noexcept { return m_start; }
    const UdpPortPool& Pool() const noexcept { return m_pool; }

private:
    std::shared_ptr<UdpPortAllocator> m_allocator;
    UdpPortPool m_pool;
    size_t m_start;
    size_t m_tried = 0;
    int m_taken = 0;
    int m_fallbacks = 0;
    std::chrono::steady_clock::duration m_spent{};
};

}  // namespace brevantix
