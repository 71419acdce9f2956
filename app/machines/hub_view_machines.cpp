/*
 * Holds the transition tables of five state machines, with names for states and triggers. A
 * constructor gives HubStateMachine a name and a start state, then lists the permitted moves state
 * by state; the targets are fixed, and a trigger not listed for the current state is not
 * permitted. Selection, departure and upload wizard start at rest, while the permissions panel and
 * the access mode start where the caller says.
 */
#include "app/machines/hub_view_machines.hpp"

namespace brevantix {

// A value that matches no enumerator leaves the switch and gives an empty view.
std::string_view EnumName(HubSelectionState value) {
    switch (value) {
        case HubSelectionState::None:
            return "None";
        case HubSelectionState::CreatedSelected:
            return "CreatedSelected";
        case HubSelectionState::JoinedSelected:
            return "JoinedSelected";
    }
    return {};
}

std::string_view EnumName(HubSelectionTrigger value) {
    switch (value) {
        case HubSelectionTrigger::SelectCreated:
            return "SelectCreated";
        case HubSelectionTrigger::SelectJoined:
            return "SelectJoined";
        case HubSelectionTrigger::Clear:
            return "Clear";
    }
    return {};
}

HubSelectionMachine::HubSelectionMachine() : HubStateMachine("HubSelectionMachine", HubSelectionState::None) {
    using S = HubSelectionState;
    using T = HubSelectionTrigger;
    // Clear has no entry in None: clearing an empty selection is not permitted.
    Configure(S::None).Permit(T::SelectCreated, S::CreatedSelected).Permit(T::SelectJoined, S::JoinedSelected);
    // The machine records the kind of selection, not which item it is: going from one created
    // project to another has no transition, as SelectCreated is not listed in CreatedSelected.
    Configure(S::CreatedSelected).Permit(T::SelectJoined, S::JoinedSelected).Permit(T::Clear, S::None);
    Configure(S::JoinedSelected).Permit(T::SelectCreated, S::CreatedSelected).Permit(T::Clear, S::None);
}

std::string_view EnumName(HubDepartureState value) {
    switch (value) {
        case HubDepartureState::Idle:
            return "Idle";
        case HubDepartureState::Confirming:
            return "Confirming";
        case HubDepartureState::Departing:
            return "Departing";
    }
    return {};
}

std::string_view EnumName(HubDepartureTrigger value) {
    switch (value) {
        case HubDepartureTrigger::Begin:
            return "Begin";
        case HubDepartureTrigger::Confirm:
            return "Confirm";
        case HubDepartureTrigger::Reset:
            return "Reset";
    }
    return {};
}

HubDepartureMachine::HubDepartureMachine() : HubStateMachine("HubDepartureMachine", HubDepartureState::Idle) {
    using S = HubDepartureState;
    using T = HubDepartureTrigger;
    // Begin is listed only in Idle, which keeps a second departure from starting while one is
    // being confirmed or carried out.
    Configure(S::Idle).Permit(T::Begin, S::Confirming);
    Configure(S::Confirming).Permit(T::Confirm, S::Departing).Permit(T::Reset, S::Idle);
    // Reset is the one way out of Departing, whatever the outcome. Begin, Confirm, Reset is a full
    // run; Begin, Reset is one called off before it was confirmed.
    Configure(S::Departing).Permit(T::Reset, S::Idle);
}

std::string_view EnumName(HubUploadWizardState value) {
    switch (value) {
        case HubUploadWizardState::Closed:
            return "Closed";
        case HubUploadWizardState::Open:
            return "Open";
    }
    return {};
}

std::string_view EnumName(HubUploadWizardTrigger value) {
    switch (value) {
        case HubUploadWizardTrigger::Open:
            return "Open";
        case HubUploadWizardTrigger::Close:
            return "Close";
    }
    return {};
}

HubUploadWizardMachine::HubUploadWizardMachine()
    : HubStateMachine("HubUploadWizardMachine", HubUploadWizardState::Closed) {
    using S = HubUploadWizardState;
    using T = HubUploadWizardTrigger;
    // Unlike in HubActivityDetailsMachine, Open while open and Close while closed have no entry,
    // so a repeated trigger is not permitted.
    Configure(S::Closed).Permit(T::Open, S::Open);
    Configure(S::Open).Permit(T::Close, S::Closed);
}

std::string_view EnumName(HubPermissionsPanelState value) {
    switch (value) {
        case HubPermissionsPanelState::Closed:
            return "Closed";
        case HubPermissionsPanelState::Open:
            return "Open";
    }
    return {};
}

std::string_view EnumName(HubPermissionsPanelTrigger value) {
    switch (value) {
        case HubPermissionsPanelTrigger::Open:
            return "Open";
        case HubPermissionsPanelTrigger::Close:
            return "Close";
    }
    return {};
}

// The panel can be created already open: with Open as the initial state, the one permitted trigger
// is Close.
HubPermissionsPanelMachine::HubPermissionsPanelMachine(HubPermissionsPanelState initial)
    : HubStateMachine("HubPermissionsPanelMachine", initial) {
    using S = HubPermissionsPanelState;
    using T = HubPermissionsPanelTrigger;
    Configure(S::Closed).Permit(T::Open, S::Open);
    Configure(S::Open).Permit(T::Close, S::Closed);
}

std::string_view EnumName(HubAccessModeTrigger value) {
    switch (value) {
        case HubAccessModeTrigger::UsePermissive:
            return "UsePermissive";
        case HubAccessModeTrigger::UseRestrictive:
            return "UseRestrictive";
    }
    return {};
}

HubAccessModeMachine::HubAccessModeMachine(HubAccessMode initial) : HubStateMachine("HubAccessModeMachine", initial) {
    using S = HubAccessMode;
    using T = HubAccessModeTrigger;
    // The trigger names the wanted mode, and only the opposite mode is listed: in Permissive,
    // UsePermissive is not permitted, so choosing the current mode makes no transition.
    Configure(S::Permissive).Permit(T::UseRestrictive, S::Restrictive);
    Configure(S::Restrictive).Permit(T::UsePermissive, S::Permissive);
}

}  // namespace brevantix
