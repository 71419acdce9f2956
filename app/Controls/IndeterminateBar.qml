import QtQuick
import QtQuick.Controls
import Brevantix

// A 6 high bar with an accent segment sweeping across the second surface while it is shown.
ProgressBar {
    id: bar
    indeterminate: true
    implicitHeight: StudioTheme.indeterminateHeight
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: StudioTheme.indeterminateHeight
        radius: height / 2
        color: Colors.brushSurface2
    }
    contentItem: Item {
        clip: true
        Rectangle {
            id: segment
            width: parent.width * 0.3
            height: parent.height
            radius: height / 2
            color: Colors.brushAccent
            NumberAnimation on x {
                running: bar.visible
                loops: Animation.Infinite
                from: -segment.width
                to: bar.width
                duration: 1200
            }
        }
    }
}
