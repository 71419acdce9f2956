#pragma once
// Helpers for the batch data path tests: file times, links, locks and running as another user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "engine/core/time.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

namespace fs = std::filesystem;

inline constexpr int64_t kTicks20240501 = 638'501'556'302'500'000;  // 2024-05-01T10:20:30.25Z

inline timespec TimespecFromTicks(int64_t ticks) {
    int64_t unixTicks = ticks - kUnixEpochTicks;
    int64_t sec = unixTicks / kTicksPerSecond;
    int64_t rem = unixTicks % kTicksPerSecond;
    if (rem < 0) {
        rem += kTicksPerSecond;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

inline void SetMtime(const fs::path& p, int64_t ticks) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = TimespecFromTicks(ticks);
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

inline int64_t Mtime(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat");
    return TicksFromTimespec(st.st_mtim);
}

// Holds an exclusive flock on a file through its own descriptor, as another process would.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const fs::path& p) : m_fd(::open(p.c_str(), O_RDWR | O_CLOEXEC)) {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("flock");
    }
    ~ExclusiveLock() { ::close(m_fd); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    int m_fd;
};

// Runs the scope with the effective user "nobody" so that permission bits apply even when the
// tests run as root. Only usable when the process may switch back.
class AsNobody {
public:
    AsNobody() : m_active(::geteuid() == 0) {
        if (m_active && ::seteuid(65534) != 0) throw std::runtime_error("seteuid");
    }
    ~AsNobody() {
        if (m_active && ::seteuid(0) != 0) std::abort();
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    bool m_active;
};

// A token whose cancellation was already requested.
inline std::stop_token CancelledToken() {
    static std::stop_source* source = [] {
        auto* s = new std::stop_source();
        s->request_stop();
        return s;
    }();
    return source->get_token();
}

// Makes a temp folder reachable for "nobody".
inline void OpenUp(const testkit::TempDir& dir) { fs::permissions(dir.Path(), fs::perms::all); }

}  // namespace brevantix::testing
