#include "engine/core/wake_lock.hpp"

#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/core/child_process.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// `--what=idle --who="Brevantix" --why="File Transfer" --mode=block sleep infinity`, split as a
// shell would split it but without one.
const std::vector<std::string> kInhibitCommand = {
    "systemd-inhibit", "--what=idle", "--who=Brevantix", "--why=File Transfer", "--mode=block", "sleep", "infinity",
};

// Set by the reaper once the child has exited; until then the pid is certainly ours (a zombie is
// reaped only under Mutex, after Exited is set), so a kill made under Mutex never hits a reused pid.
struct ExitState {
    std::mutex Mutex;
    bool Exited = false;
};

void Reap(pid_t pid, ExitState& state) {
    siginfo_t info{};
    // Wait for the exit without reaping, so that the pid stays ours until Exited is set.
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    std::lock_guard lock(state.Mutex);
    state.Exited = true;
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

// One started child and the thread that reaps it.
class WakeLock::Child {
public:
    explicit Child(pid_t pid) : m_pid(pid), m_state(std::make_shared<ExitState>()) {
        try {
            m_reaper = std::thread([pid, state = m_state] { Reap(pid, *state); });
        } catch (...) {
            // Without a reaper, end and reap the child here rather than leave it running.
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
            }
            throw;
        }
    }

    ~Child() {
        try {
            Stop();
        } catch (const std::exception&) {
            // Stop already left the child to the detached reaper.
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Kills the child unless it already exited, then waits until it is reaped. When the kill
    // fails, the reaper is left to reap the child whenever it exits, and the failure is thrown.
    void Stop() {
        if (!m_reaper.joinable()) {
            return;
        }
        int killError = 0;
        {
            std::lock_guard lock(m_state->Mutex);
            if (!m_state->Exited && kill(m_pid, SIGKILL) != 0 && errno != ESRCH) {
                killError = errno;
            }
        }
        if (killError != 0) {
            m_reaper.detach();
            ThrowErrno("Could not stop systemd-inhibit", killError);
        }
        m_reaper.join();
    }

private:
    pid_t m_pid;
    std::shared_ptr<ExitState> m_state;
    std::thread m_reaper;
};

WakeLock::WakeLock() = default;

WakeLock::~WakeLock() {
    Release();
}

void WakeLock::Lock() noexcept {
    if (m_held) {
        return;
    }
    try {
        const pid_t pid = SpawnProcess(kInhibitCommand);
        m_child = std::make_shared<Child>(pid);
        spdlog::debug("[WakeLock] Linux sleep prevented.");
        m_held = true;
    } catch (const std::exception& e) {
        spdlog::warn("[WakeLock] Failed to acquire OS wake lock. error={}", DescribeException(e));
        m_held = false;
    }
}

void WakeLock::Release() noexcept {
    if (!m_held) {
        return;
    }
    try {
        if (m_child) {
            m_child->Stop();
        }
        spdlog::debug("[WakeLock] macOS/Linux sleep allowed.");
    } catch (const std::exception& e) {
        spdlog::warn("[WakeLock] Failed to release OS wake lock. error={}", DescribeException(e));
    }
    m_held = false;
}

}  // namespace brevantix
