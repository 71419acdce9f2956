#pragma once
// The machine of one shown workspace logo: nothing to show, loading, shown, or unavailable (the fallback shows and
// a later retry may load again).
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class WorkspaceLogoState : std::int32_t { Empty = 0, Loading = 1, Ready = 2, Unavailable = 3 };
std::string_view EnumName(WorkspaceLogoState value);

enum class WorkspaceLogoTrigger : std::int32_t { Reset = 0, Load = 1, Loaded = 2, Failed = 3 };
std::string_view EnumName(WorkspaceLogoTrigger value);

// Reset in Empty and Loaded in Ready are accepted and change nothing (a newer image replaces the shown one).
class WorkspaceLogoMachine final : public HubStateMachine<WorkspaceLogoState, WorkspaceLogoTrigger> {
public:
    WorkspaceLogoMachine();
};

}  // namespace brevantix
