#pragma once
// Machines of the hub pages: what the hub page shows, whether the member's upload wizard is open,
// and the access mode of the project being edited.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"
#include "engine/hub/hub_access_mode.hpp"

namespace brevantix {

enum class HubSelectionState : std::int32_t { None = 0, CreatedSelected = 1, JoinedSelected = 2 };
std::string_view EnumName(HubSelectionState value);

enum class HubSelectionTrigger : std::int32_t { SelectCreated = 0, SelectJoined = 1, Clear = 2 };
std::string_view EnumName(HubSelectionTrigger value);

// What the hub page shows: a project of this user, a joined hub, or nothing.
class HubSelectionMachine final : public HubStateMachine<HubSelectionState, HubSelectionTrigger> {
public:
    HubSelectionMachine();
};

enum class HubUploadWizardState : std::int32_t { Closed = 0, Open = 1 };
std::string_view EnumName(HubUploadWizardState value);

enum class HubUploadWizardTrigger : std::int32_t { Open = 0, Close = 1 };
std::string_view EnumName(HubUploadWizardTrigger value);

// Whether the member's upload wizard is open.
class HubUploadWizardMachine final : public HubStateMachine<HubUploadWizardState, HubUploadWizardTrigger> {
public:
    HubUploadWizardMachine();
};

enum class HubAccessModeTrigger : std::int32_t { UsePermissive = 0, UseRestrictive = 1 };
std::string_view EnumName(HubAccessModeTrigger value);

// The access mode of the project being edited; starts in the project's stored mode.
class HubAccessModeMachine final : public HubStateMachine<HubAccessMode, HubAccessModeTrigger> {
public:
    explicit HubAccessModeMachine(HubAccessMode initial);
};

}  // namespace brevantix
