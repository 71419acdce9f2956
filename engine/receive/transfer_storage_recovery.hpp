#pragma once
// Runs a transfer's file-system work so that losing the drive or share under it pauses the work
// until the same storage is back, instead of failing the transfer.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/event.hpp"
#include "engine/core/state_machine.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/transfer_storage_probe.hpp"

namespace brevantix {

enum class TransferStorageTrigger : std::int32_t {
    LocalLost = 0,
    LocalReady = 1,
    PeerLost = 2,
    PeerReady = 3,
    Reset = 4
};

std::string_view EnumName(TransferStorageState state);
std::string_view EnumName(TransferStorageTrigger trigger);

// TransferStorageRecovery: every storage operation of a transfer runs through RunAsync with the
// paths it touches. When it fails because the storage is unavailable, the recovery reports the
// local side as waiting, lets the caller release its handles, waits (2, 5, 15, then every 30 s, or
// until RetryNow), checks that the same drive or share is back and runs the operation again, until
// it succeeds, fails for another reason, or is cancelled.
//
// It also keeps the joint waiting state of both computers (local and peer) as a small machine over
// TransferStorageState, and remembers per path the identity of the storage that held it, so that a
// different drive mounted at the same place is never taken for the remembered one.
//
// Thread-safety: any thread may call any member. m_mutex guards the machine, the identity map, the
// verified set and the retry signal; it is never held while probing, running an operation,
// waiting or raising StateChanged.
class TransferStorageRecovery final : public ITransferStorageRecovery {
public:
    using Duration = std::chrono::steady_clock::duration;
    // How a retry wait sleeps; the default is Delay. Tests inject a fake clock through it.
    using DelayFunction = std::function<boost::asio::awaitable<void>(Duration, CancellationToken)>;

    // No probe: TransferStorageProbe::Shared(). No single delay: the schedule 2, 5, 15, 30 s.
    explicit TransferStorageRecovery(std::shared_ptr<ITransferStorageProbe> probe = nullptr,
                                     std::optional<Duration> retryDelay = std::nullopt, DelayFunction delay = {});
    TransferStorageRecovery(const TransferStorageRecovery&) = delete;
    TransferStorageRecovery& operator=(const TransferStorageRecovery&) = delete;

    TransferStorageState State() const;
    bool IsLocalWaiting() const override;

    // Raised outside the lock on the thread that made the change.
    Event<TransferStorageState> StateChanged;

    // Runs `operation(token)` (returning an awaitable) under recovery; see the class comment.
    // `releaseHandles` runs before each wait (its failure is logged and ignored).
    template <class F>
    auto RunAsync(F operation, std::vector<std::string> paths, CancellationToken token,
                  std::function<void()> releaseHandles = {})
        -> boost::asio::awaitable<typename std::invoke_result_t<F&, CancellationToken>::value_type>;

    // The batch data path's form: cancellation through a std::stop_token.
    boost::asio::awaitable<void> RunAsync(Operation operation, std::vector<std::string> watchedPaths,
                                          std::stop_token cancel, std::function<void()> beforeRetry) override;

    void Fire(TransferStorageTrigger trigger);
    void RetryNow();
    // Forgets remembered identities and verified paths, fires Reset and wakes the waits in progress (unlike
    // RetryNow, it leaves nothing behind for a wait that starts later).
    void Reset();

    std::optional<TransferStorageIdentity> GetIdentity(const std::string& path) override;
    void RememberIdentity(const std::string& path, const TransferStorageIdentity& identity) override;

    // True when the exception or one of its causes is TransferStorageUnavailableException or
    // TransferStorageChangedException (exactly), a TimeoutException, or an IOException whose errno
    // (low 16 bits) is EIO, ENXIO, ENODEV, ENETDOWN, ENETUNREACH, ENOTCONN, ETIMEDOUT or ESTALE.
    static bool IsUnavailableError(const std::exception_ptr& error);
    // The test above; for other I/O errors, probes the paths: a probe that fails with an I/O or
    // timeout error, or an identity that no longer matches the remembered one, means lost storage.
    boost::asio::awaitable<bool> IsUnavailableAsync(std::exception_ptr error, std::vector<std::string> paths,
                                                    CancellationToken token);

    // Throws ReceiveConflictException (status 13) when the two paths lie on different storage.
    boost::asio::awaitable<void> EnsureSameFileSystemAsync(const std::string& first, const std::string& second,
                                                           CancellationToken token);
    boost::asio::awaitable<void> EnsureSameFileSystemAsync(const std::string& first, const std::string& second,
                                                           std::stop_token cancel) override;

private:
    static std::vector<std::string> DistinctRoots(const std::vector<std::string>& paths);
    // Probes the roots and compares with the remembered identities (throws on mismatch).
    boost::asio::awaitable<void> VerifyStorageAsync(const std::vector<std::string>& roots, int attempt,
                                                    const CancellationToken& token);
    // After a failed attempt: rethrows `error` unless it means lost storage; otherwise reports
    // waiting, releases handles and waits for the next attempt.
    boost::asio::awaitable<void> AfterFailureAsync(std::exception_ptr error, const std::vector<std::string>& roots,
                                                   int attempt, const CancellationToken& token,
                                                   const std::function<void()>& releaseHandles);
    boost::asio::awaitable<void> WaitForRetryAsync(Duration delay, const CancellationToken& token);

    std::shared_ptr<ITransferStorageProbe> m_probe;
    std::vector<Duration> m_delays;
    DelayFunction m_delay;

    mutable std::mutex m_mutex;
    StateMachine<TransferStorageState, TransferStorageTrigger> m_machine;
    std::map<std::string, TransferStorageIdentity, std::less<>> m_identities;
    std::set<std::string, std::less<>> m_verified;
    std::shared_ptr<TaskCompletionSource<void>> m_retrySignal;  // replaced by a fresh one after each wait
};

template <class F>
auto TransferStorageRecovery::RunAsync(F operation, std::vector<std::string> paths, CancellationToken token,
                                       std::function<void()> releaseHandles)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, CancellationToken>::value_type> {
    using T = typename std::invoke_result_t<F&, CancellationToken>::value_type;
    const std::vector<std::string> roots = DistinctRoots(paths);
    for (int attempt = 0;; ++attempt) {
        token.ThrowIfCancellationRequested();
        std::exception_ptr error;
        try {
            co_await VerifyStorageAsync(roots, attempt, token);
            if constexpr (std::is_void_v<T>) {
                co_await operation(token);
                token.ThrowIfCancellationRequested();
                Fire(TransferStorageTrigger::LocalReady);
                co_return;
            } else {
                T result = co_await operation(token);
                token.ThrowIfCancellationRequested();
                Fire(TransferStorageTrigger::LocalReady);
                co_return result;
            }
        } catch (const IOException&) {
            error = std::current_exception();
        } catch (const TimeoutException&) {
            error = std::current_exception();
        }
        co_await AfterFailureAsync(error, roots, attempt, token, releaseHandles);
    }
}

}  // namespace brevantix
