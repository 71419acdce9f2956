/*
 * Reserves local UDP ports by pairing an exclusive lock on a per-port file with a bound socket,
 * and hands both out as one lease. An attempt made by CreateAttempt walks its pool of preferred
 * ports and then falls back to ports the system picks; ReserveNextAsync runs that blocking work
 * through RunBlocking. The file locks coordinate allocators that use the same directory, in this
 * process or others, while the bind detects everybody else. A busy port is an empty result and
 * leads to the next candidate; other failures travel as exceptions, with their cause nested where
 * they are reworded for the user.
 */
#include "engine/net/udp_port_allocator.hpp"

#include "engine/quic/quic_error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <boost/system/system_error.hpp>
#include <cstring>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/store/app_data_paths.hpp"

namespace brevantix {

namespace {

constexpr const char* kCoordinationFailed =
    "Could not coordinate local UDP port reservations. Check access to the local app-data directory and try again.";
constexpr const char* kNoAutomaticPort =
    "No available local UDP port could be reserved. Close unused connections and try again.";
constexpr const char* kRepeatedlyUnavailable =
    "The local UDP port repeatedly became unavailable while starting the connection. Try again.";
constexpr const char* kResourcesExhausted =
    "Local UDP socket resources are exhausted. Close unused connections or applications and try again.";
// Limits for one attempt over all its ReserveNext calls: three leases from the pool, then three
// fallbacks. The fallback call after that throws kRepeatedlyUnavailable.
constexpr int kMaxPoolLeases = 3;
constexpr int kMaxFallbacks = 3;

bool IsClaimBusy(int err) {
    // The two names share one value on Linux, but POSIX allows them to differ.
    return err == EWOULDBLOCK || err == EAGAIN;
}

// Opens the lock file and takes an exclusive, non-blocking flock on it. Returns the handle, or
// none with `err` set to the errno of the failed call.
UniqueFd OpenLocked(const std::filesystem::path& path, int& err) {
    err = 0;
    // O_CLOEXEC matters for the lock too: flock belongs to the open file description, so a child
    // program that inherited the descriptor would keep the port claimed after we closed ours.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        err = errno;
        return {};
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved before the return, because closing the descriptor on the way out may change errno.
        err = errno;
        return {};
    }
    return fd;
}

uint64_t RandomSeed() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw InvalidOperationException("The secure random generator failed.");
    }
    return value % 0x7FFFFFFFu;
}

[[noreturn]] void ThrowSocketErrno(const std::string& what, int err) {
    throw SocketException(fmt::format("{}: {}", what, std::strerror(err)), err);
}

// The needle has to be given in lower case, since only the message is converted.
bool MessageContainsIgnoringCase(const std::string& message, std::string_view needle) {
    return ToLowerInvariant(message).find(needle) != std::string::npos;
}

}  // namespace

// The path is made absolute at once, so a later change of working directory cannot move the locks.
// Without a seed the cursor starts at a random place, which keeps separate processes from all
// trying the same pool port first.
UdpPortAllocator::UdpPortAllocator(const std::filesystem::path& directory,
                                   std::optional<std::chrono::milliseconds> budget, std::optional<uint64_t> seed,
                                   UdpBindFunction bind)
    : m_directory(std::filesystem::absolute(directory)),
      m_budget(budget.value_or(DefaultBudget)),
      m_cursor(seed ? *seed : RandomSeed()),
      m_bind(bind ? std::move(bind) : UdpBindFunction(&UdpPortAllocator::Bind)) {}

// One instance per process, created on first use. It is held by shared_ptr because CreateAttempt
// calls shared_from_this, which throws on an object no shared_ptr owns.
std::shared_ptr<UdpPortAllocator> UdpPortAllocator::Shared() {
    static const std::shared_ptr<UdpPortAllocator> shared =
        std::make_shared<UdpPortAllocator>(std::filesystem::path(AppDataPaths::LocalAppData()) / "BrevantixPortLeases");
    return shared;
}

