#pragma once
// PeerEvent: an Event whose handlers are isolated from one another and from the raiser. A handler that throws is
// logged ("[Peer] Handler of {Event} failed.") and the remaining handlers still run, so a faulty subscriber never
// ends the loop that raised the event. Thread safety as Event: Add and Raise from any thread.
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "engine/core/event.hpp"

namespace brevantix {

namespace detail {
// Logs the failure of a handler of `eventName`; never throws.
void ReportPeerEventHandlerFailure(std::string_view eventName, std::exception_ptr failure) noexcept;
}  // namespace detail

template <typename... Args>
class PeerEvent {
public:
    using Handler = typename Event<Args...>::Handler;

    explicit PeerEvent(std::string_view name) : m_name(name) {}
    PeerEvent(const PeerEvent&) = delete;
    PeerEvent& operator=(const PeerEvent&) = delete;

    decltype(auto) Add(Handler handler) {
        return m_event.Add([name = m_name, handler = std::move(handler)](Args... args) {
            try {
                handler(args...);
            } catch (...) {
                detail::ReportPeerEventHandlerFailure(name, std::current_exception());
            }
        });
    }

    void Remove(std::uint64_t id) { m_event.Remove(id); }

    // Calls every handler synchronously on this thread.
    void Raise(const Args&... args) const { m_event.Raise(args...); }

private:
    std::string_view m_name;
    Event<Args...> m_event;
};

}  // namespace brevantix
