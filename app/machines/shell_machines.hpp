#pragma once
// The shell services' small machines: the automatic-start operation and the Quick Transfer invitation handler.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class StartupOperation : std::int32_t { Idle = 0, Checking = 1, Applying = 2 };
std::string_view EnumName(StartupOperation value);

enum class StartupOperationTrigger : std::int32_t { Check = 0, Apply = 1, Complete = 2 };
std::string_view EnumName(StartupOperationTrigger value);

// Idle -Check-> Checking, Idle -Apply-> Applying, Checking/Applying -Complete-> Idle.
class StartupOperationMachine final : public HubStateMachine<StartupOperation, StartupOperationTrigger> {
public:
    StartupOperationMachine();
};

enum class QuickTransferInviteState : std::int32_t { Idle = 0, StartupPending = 1, Handling = 2 };
std::string_view EnumName(QuickTransferInviteState value);

enum class QuickTransferInviteTrigger : std::int32_t { QueueStartup = 0, Begin = 1, Finish = 2 };
std::string_view EnumName(QuickTransferInviteTrigger value);

// Idle -QueueStartup-> StartupPending, Idle/StartupPending -Begin-> Handling, Handling -Finish-> Idle.
class QuickTransferInviteMachine final : public HubStateMachine<QuickTransferInviteState, QuickTransferInviteTrigger> {
public:
    QuickTransferInviteMachine();
};

}  // namespace brevantix
