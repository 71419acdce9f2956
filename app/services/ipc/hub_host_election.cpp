/*
 * Elects one primary among a user's instances by means of an exclusive lock on a file. StartAsync
 * starts a lease thread, which takes the lock or polls for it, and an event loop on the executor.
 * The thread moves the state machine and passes each new state through a channel to the loop,
 * which raises the event and runs the became-primary handler. StopAsync works in the opposite
 * order: losing-primary handler, lease thread, event loop. The two mutexes, one for the state and
 * one for the stop flag, are never held together.
 */
#include "app/services/ipc/hub_host_election.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/services/ipc/user_runtime_folder.hpp"
#include "engine/core/async/channel.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/transfer_runner_identity.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

constexpr const char* kAbandonedLine = "[HubElection] Previous primary abandoned the host lease; taking over.";

// The lock file's descriptor, held by the lease thread only.
class LeaseFile {
public:
    // The flags carry rules. There is no O_TRUNC, because the contents are the evidence of an
    // abandoned lease and may belong to a live primary. O_CLOEXEC matters because a flock belongs
    // to the open file, so a descriptor inherited by a child program would keep the lock after
    // this process ends. O_NOFOLLOW rejects a symlink at the path.
    explicit LeaseFile(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (m_fd < 0) {
            throw IOException("The host lease file " + path + " cannot be opened: " + std::strerror(errno), errno);
        }
    }
    ~LeaseFile() {
        Release();
        close(m_fd);
    }
    // A copy would close the same descriptor twice and could release a lock the other object still
    // relies on.
    LeaseFile(const LeaseFile&) = delete;
    LeaseFile& operator=(const LeaseFile&) = delete;

    // Takes the lock without waiting: none when another holds it, else whether the previous holder left its
    // identity behind (it died holding the lock). Writes `identity` as the new holder's.
    std::optional<bool> TryTake(const std::string& identity) {
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            // An interrupted call counts as not taken; the next poll simply tries again.
            if (errno == EWOULDBLOCK || errno == EINTR) {
                return std::nullopt;
            }
            throw IOException(std::string("The host lease cannot be taken: ") + std::strerror(errno), errno);
        }
        // Set before the file is touched, so that the destructor unlocks even when the write below
        // throws.
        m_held = true;
        std::array<char, 64> previous{};
        // Only the presence of data counts, so an identity longer than the buffer does no harm. An
        // empty file means a first start or an orderly release; a failed read is treated the same
        // way.
        const bool abandoned = pread(m_fd, previous.data(), previous.size(), 0) > 0;
        // Emptied first, because a shorter identity written over a longer one would leave the old
        // tail behind.
        if (ftruncate(m_fd, 0) != 0 ||
            pwrite(m_fd, identity.data(), identity.size(), 0) != static_cast<ssize_t>(identity.size())) {
            throw IOException(std::string("The host lease file cannot be written: ") + std::strerror(errno), errno);
        }
        return abandoned;
    }

    // An orderly release: the file is emptied before the lock goes, so the next taker finds no identity.
    void Release() noexcept {
        // A follower also runs this through its destructor. Without the test it would empty the
        // file while the primary holds the lock, and a later crash of that primary would look like
        // an orderly release.
        if (!m_held) {
            return;
        }
        m_held = false;
        (void)ftruncate(m_fd, 0);
        (void)flock(m_fd, LOCK_UN);
    }

private:
    int m_fd;
    bool m_held = false;
};

}  // namespace

