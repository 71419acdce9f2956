#pragma once
// HubStorageThreads: the threads that read linked storage, apart from the worker pool and the shared blocking
// pool, since a read of a dead mount may hang for as long as the mount does.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brevantix {

// A job runs at once: on an idle thread, or on a new one when none is idle, so a hung job never holds up
// another. An idle thread waits kIdleTime for the next job, then ends. Callers bound how many jobs may run.
// Thread-safety: Run may be called from any thread.
class HubStorageThreads {
public:
    static constexpr std::chrono::seconds kIdleTime{30};

    // The process-wide threads; never destroyed, so a hung job may outlive every other object.
    static HubStorageThreads& Shared();

    // `job` must not throw.
    void Run(std::function<void()> job);

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_idle = 0;
};

}  // namespace brevantix
