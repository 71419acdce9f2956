#pragma once
// A multicast event: a copy-on-write list of handlers.
//
// Thread safety: Add, Remove and Raise may be called from any thread at the same time. Add and
// Remove replace the list pointer under a mutex held only for the swap; Raise copies the pointer
// under it and calls the handlers of that snapshot without it, on the raising thread, so a handler
// may add handlers or raise again, and a handler added during a Raise sees only later raises. A
// Raise already running may still call a handler that was just removed.
// (A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12's version is opaque to TSan.)
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brevantix {

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(const Args&...)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Returns the id that Remove takes.
    uint64_t Add(Handler handler) {
        std::lock_guard lock(m_mutex);
        const uint64_t id = ++m_lastId;
        auto next = m_handlers ? std::make_shared<std::vector<Entry>>(*m_handlers)
                               : std::make_shared<std::vector<Entry>>();
        next->push_back(Entry{id, std::move(handler)});
        m_handlers = std::move(next);
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard lock(m_mutex);
        if (!m_handlers) {
            return;
        }
        auto next = std::make_shared<std::vector<Entry>>(*m_handlers);
        std::erase_if(*next, [id](const Entry& entry) { return entry.Id == id; });
        m_handlers = std::move(next);
    }

    // Removes every handler.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_handlers.reset();
    }

    // The number of handlers added and not removed.
    size_t Count() const {
        std::lock_guard lock(m_mutex);
        return m_handlers ? m_handlers->size() : 0;
    }

    // Calls every handler in the order they were added. A handler's exception stops the raise
    // and reaches the caller.
    void Raise(const Args&... args) const {
        std::shared_ptr<const std::vector<Entry>> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot = m_handlers;
        }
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
    mutable std::mutex m_mutex;  // guards m_handlers and m_lastId, never held while handlers run
    uint64_t m_lastId = 0;
    std::shared_ptr<const std::vector<Entry>> m_handlers;
};

}  // namespace brevantix
