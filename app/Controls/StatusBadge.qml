import QtQuick
import Brevantix

// A small framed label whose fill and frame tell its kind: "success", "warning", "info", "danger" or "neutral".
// Any other kind keeps the frame's thickness but has no fill and no frame colour of its own.
Rectangle {
    id: badge
    property string kind
    property alias text: label.text
    property alias label: label

    readonly property var fills: ({
        success: StudioTheme.successFill, warning: StudioTheme.warningFill, info: StudioTheme.infoFill,
        danger: StudioTheme.dangerBadgeFill, neutral: StudioTheme.neutralFill
    })
    readonly property var frames: ({
        success: Colors.brushSuccess, warning: Colors.brushWarning, info: Colors.brushAccent,
        danger: Colors.brushDanger, neutral: StudioTheme.neutralBorder
    })

    implicitWidth: label.implicitWidth + 2 * StudioTheme.statusBadgePaddingH
    implicitHeight: label.implicitHeight + 2 * StudioTheme.statusBadgePaddingV
    radius: StudioTheme.statusBadgeRadius
    border.width: 1
    color: fills[kind] !== undefined ? fills[kind] : StudioTheme.transparent
    border.color: frames[kind] !== undefined ? frames[kind] : StudioTheme.transparent

    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Colors.brushTextPrimary
    }
}
