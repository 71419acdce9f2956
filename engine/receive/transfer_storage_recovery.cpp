/*
 * Decides whether a failure means that storage went away, and makes the transfer wait and retry
 * instead of failing. VerifyStorageAsync records the identity of each watched root and compares
 * later probes with it; AfterFailureAsync classifies an error, releases handles, moves the state
 * machine to a waiting state and sleeps in WaitForRetryAsync until the delay passes or a retry is
 * requested. The state machine tracks local and peer loss side by side. State, identities,
 * verified roots and the current retry signal are guarded by m_mutex, which is released before
 * each co_await and before StateChanged is raised.
 */
#include "engine/receive/transfer_storage_recovery.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <typeinfo>
#include <unordered_set>

#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"

namespace brevantix {

namespace {

using std::chrono::seconds;

bool IsStorageErrno(int err) {
    // Only the low 16 bits are compared. Codes outside the list, such as ENOSPC or EACCES, do not
    // count as lost storage by themselves; IsUnavailableAsync may still reach that verdict by
    // probing.
    switch (err & 0xFFFF) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOTCONN:
        case ETIMEDOUT:
        case ESTALE:
            return true;
        default:
            return false;
    }
}

// The cause of `error`: a TransferStorageUnavailableException's inner exception, else the
// exception nested with std::throw_with_nested; null at the end of the chain.
std::shared_ptr<TaskCompletionSource<void>> NewRetrySignal() {
    // A signal completes once and stays completed, so it has to be replaced before another wait
    // can run its full delay.
    return std::make_shared<TaskCompletionSource<void>>("storage retry signal");
}

std::exception_ptr InnerOf(const std::exception_ptr& error) {
    try {
        // An exception_ptr can only be examined by rethrowing it. An explicit Inner() takes
        // precedence over a nested exception, and rethrow_if_nested simply returns when there is
        // no nested one, which leads to the null at the end.
        std::rethrow_exception(error);
    } catch (const TransferStorageUnavailableException& e) {
        if (e.Inner()) return e.Inner();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return std::current_exception();
        }
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {  // no nested cause
    }
    return nullptr;
}

bool IsUnavailableOne(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException&) {
        return true;
    } catch (const IOException& e) {
        // typeid compares the exact type, so a class derived from either of these is judged by its
        // errno like any other IOException. Changed storage counts as unavailable too: the
        // transfer then waits for the right drive to return.
        if (typeid(e) == typeid(TransferStorageUnavailableException) ||
            typeid(e) == typeid(TransferStorageChangedException))
            return true;
        return IsStorageErrno(e.Errno());
    } catch (...) {
        return false;
    }
}

// Lets a std::stop_token cancel a CancellationToken for as long as it lives.
class StopTokenBridge {
public:
    // If stop was already requested, the callback runs inside this constructor, so the token is
    // cancelled from the start.
    explicit StopTokenBridge(const std::stop_token& stop) : m_callback(stop, Canceller{m_source}) {}
    CancellationToken Token() const { return m_source.Token(); }

private:
    struct Canceller {
        CancellationSource source;
        void operator()() { source.Cancel(); }
    };
    // Must stay declared before m_callback, whose initialiser copies it.
    CancellationSource m_source;
    std::stop_callback<Canceller> m_callback;
};

}  // namespace

std::string_view EnumName(TransferStorageState state) {
    switch (state) {
        case TransferStorageState::Available:
            return "Available";
        case TransferStorageState::WaitingForLocal:
            return "WaitingForLocal";
        case TransferStorageState::WaitingForPeer:
            return "WaitingForPeer";
        case TransferStorageState::WaitingForBoth:
            return "WaitingForBoth";
    }
    // Reached only for a value that is not one of the enumerators; the result is then an empty
    // view.
    return {};
}

std::string_view EnumName(TransferStorageTrigger trigger) {
    switch (trigger) {
        case TransferStorageTrigger::LocalLost:
            return "LocalLost";
        case TransferStorageTrigger::LocalReady:
            return "LocalReady";
        case TransferStorageTrigger::PeerLost:
            return "PeerLost";
        case TransferStorageTrigger::PeerReady:
            return "PeerReady";
        case TransferStorageTrigger::Reset:
            return "Reset";
    }
    return {};
}

