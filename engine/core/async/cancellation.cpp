/*
 * Implements cancellation around one CancellationState, owned jointly by source copies and tokens
 * and referred to weakly by registrations. A Cancel call, made directly, by the deadline timer or
 * by a linked parent, records the reason, sets the flag once, stops the timer and then runs the
 * callbacks with the mutex released. Register tests the flag under that same mutex, so a callback
 * is either in the list before Cancel drains it or is refused and run by the thread that
 * registered it.
 */
#include "engine/core/async/cancellation.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/async/cancellation_state.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace detail {

CancellationState::~CancellationState() {
    // The pending wait's handler owns the timer, so without this the wait would stay on the
    // executor until its deadline.
    StopTimer(std::move(m_timer));
    // m_links unregister from the parents as they are destroyed.
}

void CancellationState::StopTimer(std::weak_ptr<boost::asio::steady_timer> timer) noexcept {
    // Cancelling completes the wait at once with operation_aborted; its handler then releases the timer.
    // Only this state touches the timer object, and always under (or after taking it out of) m_mutex.
    if (auto locked = timer.lock()) {
        try {
            locked->cancel();
        } catch (...) {
            // Not expected; the deadline may then still fire.
            spdlog::debug("[Async] Stopping a cancellation deadline failed: {}",
                          DescribeException(std::current_exception()));
        }
    }
}

// Returns true only to the call that sets the flag. A later call returns false at once, even while
// the first is still running callbacks, and its reason is dropped.
bool CancellationState::Cancel(std::string reasonText, std::exception_ptr reasonException) {
    std::weak_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled.load(std::memory_order_relaxed)) {
            return false;
        }
        // The reason is stored before the release store of the flag, so a thread that sees the
        // flag with an acquire load also sees the complete reason.
        m_reasonText = std::move(reasonText);
        m_reasonException = std::move(reasonException);
        m_cancellingThread = std::this_thread::get_id();
        m_cancelled.store(true, std::memory_order_release);
        timer = std::exchange(m_timer, {});
    }
    StopTimer(std::move(timer));
    std::unique_lock lock(m_mutex);
    // The list is read afresh under the lock on each turn, because a callback or another thread
    // may unregister entries while the lock is released. It cannot grow, since Register refuses
    // once the flag is set.
    while (!m_callbacks.empty()) {
        auto first = m_callbacks.begin();
        std::function<void()> callback = std::move(first->second);
        // Set before the lock is released: an Unregister that no longer finds the entry can tell
        // from this id that the callback is still running.
        m_executingId = first->first;
        m_callbacks.erase(first);
        lock.unlock();
        try {
            callback();
        } catch (...) {
            spdlog::error("[Async] A cancellation callback failed: {}", DescribeException(std::current_exception()));
        }
        callback = nullptr;  // captured state is released before Dispose callers are woken
        lock.lock();
        m_executingId = 0;
        m_callbackDone.notify_all();
    }
    return true;
}

// Returns 0 when cancellation came first. The callback is taken by reference and moved from only
// on success, so the caller can still run it after a 0.
uint64_t CancellationState::Register(std::function<void()>& callback) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled.load(std::memory_order_relaxed)) {
        return 0;
    }
    uint64_t id = m_nextId++;
    m_callbacks.emplace(id, std::move(callback));
    return id;
}

void CancellationState::Unregister(uint64_t id) {
    std::function<void()> removed;  // destroyed outside the lock: it may own anything
    std::unique_lock lock(m_mutex);
    auto it = m_callbacks.find(id);
    if (it != m_callbacks.end()) {
        removed = std::move(it->second);
        m_callbacks.erase(it);
        lock.unlock();
        return;
    }
    // A missing id has either finished or is running now. If 7 is executing, Unregister(7) on
    // another thread waits until the id is reset, while Unregister(5) returns without waiting. The
    // cancelling thread must not wait, as only it can reset the id.
    if (m_cancellingThread != std::this_thread::get_id()) {
        m_callbackDone.wait(lock, [&] { return m_executingId != id; });
    }
}

