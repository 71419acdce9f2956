#pragma once
// The operating system's idle inhibition, held by keeping one `systemd-inhibit` child alive.
#include <memory>

namespace brevantix {

// WakeLock: Lock starts `systemd-inhibit ... sleep infinity` (found on PATH, no shell); the
// inhibition lasts as long as that child lives, and Release kills it with SIGKILL. Neither throws:
// failures are logged as warnings. A child is always reaped, also one that exits on its own before
// Release (a reaper thread waits for it).
//
// Thread safety: none; WakeLockCoordinator drives it under its lock. The process must not ignore
// SIGCHLD (the reaper relies on waiting for its own child).
class WakeLock {
public:
    WakeLock();
    ~WakeLock();
    WakeLock(const WakeLock&) = delete;
    WakeLock& operator=(const WakeLock&) = delete;

    // Takes the wake lock unless it is held. When the child cannot be started, logs a warning and
    // stays not held.
    void Lock() noexcept;
    // Drops the wake lock if it is held: kills the child unless it already exited, and reaps it.
    void Release() noexcept;
    void Dispose() noexcept { Release(); }

private:
    class Child;
    // m_child: the last child started; kept after a release until the next Lock replaces it.
    std::shared_ptr<Child> m_child;
    bool m_held = false;
};

}  // namespace brevantix
