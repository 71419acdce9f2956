import QtQuick
import QtQuick.Layouts
import Brevantix

// The joined project's joining, access-denied and status panels, each shown by the page's own flag.
ColumnLayout {
    id: panels

    property HubViewModel viewModel: null

    Layout.fillWidth: true
    spacing: 8
    HairlineBorder {
        objectName: "JoiningPanel"
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        visible: panels.viewModel !== null && panels.viewModel.isJoining
        radius: 10
        color: Colors.brushSurface2
        borderWidth: 1
        implicitHeight: joiningColumn.implicitHeight + 28
        ColumnLayout {
            id: joiningColumn
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 14
            anchors.bottomMargin: 14
            spacing: 10
            HubJoinedPanelText {
                objectName: "JoiningPhaseText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: panels.viewModel !== null ? panels.viewModel.joinedPhaseText : ""
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
            IndeterminateBar {
                objectName: "JoiningProgress"
                Layout.fillWidth: true
                Layout.preferredHeight: 4
                implicitHeight: 4
            }
        }
    }
    Rectangle {
        objectName: "AccessDeniedPanel"
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        visible: panels.viewModel !== null && panels.viewModel.showJoinedDenied
        radius: 8
        color: Colors.brushSurface2
        border.color: Colors.brushDanger
        border.width: 1
        implicitHeight: deniedText.implicitHeight + 16
        HubJoinedPanelText {
            id: deniedText
            objectName: "AccessDeniedText"
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            text: panels.viewModel !== null ? panels.viewModel.joinedAccessDeniedMessage : ""
            font.pixelSize: 12
            color: Colors.brushDanger
        }
    }
    HairlineBorder {
        objectName: "JoinedStatusPanel"
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        visible: panels.viewModel !== null && panels.viewModel.showJoinedStatusMessage
        radius: 8
        color: Colors.brushSurface2
        borderWidth: 1
        implicitHeight: statusText.implicitHeight + 16
        HubJoinedPanelText {
            id: statusText
            objectName: "JoinedStatusText"
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            horizontalAlignment: Text.AlignHCenter
            text: panels.viewModel !== null ? panels.viewModel.joinedPhaseText : ""
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }
    }
}
