#pragma once
// The state of the operating-system wake lock as WakeLockCoordinator reports it.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class HubWakeLockState : std::int32_t { Released = 0, Acquiring = 1, Held = 2, Releasing = 3, Failed = 4 };
std::string_view EnumName(HubWakeLockState value);

enum class HubWakeLockTrigger : std::int32_t {
    Acquire = 0,
    Acquired = 1,
    AcquireFailed = 2,
    Release = 3,
    Released = 4
};
std::string_view EnumName(HubWakeLockTrigger value);

// Released -> Acquiring -> Held when the first requirement arrives, Held -> Releasing -> Released when
// the last one goes; Failed when taking the lock failed.
class HubWakeLockMachine final : public HubStateMachine<HubWakeLockState, HubWakeLockTrigger> {
public:
    HubWakeLockMachine();
};

}  // namespace brevantix
