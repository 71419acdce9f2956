#include "engine/batch/virtual_chunk_writer.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

constexpr size_t kEarlyWritebackBytes = 256 * 1024;

[[noreturn]] void AccessDenied(const std::string& target) {
    throw SecurityException("Access denied to path '" + target + "'.");
}

// Creates the folders from the root down to folder, each a real folder: a link planted anywhere below
// the root is refused instead of followed out of it. Folders in `checked` were made and checked before.
void EnsureRealFolders(const std::string& root, const std::string& folder, const std::string& target,
                       std::unordered_set<std::string>& checked) {
    if (checked.contains(folder)) return;
    std::string path = root.substr(0, root.size() - 1);
    std::string_view rest = std::string_view(folder).substr(std::min(folder.size(), root.size()));
    size_t start = 0;
    while (start < rest.size()) {
        size_t slash = rest.find('/', start);
        std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        path += '/';
        path += seg;
        if (!checked.contains(path)) {
            if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) ThrowErrno("create folder '" + path + "'", errno);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) ThrowErrno("stat '" + path + "'", errno);
            if (!S_ISDIR(st.st_mode)) AccessDenied(target);
            checked.insert(path);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

int OpenTarget(const std::string& path, bool createNew, batchfs::UniqueFd& out) {
    if (const int fault = batchfs::InjectedFault(path); fault != 0) return fault;
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_CREAT | (createNew ? O_EXCL : 0);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return errno;
    batchfs::UniqueFd guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
    out = std::move(guard);
    return 0;
}

// Brings every file to the storage device (fdatasync). With several files, writeback of all of them is started
// first, so that the device sees one stream of writes. Throws on the first file that fails.
void SyncFiles(const std::vector<std::pair<std::string, batchfs::UniqueFd>>& files, const std::stop_token& cancel) {
    if (files.size() > 1)
        for (const auto& [path, fd] : files) ::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (const auto& [path, fd] : files) {
        if (cancel.stop_requested()) throw OperationCanceledException();
        if (const int fault = batchfs::InjectedFault(path); fault != 0) ThrowErrno("flush '" + path + "'", fault);
        if (::fdatasync(fd.Get()) != 0) ThrowErrno("flush '" + path + "'", errno);
    }
}

void CloseAll(std::vector<std::pair<std::string, batchfs::UniqueFd>>& files) {
    std::exception_ptr first;
    for (auto& [path, fd] : files) {
        if (int err = fd.Close(); err != 0 && !first) {
            try {
                ThrowErrno("close '" + path + "'", err);
            } catch (...) {
                first = std::current_exception();
            }
        }
    }
    files.clear();
    if (first) std::rethrow_exception(first);
}

}  // namespace

std::string VirtualChunkWriteSession::ResolveTarget(const std::string& stagingRoot, const std::string& relativePath) {
    const std::string rel = batchfs::SlashedBatchPath(relativePath);
    std::string target = batchfs::FullPath(stagingRoot + rel);
    if (rel.empty() || rel.front() == '/' || target.compare(0, stagingRoot.size(), stagingRoot) != 0 ||
        target.size() == stagingRoot.size()) {
        spdlog::warn("[Security] Directory traversal attempt blocked! Path: {}", target);
        AccessDenied(target);
    }
    return target;
}

VirtualChunkWriteSession::VirtualChunkWriteSession(const VirtualBatchMap& map, const std::string& stagingFolder)
    : m_map(map), m_stagingRoot(batchfs::FullPath(stagingFolder)) {
    if (m_stagingRoot.back() != '/') m_stagingRoot.push_back('/');
    // Every target is checked before anything is created.
    m_targets.reserve(map.Files.size());
    for (const auto& file : map.Files) m_targets.push_back(ResolveTarget(m_stagingRoot, file.RelativePath));
    std::filesystem::create_directories(m_stagingRoot);
    std::unordered_set<std::string> checked;
    for (size_t i = 0; i < map.Files.size(); ++i)
        EnsureRealFolders(m_stagingRoot, batchfs::ParentOf(m_targets[i]), m_targets[i], checked);
    for (size_t i = 0; i < map.Files.size(); ++i) {
        const auto& file = map.Files[i];
        if (file.Length != 0) continue;
        struct stat st {};
        if (::lstat(m_targets[i].c_str(), &st) == 0) continue;
        if (IsDirectoryMarkerPath(file.RelativePath)) continue;  // its folder exists now; the marker is never written
        batchfs::UniqueFd fd;
        if (int err = OpenTarget(m_targets[i], true, fd); err != 0) ThrowErrno("create '" + m_targets[i] + "'", err);
        if (int err = fd.Close(); err != 0) ThrowErrno("close '" + m_targets[i] + "'", err);
    }
}

