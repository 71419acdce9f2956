#pragma once
// A multicast event: a copy-on-write list of handlers.
//
// Thread safety: Add and Raise may be called from any thread at the same time. Add is a
// compare-and-swap on the list pointer; Raise calls the handlers of the snapshot it loaded, on the
// raising thread, so a handler added during a Raise sees only later raises. Handlers are never
// removed; an owner that outlives its subscribers must not raise into them.
#include <atomic>
#include <functional>
#include <memory>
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
        auto current = m_handlers.load();
        for (;;) {
            auto next = current ? std::make_shared<std::vector<Handler>>(*current)
                                : std::make_shared<std::vector<Handler>>();
            next->push_back(handler);
            if (m_handlers.compare_exchange_weak(current, std::move(next))) {
                return;
            }
        }
    }

    // Calls every handler in the order they were added. A handler's exception stops the raise
    // and reaches the caller.
    void Raise(const Args&... args) const {
        const auto snapshot = m_handlers.load();
        if (!snapshot) {
            return;
        }
        for (const auto& handler : *snapshot) {
            handler(args...);
        }
    }

private:
    std::atomic<std::shared_ptr<const std::vector<Handler>>> m_handlers;
};

}  // namespace brevantix
