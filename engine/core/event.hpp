#pragma once
// A multicast event: a copy-on-write list of handlers.
//
// Thread safety: Add and Raise may be called from any thread at the same time. Add replaces the
// list pointer under a mutex held only for the swap; Raise copies the pointer under it and calls
// the handlers of that snapshot without it, on the raising thread, so a handler may add handlers
// or raise again, and a handler added during a Raise sees only later raises. Handlers are never
// removed; an owner that outlives its subscribers must not raise into them.
// (A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's version is opaque to TSan.)
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brevantix {

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Add(Handler handler) {
        std::lock_guard lock(m_mutex);
        auto next = m_handlers ? std::make_shared<std::vector<Handler>>(*m_handlers)
                               : std::make_shared<std::vector<Handler>>();
        next->push_back(std::move(handler));
        m_handlers = std::move(next);
    }

    // Calls every handler in the order they were added. A handler's exception stops the raise
    // and reaches the caller.
    void Raise(const Args&... args) const {
        std::shared_ptr<const std::vector<Handler>> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot = m_handlers;
        }
        if (!snapshot) {
            return;
        }
        for (const auto& handler : *snapshot) {
            handler(args...);
        }
    }

private:
    mutable std::mutex m_mutex;  // guards the pointer m_handlers, never held while handlers run
    std::shared_ptr<const std::vector<Handler>> m_handlers;
};

}  // namespace brevantix