// Without a probe of its own, the object points at the shared one through a shared_ptr that has no
// owner, so nothing is deleted when it goes away. A given retryDelay becomes the only step and is
// used for every attempt.
TransferStorageRecovery::TransferStorageRecovery(std::shared_ptr<ITransferStorageProbe> probe,
                                                 std::optional<Duration> retryDelay, DelayFunction delay)
    : m_probe(probe ? std::move(probe)
                    : std::shared_ptr<ITransferStorageProbe>(std::shared_ptr<void>(), &TransferStorageProbe::Shared())),
      m_delays(retryDelay ? std::vector<Duration>{*retryDelay}
                          : std::vector<Duration>{seconds(2), seconds(5), seconds(15), seconds(30)}),
      m_delay(delay ? std::move(delay) : DelayFunction([](Duration d, CancellationToken t) { return Delay(d, t); })),
      m_machine(TransferStorageState::Available),
      m_retrySignal(NewRetrySignal()) {
    using S = TransferStorageState;
    using T = TransferStorageTrigger;
    // Local and peer loss combine: LocalLost, PeerLost, LocalReady, PeerReady leads from Available
    // through WaitingForLocal, WaitingForBoth and WaitingForPeer back to Available. Reset is not
    // permitted in Available, so Fire ignores it there and raises no event.
    m_machine.Configure(S::Available).Permit(T::LocalLost, S::WaitingForLocal).Permit(T::PeerLost, S::WaitingForPeer);
    m_machine.Configure(S::WaitingForLocal)
        .Permit(T::LocalReady, S::Available)
        .Permit(T::PeerLost, S::WaitingForBoth)
        .Permit(T::Reset, S::Available);
    m_machine.Configure(S::WaitingForPeer)
        .Permit(T::LocalLost, S::WaitingForBoth)
        .Permit(T::PeerReady, S::Available)
        .Permit(T::Reset, S::Available);
    m_machine.Configure(S::WaitingForBoth)
        .Permit(T::LocalReady, S::WaitingForPeer)
        .Permit(T::PeerReady, S::WaitingForLocal)
        .Permit(T::Reset, S::Available);
}

TransferStorageState TransferStorageRecovery::State() const {
    std::lock_guard lock(m_mutex);
    return m_machine.State();
}

bool TransferStorageRecovery::IsLocalWaiting() const {
    const TransferStorageState state = State();
    return state == TransferStorageState::WaitingForLocal || state == TransferStorageState::WaitingForBoth;
}

void TransferStorageRecovery::Fire(TransferStorageTrigger trigger) {
    TransferStorageState next;
    {
        std::lock_guard lock(m_mutex);
        // A repeated trigger, such as LocalLost on every failed attempt, is not permitted in the
        // state it led to and ends here without an event.
        if (!m_machine.CanFire(trigger)) return;
        try {
            m_machine.Fire(trigger);
        } catch (const InvalidOperationException&) {
            spdlog::debug("[Storage] Ignored stale {} transition.", EnumName(trigger));
            return;
        }
        next = m_machine.State();
    }
    // Raised after the lock is released, so a handler may call State() or RetryNow() without
    // deadlocking. The handler gets the state captured under the lock.
    StateChanged.Raise(next);
}

void TransferStorageRecovery::RetryNow() {
    std::lock_guard lock(m_mutex);
    // With no wait in progress the signal stays completed, so the next wait ends at once and then
    // puts a new signal in place.
    m_retrySignal->TrySetResult();
}

void TransferStorageRecovery::Reset() {
    {
        std::lock_guard lock(m_mutex);
        // Both are cleared together: the next check of a root then probes it and accepts whatever
        // identity it finds as the new reference.
        m_identities.clear();
        m_verified.clear();
    }
    Fire(TransferStorageTrigger::Reset);
    // Wakes the waits in progress (each holds its signal); a wait that starts later, for a loss in the next batch,
    // runs its full delay instead of ending at once.
    std::lock_guard lock(m_mutex);
    m_retrySignal->TrySetResult();
    m_retrySignal = NewRetrySignal();
}

std::optional<TransferStorageIdentity> TransferStorageRecovery::GetIdentity(const std::string& path) {
    std::lock_guard lock(m_mutex);
    const auto found = m_identities.find(path);
    if (found == m_identities.end()) return std::nullopt;
    return found->second;
}

void TransferStorageRecovery::RememberIdentity(const std::string& path, const TransferStorageIdentity& identity) {
    std::lock_guard lock(m_mutex);
    m_identities.insert_or_assign(path, identity);
    // Dropping the verified mark makes the next VerifyStorageAsync probe this path even on attempt
    // 0 and compare the answer with the identity given here.
    m_verified.erase(path);
}

bool TransferStorageRecovery::IsUnavailableError(const std::exception_ptr& error) {
    // One matching link is enough, so an EIO nested inside a more general exception is still
    // recognised. A null error yields false.
    for (std::exception_ptr current = error; current; current = InnerOf(current)) {
        if (IsUnavailableOne(current)) return true;
    }
    return false;
}

