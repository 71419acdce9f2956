/*
 * Holds the transition tables of two state machines that let one piece of work run at a time, with
 * the names of their states and triggers. Work that has begun must be ended with Complete or
 * Finish; until then the machine stays busy and permits no new start.
 */
#include "app/machines/shell_machines.hpp"

namespace brevantix {

std::string_view EnumName(StartupOperation value) {
    switch (value) {
        case StartupOperation::Idle:
            return "Idle";
        case StartupOperation::Checking:
            return "Checking";
        case StartupOperation::Applying:
            return "Applying";
    }
    return {};
}

std::string_view EnumName(StartupOperationTrigger value) {
    switch (value) {
        case StartupOperationTrigger::Check:
            return "Check";
        case StartupOperationTrigger::Apply:
            return "Apply";
        case StartupOperationTrigger::Complete:
            return "Complete";
    }
    return {};
}

StartupOperationMachine::StartupOperationMachine() : HubStateMachine("StartupOperationMachine", StartupOperation::Idle) {
    using S = StartupOperation;
    using T = StartupOperationTrigger;
    // Checking and Applying have no path between them: applying after a check takes Check,
    // Complete, Apply, Complete.
    Configure(S::Idle).Permit(T::Check, S::Checking).Permit(T::Apply, S::Applying);
    Configure(S::Checking).Permit(T::Complete, S::Idle);
    Configure(S::Applying).Permit(T::Complete, S::Idle);
}

std::string_view EnumName(QuickTransferInviteState value) {
    switch (value) {
        case QuickTransferInviteState::Idle:
            return "Idle";
        case QuickTransferInviteState::StartupPending:
            return "StartupPending";
        case QuickTransferInviteState::Handling:
            return "Handling";
    }
    return {};
}

std::string_view EnumName(QuickTransferInviteTrigger value) {
    switch (value) {
        case QuickTransferInviteTrigger::QueueStartup:
            return "QueueStartup";
        case QuickTransferInviteTrigger::Begin:
            return "Begin";
        case QuickTransferInviteTrigger::Finish:
            return "Finish";
    }
    return {};
}

QuickTransferInviteMachine::QuickTransferInviteMachine()
    : HubStateMachine("QuickTransferInviteMachine", QuickTransferInviteState::Idle) {
    using S = QuickTransferInviteState;
    using T = QuickTransferInviteTrigger;
    Configure(S::Idle).Permit(T::QueueStartup, S::StartupPending).Permit(T::Begin, S::Handling);
    // Begin is the one way out of StartupPending, so a queued invitation has to be handled before
    // the machine can rest again; a second QueueStartup is not permitted meanwhile.
    Configure(S::StartupPending).Permit(T::Begin, S::Handling);
    // Begin is not listed in Handling, so a second invitation cannot begin before Finish.
    Configure(S::Handling).Permit(T::Finish, S::Idle);
}

}  // namespace brevantix
