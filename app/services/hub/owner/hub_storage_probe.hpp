#pragma once
// Reads and probes of linked storage made by the project runtime (selections, scans, upload destinations, write
// checks), which may block for as long as a dead share hangs: they run on the hub storage threads, never on the
// worker pool or the shared blocking pool that the database uses.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_storage_entry.hpp"
#include "engine/hub/hub_storage_threads.hpp"
#include "engine/hub/hub_transfer_refusals.hpp"

namespace brevantix {

// A probe of one linked path waits as long as a catalog read of it.
inline const std::chrono::steady_clock::duration kHubStorageProbeWait = HubStorageOptions{}.ReadTimeout;
// The refusal of a request whose linked folder did not answer in time.
inline constexpr HubRefusal kHubStorageNotAnswering{"folder_unavailable", "This folder is not available right now."};

// Runs `work` on a hub storage thread and waits for it until `token` is cancelled, or at most `wait` when given
// (TimeoutException; the work runs on). `work` must own everything it uses, since it may outlive the caller.
template <class T>
boost::asio::awaitable<T> RunOnHubStorageAsync(std::function<T()> work, CancellationToken token = {},
                                               std::optional<std::chrono::steady_clock::duration> wait = {}) {
    TaskCompletionSource<T> source("hub storage work");
    Task<T> task = source.GetTask();
    HubStorageThreads::Shared().Run([work = std::move(work), source, task]() mutable {
        try {
            source.TrySetResult(work());
        } catch (...) {
            source.TrySetException(std::current_exception());
            (void)task.Exception();  // a caller that gave up must not make it a logged fault
        }
    });
    if (wait) {
        co_return co_await WaitAsync(std::move(task), *wait, std::move(token));
    }
    co_return co_await task.WaitAsync(std::move(token));
}

// A probe of one path: none when it did not answer within kHubStorageProbeWait.
template <class T>
boost::asio::awaitable<std::optional<T>> ProbeHubStorageAsync(std::function<T()> probe, CancellationToken token) {
    std::optional<T> result;
    try {
        result = co_await RunOnHubStorageAsync(std::move(probe), std::move(token), kHubStorageProbeWait);
    } catch (const TimeoutException&) {
    }
    co_return result;
}

// Whether a saved upload destination is still allowed, as the catalog sees it now.
struct SavedUploadDestinationCheck {
    bool Allowed = false;
    std::optional<std::string> Visible;
    std::optional<std::string> Reason;
};

// The check of `path` on a storage thread; none when the share did not answer in time. `hook` (may be empty) is
// called on that thread first with "allowed".
inline boost::asio::awaitable<std::optional<SavedUploadDestinationCheck>> CheckSavedUploadDestinationAsync(
    std::shared_ptr<HubFileCatalogService> catalog, std::string path, std::function<void(std::string_view)> hook,
    CancellationToken token) {
    std::function<SavedUploadDestinationCheck()> check = [catalog = std::move(catalog), path = std::move(path),
                                                          hook = std::move(hook)] {
        if (hook) hook("allowed");
        SavedUploadDestinationCheck result;
        result.Allowed = catalog->IsUploadDestinationStillAllowed(path, result.Visible, result.Reason);
        return result;
    };
    co_return co_await ProbeHubStorageAsync(std::move(check), std::move(token));
}

}  // namespace brevantix
