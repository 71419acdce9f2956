/*
 * Turns lstat and stat results into entry records, for one path or for a folder's accepted names.
 * Both routes end in the same helper, so a listed entry and a singly read one follow the same
 * rules for links and absence. No state is kept between calls.
 */
#include "engine/receive/receive_file_system.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {

// Fills the record from lstat and, for a link, from its target. A dangling link reads as a file of
// length 0 with the link's own time.
std::optional<ReceivePathInfo> Describe(const std::string& fullPath, std::string name) {
    struct stat own {};
    if (::lstat(fullPath.c_str(), &own) != 0) {
        // Saved first, because building the message string may change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::nullopt;
        ThrowErrno("read '" + fullPath + "'", err);
    }
    ReceivePathInfo info;
    info.Name = std::move(name);
    info.IsLink = S_ISLNK(own.st_mode);
    struct stat target = own;
    // stat follows the link, so kind, length and time come from the target; ELOOP, as from a link
    // pointing to itself, counts as dangling.
    if (info.IsLink && ::stat(fullPath.c_str(), &target) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && err != ELOOP) ThrowErrno("read '" + fullPath + "'", err);
        target = own;
        target.st_mode = S_IFREG;
        // lstat gives a link's size as the length of its target text, which is not a content
        // length.
        target.st_size = 0;
    }
    info.IsDirectory = S_ISDIR(target.st_mode);
    info.Length = info.IsDirectory ? 0 : static_cast<std::int64_t>(target.st_size);
    info.LastWriteTicks = TicksFromTimespec(target.st_mtim);
    return info;
}

}  // namespace

const ReceiveFileSystem& ReceiveFileSystem::Default() {
    static const ReceiveFileSystem instance;
    return instance;
}

std::optional<ReceivePathInfo> ReceiveFileSystem::Read(const std::string& path) const {
    const std::string full = batchfs::FullPath(path);
    return Describe(full, batchfs::LastSegment(full));
}

std::vector<ReceivePathInfo> ReceiveFileSystem::List(const std::string& directory,
                                                     const std::function<bool(const std::string&)>& contains) const {
    const std::string full = batchfs::FullPath(directory);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(full.c_str()), &::closedir);
    if (!dir) ThrowErrno("list '" + full + "'", errno);
    std::vector<ReceivePathInfo> result;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared every round because a lookup in the previous one may have left ENOENT behind.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) ThrowErrno("list '" + full + "'", errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !contains(name)) continue;
        // An entry removed between listing and reading is simply not there.
        if (auto info = Describe(batchfs::Join(full, name), name)) result.push_back(std::move(*info));
    }
    return result;
}

}  // namespace brevantix