// Shared by the owner, the lease thread and the event loop, each through its own shared_ptr, so a
// thread that StopAsync has to detach still finds its members alive.
class HubHostElection::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor executor, std::optional<std::string> folder)
        : Executor(std::move(executor)), Folder(std::move(folder)) {}

    HubHostElectionState CurrentState() const {
        std::lock_guard lock(Mutex);
        return Machine.State();
    }

    // Lease thread only: fires the trigger and hands the new state to the event loop.
    void Transition(HubHostElectionTrigger trigger) {
        HubHostElectionState state{};
        {
            std::lock_guard lock(Mutex);
            // A trigger the machine refuses publishes nothing, so subscribers hear of actual moves
            // only.
            if (!Machine.TryFire(trigger)) {
                return;
            }
            state = Machine.State();
        }
        States.TryWrite(state);
        if (state == HubHostElectionState::Primary || state == HubHostElectionState::Follower) {
            // A follower that wins later comes through here a second time, hence the Try form;
            // StartAsync gets the first decision.
            FirstDecision.TrySetResult(state);
        }
    }

    // True when the stop signal was set within `limit` (none: no limit).
    bool WaitForStop(std::optional<std::chrono::milliseconds> limit) {
        // Waiting on a predicate covers a stop signalled before the wait began as well as a
        // spurious wake-up. With a limit, false means that the time ran out and the caller should
        // poll again.
        std::unique_lock lock(StopMutex);
        if (!limit) {
            StopCondition.wait(lock, [this] { return StopRequested; });
            return true;
        }
        return StopCondition.wait_for(lock, *limit, [this] { return StopRequested; });
    }

    void SignalStop() {
        {
            // The flag changes under the mutex, so it cannot slip in between the waiter's test and
            // its sleep and leave the unlimited wait hanging.
            std::lock_guard lock(StopMutex);
            StopRequested = true;
        }
        StopCondition.notify_all();
    }

    // Body of the lease thread. It tries once, then polls as a follower until it gets the lock or
    // is told to stop; as primary it just sleeps until the stop signal. The lease is local to the
    // try block, so its destructor has released the lock before ThreadEnded completes.
    void LeaseLoop() {
        // Cuts "HubHostElectionLease", 20 characters, to "HubHostElection"; the call rejects a
        // longer name instead of shortening it.
        const std::string name = std::string(LeaseThreadName).substr(0, 15);  // the kernel keeps 15 characters
        pthread_setname_np(pthread_self(), name.c_str());
        try {
            if (!Folder) {
                throw IOException("No private runtime folder is available for the host lease.");
            }
            LeaseFile lease(*Folder + "/" + BuildLockFileName());
            const std::string identity = TransferRunnerIdentity::Create();
            // The outer optional says whether the lock was taken and the inner bool whether it had
            // been abandoned. A lock taken after an orderly release holds false yet still has a
            // value, so has_value is the test that counts.
            bool held = lease.TryTake(identity).has_value();
            if (!held) {
                Transition(HubHostElectionTrigger::Lost);
                while (!WaitForStop(PollInterval)) {
                    if (const auto abandoned = lease.TryTake(identity)) {
                        if (*abandoned) {
                            spdlog::info(kAbandonedLine);
                        }
                        held = true;
                        break;
                    }
                }
            }
            if (held) {
                // An instance that has been a follower reports the primary's exit before its own
                // win; one that wins at the first try skips this step.
                if (CurrentState() == HubHostElectionState::Follower) {
                    Transition(HubHostElectionTrigger::PrimaryExited);
                }
                Transition(HubHostElectionTrigger::Won);
                WaitForStop(std::nullopt);
            }
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[HubElection] Lease loop failed.", e);
            FirstDecision.TrySetException(std::current_exception());
        }
        // Completed after a failure too, since StopAsync waits for it before joining the thread.
        ThreadEnded.TrySetResult();
    }

    static asio::awaitable<void> RunEventLoopAsync(std::shared_ptr<Impl> self, Event<HubHostElectionState>& changed,
                                                   CancellationToken token) {
        for (;;) {
            HubHostElectionState state{};
            try {
                state = co_await self->States.ReadAsync(token);
            } catch (const OperationCanceledException&) {
                co_return;
            } catch (const ChannelClosedException&) {
                // A closed channel ends the loop just as a cancelled token does: no further states
                // can come.
                co_return;
            }
            try {
                changed.Raise(state);
            } catch (const std::exception& e) {
                LogException(spdlog::level::err, "[HubElection] StateChanged subscriber failed.", e);
            }
            if (state != HubHostElectionState::Primary) {
                continue;
            }
            // The copy lets the setter replace the handler at any time without a lock being held
            // during the call. It also keeps a coroutine lambda's captures alive until the
            // co_await below is done.
            Handler handler;
            {
                std::lock_guard lock(self->Mutex);
                handler = self->BecamePrimary;
            }
            if (!handler) {
                continue;
            }
            try {
                // The next state is read only after this finishes, so a slow handler delays later
                // StateChanged events.
                co_await handler();
            } catch (const std::exception& e) {
                // A failure after cancellation belongs to the shutdown and is not logged.
                if (token.IsCancellationRequested()) {
                    co_return;
                }
                LogException(spdlog::level::err, "[HubElection] Became-primary callback failed.", e);
            }
        }
    }

    const asio::any_io_executor Executor;
    const std::optional<std::string> Folder;
    Event<HubHostElectionState> Changed;
    Channel<HubHostElectionState> States;
    // Completed by the lease thread with Primary or Follower, or with the exception that kept it
    // from deciding.
    TaskCompletionSource<HubHostElectionState> FirstDecision{"host election decision"};
    TaskCompletionSource<void> ThreadEnded{"host election lease thread"};

    mutable std::mutex Mutex;  // guards the members below
    HubHostElectionMachine Machine;
    Handler BecamePrimary;
    Handler LosingPrimary;
    bool Started = false;
    std::thread LeaseThread;
    std::optional<CancellationSource> LoopSource;
    Task<void> LoopTask;

    std::mutex StopMutex;  // guards StopRequested
    std::condition_variable StopCondition;
    bool StopRequested = false;
};

// When no folder is given and none can be resolved, Folder stays empty; the lease thread then
// fails and StartAsync reports it.
HubHostElection::HubHostElection(asio::any_io_executor executor, std::optional<std::string> folder)
    : m_instanceId(Guid::NewGuid()),
      m_impl(std::make_shared<Impl>(std::move(executor),
                                    folder ? std::move(folder) : UserRuntimeFolder::Resolve().Folder)) {}