UdpPortAllocationAttempt UdpPortAllocator::CreateAttempt(const UdpPortPool& pool) {
    // Each attempt starts one position further on: with five ports, cursor 7 starts at index 2 and
    // the next attempt at 3. The atomic increment gives concurrent callers different values.
    const uint64_t value = m_cursor.fetch_add(1);
    // An empty pool counts as 1 so that the remainder below does not divide by zero.
    const uint64_t count = std::max<uint64_t>(1, pool.Ports().size());
    return UdpPortAllocationAttempt(shared_from_this(), pool, static_cast<size_t>(value % count));
}

// Walks from the outermost exception down through its nested causes, so a conflict is still
// recognised after a caller has wrapped it. EACCES counts as a conflict too: that port cannot be
// had, but another one may be.
bool UdpPortAllocator::IsBindConflict(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const SocketException& e) {
            if (e.Errno() == EACCES || e.Errno() == EADDRINUSE) return true;
        } catch (const quic::QuicAddressInUseException&) {
            return true;
        } catch (const QuicException& e) {
            // Here the decision rests on the message text, compared without regard to case.
            if (MessageContainsIgnoringCase(e.what(), "access permissions") ||
                MessageContainsIgnoringCase(e.what(), "address already in use")) {
                return true;
            }
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::system::errc::address_in_use || e.code() == boost::system::errc::permission_denied) {
                return true;
            }
        } catch (...) {  // not a bind conflict itself; its cause may be
        }
        // Next cause: the exception nested inside the current one, if any.
        std::exception_ptr next;
        // Thrown a second time because the handlers above see only the exception's own type;
        // std::throw_with_nested attaches the cause through a separate std::nested_exception base.
        // A null nested_ptr ends the loop.
        try {
            std::rethrow_exception(current);
        } catch (const std::nested_exception& nested) {
            next = nested.nested_ptr();
        } catch (...) {  // no nested cause: the walk ends
        }
        current = next;
    }
    return false;
}

// Port 0 lets the kernel choose. Failures leave as SocketException with the errno, which
// IsBindConflict and ReserveNextAsync use to tell a taken port from exhausted resources; the
// socket closes itself on the way out.
UniqueFd UdpPortAllocator::BindFamily(int32_t port, bool ipv6) {
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        ThrowSocketErrno("Could not create a UDP socket", errno);
    }
    int rc = 0;
    if (ipv6) {
        const int off = 0;  // dual-stack: the socket serves IPv4 peers too
        // Has to come before bind, as the option cannot be changed on a bound socket.
        if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ThrowSocketErrno("Could not make the UDP socket dual-stack", errno);
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // No SO_REUSEADDR: the bind is exclusive, so a port in use fails with EADDRINUSE.
    if (rc != 0) {
        ThrowSocketErrno(fmt::format("Could not bind local UDP port {}", port), errno);
    }
    return fd;
}

UniqueFd UdpPortAllocator::Bind(int32_t port) {
    // Shared by all allocators in the process. Relaxed order is enough because the flag guards no
    // other data: a thread that still reads false merely tries IPv6 once more.
    static std::atomic<bool> noIpv6{false};
    if (!noIpv6.load(std::memory_order_relaxed)) {
        try {
            return BindFamily(port, true);
        } catch (const SocketException& e) {
            // Only a missing address family leads to IPv4. A port in use must go out as an error,
            // or the fallback might bind the IPv4 side of a port that is taken.
            if (e.Errno() != EAFNOSUPPORT) throw;
            // IPv6 switched off in the kernel (ipv6.disable=1): IPv4 sockets instead of failing
            // every reservation.
            if (!noIpv6.exchange(true)) {
                // exchange returns the previous value, so only the first thread to set the flag
                // logs.
                spdlog::info("[ICE] IPv6 is unavailable on this system; UDP ports are reserved with IPv4 sockets.");
            }
        }
    }
    return BindFamily(port, false);
}

