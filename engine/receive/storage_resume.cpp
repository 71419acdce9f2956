/*
 * Hashes the staged bytes of the last committed range again and compares the result with the hash
 * in the checkpoint. The range is given in offsets of the whole batch, so each file contributes
 * just its overlap with it, in manifest order.
 */
#include "engine/receive/storage_resume.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {
constexpr std::int64_t kReadSize = 262'144;
}

bool StorageResumeInspector::VerifyCheckpoint(const NetworkManifest& manifest, const std::string& stagingPath,
                                              const TransferStorageCheckpoint& checkpoint, const PathMapping& mapping) {
    if (!checkpoint.RangeHash) return true;
    const std::int64_t start = checkpoint.RangeStart;
    const std::int64_t end = checkpoint.SafeOffset;
    // An empty range (start equal to end) passes this test and is compared as the hash of no
    // bytes.
    if (start < 0 || end < start || end > manifest.TotalVirtualBytes) return false;

    Sha256Hex hash;
    std::vector<char> buffer(static_cast<std::size_t>(kReadSize));
    for (const auto& file : manifest.Files) {
        // Files without bytes in the range (empty files and empty-folder markers, which are never staged) add
        // nothing to the hash.
        if (file.VirtualEndByte <= start || file.VirtualStartByte >= end || file.Length == 0) continue;
        const std::string path = mapping ? mapping(file) : batchfs::JoinBatchPath(stagingPath, file.RelativePath);
        batchfs::UniqueFd fd;
        if (int err = batchfs::OpenSharedRead(path, fd); err != 0) ThrowErrno("open '" + path + "'", err);
        // The overlap in file terms: a file at [100, 400) and a range [250, 1000) give position
        // 150 and 150 bytes remaining.
        std::int64_t position = std::max(start, file.VirtualStartByte) - file.VirtualStartByte;
        std::int64_t remaining = std::min(end, file.VirtualEndByte) - std::max(start, file.VirtualStartByte);
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min(remaining, kReadSize));
            // pread may return less than asked; the loop advances by what arrived and asks for the
            // rest.
            const ssize_t got = ::pread(fd.Get(), buffer.data(), want, static_cast<off_t>(position));
            if (got < 0) {
                if (errno == EINTR) continue;
                ThrowErrno("read '" + path + "'", errno);
            }
            if (got == 0) return false;
            hash.Update(buffer.data(), static_cast<std::size_t>(got));
            position += got;
            remaining -= got;
        }
    }
    // The comparison is exact text, so the stored hash must use the upper-case digits that Final
    // produces.
    return hash.Final() == *checkpoint.RangeHash;
}

}  // namespace brevantix
