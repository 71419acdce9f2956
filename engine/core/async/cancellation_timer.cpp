#include "engine/core/async/cancellation_timer.hpp"

#include "engine/core/async/cancellation_state.hpp"

namespace brevantix::detail {

CancellationTimer& CancellationTimer::Instance() {
    // Deliberately leaked: see the class comment.
    static CancellationTimer* instance = new CancellationTimer();
    return *instance;
}

uint64_t CancellationTimer::Schedule(std::chrono::steady_clock::time_point deadline,
                                     std::weak_ptr<CancellationState> state) {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Run(); });
    }
    uint64_t id = m_nextId++;
    m_queue.emplace(std::make_pair(deadline, id), std::move(state));
    m_deadlines.emplace(id, deadline);
    m_changed.notify_one();
    return id;
}

void CancellationTimer::Unschedule(uint64_t id) {
    std::weak_ptr<CancellationState> removed;  // released outside the lock
    std::lock_guard lock(m_mutex);
    auto it = m_deadlines.find(id);
    if (it == m_deadlines.end()) {
        return;
    }
    auto queued = m_queue.find(std::make_pair(it->second, id));
    removed = std::move(queued->second);
    m_queue.erase(queued);
    m_deadlines.erase(it);
}

void CancellationTimer::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            m_changed.wait(lock);
            continue;
        }
        auto first = m_queue.begin();
        auto deadline = first->first.first;
        if (std::chrono::steady_clock::now() < deadline) {
            m_changed.wait_until(lock, deadline);
            continue;
        }
        std::weak_ptr<CancellationState> weak = std::move(first->second);
        m_deadlines.erase(first->first.second);
        m_queue.erase(first);
        lock.unlock();
        if (auto state = weak.lock()) {
            state->Cancel({}, nullptr);
        }
        lock.lock();
    }
}

}  // namespace brevantix::detail
