/*
 * Holds the state of an outgoing batch behind one mutex and works out which folders its files come
 * from. Paths and map are set first, ApplyReady then narrows them and stores the offset, and Reset
 * clears all three. Values go out as copies or as a shared immutable map, so callers work on them
 * without the lock. The static folder functions touch none of this state.
 */
#include "engine/transfer/quic_peer_batch_sender.hpp"

#include <algorithm>
#include <unordered_set>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"

namespace brevantix {

std::optional<std::vector<std::string>> PeerBatchSender::Paths() const {
    std::lock_guard lock(m_mutex);
    return m_paths;
}

void PeerBatchSender::SetPaths(std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(m_mutex);
    m_paths = std::move(paths);
}

std::shared_ptr<const VirtualBatchMap> PeerBatchSender::Map() const {
    std::lock_guard lock(m_mutex);
    return m_map;
}

void PeerBatchSender::SetMap(std::shared_ptr<const VirtualBatchMap> map) {
    std::lock_guard lock(m_mutex);
    m_map = std::move(map);
}

std::int64_t PeerBatchSender::ResumeOffset() const {
    std::lock_guard lock(m_mutex);
    return m_resumeOffset;
}

// Map, paths and offset change under one lock, so no single getter sees a half-applied READY.
// Without a selection the map and paths stay as they are and only the offset is replaced.
void PeerBatchSender::ApplyReady(std::optional<VirtualBatchMap> selected, std::int64_t offset) {
    std::lock_guard lock(m_mutex);
    if (selected) {
        // A new map object is made instead of changing the old one, so a holder of the earlier
        // snapshot is not disturbed.
        m_map = std::make_shared<const VirtualBatchMap>(std::move(*selected));
        if (m_paths) {
            m_paths = TopLevelTransferSelection::SourcePathsForManifest(*m_paths, m_map->GetNetworkManifest());
        }
    }
    m_resumeOffset = offset;
}

// IsScanning stays true until EndScan, and QuicPeer::CanRunDiagnostics refuses for that long, so
// each way out of a scan has to reach EndScan.
void PeerBatchSender::BeginScan(CancellationSource scan) {
    std::lock_guard lock(m_mutex);
    m_scan = std::move(scan);
}

void PeerBatchSender::EndScan() {
    std::lock_guard lock(m_mutex);
    m_scan.reset();
}

bool PeerBatchSender::IsScanning() const {
    std::lock_guard lock(m_mutex);
    return m_scan.has_value();
}

void PeerBatchSender::CancelScan() {
    std::optional<CancellationSource> scan;
    {
        std::lock_guard lock(m_mutex);
        // The source is copied under the lock and cancelled after it, because cancellation
        // callbacks run inline and may call back into this object.
        scan = m_scan;
    }
    if (scan && !scan->IsCancellationRequested()) {
        scan->Cancel();
    }
}

PeerBatchSender::PersistHook PeerBatchSender::Persist() const {
    std::lock_guard lock(m_mutex);
    return m_persist;
}

void PeerBatchSender::SetPersist(PersistHook hook) {
    std::lock_guard lock(m_mutex);
    m_persist = std::move(hook);
}

// The scan, the persist hook and the upload limit are kept, as they do not belong to one attempt's
// batch.
void PeerBatchSender::Reset() {
    std::lock_guard lock(m_mutex);
    m_paths.reset();
    m_map.reset();
    m_resumeOffset = 0;
}

namespace {

std::vector<std::string> FoldersOf(std::vector<MappedFile>::const_iterator first,
                                   std::vector<MappedFile>::const_iterator last) {
    std::vector<std::string> folders;
    std::unordered_set<std::string> seen;
    for (; first != last; ++first) {
        std::string folder = batchfs::ParentOf(first->AbsolutePath);
        if (folder.empty()) {
            folder = first->AbsolutePath;
        }
        // The set decides whether a folder is new and the vector keeps the order of first
        // appearance: files in A, B, A give A, B.
        if (seen.insert(folder).second) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

}  // namespace

std::vector<std::string> PeerBatchSender::SourceFolders(const VirtualBatchMap& map, std::int64_t offset,
                                                        std::int64_t count) {
    // The end is capped when the sum would overflow: an offset of INT64_MAX - 10 with a count of
    // 100 gives INT64_MAX.
    const std::int64_t end = count > 0 && offset > INT64_MAX - count ? INT64_MAX : offset + count;
    // Files are in virtual order: the range holds the files from the first that ends above the offset to the last
    // that starts below the end.
    const auto first = std::partition_point(map.Files.begin(), map.Files.end(),
                                            [&](const MappedFile& f) { return f.VirtualEndByte <= offset; });
    // With files at [0, 100) and [100, 250), offset 100 and count 50, the first ends at 100 and is
    // skipped, while the second starts below 150 and is kept. Both searches need the files sorted.
    const auto last =
        std::partition_point(first, map.Files.end(), [&](const MappedFile& f) { return f.VirtualStartByte < end; });
    return FoldersOf(first, last);
}

std::vector<std::string> PeerBatchSender::SourceFolders(const VirtualBatchMap& map) {
    // No range test is applied here: a range from offset 0 would skip an empty file at the very
    // start, since its end is not above 0.
    return FoldersOf(map.Files.begin(), map.Files.end());
}

}  // namespace brevantix
