/*
 * Wraps the POSIX calls under batch file access and turns their results into FileStatus values,
 * owned descriptors and path strings. The two stat functions and ResolveFinalTarget throw on
 * unexpected errors, while the two open functions return an errno and set their outputs only on
 * success. Status, LinkStatus and both opens ask InjectedFault before the system call, so an
 * installed injector can fail them with an errno of its choice. The path helpers work on text
 * alone, except that FullPath reads the working folder for a relative path.
 */
#include "engine/batch/batch_file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"

namespace brevantix::batchfs {

namespace {

FileStatus FromStat(const struct stat& st) {
    FileStatus s;
    s.Exists = true;
    s.IsDirectory = S_ISDIR(st.st_mode);
    s.IsRegular = S_ISREG(st.st_mode);
    s.IsLink = S_ISLNK(st.st_mode);
    s.Length = static_cast<int64_t>(st.st_size);
    s.LastWriteTimeUtc = TicksFromTimespec(st.st_mtim);
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    return s;
}

// Lets InjectedFault skip the mutex while no injector is installed.
std::atomic<bool> g_faultsInstalled{false};
std::mutex g_faultMutex;
std::shared_ptr<const FaultInjector> g_faultInjector;  // guarded by g_faultMutex

}  // namespace

void SetFaultInjector(FaultInjector injector) {
    std::lock_guard lock(g_faultMutex);
    // An empty function is stored as null, which removes the injector and clears the flag.
    g_faultInjector = injector ? std::make_shared<const FaultInjector>(std::move(injector)) : nullptr;
    g_faultsInstalled.store(g_faultInjector != nullptr, std::memory_order_release);
}

int InjectedFault(std::string_view path) {
    if (!g_faultsInstalled.load(std::memory_order_acquire)) {
        return 0;
    }
    // The call runs on a copy of the pointer, outside the lock: the injector may itself call
    // SetFaultInjector without a deadlock, and it stays alive if another thread replaces it
    // meanwhile.
    std::shared_ptr<const FaultInjector> injector;
    {
        std::lock_guard lock(g_faultMutex);
        injector = g_faultInjector;
    }
    return injector ? (*injector)(path) : 0;
}

FileStatus Status(const std::string& path) {
    if (const int fault = InjectedFault(path); fault != 0) {
        ThrowErrno("stat '" + path + "'", fault);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent is a file, as in /a/file.txt/x, and counts as missing too. A
        // link whose target is gone also ends here, while LinkStatus reports that link as
        // existing.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        ThrowErrno("stat '" + path + "'", errno);
    }
    return FromStat(st);
}

FileStatus LinkStatus(const std::string& path) {
    if (const int fault = InjectedFault(path); fault != 0) {
        ThrowErrno("lstat '" + path + "'", fault);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        ThrowErrno("lstat '" + path + "'", errno);
    }
    return FromStat(st);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without this test a self-move would close the descriptor it has to keep.
    if (this != &o) {
        Reset();
        m_fd = o.Release();
    }
    return *this;
}

int UniqueFd::Release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset() noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int UniqueFd::Close() noexcept {
    if (m_fd < 0) return 0;
    int rc = ::close(m_fd);
    // Dropped even when close fails: Linux has freed the number by then, and a second close could
    // hit a file that another thread has just opened.
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

int OpenSharedRead(const std::string& path, UniqueFd& out, FileStatus* status) {
    if (const int fault = InjectedFault(path); fault != 0) {
        return fault;
    }
    // Non-blocking, so that a pipe opened here cannot block the caller; a special file is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    // From here on each early return closes the descriptor; the errno to return is read before the
    // guard's destructor runs.
    UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return EINVAL;
    // Reads of a regular file ignore O_NONBLOCK; anything else gets blocking reads back.
    if (!S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return errno;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno;
    // The default read-ahead covers a small file whole: the hint would only cost a call per file.
    if (st.st_size >= kSequentialHintBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (status) *status = FromStat(st);
    out = std::move(guard);
    return 0;
}

int OpenExclusiveWrite(const std::string& path, bool createNew, UniqueFd& out) {
    if (const int fault = InjectedFault(path); fault != 0) {
        return fault;
    }
    // O_CREAT is set either way, so a missing file is created without createNew too. There is no
    // O_TRUNC: an existing file keeps its bytes, also when the lock is refused.
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_CREAT | (createNew ? O_EXCL : 0);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return errno;
    UniqueFd guard(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
    out = std::move(guard);
    return 0;
}

std::string ResolveFinalTarget(const std::string& path) {
    std::string current = path;
    // The bound is inclusive: 40 links are followed in hops 0 to 39, and hop 40 looks at what the
    // last one names. A 41st link ends in ELOOP.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return current;  // broken: caller checks existence
            ThrowErrno("lstat '" + current + "'", errno);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // One byte more than the reported length, so a completely filled buffer shows that the
        // link grew between lstat and readlink. A reported size of 0 gets 256 bytes.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) ThrowErrno("readlink '" + current + "'", errno);
        if (static_cast<size_t>(n) >= buf.size()) throw IOException("Link target of '" + current + "' changed.", EIO);
        std::string target(buf.data(), static_cast<size_t>(n));
        if (target.empty()) throw IOException("Link '" + current + "' has an empty target.", ENOENT);
        // A relative target starts at the link's own folder: /a/b/link with target ../c gives
        // /a/c.
        current = target.front() == '/' ? FullPath(target) : FullPath(Join(ParentOf(FullPath(current)), target));
    }
    throw IOException("Too many levels of symbolic links: '" + path + "'", ELOOP);
}

std::string FullPath(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (!p.is_absolute()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) ThrowErrno("getcwd", ec.value());
        p = cwd / p;
    }
    // Normalising "/a/./b/" leaves "/a/b/", so the trailing slash is cut separately; "/" itself
    // stays.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ParentOf(std::string_view fullPath) {
    auto pos = fullPath.find_last_of('/');
    if (pos == std::string_view::npos) return {};
    if (pos == 0) return "/";
    return std::string(fullPath.substr(0, pos));
}

std::string LastSegment(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    auto pos = path.find_last_of('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string Join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

std::string SlashedBatchPath(std::string_view relativePath) {
    std::string out(relativePath);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string JoinBatchPath(std::string_view folder, std::string_view relativePath) {
    // Only the relative part is converted; a '\' in the folder is kept as an ordinary character of
    // its name.
    return Join(folder, SlashedBatchPath(relativePath));
}

}  // namespace brevantix::batchfs
