import QtQuick
import Brevantix

// The two-segment mode switch of the page headers ("Quick Transfers" / "Hub Transfers"): the segment of the shown
// mode looks like a primary button and takes no input; the other, a frameless ghost button, asks for the switch
// (`switchRequested`) while `canSwitch` holds. Each segment carries the object name given for its position.
Rectangle {
    id: switcher
    property bool hubActive: false
    property bool canSwitch: true
    property string quickSegmentName
    property string hubSegmentName

    signal switchRequested()

    component Segment: StudioButton {
        id: segment
        property bool active: false
        property bool canSwitch: true
        signal requested()
        enabled: !active && canSwitch
        focusPolicy: active ? Qt.NoFocus : Qt.StrongFocus
        activeFocusOnTab: !active
        hoverEnabled: !active
        dimsWhenDisabled: !active
        fill: active ? Colors.brushAccent : StudioTheme.transparent
        fillHover: active ? Colors.brushAccentHover : StudioTheme.ghostHover
        fillPressed: active ? Colors.brushAccentHover : StudioTheme.ghostPressed
        foreground: active ? Colors.brushTextPrimary : Colors.brushTextSecondary
        pressedOpacity: active ? StudioTheme.pressedOpacity : 1
        leftPadding: StudioTheme.segmentPaddingH
        rightPadding: StudioTheme.segmentPaddingH
        topPadding: StudioTheme.segmentPaddingV
        bottomPadding: StudioTheme.segmentPaddingV
        onClicked: if (!segment.active && segment.canSwitch) segment.requested()
    }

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
        Segment {
            objectName: switcher.quickSegmentName
            text: "Quick Transfers"
            active: !switcher.hubActive
            canSwitch: switcher.canSwitch
            onRequested: switcher.switchRequested()
        }
        Segment {
            objectName: switcher.hubSegmentName
            text: "Hub Transfers"
            active: switcher.hubActive
            canSwitch: switcher.canSwitch
            onRequested: switcher.switchRequested()
        }
    }
}