VirtualChunkWriteSession::~VirtualChunkWriteSession() {
    try {
        Dispose();
    } catch (const std::exception& e) {
        spdlog::debug("[ChunkWriter] Close failed: {}", e.what());
    }
}

size_t VirtualChunkWriteSession::FindStartIndex(int64_t offset) const {
    const auto& files = m_map.Files;
    if (m_lastIndex < files.size() && files[m_lastIndex].VirtualStartByte <= offset &&
        offset < files[m_lastIndex].VirtualEndByte)
        return m_lastIndex;
    // Forward from the last file written when the offset lies at or past it; from the start when it lies before
    // (a range written again), since every file after it would match an earlier offset too.
    const size_t from = m_lastIndex < files.size() && files[m_lastIndex].VirtualStartByte <= offset ? m_lastIndex : 0;
    for (size_t i = from; i < files.size(); ++i)
        if (files[i].VirtualEndByte > offset) return i;
    return files.size();
}

int VirtualChunkWriteSession::GetOrOpenStream(size_t index) {
    auto it = m_openStreams.find(index);
    if (it != m_openStreams.end()) return it->second.Get();
    batchfs::UniqueFd fd;
    if (int err = OpenTarget(m_targets[index], false, fd); err != 0) ThrowErrno("open '" + m_targets[index] + "'", err);
    if (m_map.Files[index].Length >= batchfs::kSequentialHintBytes)
        ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return m_openStreams.emplace(index, std::move(fd)).first->second.Get();
}

void VirtualChunkWriteSession::WriteChunk(int64_t offset, std::span<const uint8_t> bytes, std::stop_token cancel) {
    if (bytes.empty()) return;
    const int64_t end = CheckedAdd(offset, static_cast<int64_t>(bytes.size()));
    const auto& files = m_map.Files;
    for (size_t i = FindStartIndex(offset); i < files.size(); ++i) {
        if (cancel.stop_requested()) throw OperationCanceledException();
        const auto& file = files[i];
        if (file.VirtualStartByte >= end) break;
        if (offset >= file.VirtualEndByte) continue;
        const int64_t from = std::max(offset, file.VirtualStartByte);
        const int64_t to = std::min(file.VirtualEndByte, end);
        if (to <= from) continue;
        const int fd = GetOrOpenStream(i);
        const uint8_t* data = bytes.data() + (from - offset);
        size_t left = static_cast<size_t>(to - from);
        int64_t position = from - file.VirtualStartByte;
        if (const int fault = batchfs::InjectedFault(m_targets[i]); fault != 0)
            ThrowErrno("write '" + m_targets[i] + "'", fault);
        if (m_writebackFile != i || m_writebackTo != position) {
            m_writebackFile = i;
            m_writebackFrom = position;
        }
        while (left > 0) {
            ssize_t n = ::pwrite(fd, data, left, position);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                spdlog::debug("[ChunkWriter] Failed to write to {}: {}", m_targets[i], std::strerror(err));
                ThrowErrno("write '" + m_targets[i] + "'", err);
            }
            data += n;
            left -= static_cast<size_t>(n);
            position += n;
        }
        // Written bytes go to the device soon (without waiting for it), so that the flush at the next commit finds
        // little left to write and the device stays busy while chunks keep arriving.
        m_writebackTo = position;
        if (m_writebackTo - m_writebackFrom >= static_cast<int64_t>(kEarlyWritebackBytes)) {
            ::sync_file_range(fd, m_writebackFrom, m_writebackTo - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
            m_writebackFrom = m_writebackTo;
        }
        m_lastIndex = i;
        if (to == file.VirtualEndByte) {
            // Written up to its end: offsets only grow within a session, so the handle is needed again only for
            // the flush. (Written again later after all, the file is simply opened again.)
            auto open = m_openStreams.find(i);
            batchfs::UniqueFd done = std::move(open->second);
            m_openStreams.erase(open);
            m_writtenFiles.erase(i);
            if (m_completed.size() < kMaxHeldFiles) {
                m_completed.emplace_back(m_targets[i], std::move(done));
            } else {
                if (int err = done.Close(); err != 0) ThrowErrno("close '" + m_targets[i] + "'", err);
                ++m_closedUnflushed;
            }
        } else {
            m_writtenFiles.insert(i);
        }
    }
}

