import QtQuick
import QtQuick.Controls
import Brevantix

// A 22 high determinate bar: the accent fill over the second surface, rounded and clipped.
ProgressBar {
    id: bar
    implicitHeight: StudioTheme.progressHeight
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: StudioTheme.progressHeight
        radius: StudioTheme.progressRadius
        color: Colors.brushSurface2
    }
    contentItem: Item {
        implicitHeight: StudioTheme.progressHeight
        clip: true
        Rectangle {
            objectName: "progressIndicator"
            width: bar.visualPosition * parent.width
            height: parent.height
            radius: StudioTheme.progressRadius
            color: Colors.brushAccent
        }
    }
}
