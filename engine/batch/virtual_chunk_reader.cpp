/*
 * Checks a batch's source files before a send and then serves byte ranges of its virtual layout
 * from them. A read request is first clamped to the map, then either cut into groups of
 * neighbouring files, each read by its own session on several threads, or read file by file
 * through this session's single stream. Both ways end in the same loop, which finds the file
 * holding a position, opens it or reuses the open stream, compares it with the map and copies
 * bytes. The session keeps its stream and lookup position between requests, so sequential reads
 * inside one file need no new open.
 */
#include "engine/batch/virtual_chunk_reader.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "engine/batch/parallel_for.hpp"
#include "engine/batch/transfer_exceptions.hpp"

namespace brevantix {

namespace {

// A failure that a source check reports rather than throws, carried through ParallelFor.
struct ReportedSourceFailure {
    // The wrapper's own type lets the catch in CheckMappedSources tell a failure to be returned
    // from one that must keep propagating, such as a failed stat.
    std::exception_ptr Failure;
};

// Length and time are those the open itself reported, so a successful check needs no second look
// at the path. The Status call stands outside the try block, so what it throws escapes instead of
// becoming a returned failure.
std::exception_ptr CheckMappedSource(const MappedFile& file) {
    auto changed = [&](const char* reason) {
        return std::make_exception_ptr(SenderFileChangedException(file.RelativePath, file.AbsolutePath, reason));
    };
    batchfs::UniqueFd fd;
    batchfs::FileStatus opened;
    if (const int err = batchfs::OpenSharedRead(file.AbsolutePath, fd, &opened); err != 0) {
        // Only a failed open asks the path: a missing file is a change, a stat failure is thrown.
        if (!batchfs::Status(file.AbsolutePath).Exists)
            return changed("the file was moved or deleted before the transfer could start.");
        try {
            ThrowSourceOpenFailure(file.RelativePath, file.AbsolutePath, err);
        } catch (...) {
            return std::current_exception();
        }
    }
    if (opened.Length != file.Length) return changed("the file changed before the transfer could start.");
    if (opened.LastWriteTimeUtc != file.LastWriteTimeUtc)
        return changed("the file was modified before the transfer could start.");
    return nullptr;
}

}  // namespace

// A worker can hand a result out of the loop only by throwing, so the failure is wrapped there and
// unwrapped in the catch. Exceptions of other types pass through to the caller.
std::exception_ptr CheckMappedSources(const VirtualBatchMap& map, std::stop_token cancel) {
    try {
        ParallelFor(
            map.Files.size(),
            [&map](std::size_t i) {
                const MappedFile& file = map.Files[i];
                if (IsDirectoryMarkerPath(file.RelativePath)) return;
                if (std::exception_ptr failure = CheckMappedSource(file)) throw ReportedSourceFailure{failure};
            },
            cancel, 512);
    } catch (const ReportedSourceFailure& reported) {
        return reported.Failure;
    }
    return nullptr;
}

// Both indices must go with the stream: a leftover m_openIndex would describe a file that is no
// longer open. The old m_openedStatus may stay, since it is read only while its fresh flag is set.
void VirtualChunkReadSession::Dispose() noexcept {
    m_stream.Reset();
    m_openedStatusFresh = false;
    m_currentIndex = -1;
    m_openIndex = -1;
}

// Returns -1 when no file holds the position. With files of 10, 0 and 5 bytes, position 10 skips
// the empty file, whose end is also 10, and gives index 2; position 15 gives -1.
int VirtualChunkReadSession::FindFileIndexForOffset(int64_t position) const {
    const auto& files = m_map.Files;
    const int count = static_cast<int>(files.size());
    auto holds = [&](int i) { return files[i].VirtualStartByte <= position && position < files[i].VirtualEndByte; };
    if (m_currentIndex != -1 && m_currentIndex < count && holds(m_currentIndex)) return m_currentIndex;
    // The map lays files back to back in its order: the holder is the first file ending after the position (empty
    // files and folder markers end where they start and never hold a byte).
    const auto first = std::partition_point(files.begin(), files.end(),
                                            [&](const MappedFile& f) { return f.VirtualEndByte <= position; });
    const int index = static_cast<int>(first - files.begin());
    return index < count && holds(index) ? index : -1;
}

// m_openIndex decides about reuse, because m_currentIndex is cleared at the end of a file while
// its stream stays open. The old stream is closed before the new open, so a failed open leaves the
// session with no stream and no stale state.
int VirtualChunkReadSession::GetOrOpenStream(int index, const MappedFile& file) {
    if (m_stream.Valid() && m_openIndex == index) {
        m_currentIndex = index;
        return m_stream.Get();
    }
    Dispose();
    batchfs::UniqueFd fd;
    if (int err = batchfs::OpenSharedRead(file.AbsolutePath, fd, &m_openedStatus); err != 0)
        ThrowSourceOpenFailure(file.RelativePath, file.AbsolutePath, err);
    m_stream = std::move(fd);
    m_currentIndex = index;
    m_openIndex = index;
    m_openedStatusFresh = true;
    return m_stream.Get();
}

void VirtualChunkReadSession::ValidateMappedFileState(const MappedFile& file) {
    // The saved status serves one check only. Clearing the flag before comparing makes the next
    // check query the file again, even if this one throws.
    if (m_openedStatusFresh) {
        // Just opened by its path: what the open saw is what a stat of the path would show now.
        m_openedStatusFresh = false;
        if (m_openedStatus.Length != file.Length)
            throw SenderFileChangedException(file.RelativePath, file.AbsolutePath,
                                             "the file changed while the transfer was in progress.");
        if (m_openedStatus.LastWriteTimeUtc != file.LastWriteTimeUtc)
            throw SenderFileChangedException(file.RelativePath, file.AbsolutePath,
                                             "the file was modified while the transfer was in progress.");
        return;
    }
    struct stat st {};
    if (::fstat(m_stream.Get(), &st) != 0) ThrowErrno("stat '" + file.AbsolutePath + "'", errno);
    if (static_cast<int64_t>(st.st_size) != file.Length)
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath,
                                         "the file changed while the transfer was in progress.");
    // By path: a file deleted or replaced since it was opened no longer shows the mapped time there.
    struct stat byPath {};
    // A stat that fails for whatever reason counts as a change, and byPath is read only after a
    // stat that succeeded.
    if (::stat(file.AbsolutePath.c_str(), &byPath) != 0 ||
        TicksFromTimespec(byPath.st_mtim) != file.LastWriteTimeUtc)
        throw SenderFileChangedException(file.RelativePath, file.AbsolutePath,
                                         "the file was modified while the transfer was in progress.");
}

