import QtQuick
import Brevantix

// The pointer input of the project editor's tree: one in each row, beneath the row's buttons, rename box and
// expander, and one beneath the rows for the empty space. It hands presses, moves and releases to the view, which
// decides and answers whether it acted; its grab is the press's pointer capture, and a lost grab ends the gesture.
MouseArea {
    id: area

    property HubFileSystemViewBase view: null

    acceptedButtons: Qt.AllButtons
    preventStealing: true

    onPressed: mouse => {
        mouse.accepted = area.view !== null && area.view.treePressed(area, mouse.x, mouse.y, mouse.button, mouse.modifiers)
    }
    onPositionChanged: mouse => {
        if (area.view !== null)
            area.view.treeMoved(area, mouse.x, mouse.y, mouse.buttons)
    }
    onReleased: mouse => {
        if (area.view !== null)
            area.view.treeReleased(area, mouse.button)
    }
    onDoubleClicked: mouse => {
        if (area.view !== null)
            area.view.treeDoubleClicked(area, mouse.button, mouse.modifiers)
    }
    onCanceled: {
        if (area.view !== null)
            area.view.treeCaptureLost(area)
    }
}
