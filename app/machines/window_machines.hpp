#pragma once
// Machines of the main window: its visibility (shown, hidden in the tray, exiting, exited) and its
// close sequence through the resolution of unsaved edits to shut-down.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class HubAppVisibilityState : std::int32_t { Visible = 0, HiddenInTray = 1, Exiting = 2, Exited = 3 };
std::string_view EnumName(HubAppVisibilityState value);

enum class HubAppVisibilityTrigger : std::int32_t {
    HideToTray = 0,
    Show = 1,
    Quit = 2,
    CancelQuit = 3,
    ExitCompleted = 4
};
std::string_view EnumName(HubAppVisibilityTrigger value);

// The main window: visible, hidden in the tray, exiting, or exited (final).
class HubAppVisibilityMachine final : public HubStateMachine<HubAppVisibilityState, HubAppVisibilityTrigger> {
public:
    HubAppVisibilityMachine();
};

enum class HubWindowCloseState : std::int32_t { Idle = 0, ResolvingEdits = 1, ShuttingDown = 2, Completed = 3 };
std::string_view EnumName(HubWindowCloseState value);

enum class HubWindowCloseTrigger : std::int32_t { Begin = 0, Cancel = 1, Confirm = 2, ShutdownCompleted = 3 };
std::string_view EnumName(HubWindowCloseTrigger value);

// The close sequence of the main window; Completed is final.
class HubWindowCloseMachine final : public HubStateMachine<HubWindowCloseState, HubWindowCloseTrigger> {
public:
    HubWindowCloseMachine();
};

}  // namespace brevantix
