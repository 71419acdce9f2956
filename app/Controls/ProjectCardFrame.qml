import QtQuick
import Brevantix

// The frame of a project card in the sidebar lists: the second surface inside the hairline, a faint accent frame
// under the pointer and the accent frame on a tinted fill while selected (selected wins); `focusShown` rings the
// card while its list has the keyboard.
HairlineBorder {
    id: frame
    property bool hovered: false
    property bool selected: false
    property bool focusShown: false
    radius: 10
    borderWidth: 1
    color: selected ? "#1A4C9EFF" : Colors.brushSurface2
    frameColor: selected ? Colors.brushAccent : hovered ? "#334C9EFF" : StudioTheme.transparent
    Rectangle {
        objectName: "cardFocusRing"
        anchors.fill: parent
        radius: frame.radius
        color: StudioTheme.transparent
        border.width: 2
        border.color: Colors.brushAccentHover
        visible: frame.focusShown
    }
}
