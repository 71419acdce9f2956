#pragma once
// HubStorageReader reads linked storage off the caller's thread, never piling up reads of one path.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_storage_threads.hpp"

namespace brevantix {

// Every read runs on a thread of its own (HubStorageThreads), never on the worker pool or the shared blocking
// pool: a read of a dead mount may hang for as long as the mount does, and must not hold up anything else of
// the process (the database among it). Callers that ask for a path while a read of it is pending share that read, so a hung path costs one
// thread however often it is asked for; the first caller after it has completed starts a fresh one: nothing is
// cached. At most kMaxPendingReads reads are pending at once; a read beyond them fails at once with IOException.
// Paths are keys as given, compared ordinally and case-sensitively. A read has no time-out of its own; callers
// bound their waits (HubStorageOperation).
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

    // The most reads pending at once, each on its thread.
    static constexpr std::size_t kMaxPendingReads = 256;

    // Reads through `fileSystem` (the real disk when null).
    explicit HubStorageReader(std::shared_ptr<IHubStorageFileSystem> fileSystem = nullptr);
    HubStorageReader(const HubStorageReader&) = delete;
    HubStorageReader& operator=(const HubStorageReader&) = delete;

    // The process-wide reader over the real disk; never destroyed.
    static HubStorageReader& Shared();

    // The facts of the path; none when nothing exists there. Other failures fault the read.
    boost::asio::awaitable<std::optional<HubStorageEntry>> ReadPathAsync(std::string fullPath);
    // The folder's entries, links left out, unsorted; a missing folder faults the read.
    boost::asio::awaitable<std::vector<HubStorageEntry>> ReadDirectoryAsync(std::string fullPath);

    // What one path of ReadPathsAsync gave: its facts (none when nothing exists there), or its failure.
    struct PathRead {
        std::optional<HubStorageEntry> Entry;
        std::exception_ptr Failure;
    };
    // The facts of each path, in order, read one after another on one thread as one pending read; a failed
    // path fails only its own result. Pending reads of the same paths are not joined.
    boost::asio::awaitable<std::vector<PathRead>> ReadPathsAsync(std::vector<std::string> fullPaths);

    // The reads pending now.
    std::size_t PendingReadCount() const { return m_pending->load(); }

    // Joins the pending read of `path` in `reads`, or starts `read` on a thread as that path's read; the entry
    // goes when the read ends, unless another read has taken its place (an entry whose read has ended is never
    // joined). The read's outcome is the caller's.
    template <class T>
    boost::asio::awaitable<T> ReadOnceAsync(PendingReads<T>& reads, std::string path, std::function<T()> read) {
        Task<T> run;
        {
            std::lock_guard lock(reads.Mutex);
            auto found = reads.Runs.find(path);
            if (found != reads.Runs.end() && !found->second.IsCompleted()) {
                run = found->second;
            } else {
                run = StartRead(std::move(read));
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
    // `read` on a storage thread; a failed read when kMaxPendingReads are pending already.
    template <class T>
    Task<T> StartRead(std::function<T()> read) {
        TaskCompletionSource<T> source("hub storage read");
        Task<T> task = source.GetTask();
        if (m_pending->fetch_add(1) >= kMaxPendingReads) {
            m_pending->fetch_sub(1);
            source.TrySetException(std::make_exception_ptr(
                IOException("Too many reads of linked storage are pending. The storage may not be responding.")));
            return task;
        }
        // The job holds the counter, not the reader, which may be gone when a hung read returns.
        HubStorageThreads::Shared().Run([read = std::move(read), source, pending = m_pending]() mutable {
            std::optional<T> value;
            std::exception_ptr failure;
            try {
                value.emplace(read());
            } catch (...) {
                failure = std::current_exception();
            }
            pending->fetch_sub(1);  // before the callers hear of it
            if (failure) {
                source.TrySetException(std::move(failure));
            } else {
                source.TrySetResult(std::move(*value));
            }
        });
        return task;
    }

    const std::shared_ptr<IHubStorageFileSystem> m_fileSystem;
    const std::shared_ptr<std::atomic<std::size_t>> m_pending = std::make_shared<std::atomic<std::size_t>>(0);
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
