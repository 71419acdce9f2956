#pragma once
// Probes of linked storage made by the project runtime (upload destinations, write checks), which may block for
// as long as a dead share hangs.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "engine/hub/hub_storage_threads.hpp"

namespace brevantix {

// Runs `probe` on a hub storage thread, never on the worker pool or the shared blocking pool, and waits at most
// `wait` for it: TimeoutException after that while the probe runs on, OperationCanceledException when `token` is
// cancelled first. `probe` must own everything it uses, since it may outlive the caller.
template <class T>
boost::asio::awaitable<T> RunStorageProbeAsync(std::function<T()> probe, std::chrono::steady_clock::duration wait,
                                               CancellationToken token = {}) {
    TaskCompletionSource<T> source("hub storage probe");
    Task<T> task = source.GetTask();
    HubStorageThreads::Shared().Run([probe = std::move(probe), source, task]() mutable {
        try {
            source.TrySetResult(probe());
        } catch (...) {
            source.TrySetException(std::current_exception());
            (void)task.Exception();  // a caller that gave up must not make it a logged fault
        }
    });
    co_return co_await WaitAsync(std::move(task), wait, std::move(token));
}

}  // namespace brevantix
