/*
 * Turns presses, moves and releases on the tree into editor actions, with one constant table
 * holding the rules. The machine loads that table into a StateMachine and also reads it directly,
 * so a trigger that would not move the state is turned away before it is fired. HubPointerGesture
 * keeps the pressed row, the press point and the capture target beside the machine: a press fills
 * them just before it fires, and the entry action of Idle wipes them. A press then ends in
 * Release, in a Reset or in a drag, and a drag lasts until a Reset.
 */
#include "app/viewmodels/hub/editor/hub_editor_gestures.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cmath>
#include <exception>
#include <vector>

#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

namespace hub_editor_gestures {
using State = PointerGestureState;
using Trigger = PointerGestureTrigger;
using Rule = HubPointerGestureMachine::Rule;

// One rule: in state From, trigger On does Kind. The Ignored rows repeat their own state in To, so
// that Lookup reports an unchanged state for them.
struct TableRow {
    State From;
    Trigger On;
    Rule Kind;
    State To;
};

// Every rule of the machine; a pair not listed is refused.
constexpr std::array kTable{
    TableRow{State::Idle, Trigger::Press, Rule::Moves, State::Pressed},
    TableRow{State::Idle, Trigger::PressSelected, Rule::Moves, State::PressedSelected},
    TableRow{State::Idle, Trigger::Release, Rule::Ignored, State::Idle},
    TableRow{State::Idle, Trigger::Reset, Rule::Ignored, State::Idle},
    TableRow{State::Pressed, Trigger::BeginDrag, Rule::Moves, State::Dragging},
    TableRow{State::Pressed, Trigger::Release, Rule::Moves, State::Idle},
    TableRow{State::Pressed, Trigger::Reset, Rule::Moves, State::Idle},
    TableRow{State::PressedSelected, Trigger::BeginDrag, Rule::Moves, State::Dragging},
    TableRow{State::PressedSelected, Trigger::Release, Rule::Moves, State::Idle},
    TableRow{State::PressedSelected, Trigger::Reset, Rule::Moves, State::Idle},
    TableRow{State::Dragging, Trigger::Release, Rule::Ignored, State::Dragging},
    TableRow{State::Dragging, Trigger::Reset, Rule::Moves, State::Idle},
};
}  // namespace hub_editor_gestures

// The switch has no default, so a value outside the enum drops out of it and gives an empty view.
std::string_view EnumName(PointerGestureState value) {
    switch (value) {
        case PointerGestureState::Idle:
            return "Idle";
        case PointerGestureState::Pressed:
            return "Pressed";
        case PointerGestureState::PressedSelected:
            return "PressedSelected";
        case PointerGestureState::Dragging:
            return "Dragging";
    }
    return {};
}

std::string_view EnumName(PointerGestureTrigger value) {
    switch (value) {
        case PointerGestureTrigger::Press:
            return "Press";
        case PointerGestureTrigger::PressSelected:
            return "PressSelected";
        case PointerGestureTrigger::BeginDrag:
            return "BeginDrag";
        case PointerGestureTrigger::Release:
            return "Release";
        case PointerGestureTrigger::Reset:
            return "Reset";
    }
    return {};
}

// Defined here, so the header needs only a forward declaration and does not pull in the state
// machine's header.
struct HubPointerGestureMachine::Machine {
    StateMachine<PointerGestureState, PointerGestureTrigger> Table{PointerGestureState::Idle};
};

// Scans the table in order; no pair of state and trigger occurs twice, so the first hit is the
// only one. Dragging with Release gives Ignored and Dragging, while Pressed with Press finds no
// row and gives Refused with Pressed as the next state.
HubPointerGestureMachine::Outcome HubPointerGestureMachine::Lookup(PointerGestureState state,
                                                                   PointerGestureTrigger trigger) {
    for (const auto& row : hub_editor_gestures::kTable) {
        if (row.From == state && row.On == trigger) return Outcome{row.Kind, row.To};
    }
    return Outcome{Rule::Refused, state};
}

