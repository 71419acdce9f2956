import QtQuick
import Brevantix

// The button that hides or shows the projects sidebar: transparent, the first surface under the pointer, a
// chevron pointing the way the sidebar goes (`pointsLeft`).
StudioButton {
    id: toggle
    property bool pointsLeft: true

    implicitWidth: 22
    implicitHeight: 22
    padding: 0
    leftPadding: 0
    rightPadding: 0
    topPadding: 0
    bottomPadding: 0
    radius: 4
    fill: StudioTheme.transparent
    fillHover: Colors.brushSurface1
    fillPressed: Colors.brushSurface1
    borderColor: "#40FFFFFF"
    borderWidth: 0
    foreground: Colors.brushTextSecondary
    dimsWhenDisabled: false

    contentItem: Item {
        ShapeIcon {
            anchors.centerIn: parent
            width: 6
            height: 12
            bounds: Qt.rect(1.2, 0.2, 7.6, 13.6)
            path: toggle.pointsLeft ? "M8,1 L2,7 L8,13" : "M2,1 L8,7 L2,13"
            strokeColor: Colors.brushTextSecondary
            strokeWidth: 1.6
        }
    }
}
