#pragma once
// PeerBatchSender: the sending side of a peer session's batch: the selected source paths, the scanned map (narrowed
// by the receiver's selection in READY), the resume offset READY asked for, the scan of a send being offered, the
// owner's hook that records an accepted batch and the upload limit.
//
// Thread safety: every member may be called from any thread. m_mutex guards the batch and the hook and is held only
// to copy or change a value; the scan is cancelled and the hook called outside it. The limit is an atomic.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class PeerBatchSender {
public:
    using PersistHook = std::function<boost::asio::awaitable<void>(const VirtualBatchMap&, CancellationToken)>;

    PeerBatchSender() = default;
    PeerBatchSender(const PeerBatchSender&) = delete;
    PeerBatchSender& operator=(const PeerBatchSender&) = delete;

    std::optional<std::vector<std::string>> Paths() const;
    void SetPaths(std::optional<std::vector<std::string>> paths);
    // A shared immutable snapshot: a send loop keeps the one it started with while a reset clears the session's.
    std::shared_ptr<const VirtualBatchMap> Map() const;
    void SetMap(std::shared_ptr<const VirtualBatchMap> map);
    std::int64_t ResumeOffset() const;
    // Applies a valid READY: `selected` (when the receiver chose items) replaces the map and narrows the paths to
    // the items it kept; `offset` becomes the resume offset.
    void ApplyReady(std::optional<VirtualBatchMap> selected, std::int64_t offset);

    // The scan of a send being offered, from StartSending until the offer is queued or failed.
    void BeginScan(CancellationSource scan);
    void EndScan();
    bool IsScanning() const;
    // Cancels the running scan, if any.
    void CancelScan();

    PersistHook Persist() const;
    void SetPersist(PersistHook hook);

    // Bytes per second; 0 means no limit.
    std::int64_t UploadLimit() const { return m_uploadLimit.load(); }
    void SetUploadLimit(std::int64_t limit) { m_uploadLimit.store(limit); }

    // Forgets the batch (paths, map and offset) at the end of an attempt.
    void Reset();

    // The folders holding the mapped files that overlap [offset, offset + count), in batch order, each once (a file
    // without a folder stands for itself). The storage recovery watches these rather than every file: a folder is on
    // the same storage as the files in it, and a batch of many small files then costs one storage probe per folder
    // instead of one per file.
    static std::vector<std::string> SourceFolders(const VirtualBatchMap& map, std::int64_t offset, std::int64_t count);
    // The folders of every mapped file, empty ones included.
    static std::vector<std::string> SourceFolders(const VirtualBatchMap& map);

private:
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_paths;
    std::shared_ptr<const VirtualBatchMap> m_map;
    std::int64_t m_resumeOffset = 0;
    std::optional<CancellationSource> m_scan;
    PersistHook m_persist;
    std::atomic<std::int64_t> m_uploadLimit{0};
};

}  // namespace brevantix
