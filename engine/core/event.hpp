#pragma once
// A multicast event: a copy-on-write list of handlers. Adding and removing are safe from any thread
// and never block a Raise in progress; Raise calls the handlers present when it starts, in the order
// added, on the raising thread. A handler's exception propagates to the raiser and skips later handlers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brevantix {

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    // Returns the id that Remove takes.
    uint64_t Add(Handler handler) {
        std::lock_guard lock(m_mutex);
        auto next = m_handlers ? std::make_shared<std::vector<Entry>>(*m_handlers) : std::make_shared<std::vector<Entry>>();
        uint64_t id = ++m_lastId;
        next->push_back(Entry{id, std::move(handler)});
        m_handlers = std::move(next);
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard lock(m_mutex);
        if (!m_handlers) return;
        auto next = std::make_shared<std::vector<Entry>>(*m_handlers);
        std::erase_if(*next, [id](const Entry& entry) { return entry.Id == id; });
        m_handlers = std::move(next);
    }

    void Raise(Args... args) const {
        std::shared_ptr<const std::vector<Entry>> handlers;
        {
            std::lock_guard lock(m_mutex);
            handlers = m_handlers;
        }
        if (!handlers) return;
        for (const auto& entry : *handlers) entry.Callback(args...);
    }

private:
    struct Entry {
        uint64_t Id;
        Handler Callback;
    };
    mutable std::mutex m_mutex;
    uint64_t m_lastId = 0;
    std::shared_ptr<const std::vector<Entry>> m_handlers;
};

}  // namespace brevantix
