/*
 * Checks how pointer input on tree rows turns into selecting, toggling and dragging, first on the
 * bare state machine and then on the gesture object that drives it. The machine tests compare
 * state and trigger pairs with a table, then fire a trigger from inside the reset callback. The
 * fixture tests send presses, moves, releases and capture losses to one gesture object and read
 * the returned result, the state and the list of released capture targets. A press has to come
 * first, because the later calls work on the row, point and capture target it supplied. No
 * selection is applied here: tests pass the selected row in and check the action handed back.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/hub/editor/hub_editor_gestures.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_editor_gestures_test {
namespace {

using State = PointerGestureState;
using Trigger = PointerGestureTrigger;
using Action = PointerGestureAction;

// These two lists span the table test below. A value added to either enum has to be added here by
// hand, or the test passes over it.
constexpr State kStates[] = {State::Idle, State::Pressed, State::PressedSelected, State::Dragging};
constexpr Trigger kTriggers[] = {Trigger::Press, Trigger::PressSelected, Trigger::BeginDrag, Trigger::Release,
                                 Trigger::Reset};

// Brings a fresh machine into `state` through permitted triggers.
void Reach(HubPointerGestureMachine& machine, State state) {
    // Idle needs no trigger, because a new machine is expected to start there; the assertion at
    // the end checks that too.
    if (state == State::Pressed) machine.Fire(Trigger::Press);
    if (state == State::PressedSelected) machine.Fire(Trigger::PressSelected);
    // Dragging takes two triggers, since no row of the table leads there straight from Idle.
    if (state == State::Dragging) {
        machine.Fire(Trigger::Press);
        machine.Fire(Trigger::BeginDrag);
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller still
    // runs its own checks afterwards.
    ASSERT_EQ(machine.State(), state);
}

// Walks 4 states times 5 triggers, 20 pairs in all. The table lists 9 of them, so the other 11
// must return false and leave the state as it was.
TEST(HubPointerGestureMachineTest, EveryStateAndTriggerFollowsTheTable) {
    struct Expected {
        State From;
        Trigger On;
        bool Applied;
        State To;
    };
    // Pairs not listed are refused and leave the state.
    const std::vector<Expected> table{
        {State::Idle, Trigger::Press, true, State::Pressed},
        {State::Idle, Trigger::PressSelected, true, State::PressedSelected},
        {State::Pressed, Trigger::BeginDrag, true, State::Dragging},
        {State::Pressed, Trigger::Release, true, State::Idle},
        {State::Pressed, Trigger::Reset, true, State::Idle},
        {State::PressedSelected, Trigger::BeginDrag, true, State::Dragging},
        {State::PressedSelected, Trigger::Release, true, State::Idle},
        {State::PressedSelected, Trigger::Reset, true, State::Idle},
        {State::Dragging, Trigger::Reset, true, State::Idle},
    };
    for (const State state : kStates) {
        for (const Trigger trigger : kTriggers) {
            int resets = 0;
            // Each pair gets its own machine, so a transition made for one pair cannot affect the
            // next.
            HubPointerGestureMachine machine([&] { ++resets; });
            Reach(machine, state);
            // Zeroed after Reach, so that only resets caused by the trigger under test are
            // counted.
            resets = 0;
            // Starts as the expectation for an unlisted pair and is overwritten when a row
            // matches. Dragging with Press finds no row, so Fire must return false and the state
            // must stay Dragging.
            Expected expected{state, trigger, false, state};
            for (const Expected& row : table) {
                if (row.From == state && row.On == trigger) expected = row;
            }
            const std::string label = std::string(EnumName(state)) + " + " + std::string(EnumName(trigger));
            EXPECT_EQ(machine.Fire(trigger), expected.Applied) << label;
            EXPECT_EQ(machine.State(), expected.To) << label;
            // The reset action runs exactly when Idle is entered from another state.
            EXPECT_EQ(resets, expected.To == State::Idle && state != State::Idle ? 1 : 0) << label;
        }
    }
    // The ignores the machine is told about: accepted by the table, still reported as not applied.
    EXPECT_EQ(HubPointerGestureMachine::Lookup(State::Idle, Trigger::Reset).Kind,
              HubPointerGestureMachine::Rule::Ignored);
    EXPECT_EQ(HubPointerGestureMachine::Lookup(State::Idle, Trigger::Release).Kind,
              HubPointerGestureMachine::Rule::Ignored);
    EXPECT_EQ(HubPointerGestureMachine::Lookup(State::Dragging, Trigger::Release).Kind,
              HubPointerGestureMachine::Rule::Ignored);
    // Fire returned false for ignored and refused pairs alike in the loop above, so only Lookup
    // can tell the two kinds apart.
    EXPECT_EQ(HubPointerGestureMachine::Lookup(State::Dragging, Trigger::Press).Kind,
              HubPointerGestureMachine::Rule::Refused);
}

TEST(HubPointerGestureMachineTest, ATriggerFiredInsideATransitionRunsAfterIt) {
    std::vector<State> seen;
    // The callback reaches the machine through this pointer, which is set only after construction.
    // The test therefore relies on the constructor not running the callback.
    HubPointerGestureMachine* self = nullptr;
    bool queued = false;
    HubPointerGestureMachine machine([&] {
        seen.push_back(self->State());
        // Queued behind the running transition, which completes first.
        if (seen.size() == 1) queued = self->Fire(Trigger::Press);
        // Records the state again after the nested Fire. It must still be Idle here, which shows
        // that the queued Press has not run yet.
        seen.push_back(self->State());
    });
    self = &machine;
    machine.Fire(Trigger::PressSelected);
    // PressSelected led to PressedSelected without a callback. This Reset enters Idle, runs the
    // callback, and then the queued Press moves the machine on to Pressed before the outer call
    // returns.
    EXPECT_TRUE(machine.Fire(Trigger::Reset));
    // The nested Fire reports true for a trigger that was only queued at that moment, so its
    // result does not mean that the state has already changed.
    EXPECT_TRUE(queued);
    // Exactly two entries also prove that the callback ran once; a second run would have added two
    // more.
    EXPECT_EQ(seen, (std::vector<State>{State::Idle, State::Idle}));
    EXPECT_EQ(machine.State(), State::Pressed);
}

// Holds one gesture object and three loose rows that belong to no tree, so the tests need neither
// an editor nor a project.
class HubPointerGestureTest : public testkit::UiTest {
protected:
    HubPointerGestureTest() {
        m_folder = Make(HubNodeKind::Folder, "Docs");
        m_other = Make(HubNodeKind::Folder, "Other");
        m_live = Make(HubNodeKind::File, "live.txt");
        m_live->SetIsLiveChildSilently(true);
    }

    static std::unique_ptr<HubNodeViewModel> Make(HubNodeKind kind, const char* name) {
        return std::make_unique<HubNodeViewModel>(Guid::NewGuid(), kind, QString::fromUtf8(name), std::nullopt,
                                                  std::nullopt, HubUploadPolicy::Disabled);
    }

    // Builds an ordinary left press on a row; tests then change single fields, such as Control or
    // ClickCount, to get their variant. The capture target is the same object each time, so a
    // released capture can be compared with it.
    PointerPress Plain(HubNodeViewModel* node, HubNodeViewModel* selected, double x = 10, double y = 10) {
        PointerPress press;
        press.Node = node;
        press.SelectedNode = selected;
        press.Point = PointerPoint{x, y};
        press.CaptureTarget = &m_area;
        return press;
    }

    // Declared before the gesture, whose callback appends here, so the list is still alive while
    // the gesture is being destroyed.
    std::vector<QObject*> m_released;
    HubPointerGesture m_gesture{[this](QObject* target) { m_released.push_back(target); }};
    QObject m_area;
    // Rows are held by owning pointers so that a test can destroy one in the middle of a gesture.
    std::unique_ptr<HubNodeViewModel> m_folder;
    std::unique_ptr<HubNodeViewModel> m_other;
    std::unique_ptr<HubNodeViewModel> m_live;
};

TEST_F(HubPointerGestureTest, PressAndReleaseSelectTheRowAloneOrClearTheSelectedOne) {
    // Another row: selected alone at the press, the release keeps it.
    PointerGestureResult press = m_gesture.Press(Plain(m_folder.get(), m_other.get()));
    EXPECT_EQ(press.Action, Action::SelectSingle);
    EXPECT_EQ(press.Node, m_folder.get());
    EXPECT_TRUE(press.Handled);
    EXPECT_TRUE(press.Capture);
    EXPECT_EQ(m_gesture.State(), State::Pressed);
    // The argument is the row selected at the time of the release, here the one the press asked to
    // select. The gesture went through Pressed and not PressedSelected, so the release does not
    // clear it.
    PointerGestureResult release = m_gesture.Release(m_folder.get());
    EXPECT_EQ(release.Action, Action::None);
    EXPECT_TRUE(release.Handled);
    EXPECT_EQ(m_gesture.State(), State::Idle);
    // The gesture's data is gone, and so is the capture.
    EXPECT_EQ(m_gesture.PressedNode(), nullptr);
    EXPECT_FALSE(m_gesture.PressPoint().has_value());
    EXPECT_EQ(m_released, std::vector<QObject*>{&m_area});

    // The selected row: nothing at the press, cleared at the release.
    press = m_gesture.Press(Plain(m_folder.get(), m_folder.get()));
    EXPECT_EQ(press.Action, Action::None);
    EXPECT_TRUE(press.Handled);
    EXPECT_EQ(m_gesture.State(), State::PressedSelected);
    // Clearing needs both conditions: the press found its row already selected, and that same row
    // is still the selected one now.
    EXPECT_EQ(m_gesture.Release(m_folder.get()).Action, Action::ClearSelection);

    // Pressed selected, but the selection changed meanwhile: the release clears nothing.
    m_gesture.Press(Plain(m_folder.get(), m_folder.get()));
    EXPECT_EQ(m_gesture.Release(m_other.get()).Action, Action::None);
}

// Each axis is measured on its own, not the straight distance: a move of 5.9 by 5.9 covers about
// 8.3 pixels and still starts nothing, while 6 by 0 does. The sign does not matter, and one axis
// reaching 6 is enough.
TEST_F(HubPointerGestureTest, TheDragStartsAtSixPixelsAlongEitherAxis) {
    struct Step {
        double Dx;
        double Dy;
        bool Starts;
    };
    const Step steps[] = {{5.9, 5.9, false}, {-5.9, 5.9, false}, {6, 0, true},   {0, 6, true},
                          {-6, 0, true},     {0, -6, true},      {5.9, -6, true}};
    for (const Step& step : steps) {
        // A null selection goes through Pressed and the folder itself through PressedSelected, so
        // the threshold is checked from both states that can lead to a drag.
        for (HubNodeViewModel* selected : {static_cast<HubNodeViewModel*>(nullptr), m_folder.get()}) {
            // Without this, the capture released in the previous round would still be listed and
            // the comparison below would fail.
            m_released.clear();
            m_gesture.Press(Plain(m_folder.get(), selected, 100, 200));
            // The second argument says that the button is still down; passing false ends the
            // gesture instead of starting a drag.
            const PointerGestureResult moved = m_gesture.Move(PointerPoint{100 + step.Dx, 200 + step.Dy}, true);
            const std::string label = std::to_string(step.Dx) + "," + std::to_string(step.Dy);
            if (step.Starts) {
                EXPECT_EQ(moved.Action, Action::StartDrag) << label;
                EXPECT_EQ(moved.Node, m_folder.get()) << label;
                EXPECT_TRUE(moved.Handled) << label;
                EXPECT_EQ(m_gesture.State(), State::Dragging) << label;
                // The capture goes before the drag; its loss is ignored while dragging, and so is the release.
                EXPECT_EQ(m_released, std::vector<QObject*>{&m_area}) << label;
                m_gesture.CaptureLost(&m_area);
                EXPECT_EQ(m_gesture.Release(m_folder.get()).Handled, false) << label;
                EXPECT_EQ(m_gesture.State(), State::Dragging) << label;
                // A press on the selected row and a drag keep the selection.
                EXPECT_EQ(m_gesture.Move(PointerPoint{300, 300}, true).Action, Action::None) << label;
                // Releases are ignored while dragging, so the end of the drag has to be reported
                // separately to bring the machine back to Idle.
                m_gesture.DragFinished();
            } else {
                EXPECT_EQ(moved.Action, Action::None) << label;
                EXPECT_FALSE(moved.Handled) << label;
                EXPECT_NE(m_gesture.State(), State::Dragging) << label;
                // No drag began, so the gesture is still pressed and has to be ended before the
                // next round.
                m_gesture.Reset();
            }
            EXPECT_EQ(m_gesture.State(), State::Idle) << label;
        }
    }
}

// A press with Ctrl never enters Pressed. That is why the later move of 190 pixels on each axis,
// far over the threshold, starts no drag.
TEST_F(HubPointerGestureTest, CtrlTogglesIsConsumedOnEmptySpaceAndNeverDrags) {
    PointerPress press = Plain(m_folder.get(), m_other.get());
    press.Control = true;
    PointerGestureResult result = m_gesture.Press(press);
    EXPECT_EQ(result.Action, Action::ToggleSelection);
    EXPECT_EQ(result.Node, m_folder.get());
    EXPECT_TRUE(result.Handled);
    EXPECT_FALSE(result.Capture);
    EXPECT_EQ(m_gesture.State(), State::Idle);
    EXPECT_EQ(m_gesture.Move(PointerPoint{200, 200}, true).Action, Action::None);
    EXPECT_EQ(m_gesture.State(), State::Idle);

    // Control is still set on this press. Without it, a press on empty space asks to clear the
    // selection, as the next test shows; with it the selection is left alone.
    press.Node = nullptr;
    result = m_gesture.Press(press);
    EXPECT_EQ(result.Action, Action::None);
    EXPECT_TRUE(result.Handled);
}

TEST_F(HubPointerGestureTest, PressesThatStartNoGesture) {
    struct Case {
        const char* Name;
        PointerPress Press;
        Action Expected;
        bool Handled;
    };
    PointerPress right = Plain(m_folder.get(), m_other.get());
    right.LeftButton = false;
    PointerPress noEditor = Plain(m_folder.get(), m_other.get());
    noEditor.HasEditor = false;
    PointerPress onControl = Plain(m_folder.get(), m_other.get());
    onControl.OnRowControl = true;
    PointerPress empty = Plain(nullptr, m_other.get());
    // With a single click this same press on the selected row would return no action and wait in
    // PressedSelected. The second click selects the row at once and leaves the machine in Idle.
    PointerPress doubleClick = Plain(m_folder.get(), m_folder.get());
    doubleClick.ClickCount = 2;
    const Case cases[] = {
        {"right button", right, Action::None, false},
        {"no editor", noEditor, Action::None, false},
        {"a row's own control", onControl, Action::None, false},
        {"empty space or a placeholder", empty, Action::ClearSelection, true},
        // The second press of a double click selects the row alone and stays unhandled for the tree.
        {"double click", doubleClick, Action::SelectSingle, false},
    };
    for (const Case& item : cases) {
        // Each interrupts a gesture that was running.
        m_gesture.Press(Plain(m_other.get(), nullptr));
        // Makes sure that a gesture really is running, as the check for Idle below would otherwise
        // prove nothing.
        ASSERT_EQ(m_gesture.State(), State::Pressed);
        const PointerGestureResult result = m_gesture.Press(item.Press);
        EXPECT_EQ(result.Action, item.Expected) << item.Name;
        EXPECT_EQ(result.Handled, item.Handled) << item.Name;
        EXPECT_EQ(m_gesture.State(), State::Idle) << item.Name;
        // The row of the interrupted press must be forgotten as well, so that a later move cannot
        // drag it.
        EXPECT_EQ(m_gesture.PressedNode(), nullptr) << item.Name;
    }
}

TEST_F(HubPointerGestureTest, ALostCaptureOrAButtonUpEndsTheGestureAndTheLaterReleaseClearsNothing) {
    m_gesture.Press(Plain(m_folder.get(), m_folder.get()));
    // The loss of another element's capture is not listened to.
    QObject stranger;
    m_gesture.CaptureLost(&stranger);
    EXPECT_EQ(m_gesture.State(), State::PressedSelected);
    m_gesture.CaptureLost(&m_area);
    EXPECT_EQ(m_gesture.State(), State::Idle);
    const PointerGestureResult release = m_gesture.Release(m_folder.get());
    EXPECT_EQ(release.Action, Action::None);
    // After the lost capture the machine is in Idle, so this release belongs to no gesture and is
    // left for others to handle.
    EXPECT_FALSE(release.Handled);

    m_gesture.Press(Plain(m_folder.get(), m_folder.get()));
    // The pointer moved 40 pixels on each axis, enough for a drag, but the button is reported up,
    // which ends the gesture first.
    EXPECT_EQ(m_gesture.Move(PointerPoint{50, 50}, false).Action, Action::None);
    EXPECT_EQ(m_gesture.State(), State::Idle);
    EXPECT_EQ(m_gesture.Release(m_folder.get()).Action, Action::None);
}

TEST_F(HubPointerGestureTest, ALiveChildIsSelectedButNeverDragged) {
    const PointerGestureResult press = m_gesture.Press(Plain(m_live.get(), nullptr));
    EXPECT_EQ(press.Action, Action::SelectSingle);
    EXPECT_EQ(m_gesture.Move(PointerPoint{400, 400}, true).Action, Action::None);
    // The refused drag does not end the gesture; it stays pressed until the release.
    EXPECT_EQ(m_gesture.State(), State::Pressed);
    EXPECT_EQ(m_gesture.Release(m_live.get()).Action, Action::None);
}

// The gesture must notice that its row is gone and not keep a dangling pointer. The state stays
// Pressed even so, so the absence of a row, not the state, is what prevents the drag.
TEST_F(HubPointerGestureTest, ARowDestroyedDuringThePressIsNotDragged) {
    m_gesture.Press(Plain(m_folder.get(), nullptr));
    m_folder.reset();
    EXPECT_EQ(m_gesture.PressedNode(), nullptr);
    EXPECT_EQ(m_gesture.Move(PointerPoint{100, 100}, true).Action, Action::None);
    EXPECT_EQ(m_gesture.State(), State::Pressed);
}

TEST_F(HubPointerGestureTest, DescendantsAreFoundAmongLoadedChildrenOnly) {
    auto root = Make(HubNodeKind::Folder, "root");
    auto* child = Make(HubNodeKind::Folder, "child").release();
    auto* grandchild = Make(HubNodeKind::File, "deep.txt").release();
    root->Children().Append(child);
    child->Children().Append(grandchild);
    EXPECT_TRUE(IsDescendantOrSelf(root.get(), root->NodeId()));
    EXPECT_TRUE(IsDescendantOrSelf(root.get(), child->NodeId()));
    // Two levels below the root, so the search has to go deeper than direct children.
    EXPECT_TRUE(IsDescendantOrSelf(root.get(), grandchild->NodeId()));
    // The search runs downwards only: a parent is not found when starting from its child.
    EXPECT_FALSE(IsDescendantOrSelf(child, root->NodeId()));
    EXPECT_FALSE(IsDescendantOrSelf(root.get(), m_other->NodeId()));
    EXPECT_FALSE(IsDescendantOrSelf(root.get(), std::nullopt));
}

}  // namespace
}  // namespace brevantix::hub_editor_gestures_test
