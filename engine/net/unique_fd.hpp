#pragma once
// Owner of one file descriptor, closed on destruction.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brevantix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return m_fd; }
    bool IsValid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return IsValid(); }
    int Release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor; returns the errno of a failed close, 0 otherwise.
    int Reset() noexcept {
        int err = 0;
        if (m_fd >= 0 && ::close(m_fd) != 0) {
            err = errno;
        }
        m_fd = -1;
        return err;
    }

private:
    int m_fd = -1;
};

}  // namespace brevantix