// Covers an owner that never awaited StopAsync: the handlers are not run, and the call blocks
// until the lease thread has ended. After an orderly stop both members have been moved out and
// nothing happens.
HubHostElection::~HubHostElection() {
    std::thread thread;
    std::optional<CancellationSource> loop;
    {
        std::lock_guard lock(m_impl->Mutex);
        thread = std::move(m_impl->LeaseThread);
        loop = std::move(m_impl->LoopSource);
    }
    if (thread.joinable()) {
        // Not stopped in order: the lock goes with the thread, which ends as soon as it is told.
        m_impl->SignalStop();
        thread.join();
    }
    if (loop) {
        loop->Cancel();
    }
}

std::string HubHostElection::BuildMutexName() { return "Global\\Brevantix-HubHost-" + UserRuntimeFolder::UserHash(); }

std::string HubHostElection::BuildLockFileName() { return "Brevantix-HubHost-" + UserRuntimeFolder::UserHash() + ".lock"; }

Event<HubHostElectionState>& HubHostElection::StateChanged() { return m_impl->Changed; }

HubHostElectionState HubHostElection::State() const { return m_impl->CurrentState(); }

void HubHostElection::SetBecamePrimaryHandler(Handler handler) {
    std::lock_guard lock(m_impl->Mutex);
    m_impl->BecamePrimary = std::move(handler);
}

void HubHostElection::SetLosingPrimaryHandler(Handler handler) {
    std::lock_guard lock(m_impl->Mutex);
    m_impl->LosingPrimary = std::move(handler);
}

// Started is never cleared, so an object runs one election; a call after StopAsync returns the
// final state instead of starting another.
asio::awaitable<HubHostElectionState> HubHostElection::StartAsync(CancellationToken token) {
    const auto self = m_impl;
    {
        std::lock_guard lock(self->Mutex);
        if (self->Started) {
            co_return self->Machine.State();
        }
        self->Started = true;
        self->LoopSource = CancellationSource::CreateLinked(token);
        self->LoopTask = SpawnTask(self->Executor, Impl::RunEventLoopAsync(self, self->Changed, self->LoopSource->Token()),
                                   "host election event loop");
        // Created while Mutex is held, so the thread's first Transition waits until the members
        // set here are complete. The captured pointer keeps the Impl alive for as long as the
        // thread runs.
        self->LeaseThread = std::thread([self] { self->LeaseLoop(); });
    }
    co_return co_await self->FirstDecision.GetTask().WaitAsync(std::move(token));
}

asio::awaitable<void> HubHostElection::StopAsync() {
    const auto self = m_impl;
    Handler losing;
    {
        std::lock_guard lock(self->Mutex);
        // An empty thread means never started or already stopped. The thread object thus doubles
        // as the marker of a running election.
        if (!self->LeaseThread.joinable()) {
            co_return;
        }
        if (self->Machine.State() == HubHostElectionState::Primary) {
            losing = self->LosingPrimary;
        }
    }
    if (losing) {
        try {
            // Awaited without the mutex, so the handler may query State. Its failure is logged and
            // must not keep the lock from being released.
            co_await losing();
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[HubElection] Losing-primary callback failed.", e);
        }
    }
    std::thread thread;
    {
        std::lock_guard lock(self->Mutex);
        // Fired directly and not through Transition, so subscribers do not see this state. It
        // comes before the signal so that State reports the stop while the thread winds down.
        self->Machine.TryFire(HubHostElectionTrigger::Stop);
        thread = std::move(self->LeaseThread);
    }
    self->SignalStop();
    if (thread.joinable()) {
        try {
            auto ending = WaitWithTimeoutAsync(Clock::System(), self->Executor, self->ThreadEnded.GetTask(),
                                               LeaseThreadStopLimit, {});
            co_await std::move(ending);
            // ThreadEnded is the last thing the thread sets, so this join hardly blocks the
            // executor.
            thread.join();
        } catch (const TimeoutException&) {
            spdlog::warn("[HubElection] The lease thread did not end in time.");
            // A std::thread destroyed while still joinable terminates the process, so a thread
            // that misses the 5 s limit is let go.
            thread.detach();
        }
    }
    std::optional<CancellationSource> loop;
    Task<void> loopTask;
    {
        std::lock_guard lock(self->Mutex);
        self->Machine.TryFire(HubHostElectionTrigger::StopCompleted);
        loop = std::move(self->LoopSource);
        self->LoopSource.reset();
        loopTask = self->LoopTask;
    }
    if (loop) {
        loop->Cancel();
    }
    // Waiting for the loop ensures that a handler or subscriber still running has finished before
    // StopAsync completes.
    if (loopTask.IsValid()) {
        try {
            co_await loopTask.WaitAsync();
        } catch (const OperationCanceledException&) {
        }
    }
    spdlog::info("[HubElection] Stopped as {}.", EnumName(self->CurrentState()));
}

}  // namespace brevantix
