#pragma once
// File-system primitives of the batch data path: stat with 100 ns times, descriptors with advisory
// locks (flock, never fcntl locks), link chains and lexical full paths.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix::batchfs {

struct FileStatus {
    bool Exists = false;
    bool IsDirectory = false;
    bool IsRegular = false;
    bool IsLink = false;  // only from LinkStatus
    int64_t Length = 0;
    int64_t LastWriteTimeUtc = 0;  // ticks, floored to 100 ns
    dev_t Device = 0;
    ino_t Inode = 0;
};

// Stand-in for a drive or share that vanishes, for tests: when an injector is installed, stat, open, read, write
// and flush of the batch data path first ask it about their path, and a non-zero answer fails the call with that
// errno. None is installed in the application.
using FaultInjector = std::function<int(std::string_view path)>;
void SetFaultInjector(FaultInjector injector);
// The injector's answer for `path`; 0 when none is installed.
int InjectedFault(std::string_view path);

// stat (follows links). A missing path gives Exists = false; other failures throw the errno kind.
FileStatus Status(const std::string& path);
// lstat (does not follow the last link).
FileStatus LinkStatus(const std::string& path);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    int Release() noexcept;
    void Reset() noexcept;
    // close(2) with its result: errno on failure, 0 on success.
    int Close() noexcept;

private:
    int m_fd = -1;
};

// Files from this size on are opened with a sequential-access hint.
inline constexpr std::int64_t kSequentialHintBytes = 256 * 1024;

// Opens an existing file for reading and takes a shared, non-blocking flock: other readers may
// share it, a holder of an exclusive lock makes it fail (EWOULDBLOCK). Never blocks on a pipe: a pipe,
// socket or device is refused with EINVAL. Returns 0 or the errno. On success `status`, when given, receives what
// fstat tells of the opened file.
int OpenSharedRead(const std::string& path, UniqueFd& out, FileStatus* status = nullptr);

// Opens (creating when asked) a file for writing with an exclusive, non-blocking flock.
// Returns 0 or the errno of the failure. createNew fails with EEXIST when the file exists.
int OpenExclusiveWrite(const std::string& path, bool createNew, UniqueFd& out);

// Final target of the last segment's link chain (relative targets resolved against the link's folder,
// at most kMaxLinkHops hops). The path itself when it is no link. Throws IOException (ELOOP, readlink
// failures) when the chain cannot be followed; the target may not exist.
inline constexpr int kMaxLinkHops = 40;
std::string ResolveFinalTarget(const std::string& path);

// Absolute (against the working folder) and lexically normal; no trailing "/" except for "/".
// Links are not resolved.
std::string FullPath(std::string_view path);

// Parent folder of a full path ("/" for "/x"), empty for a bare name.
std::string ParentOf(std::string_view fullPath);
// Last segment of a path after trailing "/" are removed.
std::string LastSegment(std::string_view path);
// a + "/" + b without doubling the separator.
std::string Join(std::string_view a, std::string_view b);

// A batch path splits at '\' as at '/' on the receiving side: the sender's name "a\b.txt" is b.txt in the folder a.
// SlashedBatchPath gives the path with every '\' made '/'; JoinBatchPath joins it below a folder, which is where
// staging, the checks of the staged tree and publication find that file.
std::string SlashedBatchPath(std::string_view relativePath);
std::string JoinBatchPath(std::string_view folder, std::string_view relativePath);

}  // namespace brevantix::batchfs