// Configures the machine from the same rows that Lookup reads, so the two cannot disagree.
HubPointerGestureMachine::HubPointerGestureMachine(std::function<void()> onIdleEntered)
    : m_machine(std::make_unique<Machine>()) {
    auto& table = m_machine->Table;
    for (const auto& row : hub_editor_gestures::kTable) {
        if (row.Kind == Rule::Ignored) {
            table.Configure(row.From).Ignore(row.On);
        } else {
            // Takes every row that is not Ignored. A row of kind Refused would be permitted here,
            // so a refusal is expressed by leaving the pair out of the table.
            table.Configure(row.From).Permit(row.On, row.To);
        }
    }
    // Idle has no reentry rule, so its entry action runs only when it is entered from another state.
    table.Configure(PointerGestureState::Idle).OnEntry([action = std::move(onIdleEntered)](const auto&) {
        if (action) action();
    });
}

// Defaulted here, where Machine is complete, because unique_ptr cannot delete an incomplete type.
HubPointerGestureMachine::~HubPointerGestureMachine() = default;

PointerGestureState HubPointerGestureMachine::State() const {
    return m_machine->Table.State();
}

bool HubPointerGestureMachine::Fire(PointerGestureTrigger trigger) noexcept {
    try {
        // Asked first, so that ignored and refused triggers reach neither the machine nor the log.
        if (Lookup(State(), trigger).Kind != Rule::Moves) return false;
        m_machine->Table.Fire(trigger);
        return true;
    } catch (const std::exception& e) {
        // Building the message can throw too, and an exception leaving a noexcept function ends
        // the program.
        try {
            spdlog::debug("[HubBrowser] Invalid pointer gesture transition {}. {}", EnumText(trigger),
                          DescribeException(e));
        } catch (...) {  // NOLINT(bugprone-empty-catch): logging out of memory
        }
        return false;
    }
}

// m_machine is the last member: its callback finds the other fields already built, and it is
// destroyed before them.
HubPointerGesture::HubPointerGesture(std::function<void(QObject* target)> releaseCapture)
    : m_releaseCapture(std::move(releaseCapture)), m_machine([this] { ResetPointerData(); }) {}

HubPointerGesture::~HubPointerGesture() = default;

HubNodeViewModel* HubPointerGesture::PressedNode() const {
    return m_pressedNode.data();
}

PointerGestureResult HubPointerGesture::Press(const PointerPress& press) {
    // The table has no Press rule for Pressed or Dragging, so without this a new press would be
    // refused there. It runs before the early returns, so a press with another button also ends a
    // pending gesture.
    Fire(PointerGestureTrigger::Reset);
    if (!press.LeftButton || !press.HasEditor || press.OnRowControl) return {};
    if (press.Control) {
        // Consumed on empty space too; a Ctrl-press never starts a gesture.
        if (press.Node != nullptr) return {PointerGestureAction::ToggleSelection, press.Node, true, false};
        return {PointerGestureAction::None, nullptr, true, false};
    }
    if (press.Node == nullptr) return {PointerGestureAction::ClearSelection, nullptr, true, false};
    // The second press of a double click selects the row alone and leaves the rest to the tree.
    if (press.ClickCount > 1) return {PointerGestureAction::SelectSingle, press.Node, false, false};
    // Remembered through the state, so that Release can tell a click on an already selected row,
    // which may clear the selection, from a click that has just selected it.
    const bool wasSelected = press.Node == press.SelectedNode;
    // Stored only after the Reset above, since entering Idle would wipe these fields again.
    m_pressedNode = press.Node;
    m_pressPoint = press.Point;
    m_captureTarget = press.CaptureTarget;
    Fire(wasSelected ? PointerGestureTrigger::PressSelected : PointerGestureTrigger::Press);
    // A multi-selection whose primary row this is stays as it is, for a drag.
    return {wasSelected ? PointerGestureAction::None : PointerGestureAction::SelectSingle, press.Node, true, true};
}

