import QtQuick
import QtQuick.Layouts
import Brevantix

// The hub page: shows the HubViewModel given as `hubViewModel` and keeps its own state while hidden. Its header
// carries the mode switch, whose "Quick Transfers" runs the window's `closeHubCommand` (of `viewModel`).
Item {
    id: view
    objectName: "hubView"
    property QtObject hubViewModel
    // The window's view model; none: "Quick Transfers" does nothing.
    property QtObject viewModel

    readonly property QtObject closeHub: viewModel ? viewModel.closeHubCommand || null : null

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        GlassCard {
            id: header
            objectName: "hubHeader"
            implicitWidth: 0
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            implicitHeight: headerRow.implicitHeight + 20
            padding: 0
            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 0
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Text {
                        text: "Hub Transfers"
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Always-on transfers your collaborators can browse or upload to, whenever they need."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }
                Rectangle {
                    objectName: "hubModeSegments"
                    Layout.leftMargin: 12
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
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
                        SegmentButton {
                            objectName: "hubQuickTransfersSegment"
                            text: "Quick Transfers"
                            // Reads canExecute so that the binding follows the command's state.
                            enabled: !!view.closeHub && view.closeHub.canExecute === true
                            onClicked: {
                                if (view.closeHub && view.closeHub.canExecute === true)
                                    view.closeHub.execute()
                            }
                        }
                        SegmentButtonActive {
                            objectName: "hubHubTransfersSegment"
                            text: "Hub Transfers"
                        }
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
