#include "engine/hub/hub_storage_threads.hpp"

#include <thread>
#include <utility>

namespace brevantix {

HubStorageThreads& HubStorageThreads::Shared() {
    static HubStorageThreads* const shared = new HubStorageThreads();
    return *shared;
}

void HubStorageThreads::Run(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // Every queued job has an idle thread to take it.
        if (m_idle >= m_jobs.size()) {
            m_wake.notify_one();
            return;
        }
    }
    std::thread([this] { Work(); }).detach();
}

void HubStorageThreads::Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            ++m_idle;
            const bool woken = m_wake.wait_for(lock, kIdleTime, [&] { return !m_jobs.empty(); });
            --m_idle;
            if (!woken) return;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the thread waits again
        lock.lock();
    }
}

}  // namespace brevantix