PointerGestureResult HubPointerGesture::Move(PointerPoint point, bool leftDown) {
    const PointerGestureState state = State();
    if (state != PointerGestureState::Pressed && state != PointerGestureState::PressedSelected) return {};
    // The button is up although no Release ended the gesture, so it is dropped instead of becoming
    // a drag.
    if (!leftDown) {
        Fire(PointerGestureTrigger::Reset);
        return {};
    }
    HubNodeViewModel* node = m_pressedNode.data();
    // Items inside a linked folder can be selected but never dragged.
    if (node == nullptr || node->IsLiveChild() || !m_pressPoint) return {};
    // Each axis is compared alone: from (10, 10), the point (15, 15) is 5 away on both and stays a
    // press, while (16, 10) reaches 6 on X and starts the drag.
    if (std::abs(point.X - m_pressPoint->X) < kDragDistance && std::abs(point.Y - m_pressPoint->Y) < kDragDistance) {
        return {};
    }
    // Must come before the capture is given up: in Pressed, the resulting CaptureLost would reset
    // the gesture.
    if (!Fire(PointerGestureTrigger::BeginDrag)) return {};
    // In Dragging the loss of this capture is ignored.
    if (QObject* target = m_captureTarget.data(); target != nullptr && m_releaseCapture) m_releaseCapture(target);
    return {PointerGestureAction::StartDrag, node, true, false};
}

PointerGestureResult HubPointerGesture::Release(HubNodeViewModel* selectedNode) {
    const PointerGestureState state = State();
    // A release during a drag is left unhandled; DragFinished is what ends that state.
    if (state != PointerGestureState::Pressed && state != PointerGestureState::PressedSelected) return {};
    // Worked out before the trigger fires, because entering Idle clears m_pressedNode. The row
    // must still exist and still be the selected one, so a selection that changed since the press
    // is not cleared.
    const bool clear = state == PointerGestureState::PressedSelected && m_pressedNode.data() != nullptr &&
                       m_pressedNode.data() == selectedNode;
    Fire(PointerGestureTrigger::Release);
    return {clear ? PointerGestureAction::ClearSelection : PointerGestureAction::None, nullptr, true, false};
}

void HubPointerGesture::CaptureLost(QObject* target) {
    // Only the current capture target is listened to.
    if (target == nullptr || target != m_captureTarget.data()) return;
    // The table accepts Reset in Dragging, so this check is what keeps a running drag alive when
    // its capture goes.
    if (State() != PointerGestureState::Dragging) Fire(PointerGestureTrigger::Reset);
}

// Runs inside the transition to Idle, whether a Release or a Reset caused it.
void HubPointerGesture::ResetPointerData() {
    m_pressPoint.reset();
    m_pressedNode.clear();
    // Forgotten before it is released, so that the release reports no second loss.
    QObject* target = m_captureTarget.data();
    m_captureTarget.clear();
    if (target != nullptr && m_releaseCapture) m_releaseCapture(target);
}

// Walks the loaded rows with an explicit stack instead of recursion. A missing node or id gives
// false, and a node whose ChildRows is null counts as a leaf.
bool IsDescendantOrSelf(const HubNodeViewModel* node, const std::optional<Guid>& id) {
    if (node == nullptr || !id) return false;
    std::vector<const HubNodeViewModel*> stack{node};
    while (!stack.empty()) {
        const HubNodeViewModel* next = stack.back();
        stack.pop_back();
        if (next->NodeId() == *id) return true;
        if (const HubNodeList* children = next->ChildRows()) {
            for (int i = 0; i < children->count(); ++i) stack.push_back(children->At(i));
        }
    }
    return false;
}

}  // namespace brevantix