int32_t VirtualChunkReadSession::ReadChunk(int64_t offset, std::span<uint8_t> buffer, std::stop_token cancel) {
    // Tested before the offset, so an empty buffer gives 0 even at the very end of the map.
    if (buffer.empty()) return 0;
    if (offset < 0 || offset >= m_map.TotalVirtualBytes)
        throw ArgumentOutOfRangeException("Offset " + std::to_string(offset) + " is out of bounds for a map of " +
                                          std::to_string(m_map.TotalVirtualBytes) +
                                          " total bytes. (Parameter 'requestedVirtualOffset')");
    // The INT32_MAX cap keeps the count within the return type. With 1000 virtual bytes, offset
    // 900 and a buffer of 256, 100 bytes are wanted.
    const size_t wanted = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(buffer.size(), INT32_MAX)),
                          m_map.TotalVirtualBytes - offset));
    if (ReadSpread(offset, buffer.first(wanted), cancel)) return static_cast<int32_t>(wanted);
    return ReadInOrder(offset, buffer.first(wanted), cancel);
}

bool VirtualChunkReadSession::ReadSpread(int64_t offset, std::span<uint8_t> buffer, const std::stop_token& cancel) {
    const auto& files = m_map.Files;
    const int64_t end = offset + static_cast<int64_t>(buffer.size());
    const int first = FindFileIndexForOffset(offset);
    // The end is exclusive, so the last byte wanted is at end - 1; end itself may belong to the
    // next file or to none.
    const int last = FindFileIndexForOffset(end - 1);
    if (first < 0 || last < 0 || last - first + 1 < kSpreadMinFiles) return false;
    // The files are cut into groups of neighbours; group g reads [bounds[g], bounds[g + 1]) with its own session.
    const int count = last - first + 1;
    // The threshold of 64 files guarantees at least two groups: 64 / 32 = 2, 100 / 32 = 3, and 300
    // / 32 = 9 is capped at 4.
    const int groups = std::min(kSpreadMaxThreads, count / (kSpreadMinFiles / 2));
    std::vector<int64_t> bounds(static_cast<size_t>(groups) + 1);
    bounds.front() = offset;
    bounds.back() = end;
    // Inner bounds lie on file starts, so no file is shared by two groups. For 100 files in three
    // groups the cuts fall at first + 33 and first + 66.
    for (int g = 1; g < groups; ++g)
        bounds[static_cast<size_t>(g)] = files[static_cast<size_t>(first + count * g / groups)].VirtualStartByte;
    Dispose();
    ParallelFor(
        static_cast<size_t>(groups),
        [&](size_t g) {
            const int64_t from = bounds[g];
            const int64_t to = bounds[g + 1];
            // Neighbouring bounds coincide when a group holds only empty files.
            if (to <= from) return;
            VirtualChunkReadSession group(m_map);
            // Groups fill disjoint parts of the buffer and share only the map, which they just
            // read, so no lock is needed. The returned count can be ignored: the range lies inside
            // the map, so the loop either fills it or throws.
            group.ReadInOrder(from, buffer.subspan(static_cast<size_t>(from - offset), static_cast<size_t>(to - from)),
                              cancel);
        },
        cancel, 1, static_cast<size_t>(groups));
    return true;
}

