#pragma once
// Reads any stretch of a batch's virtual byte range from the sender's source files: at most one file
// open (shared flock) per reading thread, file boundaries crossed inside one request, and every file checked
// against the map's length and last write time before each read. A request over many small files is read in
// groups on a few threads. Blocking; one send loop uses it at a time (no locks), from the blocking pool.
#include <cstdint>
#include <exception>
#include <span>
#include <stop_token>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class VirtualChunkReadSession {
public:
    explicit VirtualChunkReadSession(const VirtualBatchMap& map) : m_map(map) {}
    ~VirtualChunkReadSession() { Dispose(); }
    VirtualChunkReadSession(const VirtualChunkReadSession&) = delete;
    VirtualChunkReadSession& operator=(const VirtualChunkReadSession&) = delete;

    // Fills buffer from the virtual offset; fewer bytes only at the end of the range.
    // ArgumentOutOfRangeException for an offset outside [0, TotalVirtualBytes) (unless the buffer is empty),
    // SenderFileChangedException / SenderFileLockedException / SenderFileUnreadableException /
    // TransferSourceUnavailableException for sources that changed, are locked, cannot be read or vanished, OperationCanceledException on cancellation.
    int32_t ReadChunk(int64_t requestedVirtualOffset, std::span<uint8_t> buffer, std::stop_token cancel = {});

    // Closes the open file; the next read opens what it needs afresh. Harmless twice.
    void Dispose() noexcept;

private:
    // A request over at least kSpreadMinFiles files is cut into groups of neighbouring files read on up to
    // kSpreadMaxThreads threads, one session each: reading a small file costs a few system calls, not the disk.
    static constexpr int kSpreadMinFiles = 64;
    static constexpr int kSpreadMaxThreads = 4;

    // True when the request was read in groups; false when it crosses too few files (nothing read).
    bool ReadSpread(int64_t offset, std::span<uint8_t> buffer, const std::stop_token& cancel);
    // Reads file after file with this session's stream.
    int32_t ReadInOrder(int64_t offset, std::span<uint8_t> buffer, const std::stop_token& cancel);
    int FindFileIndexForOffset(int64_t position) const;
    int GetOrOpenStream(int index, const MappedFile& file);
    void ValidateMappedFileState(const MappedFile& file);

    const VirtualBatchMap& m_map;
    batchfs::UniqueFd m_stream;
    int m_currentIndex = -1;  // file of the open stream while reading inside it, else -1
    int m_openIndex = -1;     // file of the open stream
    // m_openedStatus: fstat of the stream at its open; m_openedStatusFresh until the first check after the open.
    batchfs::FileStatus m_openedStatus{};
    bool m_openedStatusFresh = false;
};

// Checks the mapped source files (folder markers aside) before a send starts: each must open for shared reading and
// still show its mapped length and last write time. Returns the failure of the first file in map order that does
// not (SenderFileChangedException, or SenderFileLockedException / SenderFileUnreadableException over the open's
// errno), nullptr when all do. A
// failure to stat a path other than its absence (a lost drive, say) is thrown, as batchfs::Status throws it. Many
// files are checked on several threads.
std::exception_ptr CheckMappedSources(const VirtualBatchMap& map, std::stop_token cancel = {});

}  // namespace brevantix
