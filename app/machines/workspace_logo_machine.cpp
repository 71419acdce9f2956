/*
 * Holds the transition table of a logo that is loaded, shown or given up, plus the names of its
 * states and triggers. Reset leads to Empty from each state, which lets a caller start over
 * without knowing the current one.
 */
#include "app/machines/workspace_logo_machine.hpp"

namespace brevantix {

std::string_view EnumName(WorkspaceLogoState value) {
    switch (value) {
        case WorkspaceLogoState::Empty:
            return "Empty";
        case WorkspaceLogoState::Loading:
            return "Loading";
        case WorkspaceLogoState::Ready:
            return "Ready";
        case WorkspaceLogoState::Unavailable:
            return "Unavailable";
    }
    return {};
}

std::string_view EnumName(WorkspaceLogoTrigger value) {
    switch (value) {
        case WorkspaceLogoTrigger::Reset:
            return "Reset";
        case WorkspaceLogoTrigger::Load:
            return "Load";
        case WorkspaceLogoTrigger::Loaded:
            return "Loaded";
        case WorkspaceLogoTrigger::Failed:
            return "Failed";
    }
    return {};
}

WorkspaceLogoMachine::WorkspaceLogoMachine() : HubStateMachine("WorkspaceLogoMachine", WorkspaceLogoState::Empty) {
    using S = WorkspaceLogoState;
    using T = WorkspaceLogoTrigger;
    Configure(S::Empty).Permit(T::Load, S::Loading).Ignore(T::Reset);
    // Load is not configured here, so a second load needs a Reset first.
    Configure(S::Loading).Permit(T::Reset, S::Empty).Permit(T::Loaded, S::Ready).Permit(T::Failed, S::Unavailable);
    Configure(S::Ready).Permit(T::Reset, S::Empty).Ignore(T::Loaded);
    // A retry goes straight to Loading, with no Reset between.
    Configure(S::Unavailable).Permit(T::Reset, S::Empty).Permit(T::Load, S::Loading);
}

}  // namespace brevantix