int32_t VirtualChunkReadSession::ReadInOrder(int64_t offset, std::span<uint8_t> buffer, const std::stop_token& cancel) {
    const size_t wanted = buffer.size();
    int64_t position = offset;
    size_t done = 0;
    while (done < wanted && position < m_map.TotalVirtualBytes) {
        if (cancel.stop_requested()) throw OperationCanceledException();
        const int index = FindFileIndexForOffset(position);
        if (index < 0)
            throw ArgumentOutOfRangeException("No mapped file found for virtual offset " + std::to_string(position) +
                                              ". (Parameter 'requestedVirtualOffset')");
        const MappedFile& file = m_map.Files[static_cast<size_t>(index)];
        const int fd = GetOrOpenStream(index, file);
        ValidateMappedFileState(file);
        const int64_t inFile = position - file.VirtualStartByte;
        // Stops at the end of this file or of the buffer. For a file at [100, 150), position 130
        // and 64 bytes left, it reads 20 bytes from file offset 30, and the next pass starts at
        // 150.
        const size_t count = static_cast<size_t>(std::min<int64_t>(file.VirtualEndByte - position,
                                                                   static_cast<int64_t>(wanted - done)));
        if (const int fault = batchfs::InjectedFault(file.AbsolutePath); fault != 0)
            ThrowErrno("read '" + file.AbsolutePath + "'", fault);
        ssize_t n = ::pread(fd, buffer.data() + done, count, inFile);
        if (n < 0) {
            // Saved at once, since logging may overwrite errno. An interrupted read repeats the
            // whole pass, including the cancellation and file checks.
            const int err = errno;
            if (err == EINTR) continue;
            spdlog::debug("[ChunkReader] Read failed for {} at offset {}: {}", file.AbsolutePath, inFile,
                          std::strerror(err));
            ThrowErrno("read '" + file.AbsolutePath + "'", err);
        }
        // The count is above zero here, so zero bytes means the file ended early, having shrunk
        // after its check.
        if (n == 0)
            throw SenderFileChangedException(file.RelativePath, file.AbsolutePath, "file ended before expected length.");
        done += static_cast<size_t>(n);
        position += n;
        // Drops only the lookup hint; the stream stays open until another file is needed or the
        // session is disposed.
        if (position >= file.VirtualEndByte) m_currentIndex = -1;
    }
    return static_cast<int32_t>(done);
}

}  // namespace brevantix
