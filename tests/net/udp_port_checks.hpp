#pragma once
// Checks on UDP ports from outside the allocator: whether a port's lease lock is free and whether the port binds.
#include <fcntl.h>
#include <sys/file.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/unique_fd.hpp"
#include "engine/core/errors.hpp"

namespace brevantix::testing {

// True when nobody holds the lease lock of `port` in the lease folder `dir`.
inline bool LockFileIsFree(const std::filesystem::path& dir, int32_t port) {
    UniqueFd fd(::open((dir / ("udp-" + std::to_string(port) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return fd && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
}

// True when a socket can bind `port` right now.
inline bool CanBind(int32_t port) {
    try {
        UdpPortAllocator::Bind(port);
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

}  // namespace brevantix::testing
