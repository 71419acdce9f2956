import QtQuick
import Brevantix

// The two-segment mode switch of the page headers ("Quick Transfers" / "Hub Transfers"): the segment of the shown
// mode is marked and takes no input; the other asks for the switch (`switchRequested`) while `canSwitch` holds.
// Each segment carries the object name given for its position.
Rectangle {
    id: switcher
    property bool hubActive: false
    property bool canSwitch: true
    property string quickSegmentName
    property string hubSegmentName

    signal switchRequested()

    implicitWidth: segments.implicitWidth + 10
    implicitHeight: segments.implicitHeight + 10
    radius: 10
    color: Colors.brushSurface2
    border.width: 1
    border.color: StudioTheme.inputBorder

    Row {
        id: segments
        anchors.centerIn: parent
        spacing: 4
        SegmentButtonActive {
            objectName: switcher.hubActive ? "" : switcher.quickSegmentName
            visible: !switcher.hubActive
            text: "Quick Transfers"
        }
        SegmentButton {
            objectName: switcher.hubActive ? switcher.quickSegmentName : ""
            visible: switcher.hubActive
            text: "Quick Transfers"
            enabled: switcher.canSwitch
            onClicked: if (switcher.canSwitch) switcher.switchRequested()
        }
        SegmentButton {
            objectName: switcher.hubActive ? "" : switcher.hubSegmentName
            visible: !switcher.hubActive
            text: "Hub Transfers"
            enabled: switcher.canSwitch
            onClicked: if (switcher.canSwitch) switcher.switchRequested()
        }
        SegmentButtonActive {
            objectName: switcher.hubActive ? switcher.hubSegmentName : ""
            visible: switcher.hubActive
            text: "Hub Transfers"
        }
    }
}
