#pragma once
// The pointer gestures of the project editor's tree: click selection, Ctrl toggling, click-to-deselect and the start
// of a move drag, on a table-driven machine. The view hands each press, move and release to HubPointerGesture, which
// answers what to do with the editor (select a row alone, toggle it, clear the selection, start a drag, nothing) and
// whether the event counts as handled; the view then does it. No Qt Quick here: the view's items are opaque objects.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/guid.hpp"

namespace brevantix {

class HubNodeViewModel;

enum class PointerGestureState : std::int32_t {
    Idle = 0,             // no gesture
    Pressed = 1,          // left button down on a row that was not the selected node
    PressedSelected = 2,  // left button down on the row that already was the selected node
    Dragging = 3          // a drag of the pressed row runs
};
enum class PointerGestureTrigger : std::int32_t {
    Press = 0,          // a plain left press on a row that was not selected
    PressSelected = 1,  // a plain left press on the selected row
    BeginDrag = 2,      // the pointer moved the drag distance along either axis
    Release = 3,        // left button released
    Reset = 4           // any interruption: a new press, capture lost, button up, drag over, editor changed, detached
};
std::string_view EnumName(PointerGestureState value);
std::string_view EnumName(PointerGestureTrigger value);

// The gesture machine: queued firing (a trigger fired inside a transition runs after it); entering Idle from
// another state runs the reset action. Thread-safety: UI thread only.
class HubPointerGestureMachine {
public:
    // What a trigger does in a state: another state, ignored (accepted, nothing happens) or refused.
    enum class Rule { Refused, Ignored, Moves };
    struct Outcome {
        Rule Kind = Rule::Refused;
        PointerGestureState Next = PointerGestureState::Idle;
    };
    static Outcome Lookup(PointerGestureState state, PointerGestureTrigger trigger);

    explicit HubPointerGestureMachine(std::function<void()> onIdleEntered);
    ~HubPointerGestureMachine();
    HubPointerGestureMachine(const HubPointerGestureMachine&) = delete;
    HubPointerGestureMachine& operator=(const HubPointerGestureMachine&) = delete;

    // True when the trigger was applied (or queued behind the running transition); an ignored or refused trigger
    // gives false without a word, a failure while applying it is logged at Debug and gives false.
    bool Fire(PointerGestureTrigger trigger) noexcept;
    PointerGestureState State() const;

private:
    struct Machine;
    std::unique_ptr<Machine> m_machine;
};

struct PointerPoint {
    double X = 0;
    double Y = 0;
};

// What the view does after a pointer event.
enum class PointerGestureAction {
    None,
    SelectSingle,     // select Node alone
    ToggleSelection,  // run the toggle command with Node
    ClearSelection,   // run the clear command
    StartDrag         // start the move drag of Node; DragFinished when it is over
};
struct PointerGestureResult {
    PointerGestureAction Action = PointerGestureAction::None;
    HubNodeViewModel* Node = nullptr;
    bool Handled = false;
    // Take the pointer capture for the press (the capture target given with it).
    bool Capture = false;
};

// One press on the tree, as the view sees it.
struct PointerPress {
    bool LeftButton = true;
    bool Control = false;   // the only modifier read
    int ClickCount = 1;     // 2 and more: a double click
    bool HasEditor = true;  // the view has an editor view model
    // The press landed on a row's own control (button, rename box, expander), which handles it.
    bool OnRowControl = false;
    HubNodeViewModel* Node = nullptr;          // the row under the pointer (FindNodeUnderPointer), none for space
    HubNodeViewModel* SelectedNode = nullptr;  // the editor's selected node before the press
    PointerPoint Point;                        // relative to the view
    QObject* CaptureTarget = nullptr;          // the element that takes the capture
};

// The gesture of one view; it outlives editor changes. Thread-safety: UI thread only.
class HubPointerGesture {
public:
    // Per axis, in pixels: a move this far from the press point along either axis starts a drag.
    static constexpr double kDragDistance = 6.0;

    // `releaseCapture` gives up the capture the target holds (the reset and the drag start call it).
    explicit HubPointerGesture(std::function<void(QObject* target)> releaseCapture = {});
    ~HubPointerGesture();
    HubPointerGesture(const HubPointerGesture&) = delete;
    HubPointerGesture& operator=(const HubPointerGesture&) = delete;

    PointerGestureResult Press(const PointerPress& press);
    // `leftDown`: the left button is still down in this move.
    PointerGestureResult Move(PointerPoint point, bool leftDown);
    // `selectedNode`: the editor's selected node now.
    PointerGestureResult Release(HubNodeViewModel* selectedNode);
    // The capture of `target` was taken away; outside a drag the gesture resets.
    void CaptureLost(QObject* target);
    // The drag started by StartDrag has ended, however it ended.
    void DragFinished() { Fire(PointerGestureTrigger::Reset); }
    void Reset() { Fire(PointerGestureTrigger::Reset); }

    bool Fire(PointerGestureTrigger trigger) noexcept { return m_machine.Fire(trigger); }
    PointerGestureState State() const { return m_machine.State(); }
    HubNodeViewModel* PressedNode() const;
    const std::optional<PointerPoint>& PressPoint() const { return m_pressPoint; }
    QObject* CaptureTarget() const { return m_captureTarget.data(); }

private:
    // The entry action of Idle: clears the gesture data and gives up the capture.
    void ResetPointerData();

    std::function<void(QObject*)> m_releaseCapture;
    QPointer<HubNodeViewModel> m_pressedNode;
    std::optional<PointerPoint> m_pressPoint;
    QPointer<QObject> m_captureTarget;
    HubPointerGestureMachine m_machine;
};

// Whether `id` is the node's own or that of one of its loaded descendants (rows made into view models).
bool IsDescendantOrSelf(const HubNodeViewModel* node, const std::optional<Guid>& id);

}  // namespace brevantix
