#pragma once
// Internal: the shared state behind CancellationSource / CancellationToken.
#include "engine/core/async/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace brevantix::detail {

// CancellationState holds the cancelled flag, the reason and the registered callbacks.
// Thread-safety: guarded by m_mutex; m_cancelled is readable without it (release/acquire), and the
// reason fields are immutable once m_cancelled is true.
class CancellationState {
public:
    ~CancellationState();

    bool IsCancelled() const noexcept { return m_cancelled.load(std::memory_order_acquire); }

    // Returns false if cancellation was already requested.
    bool Cancel(std::string reasonText, std::exception_ptr reasonException);

    // Returns 0 (and keeps `callback`) when already cancelled: the caller then runs it itself.
    uint64_t Register(std::function<void()>& callback);
    void Unregister(uint64_t id);

    void ScheduleCancel(std::chrono::steady_clock::duration delay, const boost::asio::any_io_executor& executor,
                        const std::shared_ptr<CancellationState>& self);
    void AddLink(CancellationRegistration link);

    const std::string& ReasonText() const { return m_reasonText; }
    std::exception_ptr ReasonException() const { return m_reasonException; }

private:
    // Stops the pending CancelAfter wait, if any; called without m_mutex.
    static void StopTimer(std::weak_ptr<boost::asio::steady_timer> timer) noexcept;

    mutable std::mutex m_mutex;
    std::condition_variable m_callbackDone;
    std::atomic<bool> m_cancelled{false};
    std::string m_reasonText;
    std::exception_ptr m_reasonException;
    // m_callbacks is ordered by id, which is registration order.
    std::map<uint64_t, std::function<void()>> m_callbacks;
    uint64_t m_nextId = 1;
    // m_executingId is the callback Cancel is running now (0: none), on m_cancellingThread.
    uint64_t m_executingId = 0;
    std::thread::id m_cancellingThread;
    // m_links are this state's registrations on its parents (linked sources).
    std::vector<CancellationRegistration> m_links;
    // m_timer is the pending CancelAfter wait. Its completion handler owns it, so a timer never outlives
    // the execution context it belongs to; the state only stops it early.
    std::weak_ptr<boost::asio::steady_timer> m_timer;
};

}  // namespace brevantix::detail
