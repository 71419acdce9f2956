#pragma once
// A member's departure (quitting, removing a joined hub) as one guarded sequence: one departure at a time, asked
// first through the caller's question, carried out only when confirmed, and always back to rest afterwards. What
// is asked and what leaving does are the caller's.
//
// Thread-safety: used from one thread (the UI thread); the machine's states serialise departures across the
// awaited question and departure.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "app/machines/hub_view_machines.hpp"
#include "engine/core/event.hpp"

namespace brevantix {

class HubDepartureGuard {
public:
    using Confirm = std::function<boost::asio::awaitable<bool>()>;
    using Depart = std::function<boost::asio::awaitable<void>()>;

    // True only when `confirm` answered true and `depart` completed. A call while another departure is being
    // asked or carried out returns false at once and calls neither. A failure of either operation reaches the
    // caller; the guard is at rest afterwards in every case. The guard may be destroyed while a departure is
    // awaited (its owner goes away mid-question): the running departure keeps the machine it started on.
    boost::asio::awaitable<bool> RunAsync(Confirm confirm, Depart depart);

    HubDepartureState State() const { return m_machine->State(); }
    // Raised on the UI thread after each step of a departure (begun, confirmed, back at rest), with the state left,
    // the state entered and the trigger. A departure refused at once raises nothing.
    Event<HubDepartureState, HubDepartureState, HubDepartureTrigger>& Transitioned() {
        return m_machine->Transitioned();
    }

private:
    std::shared_ptr<HubDepartureMachine> m_machine = std::make_shared<HubDepartureMachine>();
};

}  // namespace brevantix
