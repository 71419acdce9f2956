#pragma once
// A multicast event: a copy-on-write list of handlers.
//
// Thread safety: Add and Raise may be called from any thread at the same time. Add is a
// compare-and-swap on the list pointer; Raise calls the handlers of the snapshot it loaded, on the
// raising thread, so a handler added during a Raise sees only later raises. Remove (by the id that
// Add returned) works the same way: a Raise already running may still call the removed handler.
#include <atomic>
#include <cstdint>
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

    // Returns the id that Remove takes.
    uint64_t Add(Handler handler) {
        const uint64_t id = m_lastId.fetch_add(1) + 1;
        auto current = m_handlers.load();
        for (;;) {
            auto next = current ? std::make_shared<std::vector<Entry>>(*current)
                                : std::make_shared<std::vector<Entry>>();
            next->push_back(Entry{id, handler});
            if (m_handlers.compare_exchange_weak(current, std::move(next))) {
                return id;
            }
        }
    }

    void Remove(uint64_t id) {
        auto current = m_handlers.load();
        for (;;) {
            if (!current) {
                return;
            }
            auto next = std::make_shared<std::vector<Entry>>(*current);
            std::erase_if(*next, [id](const Entry& entry) { return entry.Id == id; });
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
        for (const auto& entry : *snapshot) {
            entry.Callback(args...);
        }
    }

private:
    struct Entry {
        uint64_t Id;
        Handler Callback;
    };
    std::atomic<uint64_t> m_lastId{0};
    std::atomic<std::shared_ptr<const std::vector<Entry>>> m_handlers;
};

}  // namespace brevantix
