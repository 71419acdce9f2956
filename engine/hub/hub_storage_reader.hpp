#pragma once
// HubStorageReader reads linked storage off the caller's thread, never piling up reads of one path.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/hub/hub_storage_disk.hpp"

namespace brevantix {

// Every read runs on the blocking pool. Callers that ask for a path while a read of it is pending share that
// read; the first caller after it has completed starts a fresh one: nothing is cached. Paths are keys as
// given, compared ordinally and case-sensitively. A read has no time-out of its own; callers bound their
// waits (HubStorageOperation).
// Thread-safety: every member may be called from any thread and executor; each map is guarded by its mutex.
class HubStorageReader {
public:
    // The key comparison of both maps: ordinal and case-sensitive.
    using PathComparer = std::equal_to<std::string>;

    // The pending read of each path.
    template <class T>
    struct PendingReads {
        std::mutex Mutex;
        std::unordered_map<std::string, Task<T>, std::hash<std::string>, PathComparer> Runs{31};
    };

    // Reads through `fileSystem` (the real disk when null) on `pool` (the default pool when null), which must
    // outlive the reader's reads.
    explicit HubStorageReader(std::shared_ptr<IHubStorageFileSystem> fileSystem = nullptr,
                              BlockingPool* pool = nullptr);
    HubStorageReader(const HubStorageReader&) = delete;
    HubStorageReader& operator=(const HubStorageReader&) = delete;

    // The process-wide reader over the real disk; never destroyed.
    static HubStorageReader& Shared();

    // The facts of the path; none when nothing exists there. Other failures fault the read.
    boost::asio::awaitable<std::optional<HubStorageEntry>> ReadPathAsync(std::string fullPath);
    // The folder's entries, links left out, unsorted; a missing folder faults the read.
    boost::asio::awaitable<std::vector<HubStorageEntry>> ReadDirectoryAsync(std::string fullPath);

    // Joins the pending read of `path` in `reads`, or starts `read` on the pool as that path's read; the entry
    // goes when the read ends, unless another read has taken its place (an entry whose read has ended is never
    // joined). The read's outcome is the caller's.
    template <class T>
    boost::asio::awaitable<T> ReadOnceAsync(PendingReads<T>& reads, std::string path, std::function<T()> read) {
        const auto executor = co_await boost::asio::this_coro::executor;
        Task<T> run;
        {
            std::lock_guard lock(reads.Mutex);
            auto found = reads.Runs.find(path);
            if (found != reads.Runs.end() && !found->second.IsCompleted()) {
                run = found->second;
            } else {
                run = SpawnTask(executor, m_pool->RunAsync(std::move(read)), "hub storage read");
                reads.Runs.insert_or_assign(path, run);
            }
        }
        std::exception_ptr failure;
        std::optional<T> result;
        try {
            result.emplace(co_await run.WaitAsync());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(reads.Mutex);
            auto found = reads.Runs.find(path);
            // A caller whose wait was cancelled leaves a pending read in place for the next caller to join.
            if (found != reads.Runs.end() && found->second == run && run.IsCompleted()) reads.Runs.erase(found);
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }

private:
    const std::shared_ptr<IHubStorageFileSystem> m_fileSystem;
    BlockingPool* const m_pool;
    PendingReads<std::optional<HubStorageEntry>> m_pathReads;
    // One read's listing, shared by the callers that joined the read. Each copies it under the mutex before it
    // lets go of it, so a caller that finds itself the only holder (under the mutex) may take it without a copy.
    struct SharedListing {
        std::mutex Mutex;
        std::vector<HubStorageEntry> Entries;
    };
    PendingReads<std::shared_ptr<SharedListing>> m_directoryReads;
};

}  // namespace brevantix
