/*
 * Holds the transition tables of two machines without entry actions, and the names of their states
 * and triggers. The visibility machine starts Visible and can leave Exiting either back to Visible
 * or on to Exited. The close machine starts Idle and can turn back only while edits are being
 * resolved. Neither machine fires a trigger on the other; whoever fires them has to move both.
 */
#include "app/machines/window_machines.hpp"

namespace brevantix {

std::string_view EnumName(HubAppVisibilityState value) {
    switch (value) {
        case HubAppVisibilityState::Visible:
            return "Visible";
        case HubAppVisibilityState::HiddenInTray:
            return "HiddenInTray";
        case HubAppVisibilityState::Exiting:
            return "Exiting";
        case HubAppVisibilityState::Exited:
            return "Exited";
    }
    // An empty name marks a value cast from a number outside 0 to 3.
    return {};
}

std::string_view EnumName(HubAppVisibilityTrigger value) {
    switch (value) {
        case HubAppVisibilityTrigger::HideToTray:
            return "HideToTray";
        case HubAppVisibilityTrigger::Show:
            return "Show";
        case HubAppVisibilityTrigger::Quit:
            return "Quit";
        case HubAppVisibilityTrigger::CancelQuit:
            return "CancelQuit";
        case HubAppVisibilityTrigger::ExitCompleted:
            return "ExitCompleted";
    }
    return {};
}

HubAppVisibilityMachine::HubAppVisibilityMachine()
    : HubStateMachine("HubAppVisibilityMachine", HubAppVisibilityState::Visible) {
    using S = HubAppVisibilityState;
    using T = HubAppVisibilityTrigger;
    Configure(S::Visible).Permit(T::HideToTray, S::HiddenInTray).Permit(T::Quit, S::Exiting);
    Configure(S::HiddenInTray).Permit(T::Show, S::Visible).Permit(T::Quit, S::Exiting);
    // A cancelled quit leads to Visible wherever it began: HiddenInTray, then Quit, then
    // CancelQuit ends in Visible, not back in the tray.
    Configure(S::Exiting).Permit(T::CancelQuit, S::Visible).Permit(T::ExitCompleted, S::Exited);
    // Exited: none
}

std::string_view EnumName(HubWindowCloseState value) {
    switch (value) {
        case HubWindowCloseState::Idle:
            return "Idle";
        case HubWindowCloseState::ResolvingEdits:
            return "ResolvingEdits";
        case HubWindowCloseState::ShuttingDown:
            return "ShuttingDown";
        case HubWindowCloseState::Completed:
            return "Completed";
    }
    return {};
}

std::string_view EnumName(HubWindowCloseTrigger value) {
    switch (value) {
        case HubWindowCloseTrigger::Begin:
            return "Begin";
        case HubWindowCloseTrigger::Cancel:
            return "Cancel";
        case HubWindowCloseTrigger::Confirm:
            return "Confirm";
        case HubWindowCloseTrigger::ShutdownCompleted:
            return "ShutdownCompleted";
    }
    return {};
}

HubWindowCloseMachine::HubWindowCloseMachine() : HubStateMachine("HubWindowCloseMachine", HubWindowCloseState::Idle) {
    using S = HubWindowCloseState;
    using T = HubWindowCloseTrigger;
    Configure(S::Idle).Permit(T::Begin, S::ResolvingEdits);
    // This is the last state that permits Cancel; after Confirm only ShutdownCompleted is
    // configured, so a shut-down that has begun runs in one direction.
    Configure(S::ResolvingEdits).Permit(T::Cancel, S::Idle).Permit(T::Confirm, S::ShuttingDown);
    Configure(S::ShuttingDown).Permit(T::ShutdownCompleted, S::Completed);
    // Completed: none
}

}  // namespace brevantix
