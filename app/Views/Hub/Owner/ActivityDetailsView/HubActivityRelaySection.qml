import QtQuick
import QtQuick.Layouts
import Brevantix

// The relay connection section of the activity details: its status and test time, the connection inspector's
// button and the diagnostics saved for it.
Rectangle {
    id: relaySection
    objectName: "RelayDetails"

    property HubActivityItemViewModel viewModel: null
    // The diagnostics saved for the entry's connection, if any.
    property ConnectionDiagnosticsViewModel savedDiagnostics: null

    Layout.fillWidth: true
    visible: relaySection.viewModel !== null && relaySection.viewModel.isRelay
    implicitHeight: relayContent.implicitHeight + 24
    color: Colors.brushSurface2
    border.width: 1
    border.color: Theme.hairlineBorder
    radius: 8

    ColumnLayout {
        id: relayContent
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        Text {
            text: "Relay connection"
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Colors.brushTextPrimary
        }
        Text {
            Layout.fillWidth: true
            text: "The client connected through a relay because a direct path was unavailable. "
                  + "Transfers may be slower."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextPrimary
        }
        Text {
            objectName: "RelayDiagnosticsStatus"
            Layout.fillWidth: true
            text: relaySection.viewModel !== null ? relaySection.viewModel.relayDiagnosticsStatus : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextPrimary
        }
        HubActivityCaption {
            objectName: "RelayDiagnosticsTestedAt"
            Layout.fillWidth: true
            text: relaySection.viewModel !== null ? relaySection.viewModel.relayDiagnosticsTestedAt : ""
        }
        OutlineButton {
            objectName: "InspectConnectionButton"
            Layout.alignment: Qt.AlignLeft
            visible: relaySection.viewModel !== null && relaySection.viewModel.canInspectConnection
            text: "Inspect current connection"
            font.pixelSize: 12
            enabled: relaySection.viewModel !== null && relaySection.viewModel.inspectConnectionCommand.canExecute
            onClicked: relaySection.viewModel.inspectConnectionCommand.execute()
        }

        ColumnLayout {
            objectName: "SavedDiagnostics"
            Layout.fillWidth: true
            spacing: 8
            visible: relaySection.savedDiagnostics !== null && relaySection.savedDiagnostics.hasDetails

            Item {
                objectName: "SavedDiagnosticsHeader"
                Layout.fillWidth: true
                readonly property real shareWidth: Math.max(0, (width - 100 - 16) / 2)
                implicitHeight: hubDevice.implicitHeight
                Text {
                    id: hubDevice
                    x: 108
                    width: parent.shareWidth
                    text: "Hub device"
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Text {
                    x: 116 + parent.shareWidth
                    width: parent.shareWidth
                    text: "Client device"
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
            }
            Column {
                objectName: "SavedDiagnosticRows"
                Layout.fillWidth: true
                Repeater {
                    model: relaySection.savedDiagnostics !== null ? relaySection.savedDiagnostics.rows : []
                    delegate: HubActivitySavedDiagnosticRow { width: parent ? parent.width : 0 }
                }
            }
            Text {
                text: "Advanced details"
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
            Text {
                objectName: "SavedTransport"
                Layout.fillWidth: true
                text: relaySection.savedDiagnostics !== null ? relaySection.savedDiagnostics.connectionTransport : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Colors.brushTextPrimary
            }
            Column {
                objectName: "SavedAdvancedRows"
                Layout.fillWidth: true
                Repeater {
                    model: relaySection.savedDiagnostics !== null ? relaySection.savedDiagnostics.advancedRows : []
                    delegate: HubActivitySavedDiagnosticRow { width: parent ? parent.width : 0 }
                }
            }
            ColumnLayout {
                objectName: "SavedNatBlock"
                Layout.fillWidth: true
                spacing: 6
                visible: relaySection.savedDiagnostics !== null && relaySection.savedDiagnostics.hasResults
                Text {
                    text: "NAT test server"
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                HubActivitySelectableText {
                    objectName: "SavedNatServers"
                    Layout.fillWidth: true
                    font.pixelSize: 11
                    text: relaySection.savedDiagnostics !== null ? relaySection.savedDiagnostics.natTestServers : ""
                }
                HubActivityCaption {
                    objectName: "SavedNatNote"
                    Layout.fillWidth: true
                    text: "Saved observations for this connection, not live measurements. Interface types "
                          + "are estimates. Latency includes the relay; missing samples are not "
                          + "packet-loss measurements. NAT tests use an independently selected route and "
                          + "do not establish why the direct connection failed."
                }
            }
        }
    }
}
