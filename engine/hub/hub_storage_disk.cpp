/*
 * Reads file and folder facts through POSIX calls. The throwing operations share one path: the
 * text is checked, made absolute, then handed to stat or opendir, and folder entries come one at a
 * time from NextEntry. Read and List turn stat data into entries through Describe, while Walk
 * reports names and kinds only. Apart from the shared instance nothing is kept between calls, so
 * each answer is a snapshot that may be outdated on return.
 */
#include "engine/hub/hub_storage_disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"

namespace brevantix {
namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// A blank path would name the working folder; a null character would cut the path short.
void RequireUsablePath(const std::string& path) {
    if (IsBlank(path)) throw ArgumentException("The path is empty.", "path");
    if (path.find('\0') != std::string::npos) {
        throw ArgumentException("The path contains a null character.", "path");
    }
}

DirHandle OpenDirectory(const std::string& path) {
    // The handle owns the stream, so it is closed on every way out, including a throw from a
    // visitor or a failed lstat; a null handle closes nothing.
    DirHandle dir(::opendir(path.c_str()), &::closedir);
    if (!dir) ThrowErrno("list '" + path + "'", errno);
    return dir;
}

// The next entry other than "." and ".."; null at the end.
const dirent* NextEntry(DIR* dir, const std::string& path) {
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno must be zero before each call or an older error would look like a failed read.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ThrowErrno("list '" + path + "'", errno);
            return nullptr;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

HubStorageEntry Describe(std::string name, std::string fullPath, const struct stat& info, bool listed) {
    HubStorageEntry entry;
    entry.Name = std::move(name);
    entry.FullPath = std::move(fullPath);
    entry.IsDirectory = S_ISDIR(info.st_mode);
    // The size that stat gives for a folder describes the directory itself, not its contents, so
    // it is replaced by 0.
    entry.Length = entry.IsDirectory ? 0 : static_cast<std::int64_t>(info.st_size);
    entry.LastWriteTimeUtc = DateTimeOffset{TicksFromTimespec(info.st_mtim), 0};
    entry.HasChildren = listed && entry.IsDirectory;
    return entry;
}

}  // namespace

const std::shared_ptr<HubStorageDisk>& HubStorageDisk::Instance() {
    static const auto instance = std::make_shared<HubStorageDisk>();
    return instance;
}

std::optional<HubStorageEntry> HubStorageDisk::Read(const std::string& path) {
    RequireUsablePath(path);
    const std::string full = batchfs::FullPath(path);
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is a file, as in "/a/file.txt/x", so nothing can
        // exist there either. A link whose target is gone also ends here, since stat follows it.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno("stat '" + full + "'", errno);
    }
    HubStorageEntry entry = Describe(batchfs::LastSegment(full), full, info, false);
    // This opens the folder, so a folder that can be stated but not listed makes the whole read
    // throw.
    if (entry.IsDirectory) entry.HasChildren = HasAnyEntry(full);
    return entry;
}

std::vector<HubStorageEntry> HubStorageDisk::List(const std::string& path) {
    RequireUsablePath(path);
    const std::string full = batchfs::FullPath(path);
    DirHandle dir = OpenDirectory(full);
    std::vector<HubStorageEntry> entries;
    while (const dirent* item = NextEntry(dir.get(), full)) {
        struct stat info {};
        // The lookup is relative to the open folder, so it stays with that folder even if its path
        // is renamed meanwhile. Without the flag a link would be described as its target and pass
        // the filter below.
        if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed since the listing
            ThrowErrno("lstat '" + batchfs::Join(full, item->d_name) + "'", errno);
        }
        // Links are never followed; pipes, sockets and devices cannot be sent.
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
        entries.push_back(Describe(item->d_name, batchfs::Join(full, item->d_name), info, true));
    }
    return entries;
}

void HubStorageDisk::Walk(
    const std::string& path,
    const std::function<bool(std::string_view name, const std::string& fullPath, bool isDirectory)>& visit) {
    RequireUsablePath(path);
    const std::string full = batchfs::FullPath(path);
    DirHandle dir = OpenDirectory(full);
    while (const dirent* item = NextEntry(dir.get(), full)) {
        bool isDirectory = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed since the listing
                ThrowErrno("lstat '" + batchfs::Join(full, item->d_name) + "'", errno);
            }
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
            isDirectory = S_ISDIR(info.st_mode);
        } else if (item->d_type != DT_DIR && item->d_type != DT_REG) {
            continue;  // a link, pipe, socket or device
        }
        // The name points into the directory stream's buffer, which the next readdir may
        // overwrite; a visitor that keeps it must copy it.
        if (visit(item->d_name, batchfs::Join(full, item->d_name), isDirectory)) return;
    }
}

bool HubStorageDisk::HasAnyEntry(const std::string& path) {
    RequireUsablePath(path);
    const std::string full = batchfs::FullPath(path);
    DirHandle dir = OpenDirectory(full);
    // Links and devices count here although List leaves them out, so a folder holding one link
    // gives true here and an empty listing there.
    return NextEntry(dir.get(), full) != nullptr;
}

bool HubStorageDisk::Exists(const std::string& path, bool wantDirectory) {
    if (IsBlank(path) || path.find('\0') != std::string::npos) return false;
    const std::string full = batchfs::FullPath(path);
    if (batchfs::InjectedFault(full) != 0) return false;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) return false;
    // Anything that is not a directory matches when wantDirectory is false, pipes and devices
    // included.
    return S_ISDIR(info.st_mode) == wantDirectory;
}

}  // namespace brevantix
