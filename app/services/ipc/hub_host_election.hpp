#pragma once
// HubHostElection: decides which application instance of one user is the primary that hosts every hub project.
// The primary holds a per-user lock for as long as it is primary; the other instances (followers) try to take it
// every 100 ms and the first to get it after the primary is gone takes over.
//
// The lock is an exclusive flock on "Brevantix-HubHost-<12HEX>.lock" in the per-user runtime folder, held by a
// descriptor of the thread "HubHostElectionLease". The kernel frees it when the holding process dies. The holder
// writes its runner identity into the file and an orderly release empties the file before unlocking, so a taker
// that finds an identity knows that the previous holder was abandoned.
//
// Thread-safety: StartAsync, StopAsync and DisposeAsync from one flow at a time (the owner's); State, InstanceId
// and the handlers' setters from any thread. StateChanged and the became-primary handler run on the executor given
// to the constructor, one state at a time in order, never on the lease thread; the losing-primary handler runs in
// the flow of StopAsync, while the lock is still held.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"

namespace brevantix {

class HubHostElection {
public:
    using Handler = std::function<boost::asio::awaitable<void>()>;

    static constexpr auto PollInterval = std::chrono::milliseconds(100);
    static constexpr auto LeaseThreadStopLimit = std::chrono::seconds(5);
    static constexpr const char* LeaseThreadName = "HubHostElectionLease";

    // `folder`: the per-user runtime folder that holds the lock file; none: UserRuntimeFolder's (a folder that
    // cannot be used fails StartAsync). `executor` runs the event loop.
    explicit HubHostElection(boost::asio::any_io_executor executor, std::optional<std::string> folder = std::nullopt);
    ~HubHostElection();
    HubHostElection(const HubHostElection&) = delete;
    HubHostElection& operator=(const HubHostElection&) = delete;

    // Starts the election when needed and completes with the first decision, Primary or Follower; while running,
    // the current state at once. Fails with the lease thread's failure when the lock cannot be used; a cancelled
    // token abandons the wait (the election keeps running).
    boost::asio::awaitable<HubHostElectionState> StartAsync(CancellationToken token = {});
    // Runs the losing-primary handler when primary, then ends the lease thread (which releases the lock) and the
    // event loop. Nothing when never started or already stopped.
    boost::asio::awaitable<void> StopAsync();
    boost::asio::awaitable<void> DisposeAsync() { return StopAsync(); }

    HubHostElectionState State() const;
    const Guid& InstanceId() const { return m_instanceId; }

    // "Global\Brevantix-HubHost-<12HEX>": the name every instance of this user computes.
    static std::string BuildMutexName();
    // "Brevantix-HubHost-<12HEX>.lock": the lock file's name in the runtime folder.
    static std::string BuildLockFileName();

    void SetBecamePrimaryHandler(Handler handler);
    void SetLosingPrimaryHandler(Handler handler);

    // Every state the lease thread moves the election into (not Stopping or Stopped). A subscriber that throws is
    // logged and the loop goes on.
    Event<HubHostElectionState>& StateChanged();

private:
    class Impl;
    const Guid m_instanceId;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
