#pragma once
// Machines of the hub pages: what the hub page shows, whether the member's upload wizard is open, the access
// mode of the project being edited and its permissions panel, and a member's departure while transfers may run.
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

enum class HubDepartureState : std::int32_t { Idle = 0, Confirming = 1, Departing = 2 };
std::string_view EnumName(HubDepartureState value);

enum class HubDepartureTrigger : std::int32_t { Begin = 0, Confirm = 1, Reset = 2 };
std::string_view EnumName(HubDepartureTrigger value);

// One departure at a time: asked, then carried out, then back to rest.
class HubDepartureMachine final : public HubStateMachine<HubDepartureState, HubDepartureTrigger> {
public:
    HubDepartureMachine();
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

enum class HubPermissionsPanelState : std::int32_t { Closed = 0, Open = 1 };
std::string_view EnumName(HubPermissionsPanelState value);

enum class HubPermissionsPanelTrigger : std::int32_t { Open = 0, Close = 1 };
std::string_view EnumName(HubPermissionsPanelTrigger value);

// Whether the project editor's permissions panel is open.
class HubPermissionsPanelMachine final
    : public HubStateMachine<HubPermissionsPanelState, HubPermissionsPanelTrigger> {
public:
    explicit HubPermissionsPanelMachine(HubPermissionsPanelState initial);
};

// The access mode of the project being edited; starts in the project's stored mode.
class HubAccessModeMachine final : public HubStateMachine<HubAccessMode, HubAccessModeTrigger> {
public:
    explicit HubAccessModeMachine(HubAccessMode initial);
};

}  // namespace brevantix
