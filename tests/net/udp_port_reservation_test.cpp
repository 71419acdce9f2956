/*
 * Tests how local UDP ports are parsed into pools, reserved through lock files and placeholder
 * sockets, and handed to a peer. An allocator creates attempts, an attempt hands out leases, and
 * each lease stands for a locked file and, while held, a bound socket. The fixture gives each test
 * its own temporary lock folder, and allocators made from it share that folder, so they compete as
 * separate users of the same ports. A forked child process plays the outside holder of locks.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <random>

#include "engine/net/peer_port_leases.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/net/udp_port_checks.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testing::CanBind;
using testing::LockFileIsFree;

TEST(UdpPortPool, ParsesPrintsAndRefuses) {
    for (const char* empty : {"", "   ", "\t"}) {
        // The pool and the error text start with other values, to show that a successful parse
        // overwrites both.
        UdpPortPool pool = UdpPortPool::Parse("40000");
        std::string error = "x";
        EXPECT_TRUE(UdpPortPool::TryParse(empty, pool, error));
        EXPECT_TRUE(pool.IsEmpty());
        EXPECT_EQ(error, "");
    }
    // Parsing sorts the ports, drops duplicates such as the second 40001, and printing joins
    // neighbours into ranges. The text printed may thus differ from the text entered.
    const auto blanks = UdpPortPool::Parse("40000 - 40002 , 40001");
    EXPECT_EQ(blanks.Ports(), (std::vector<int32_t>{40000, 40001, 40002}));
    EXPECT_EQ(blanks.ToString(), "40000-40002");
    EXPECT_EQ(UdpPortPool::Parse("40003,40000,40001").ToString(), "40000-40001, 40003");
    EXPECT_EQ(UdpPortPool::Parse("40000-40002,40005").ToString(), "40000-40002, 40005");
    // Both ends count: 49000 - 10000 + 1.
    EXPECT_EQ(UdpPortPool::Parse("10000-49000").Ports().size(), 39001u);
    EXPECT_EQ(UdpPortPool::Empty().ToString(), "");

    const std::string expected =
        "Enter ports or ranges between 10000 and 49000, separated by commas (for example 40000-40050, 40060-40070).";
    // Covers empty items at either end, the values just outside the limits, a reversed range,
    // signs, a double range, an exponent, a space inside a number, a missing range end, a number
    // too big for 32 bits, and a full-width digit.
    for (const char* invalid : {"40000,", ",40000", "9999", "49001", "40010-40000", "+40000", "40000-40001-40002",
                                "4e4", "40 000", "-40000", "40000-", "99999999999999", "４0000"}) {
        // Starts with a valid pool, so the check below shows that a failed parse empties it and
        // does not leave the old ports in place.
        UdpPortPool pool = UdpPortPool::Parse("40000");
        std::string error;
        EXPECT_FALSE(UdpPortPool::TryParse(invalid, pool, error)) << invalid;
        EXPECT_TRUE(pool.IsEmpty()) << invalid;
        EXPECT_EQ(error, expected) << invalid;
        try {
            // Parse and TryParse must report the same text, one by exception and the other through
            // its argument.
            UdpPortPool::Parse(invalid);
            ADD_FAILURE() << invalid;
        } catch (const ArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// `count` consecutive ports in the pool range that nothing binds right now.
std::vector<int32_t> FreePoolPorts(int count) {
    std::mt19937 random(std::random_device{}());
    for (int tries = 0; tries < 200; ++tries) {
        // The base lies between 20000 and 39999, so short runs stay inside the 10000 to 49000 that
        // the pool accepts.
        const int32_t base = 20000 + static_cast<int32_t>(random() % 20000);
        std::vector<int32_t> ports;
        // Stops at the first port that does not bind, and the run then counts only if it reached
        // full length. CanBind closes its socket again, so the ports are free but not reserved
        // when they are returned.
        for (int32_t p = base; p < base + count && CanBind(p); ++p) ports.push_back(p);
        if (static_cast<int>(ports.size()) == count) return ports;
    }
    throw std::runtime_error("no free pool ports");
}

// Goes through the text form, as a user's setting would. FreePoolPorts returns ascending ports, so
// ports[i] is also position i in the sorted pool.
UdpPortPool PoolOf(const std::vector<int32_t>& ports) {
    std::string text;
    for (auto p : ports) text += (text.empty() ? "" : ",") + std::to_string(p);
    return UdpPortPool::Parse(text);
}

// Another process that holds the lock files of `ports` until Release.
class LockHolderProcess {
public:
    LockHolderProcess(const std::filesystem::path& dir, const std::vector<int32_t>& ports) {
        std::filesystem::create_directories(dir);
        // The path strings are built before the fork, because the child must not allocate memory:
        // another thread could have held the allocator's lock at that moment.
        std::vector<std::string> paths;
        for (auto p : ports) paths.push_back((dir / ("udp-" + std::to_string(p) + ".lock")).string());
        int ready[2];
        int control[2];
        // One pipe reports from the child that it is ready; the other tells the child when to end.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            // Child: only system calls until _exit.
            ::close(ready[0]);
            ::close(control[1]);
            char ok = 1;
            for (const auto& path : paths) {
                // The descriptor is left open on purpose: the lock lasts as long as it does, which
                // is until the child exits.
                int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ok = 0;
            }
            (void)!::write(ready[1], &ok, 1);
            char byte;
            // Blocks until the parent closes its end of the control pipe, when read returns 0. The
            // child had to close its own copy of the write end above, or that end of file would
            // never come. It also arrives if the parent dies.
            while (::read(control[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(control[0]);
        m_control = control[1];
        // Waits at most 30 seconds for the child's answer, so the tests go on only once the locks
        // are held.
        pollfd wait{ready[0], POLLIN, 0};
        char ok = 0;
        // The order matters: read runs only after poll has reported something, as it could block
        // otherwise. If the child died without writing, read returns 0 and this is false.
        const bool answered = ::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!answered || ok != 1) throw std::runtime_error("the lock holder did not take its locks");
    }
    ~LockHolderProcess() { Release(); }
    void Release() {
        // Can be called more than once: m_pid becomes -1 after the first time, so the destructor
        // does nothing after an explicit Release.
        if (m_pid > 0) {
            ::close(m_control);
            // Waiting for the child to exit guarantees that its descriptors are closed and its
            // locks gone when Release returns.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_control = -1;
};

class UdpPortReservationTest : public ::testing::Test {
protected:
    // Each call makes a new allocator over the same lock folder. The default seed of 0 makes the
    // first attempt start at the first pool port, so tests can predict which port they get; an
    // empty bind function is passed on unless a test wants to force an error.
    std::shared_ptr<UdpPortAllocator> Allocator(std::optional<uint64_t> seed = 0, UdpBindFunction bind = {}) {
        return std::make_shared<UdpPortAllocator>(m_dir / "BrevantixPortLeases", std::nullopt, seed, std::move(bind));
    }
    // Must name the same folder as Allocator(), or the lock checks would look at files that no
    // lease uses.
    std::filesystem::path LockDir() const { return m_dir / "BrevantixPortLeases"; }

    testkit::TempDir m_dir;
};

TEST_F(UdpPortReservationTest, EmptyPoolGivesThreeAutomaticLeasesThenFails) {
    auto allocator = Allocator();
    auto attempt = allocator->CreateAttempt(UdpPortPool::Empty());
    // Keeps the leases alive; a lease that is destroyed gives up its claim.
    std::vector<UdpPortLeasePtr> leases;
    for (int i = 0; i < 3; ++i) {
        leases.push_back(attempt.ReserveNext());
        EXPECT_EQ(leases.back()->Source(), UdpPortLeaseSource::Automatic);
        EXPECT_TRUE(leases.back()->HoldsSocket());
        // The check works inside one process because flock belongs to the open file description:
        // opening the file again gives a second one, and that conflicts with the lease's lock.
        EXPECT_FALSE(LockFileIsFree(LockDir(), leases.back()->Port())) << "the lock file is claimed";
    }
    try {
        attempt.ReserveNext();
        ADD_FAILURE() << "a fourth automatic lease";
    } catch (const UdpPortAllocationException& e) {
        EXPECT_STREQ(e.what(),
                     "The local UDP port repeatedly became unavailable while starting the connection. Try again.");
    }
    EXPECT_FALSE(std::filesystem::exists(LockDir() / "probe-")) << "no probe file is left";
    for (const auto& entry : std::filesystem::directory_iterator(LockDir())) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("udp-")) << entry.path();
    }
}

TEST_F(UdpPortReservationTest, PortsLockedByAnotherProcessGiveTheFallbackLeaseAndMessage) {
    const auto ports = FreePoolPorts(4);
    LockHolderProcess holder(LockDir(), ports);
    auto allocator = Allocator();
    auto attempt = allocator->CreateAttempt(PoolOf(ports));
    const auto started = std::chrono::steady_clock::now();
    auto lease = attempt.ReserveNext();
    // Locked ports are passed over at once, without waiting for their holder.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(lease->Source(), UdpPortLeaseSource::Fallback);
    // The fallback port must come from outside the configured pool.
    EXPECT_EQ(std::find(ports.begin(), ports.end(), lease->Port()), ports.end());

    PeerPortLeases peer;
    EXPECT_EQ(peer.FallbackMessage(), std::nullopt);
    // The peer gets a retained lease of its own, so the test's lease stays valid and can still be
    // asked for its port below.
    peer.Attach(lease->Retain());
    EXPECT_EQ(peer.FallbackMessage(), "Could not reserve a configured UDP port. Using automatic UDP port " +
                                          std::to_string(lease->Port()) +
                                          " for this connection. Router rules for your configured ranges may not "
                                          "cover this port.");

    // Once the other process is gone its ports are free again; a new attempt gets a pool port.
    holder.Release();
    // The attempt is a temporary that ends with this statement, while the lease it returned lives
    // on.
    auto next = allocator->CreateAttempt(PoolOf(ports)).ReserveNext();
    EXPECT_EQ(next->Source(), UdpPortLeaseSource::Configured);
}

TEST_F(UdpPortReservationTest, AnAttemptTakesAtMostThreePoolPortsAndStartsOnePositionFurther) {
    const auto ports = FreePoolPorts(5);
    auto allocator = Allocator(7);
    auto first = allocator->CreateAttempt(PoolOf(ports));
    auto second = allocator->CreateAttempt(PoolOf(ports));
    // The start is the seed modulo the pool size, and each further attempt moves on by one: 7 % 5
    // = 2, then 8 % 5 = 3.
    EXPECT_EQ(first.Start(), 2u);
    EXPECT_EQ(second.Start(), 3u);

    std::vector<UdpPortLeasePtr> leases;
    for (int i = 0; i < 3; ++i) leases.push_back(first.ReserveNext());
    EXPECT_EQ(leases[0]->Port(), ports[2]);
    EXPECT_EQ(leases[1]->Port(), ports[3]);
    EXPECT_EQ(leases[2]->Port(), ports[4]);
    for (const auto& lease : leases) EXPECT_EQ(lease->Source(), UdpPortLeaseSource::Configured);
    // Positions 0 and 1 are still free at this point, so it is the limit of three and not a lack
    // of ports that leads to the fallback.
    auto fourth = first.ReserveNext();
    EXPECT_EQ(fourth->Source(), UdpPortLeaseSource::Fallback) << "pool ports remain, but three were taken";

    // The second attempt skips the ports the first holds (same process, other claims).
    auto other = second.ReserveNext();
    // Starting at 3, it finds 3 and 4 held and wraps round to 0.
    EXPECT_EQ(other->Port(), ports[0]);
    // A separate allocator over the same folder cannot take a held port either.
    auto sameStart = Allocator(2)->CreateAttempt(PoolOf(ports));
    // Seed 2 starts at 2, passes over 2, 3, 4 and 0, and takes 1. Ports skipped because they are
    // held do not count towards the limit of three.
    EXPECT_EQ(sameStart.ReserveNext()->Port(), ports[1]);
}

TEST_F(UdpPortReservationTest, APoolPortBoundByAnotherProgramIsSkipped) {
    const auto ports = FreePoolPorts(2);
    UniqueFd stranger = UdpPortAllocator::BindFamily(ports[0], false);  // plain IPv4 0.0.0.0:port
    // Seed 0 starts at ports[0], so the occupied port is tried first. Its lock is free and can be
    // claimed; the bind is what fails.
    auto lease = Allocator()->CreateAttempt(PoolOf(ports)).ReserveNext();
    EXPECT_EQ(lease->Port(), ports[1]) << "the dual-stack placeholder conflicts with the IPv4 socket";
    EXPECT_TRUE(LockFileIsFree(LockDir(), ports[0])) << "the skipped port's claim was closed";
}

TEST_F(UdpPortReservationTest, ReferenceCountsKeepTheClaimUntilTheLastLease) {
    auto lease = Allocator()->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
    const int32_t port = lease->Port();
    // A second lease on the same claim, disposed separately from the first.
    auto retained = lease->Retain();
    lease->Dispose();
    // If this counted again, it would drop the reference of the retained lease and free the port
    // too early.
    lease->Dispose();  // a second dispose changes nothing
    EXPECT_FALSE(LockFileIsFree(LockDir(), port));
    EXPECT_TRUE(retained->HoldsSocket());
    // While the placeholder socket is held, nobody else can bind the port, including programs that
    // know nothing of the lock files.
    EXPECT_FALSE(CanBind(port));
    EXPECT_THROW(lease->Retain(), ObjectDisposedException);
    EXPECT_THROW(lease->ReleaseSocket(), ObjectDisposedException);
    try {
        lease->HoldSocket();
        ADD_FAILURE();
    } catch (const ObjectDisposedException& e) {
        EXPECT_NE(std::string(e.what()).find("UdpPortLease"), std::string::npos);
    }

    // The placeholder can be let go and taken back while the claim stays.
    retained->ReleaseSocket();
    // Letting the socket go makes room for the real user of the port, while the lock still keeps
    // other allocators away.
    EXPECT_TRUE(CanBind(port));
    retained->HoldSocket();
    EXPECT_FALSE(CanBind(port));
    retained->ReleaseSocket();
    {
        // Stands in for a program that grabs the port while the placeholder is released. The block
        // closes its socket again at the end.
        UniqueFd taker = UdpPortAllocator::Bind(port);
        try {
            retained->HoldSocket();
            ADD_FAILURE() << "bound a port another socket holds";
        } catch (const SocketException& e) {
            EXPECT_TRUE(UdpPortAllocator::IsBindConflict(std::current_exception()));
        }
    }
    // The failed HoldSocket must not give up the claim; just the socket is missing.
    EXPECT_FALSE(LockFileIsFree(LockDir(), port));
    retained.reset();  // destroying the last lease disposes it
    EXPECT_TRUE(LockFileIsFree(LockDir(), port));
}

TEST_F(UdpPortReservationTest, PeerKeepsOneLeasePerPortAndReleasesAllButTheKeptOne) {
    auto attempt = Allocator()->CreateAttempt(UdpPortPool::Empty());
    auto a = attempt.ReserveNext();
    auto b = attempt.ReserveNext();
    auto c = attempt.ReserveNext();
    PeerPortLeases peer;
    // Each attached lease is a retained one, so the claims outlive the disposal of a, b and c
    // below.
    for (const auto& lease : {a, b, c}) peer.Attach(lease->Retain());
    auto duplicate = a->Retain();
    peer.Attach(duplicate);
    // Attach takes over the lease it is given even when it does not need it, so the caller has
    // nothing left to dispose.
    EXPECT_TRUE(duplicate->IsDisposed()) << "a second lease for a held port is disposed";
    EXPECT_EQ(peer.FallbackMessage(), std::nullopt) << "automatic leases are no fallback";
    for (const auto& lease : {a, b, c}) lease->Dispose();  // the attempt's own leases end
    EXPECT_EQ(peer.Ports().size(), 3u);
    // Port() still works on b after its disposal, which the checks below also rely on.
    EXPECT_FALSE(LockFileIsFree(LockDir(), b->Port())) << "the peer's claims hold the ports";

    // With a port given, Release drops every lease except the one for that port; without one, as
    // at the end of the test, it drops that one too.
    peer.Release(b->Port());
    EXPECT_EQ(peer.Ports(), std::vector<int32_t>{b->Port()});
    EXPECT_TRUE(LockFileIsFree(LockDir(), a->Port()));
    EXPECT_TRUE(LockFileIsFree(LockDir(), c->Port()));
    EXPECT_FALSE(LockFileIsFree(LockDir(), b->Port()));

    // Marking does not release anything: the return value tells that a lease remains, and Release
    // has to follow. After it, Attach refuses new leases but still disposes the one passed in, so
    // a late reservation cannot leak.
    EXPECT_TRUE(peer.MarkDisposed()) << "a lease is still held";
    auto late = Allocator()->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
    try {
        peer.Attach(late);
        ADD_FAILURE();
    } catch (const ObjectDisposedException& e) {
        EXPECT_NE(std::string(e.what()).find("QuicPeer"), std::string::npos);
    }
    EXPECT_TRUE(late->IsDisposed());
    peer.Release();
    EXPECT_TRUE(LockFileIsFree(LockDir(), b->Port()));
}

TEST_F(UdpPortReservationTest, AnUnusableLockFolderFailsEveryClaim) {
    // A regular file sits where the folder should be, so no lock file can be created below it.
    testkit::WriteFile(m_dir / "BrevantixPortLeases", "not a folder");
    auto allocator = Allocator();
    const std::string expected =
        "Could not coordinate local UDP port reservations. Check access to the local app-data directory and try again.";
    // The second round runs with the obstacle already removed and still has to fail with the same
    // text, as the allocator keeps its first result.
    for (int i = 0; i < 2; ++i) {
        try {
            allocator->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
            ADD_FAILURE() << "reserved without a lock folder";
        } catch (const UdpPortAllocationException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
            // The message for the user stays general; the technical cause is nested in the
            // exception and appears through DescribeException.
            EXPECT_NE(DescribeException(e).find("reservation directory"), std::string::npos) << DescribeException(e);
        }
        std::filesystem::remove(m_dir / "BrevantixPortLeases");  // the failure is remembered
    }
}

TEST_F(UdpPortReservationTest, BindConflictsAndResourceExhaustion) {
    // A port that is taken or not permitted is a reason to try another one. Running out of
    // descriptors, as with EMFILE below, is not, since the next port would fail the same way.
    EXPECT_TRUE(UdpPortAllocator::IsBindConflict(std::make_exception_ptr(SocketException("x", EADDRINUSE))));
    EXPECT_TRUE(UdpPortAllocator::IsBindConflict(std::make_exception_ptr(SocketException("x", EACCES))));
    EXPECT_FALSE(UdpPortAllocator::IsBindConflict(std::make_exception_ptr(SocketException("x", EMFILE))));
    EXPECT_TRUE(UdpPortAllocator::IsBindConflict(
        std::make_exception_ptr(QuicException("Listener failed: Address already in use", 1, false))));
    // Builds an exception whose outer layer says nothing about sockets, so the conflict is found
    // only by following the nested cause.
    std::exception_ptr nested;
    try {
        try {
            throw SocketException("inner", EADDRINUSE);
        } catch (...) {
            std::throw_with_nested(InvalidOperationException("outer"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    EXPECT_TRUE(UdpPortAllocator::IsBindConflict(nested)) << "causes are walked";

    // A bind function that conflicts on port 0 ends the automatic search with the user text.
    auto conflicting = Allocator(0, [](int32_t) -> UniqueFd { throw SocketException("in use", EADDRINUSE); });
    // An empty pool leaves automatic ports as the sole choice. Every bind reports a conflict here,
    // so the search has to give up with an error instead of going on without end.
    try {
        conflicting->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
        ADD_FAILURE();
    } catch (const UdpPortAllocationException& e) {
        EXPECT_STREQ(e.what(),
                     "No available local UDP port could be reserved. Close unused connections and try again.");
    }
    WorkerPool pool(1);
    // EMFILE is no bind conflict, so it gets a text of its own. This case runs through the
    // coroutine, which must pass on the same exception type as the direct call.
    auto exhausted = Allocator(0, [](int32_t) -> UniqueFd { throw SocketException("too many", EMFILE); });
    auto attempt = exhausted->CreateAttempt(UdpPortPool::Empty());
    try {
        testkit::RunAwaitable(pool.GetExecutor(), attempt.ReserveNextAsync());
        ADD_FAILURE();
    } catch (const UdpPortAllocationException& e) {
        EXPECT_STREQ(
            e.what(),
            "Local UDP socket resources are exhausted. Close unused connections or applications and try again.");
    }
}

TEST_F(UdpPortReservationTest, AsyncReservationAndCancellation) {
    WorkerPool pool(1);
    auto attempt = Allocator()->CreateAttempt(UdpPortPool::Empty());
    auto lease = testkit::RunAwaitable(pool.GetExecutor(), attempt.ReserveNextAsync());
    EXPECT_EQ(lease->Source(), UdpPortLeaseSource::Automatic);
    CancellationSource cancel;
    // Cancelled before the call, so the reservation must notice the token at once. Just one
    // automatic lease has been taken from this attempt, so the limit of three cannot be the cause
    // of the exception.
    cancel.Cancel();
    EXPECT_THROW(testkit::RunAwaitable(pool.GetExecutor(), attempt.ReserveNextAsync(cancel.Token())),
                 OperationCanceledException);
    const auto ports = FreePoolPorts(1);
    // The direct call honours the token too, and the two checks below show that it leaves neither
    // a lock nor a bound socket behind.
    EXPECT_THROW(Allocator()->CreateAttempt(PoolOf(ports)).ReserveNext(cancel.Token()), OperationCanceledException);
    EXPECT_TRUE(LockFileIsFree(LockDir(), ports[0]));
    EXPECT_TRUE(CanBind(ports[0]));
}

TEST(UdpPortBind, DualStackAndExclusive) {
    const auto ports = FreePoolPorts(1);
    {
        // Lives in its own block so that the port is free again before the placeholder binds it.
        UniqueFd v4 = UdpPortAllocator::BindFamily(ports[0], false);
        EXPECT_FALSE(CanBind(ports[0])) << "the dual-stack socket covers IPv4";
    }
    UniqueFd placeholder = UdpPortAllocator::Bind(ports[0]);
    // Starts as 1, the opposite of what is expected, so the check passes only if getsockopt really
    // wrote a 0. The same goes for reuse below.
    int v6only = 1;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(::getsockopt(placeholder.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 0);
    int reuse = 1;
    // getsockopt overwrites the length with the size it used, so it is set again before the next
    // call.
    length = sizeof reuse;
    ASSERT_EQ(::getsockopt(placeholder.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 0) << "exclusive: no address reuse";
    try {
        // The same conflict in the other order: here the dual-stack socket came first and the IPv4
        // one is refused.
        UdpPortAllocator::BindFamily(ports[0], false);
        ADD_FAILURE() << "an IPv4 socket bound next to the dual-stack placeholder";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Errno(), EADDRINUSE);
    }
}

}  // namespace
}  // namespace brevantix
