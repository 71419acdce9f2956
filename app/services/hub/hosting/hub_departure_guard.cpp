#include "app/services/hub/hosting/hub_departure_guard.hpp"

#include <exception>

namespace brevantix {

boost::asio::awaitable<bool> HubDepartureGuard::RunAsync(Confirm confirm, Depart depart) {
    // Only the coroutine's own copies are touched after the first wait: the guard may be gone by then.
    const std::shared_ptr<HubDepartureMachine> machine = m_machine;
    if (!machine->TryFire(HubDepartureTrigger::Begin)) co_return false;
    bool departed = false;
    std::exception_ptr failure;
    try {
        if (co_await confirm() && machine->TryFire(HubDepartureTrigger::Confirm)) {
            co_await depart();
            departed = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    machine->TryFire(HubDepartureTrigger::Reset);
    if (failure) std::rethrow_exception(failure);
    co_return departed;
}

}  // namespace brevantix