// Checks once per allocator that the directory can be created and that file locks work there. The
// mutex is held throughout, so concurrent callers wait for the verdict. A failure is kept as well:
// later calls rethrow it without trying again.
void UdpPortAllocator::VerifyDirectory() {
    std::lock_guard lock(m_checkMutex);
    if (m_checked) {
        if (m_checkError) std::rethrow_exception(m_checkError);
        return;
    }
    m_checked = true;
    try {
        std::error_code ec;
        std::filesystem::create_directories(m_directory, ec);
        if (ec) {
            throw IOException(fmt::format("Could not create the UDP reservation directory: {}", ec.message()),
                              ec.value());
        }
        // The unique name keeps two processes that probe at the same moment from meeting each
        // other's lock.
        const auto probe = m_directory / ("probe-" + Guid::NewGuid().ToStringN());
        int err = 0;
        UniqueFd first = OpenLocked(probe, err);
        // Deletes the probe file on every way out of the block. It refers to the path declared
        // above it, which therefore outlives it.
        struct RemoveProbe {
            const std::filesystem::path& Path;
            ~RemoveProbe() { ::unlink(Path.c_str()); }
        } removeProbe{probe};
        if (!first) {
            ThrowErrno("Could not open the UDP reservation probe file", err);
        }
        // This second lock is meant to fail. flock treats separately opened descriptors as rivals
        // even within one process, so success here means the file system does not enforce locks.
        UniqueFd second = OpenLocked(probe, err);
        if (second) {
            throw IOException("Exclusive file locking is unavailable in the UDP reservation directory.");
        }
        if (!IsClaimBusy(err)) {
            ThrowErrno("Could not open the UDP reservation probe file", err);
        }
    } catch (...) {
        m_checkError = std::current_exception();
        throw;
    }
}

// Three outcomes: a handle that holds the lock, an empty handle when someone else holds it, or an
// exception when locking itself fails. The lock and not the file marks the claim, so a leftover
// file blocks nobody, and the kernel drops the lock when a process dies.
UniqueFd UdpPortAllocator::TryClaim(int32_t port) {
    try {
        VerifyDirectory();
    } catch (...) {
        std::throw_with_nested(UdpPortAllocationException(kCoordinationFailed));
    }
    int err = 0;
    UniqueFd claim = OpenLocked(m_directory / fmt::format("udp-{}.lock", port), err);
    if (claim) {
        return claim;
    }
    if (IsClaimBusy(err)) {
        return {};
    }
    try {
        // Thrown only to be caught just below, so that the errno text becomes the nested cause of
        // the user-facing message.
        ThrowErrno(fmt::format("Could not lock udp-{}.lock", port), err);
    } catch (...) {
        std::throw_with_nested(UdpPortAllocationException(kCoordinationFailed));
    }
}

UdpPortLeasePtr UdpPortAllocator::TryReservePreferred(int32_t port) {
    // Claimed before binding, so a port reserved by another allocator is skipped without opening a
    // socket.
    UniqueFd claim = TryClaim(port);
    if (!claim) {
        return nullptr;
    }
    UniqueFd socket;
    try {
        socket = m_bind(port);
    } catch (...) {
        if (IsBindConflict(std::current_exception())) {
            return nullptr;  // the claim closes with `claim`
        }
        throw;
    }
    // The lease takes over both handles; releasing the claim while the socket is in use would let
    // another allocator consider the port.
    return UdpPortLease::Create(port, UdpPortLeaseSource::Configured, std::move(claim), std::move(socket));
}

