#pragma once
// Internal: the process-wide timer thread behind CancellationSource::CancelAfter.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brevantix::detail {

class CancellationState;

// CancellationTimer cancels states at their deadlines from one lazily started thread. It holds
// states weakly, so a pending deadline never keeps a state alive; a state unschedules itself when
// it dies. The instance is never destroyed, so states living in static objects may still use it.
// Thread-safety: all members may be called concurrently.
class CancellationTimer {
public:
    static CancellationTimer& Instance();

    uint64_t Schedule(std::chrono::steady_clock::time_point deadline, std::weak_ptr<CancellationState> state);
    void Unschedule(uint64_t id);

private:
    CancellationTimer() = default;
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::weak_ptr<CancellationState>> m_queue;
    std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> m_deadlines;
    uint64_t m_nextId = 1;
    std::thread m_thread;
};

}  // namespace brevantix::detail