void CancellationState::ScheduleCancel(std::chrono::steady_clock::duration delay,
                                       const boost::asio::any_io_executor& executor,
                                       const std::shared_ptr<CancellationState>& self) {
    std::weak_ptr<boost::asio::steady_timer> previous;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled.load(std::memory_order_relaxed)) {
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
        // The handler holds the state weakly: a pending deadline never keeps a source alive.
        timer->async_wait([timer, weak = std::weak_ptr<CancellationState>(self)](boost::system::error_code error) {
            if (error) {
                return;  // stopped: cancelled, replaced or the state is gone
            }
            if (auto state = weak.lock()) {
                state->Cancel({}, nullptr);
            }
        });
        // A second call takes over the slot: after delays of 5 s and then 10 s, the 5 s wait is
        // stopped and the 10 s one stays.
        previous = std::exchange(m_timer, timer);
    }
    StopTimer(std::move(previous));
}

void CancellationState::AddLink(CancellationRegistration link) {
    std::lock_guard lock(m_mutex);
    m_links.push_back(std::move(link));
}

}  // namespace detail

// The source's id becomes 0, so its destructor does not unregister the callback that now belongs
// to this object.
CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        // Gives up the callback held so far, which may block while that callback runs on another
        // thread.
        Dispose();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { Dispose(); }

void CancellationRegistration::Dispose() noexcept {
    // Id 0 marks an empty registration, which makes a repeated Dispose harmless.
    if (m_id == 0) {
        return;
    }
    if (auto state = m_state.lock()) {
        state->Unregister(m_id);
    }
    m_id = 0;
    m_state.reset();
}

bool CancellationToken::IsCancellationRequested() const noexcept { return m_state && m_state->IsCancelled(); }

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) {
        std::rethrow_exception(CanceledException());
    }
}

std::exception_ptr CancellationToken::CanceledException() const {
    if (!IsCancellationRequested()) {
        return std::make_exception_ptr(OperationCanceledException());
    }
    if (auto reason = m_state->ReasonException()) {
        try {
            // Rethrown only to make the reason the current exception, which std::throw_with_nested
            // then captures inside the new one.
            std::rethrow_exception(reason);
        } catch (...) {
            try {
                std::throw_with_nested(OperationCanceledException());
            } catch (...) {
                return std::current_exception();
            }
        }
    }
    if (!m_state->ReasonText().empty()) {
        return std::make_exception_ptr(OperationCanceledException(m_state->ReasonText()));
    }
    return std::make_exception_ptr(OperationCanceledException());
}

std::string CancellationToken::ReasonText() const {
    return IsCancellationRequested() ? m_state->ReasonText() : std::string();
}

std::exception_ptr CancellationToken::ReasonException() const {
    return IsCancellationRequested() ? m_state->ReasonException() : nullptr;
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    if (!m_state || !callback) {
        return {};
    }
    uint64_t id = m_state->Register(callback);
    // Runs outside the state's mutex, so the callback may use the token itself; an exception from
    // it reaches the caller of Register here.
    if (id == 0) {
        callback();
        return {};
    }
    return CancellationRegistration(m_state, id);
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

bool CancellationSource::IsCancellationRequested() const noexcept { return m_state->IsCancelled(); }

void CancellationSource::Cancel() { m_state->Cancel({}, nullptr); }

void CancellationSource::Cancel(std::string reason) { m_state->Cancel(std::move(reason), nullptr); }

void CancellationSource::Cancel(std::exception_ptr reason) { m_state->Cancel({}, std::move(reason)); }

void CancellationSource::CancelAfter(std::chrono::steady_clock::duration delay,
                                     const boost::asio::any_io_executor& executor) {
    if (delay <= std::chrono::steady_clock::duration::zero()) {
        Cancel();
        return;
    }
    m_state->ScheduleCancel(delay, executor, m_state);
}

CancellationSource CancellationSource::CreateLinked(const std::vector<CancellationToken>& tokens) {
    CancellationSource linked;
    // The child is held weakly, so a long-lived parent's callback list does not keep it alive.
    std::weak_ptr<detail::CancellationState> weak = linked.m_state;
    for (const auto& token : tokens) {
        if (!token.CanBeCanceled()) {
            continue;
        }
        // The parent state outlives every run of its own callbacks, so a raw pointer is enough; a
        // shared one would make the parent own itself through its callback list.
        detail::CancellationState* parent = token.m_state.get();
        linked.m_state->AddLink(token.Register([weak, parent] {
            if (auto child = weak.lock()) {
                child->Cancel(parent->ReasonText(), parent->ReasonException());
            }
        }));
        // An already cancelled parent runs the callback inside Register, so the remaining tokens
        // need no link. With {None, cancelled A, B}, None is skipped, A cancels the new source
        // with its reason and B is not registered.
        if (linked.IsCancellationRequested()) {
            break;
        }
    }
    return linked;
}

}  // namespace brevantix