UdpPortLeasePtr UdpPortAllocator::ReserveAutomatic(UdpPortLeaseSource source, const CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    for (int tries = 1;; ++tries) {
        token.ThrowIfCancellationRequested();
        UniqueFd socket;
        try {
            // Bind comes before the claim here, the reverse of TryReservePreferred, because the
            // number to lock is known only after the kernel has chosen it.
            socket = m_bind(0);
        } catch (...) {
            // No particular port was asked for, so a conflict means that none could be given, and
            // another round would not help.
            if (IsBindConflict(std::current_exception())) {
                std::throw_with_nested(UdpPortAllocationException(kNoAutomaticPort));
            }
            throw;
        }
        // Large enough for either family, as Bind may have returned an IPv4 socket.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ThrowSocketErrno("Could not read the local UDP port", errno);
        }
        const int32_t port = address.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        // Can come back empty although the bind succeeded, for example when another allocator has
        // locked this port but not bound it yet. The socket then closes at the end of the round
        // and the kernel is asked again.
        UniqueFd claim = TryClaim(port);
        if (claim) {
            return UdpPortLease::Create(port, source, std::move(claim), std::move(socket));
        }
        // Checked after a try, so even a zero budget allows one.
        if (tries >= MaxAutomaticTries || std::chrono::steady_clock::now() - started >= m_budget) {
            throw UdpPortAllocationException(kNoAutomaticPort);
        }
    }
}

UdpPortAllocationAttempt::UdpPortAllocationAttempt(std::shared_ptr<UdpPortAllocator> allocator, UdpPortPool pool,
                                                   size_t start)
    : m_allocator(std::move(allocator)), m_pool(std::move(pool)), m_start(start) {}

// Each call yields the next lease and continues where the last one stopped: with five ports and
// start 3 the order is 3, 4, 0, 1, 2. The counters and the time spent persist between calls and
// are updated without a lock, so calls on one attempt must not overlap.
UdpPortLeasePtr UdpPortAllocationAttempt::ReserveNext(const CancellationToken& token) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const auto& ports = m_pool.Ports();
    while (m_tried < ports.size() && m_taken < kMaxPoolLeases) {
        // The budget covers the pool search over all calls together. Running out is no error; it
        // only ends the search and moves on to an automatic port, which ReserveAutomatic times
        // afresh.
        if (m_spent + (Clock::now() - t0) >= m_allocator->Budget()) {
            break;
        }
        token.ThrowIfCancellationRequested();
        const size_t index = (m_start + m_tried) % ports.size();
        // Counted before the try, so a port that is busy or throws is not visited again by this
        // attempt.
        ++m_tried;
        UdpPortLeasePtr lease;
        try {
            lease = m_allocator->TryReservePreferred(ports[index]);
        } catch (...) {
            m_spent += Clock::now() - t0;
            throw;
        }
        if (lease) {
            ++m_taken;
            m_spent += Clock::now() - t0;
            return lease;
        }
    }
    m_spent += Clock::now() - t0;
    token.ThrowIfCancellationRequested();
    // Counted before the reservation, so a fallback that fails uses up one of the three as well.
    if (++m_fallbacks > kMaxFallbacks) {
        throw UdpPortAllocationException(kRepeatedlyUnavailable);
    }
    return m_allocator->ReserveAutomatic(
        m_pool.IsEmpty() ? UdpPortLeaseSource::Automatic : UdpPortLeaseSource::Fallback, token);
}

boost::asio::awaitable<UdpPortLeasePtr> UdpPortAllocationAttempt::ReserveNextAsync(CancellationToken token) {
    // The reserve lambda below holds a raw this, so the attempt must stay alive until the awaited
    // work is done.
    token.ThrowIfCancellationRequested();
    try {
        // A named lambda: GCC 12 destroys the captures of a lambda temporary in a co_await
        // operand twice (here the token's reference count).
        auto reserve = [this, token] { return ReserveNext(token); };
        co_return co_await RunBlocking(std::move(reserve));
    } catch (const UdpPortAllocationException&) {
        throw;
    } catch (const SocketException& e) {
        // Too many open files in the process or the system, or no kernel buffers: another port
        // would not help, so the user is told to free resources. The socket error stays attached
        // as the cause.
        if (e.Errno() == EMFILE || e.Errno() == ENFILE || e.Errno() == ENOBUFS) {
            std::throw_with_nested(UdpPortAllocationException(kResourcesExhausted));
        }
        throw;
    }
}

}  // namespace brevantix