std::vector<std::string> TransferStorageRecovery::DistinctRoots(const std::vector<std::string>& paths) {
    std::vector<std::string> roots;
    std::unordered_set<std::string_view> seen;  // views into `paths`, which outlives this call
    for (const auto& path : paths) {
        // An empty path passes this test as well and is skipped, so it is never probed. The
        // remaining paths are compared byte by byte and keep their first-seen order.
        if (std::all_of(path.begin(), path.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
            continue;
        if (seen.insert(path).second) roots.push_back(path);
    }
    return roots;
}

boost::asio::awaitable<void> TransferStorageRecovery::VerifyStorageAsync(const std::vector<std::string>& roots,
                                                                         int attempt, const CancellationToken& token) {
    // Probed identities of this attempt, keyed without regard to case.
    std::map<std::string, TransferStorageIdentity, std::less<>> cache;
    for (const auto& root : roots) {
        std::optional<TransferStorageIdentity> expected;
        bool verified = false;
        {
            std::lock_guard lock(m_mutex);
            if (const auto found = m_identities.find(root); found != m_identities.end()) expected = found->second;
            verified = m_verified.contains(root);
        }
        // The first attempt trusts an earlier check. A retry probes every root again, because the
        // failure before it may mean that the storage was replaced.
        if (verified && attempt == 0) continue;

        // Bytes that are not UTF-8 stay as they are, so that two such paths never share an entry.
        const std::string key = IsValidUtf8(root) ? ToUpperInvariant(root) : root;
        TransferStorageIdentity current;
        if (const auto cached = cache.find(key); cached != cache.end()) {
            current = cached->second;
        } else {
            current = co_await m_probe->ReadAsync(root, token);
            cache.emplace(key, current);
        }
        token.ThrowIfCancellationRequested();
        // Without an expected identity the probed one is accepted and becomes the reference. With
        // one, a path that belonged to /mnt/usb and now resolves to "/" is unavailable, while the
        // same root with device 8:33 instead of 8:17 is changed. Either exception leaves the
        // recorded identity as it was, so the original drive is still recognised when it returns.
        if (expected) {
            // The mount point is gone and the path now falls under another mount: unavailable, not changed.
            if (current.Root != expected->Root) throw TransferStorageUnavailableException(expected->Root.value_or(""));
            if (!Matches(current, *expected)) throw TransferStorageChangedException(current.Root.value_or(""));
        }
        std::lock_guard lock(m_mutex);
        m_identities.insert_or_assign(root, current);
        m_verified.insert(root);
    }
}

boost::asio::awaitable<void> TransferStorageRecovery::AfterFailureAsync(std::exception_ptr error,
                                                                        const std::vector<std::string>& roots,
                                                                        int attempt, const CancellationToken& token,
                                                                        const std::function<void()>& releaseHandles) {
    // Checked first, so a cancelled transfer ends as cancelled and does not start waiting for
    // storage.
    token.ThrowIfCancellationRequested();
    // An error not caused by storage leaves here unchanged, before any handle is released or any
    // state is altered.
    if (!co_await IsUnavailableAsync(error, roots, token)) std::rethrow_exception(error);
    if (releaseHandles) {
        try {
            // Done before the wait because open descriptors keep a mount busy and can prevent it
            // from being unmounted. A failure here is only logged, so that it cannot replace the
            // storage error that is being handled.
            releaseHandles();
        } catch (const std::exception& e) {
            spdlog::debug("[Storage] Ignored secondary handle cleanup error. {}", DescribeException(e));
        } catch (...) {
            spdlog::debug("[Storage] Ignored secondary handle cleanup error.");
        }
    }
    // Has to be asked before Fire changes the state. Later attempts of the same loss find the
    // state already waiting and do not log the warning again.
    if (!IsLocalWaiting()) spdlog::warn("[Storage] Transfer waiting for storage to reconnect.");
    Fire(TransferStorageTrigger::LocalLost);
    // With the default steps, attempt 0 waits 2 seconds, attempt 1 waits 5, attempt 2 waits 15,
    // and attempt 3 and later wait 30.
    const Duration delay = m_delays[std::min<size_t>(static_cast<size_t>(attempt), m_delays.size() - 1)];
    co_await WaitForRetryAsync(delay, token);
}

boost::asio::awaitable<bool> TransferStorageRecovery::IsUnavailableAsync(std::exception_ptr error,
                                                                         std::vector<std::string> paths,
                                                                         CancellationToken token) {
    // A failure is what makes remembered storage answers doubtful: every later probe looks again.
    m_probe->Invalidate();
    // The error chain is judged first, without touching the storage. Of the remaining errors only
    // an IOException is worth probing for; any other type is reported as not storage related.
    if (IsUnavailableError(error)) co_return true;
    try {
        std::rethrow_exception(error);
    } catch (const IOException&) {
    } catch (...) {
        co_return false;
    }
    for (const auto& path : paths) {
        std::exception_ptr probeError;
        std::optional<TransferStorageIdentity> current;
        try {
            // A probe that fails or times out proves the loss. A cancellation is not caught here
            // and goes to the caller.
            current = co_await m_probe->ReadAsync(path, token);
        } catch (const IOException&) {
            probeError = std::current_exception();
        } catch (const TimeoutException&) {
            probeError = std::current_exception();
        }
        if (probeError) co_return true;
        const std::optional<TransferStorageIdentity> remembered = GetIdentity(path);
        // Covers errors that look ordinary, such as ENOENT after a drive was unmounted: the probe
        // succeeds, but on the mount underneath, whose identity differs. A path with no recorded
        // identity proves nothing, and the loop goes on to the next one.
        if (remembered && !Matches(*current, *remembered)) co_return true;
    }
    co_return false;
}

boost::asio::awaitable<void> TransferStorageRecovery::WaitForRetryAsync(Duration delay,
                                                                        const CancellationToken& token) {
    // The source is held for the whole wait: replacing it must not abandon (and so wake) the task
    // that other waits took.
    std::shared_ptr<TaskCompletionSource<void>> source;
    {
        std::lock_guard lock(m_mutex);
        source = m_retrySignal;
    }
    const Task<void> signal = source->GetTask();
    // The delay runs as its own task so that the retry signal can end the wait before it passes.
    CancellationSource stopDelay = CancellationSource::CreateLinked(token);
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    Task<void> timer = SpawnTask(executor, m_delay(delay, stopDelay.Token()), std::string("storage retry delay"));
    std::vector<Task<void>> either;  // filled by push_back: GCC 12 cannot keep an initializer list in a coroutine
    either.push_back(signal);
    either.push_back(timer);
    std::exception_ptr canceled;
    try {
        co_await WhenAny(either, token);
    } catch (const OperationCanceledException&) {
        // Kept and rethrown at the end, so that the timer is stopped and the signal renewed on
        // cancellation too.
        canceled = std::current_exception();
    }
    // When the retry signal ended the wait, the timer would otherwise run on for the rest of its
    // delay, up to 30 seconds.
    stopDelay.Cancel();
    if (timer.IsFaulted()) (void)timer.Exception();  // a failing clock ends the wait like the delay passing
    {
        std::lock_guard lock(m_mutex);
        // Replaced only if it is still the signal this wait took. Reset or another wait may have
        // installed a newer one, which must not be thrown away.
        if (m_retrySignal == source) m_retrySignal = NewRetrySignal();
    }
    if (canceled) std::rethrow_exception(canceled);
}

boost::asio::awaitable<void> TransferStorageRecovery::RunAsync(Operation operation,
                                                               std::vector<std::string> watchedPaths,
                                                               std::stop_token cancel,
                                                               std::function<void()> beforeRetry) {
    // The bridge has to live until the work has finished, because its destruction would cut the
    // link between the stop token and the cancellation token. It does, since the work is awaited
    // inside this coroutine.
    const StopTokenBridge bridge(cancel);
    // Named locals rather than temporaries in the co_await expression: GCC 12 may destroy such
    // temporaries twice.
    auto run = [&operation, &cancel](const CancellationToken&) { return operation(cancel); };
    boost::asio::awaitable<void> work = RunAsync(run, std::move(watchedPaths), bridge.Token(), std::move(beforeRetry));
    co_await std::move(work);
}

boost::asio::awaitable<void> TransferStorageRecovery::EnsureSameFileSystemAsync(const std::string& first,
                                                                                const std::string& second,
                                                                                CancellationToken token) {
    // The two paths are probed one after the other and must agree in mount root as well as
    // identity. Two mounts of one device are therefore refused too, which matches rename: it fails
    // with EXDEV between different mount points even on the same file system.
    const TransferStorageIdentity a = co_await m_probe->ReadAsync(first, token);
    const TransferStorageIdentity b = co_await m_probe->ReadAsync(second, token);
    if (!Matches(a, b))
        throw ReceiveConflictException(
            "Publication crosses a filesystem boundary. Choose a destination on the staging filesystem.");
}

boost::asio::awaitable<void> TransferStorageRecovery::EnsureSameFileSystemAsync(const std::string& first,
                                                                                const std::string& second,
                                                                                std::stop_token cancel) {
    // Held in a local so that a stop request can still end the wait while either probe runs.
    const StopTokenBridge bridge(cancel);
    co_await EnsureSameFileSystemAsync(first, second, bridge.Token());
}

}  // namespace brevantix
