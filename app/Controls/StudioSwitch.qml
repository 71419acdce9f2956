import QtQuick
import QtQuick.Controls
import Brevantix

// The application's one switch, used by every view: the track is the accent colour while checked and the raised
// surface with a faint frame while unchecked, the knob always light; an accent ring shows keyboard focus. The
// caption, when there is one, is plain text in the primary colour.
Switch {
    id: control
    readonly property color trackColor: track.color

    spacing: 8
    padding: 2
    opacity: enabled ? 1 : StudioTheme.disabledOpacity
    focusPolicy: Qt.StrongFocus

    indicator: Rectangle {
        id: track
        objectName: "switchTrack"
        implicitWidth: 40
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? (control.hovered ? Colors.brushAccentHover : Colors.brushAccent)
                               : Colors.brushSurface2
        border.width: control.checked ? 0 : 1
        border.color: StudioTheme.inputBorder

        Rectangle {
            objectName: "switchKnob"
            width: 16
            height: 16
            radius: 8
            y: (track.height - height) / 2
            x: control.checked ? track.width - width - 3 : 3
            color: control.checked ? Colors.brushTextPrimary : Colors.brushTextSecondary
            Behavior on x {
                enabled: !control.down
                NumberAnimation { duration: StudioTheme.compactButtonTransition }
            }
        }

        Rectangle {
            objectName: "switchFocusRing"
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: StudioTheme.transparent
            border.width: 2
            border.color: Colors.brushAccentHover
            visible: control.visualFocus
        }
    }

    contentItem: Text {
        objectName: "switchCaption"
        leftPadding: control.text.length > 0 ? control.indicator.width + control.spacing : control.indicator.width
        text: control.text
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 12
        color: Colors.brushTextPrimary
    }
}