void VirtualChunkWriteSession::Flush(std::stop_token cancel) {
    DetachFlush(cancel)(cancel);
}

std::function<void(std::stop_token)> VirtualChunkWriteSession::DetachFlush(std::stop_token cancel) {
    // The job gets the handles of the completed files and duplicates of the open ones written since the last
    // flush; an fdatasync through a duplicate covers every byte written through the original.
    auto files = std::make_shared<std::vector<std::pair<std::string, batchfs::UniqueFd>>>(std::move(m_completed));
    m_completed.clear();
    for (size_t index : m_writtenFiles) {
        if (cancel.stop_requested()) throw OperationCanceledException();
        auto it = m_openStreams.find(index);
        if (it == m_openStreams.end()) throw ObjectDisposedException("The staging file was closed before its flush.");
        const int copy = ::fcntl(it->second.Get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) ThrowErrno("flush '" + m_targets[index] + "'", errno);
        files->emplace_back(m_targets[index], batchfs::UniqueFd(copy));
    }
    m_writtenFiles.clear();
    if (m_closedUnflushed > 0) {
        // Files were closed unflushed: syncfs covers them and every other file of the staging folder. (Linux
        // reports write-back errors of the file system through syncfs since 5.8.) The staging tree is made of
        // real folders created here, so it lies on the one file system of its root.
        m_closedUnflushed = 0;
        if (!m_root.Valid()) {
            const int fd = ::open(m_stagingRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) ThrowErrno("open '" + m_stagingRoot + "'", errno);
            m_root = batchfs::UniqueFd(fd);
        }
        const int copy = ::fcntl(m_root.Get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) ThrowErrno("flush '" + m_stagingRoot + "'", errno);
        auto root = std::make_shared<batchfs::UniqueFd>(copy);
        return [files, root, path = m_stagingRoot](std::stop_token stop) {
            (void)files;  // held, with their locks, until the job is dropped
            if (stop.stop_requested()) throw OperationCanceledException();
            if (const int fault = batchfs::InjectedFault(path); fault != 0) ThrowErrno("flush '" + path + "'", fault);
            if (::syncfs(root->Get()) != 0) ThrowErrno("flush '" + path + "'", errno);
        };
    }
    // The handles close when the job is dropped, not when it ends: their locks keep other writers out of the
    // files until the caller has recorded what the flush made durable.
    return [files](std::stop_token stop) { SyncFiles(*files, stop); };
}

void VirtualChunkWriteSession::Dispose() {
    std::exception_ptr first;
    for (auto& [index, fd] : m_openStreams) {
        if (int err = fd.Close(); err != 0 && !first) {
            try {
                ThrowErrno("close '" + m_targets[index] + "'", err);
            } catch (...) {
                first = std::current_exception();
            }
        }
    }
    m_openStreams.clear();
    m_writtenFiles.clear();
    try {
        CloseAll(m_completed);
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    m_completed.clear();
    m_closedUnflushed = 0;
    m_writebackFile = SIZE_MAX;
    m_root.Reset();
    if (first) std::rethrow_exception(first);
}

}  // namespace brevantix
