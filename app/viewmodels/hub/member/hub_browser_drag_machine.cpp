/*
 * Tracks what a drag over the file browser would do, using a state table whose triggers are the
 * target states themselves. The constructor fills the table and Set fires into it; each transition
 * raises Changed. Set absorbs standard exceptions, so drag handlers can call it without handling
 * errors.
 */
#include "app/viewmodels/hub/member/hub_browser_drag_machine.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <exception>

#include "engine/core/errors.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

namespace {
// The constructor builds the table from this list, so a new state has to be added here as well as
// to EnumName, or it gets no transitions.
constexpr std::array kStates{HubBrowserDragState::Idle, HubBrowserDragState::ExternalLink,
                             HubBrowserDragState::InternalMove, HubBrowserDragState::Upload,
                             HubBrowserDragState::Rejected};
}  // namespace

std::string_view EnumName(HubBrowserDragState value) {
    switch (value) {
        case HubBrowserDragState::Idle:
            return "Idle";
        case HubBrowserDragState::ExternalLink:
            return "ExternalLink";
        case HubBrowserDragState::InternalMove:
            return "InternalMove";
        case HubBrowserDragState::Upload:
            return "Upload";
        case HubBrowserDragState::Rejected:
            return "Rejected";
    }
    // Reached by a number outside the enumeration, which yields an empty name.
    return {};
}

// The triggers are the target states.
struct HubBrowserDragMachine::Machine {
    StateMachine<HubBrowserDragState, HubBrowserDragState> Table{HubBrowserDragState::Idle};
};

HubBrowserDragMachine::HubBrowserDragMachine() : m_machine(std::make_unique<Machine>()) {
    for (const HubBrowserDragState state : kStates) {
        auto configuration = m_machine->Table.Configure(state);
        for (const HubBrowserDragState target : kStates) {
            // The current state is ignored instead of permitted, so repeated drag-move events
            // asking for the same state do not raise Changed.
            if (target == state) {
                configuration.Ignore(target);
            } else {
                configuration.Permit(target, target);
            }
        }
    }
    m_machine->Table.OnTransitioned([this](const auto&) { Changed.Raise(); });
}

HubBrowserDragMachine::~HubBrowserDragMachine() = default;

HubBrowserDragState HubBrowserDragMachine::State() const {
    return m_machine->Table.State();
}

void HubBrowserDragMachine::Set(HubBrowserDragState state) noexcept {
    try {
        if (m_machine->Table.CanFire(state)) {
            m_machine->Table.Fire(state);
        }
    } catch (const std::exception& e) {
        // Building the log text can itself throw, and an exception leaving this noexcept method
        // would end the process.
        try {
            spdlog::debug("[HubBrowser] Invalid drag transition to {}. {}", EnumText(state), DescribeException(e));
        } catch (...) {  // NOLINT(bugprone-empty-catch): logging out of memory
        }
    }
}

}  // namespace brevantix
