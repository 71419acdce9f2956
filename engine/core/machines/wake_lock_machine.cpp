#include "engine/core/machines/wake_lock_machine.hpp"

namespace brevantix {

std::string_view EnumName(HubWakeLockState value) {
    switch (value) {
        case HubWakeLockState::Released:
            return "Released";
        case HubWakeLockState::Acquiring:
            return "Acquiring";
        case HubWakeLockState::Held:
            return "Held";
        case HubWakeLockState::Releasing:
            return "Releasing";
        case HubWakeLockState::Failed:
            return "Failed";
    }
    return {};
}

std::string_view EnumName(HubWakeLockTrigger value) {
    switch (value) {
        case HubWakeLockTrigger::Acquire:
            return "Acquire";
        case HubWakeLockTrigger::Acquired:
            return "Acquired";
        case HubWakeLockTrigger::AcquireFailed:
            return "AcquireFailed";
        case HubWakeLockTrigger::Release:
            return "Release";
        case HubWakeLockTrigger::Released:
            return "Released";
    }
    return {};
}

HubWakeLockMachine::HubWakeLockMachine() : HubStateMachine("HubWakeLockMachine", HubWakeLockState::Released) {
    using S = HubWakeLockState;
    using T = HubWakeLockTrigger;
    Configure(S::Released).Permit(T::Acquire, S::Acquiring);
    Configure(S::Acquiring).Permit(T::Acquired, S::Held).Permit(T::AcquireFailed, S::Failed);
    Configure(S::Held).Permit(T::Release, S::Releasing);
    Configure(S::Releasing).Permit(T::Released, S::Released);
    Configure(S::Failed).Permit(T::Acquire, S::Acquiring).Permit(T::Release, S::Released);
}

}  // namespace brevantix
