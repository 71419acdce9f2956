import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// "Connection details" over a ConnectionDiagnosticsViewModel: how the live connection is carried and the results of
// a diagnostics run on both devices, side by side. Closing it in any way disposes the model (its refresh stops; a
// run under way goes on). Values come from the devices and the network: plain text, selectable, wrapping.
Window {
    id: details
    objectName: "connectionDiagnosticsWindow"
    property var viewModel
    property bool disposed: false

    title: "Connection details"
    width: 800
    height: 520
    minimumWidth: 600
    minimumHeight: 360
    color: Colors.brushSurface1
    flags: Qt.Dialog

    readonly property var vm: viewModel ? viewModel : null
    readonly property bool hasDetails: vm ? vm.hasDetails === true : false
    readonly property bool hasResults: vm ? vm.hasResults === true : false
    readonly property bool isRunning: vm ? vm.isRunning === true : false

    function disposeModel() {
        if (details.disposed || !details.vm)
            return
        details.disposed = true
        details.vm.Dispose()
    }
    onClosing: details.disposeModel()
    onVisibleChanged: if (!visible) details.disposeModel()

    // One row of the results: the label (170 wide), then the two devices' values in equal shares, 12 apart; with
    // `span` one value takes both value columns.
    component DiagnosticRowTemplate: Item {
        id: row
        property string label
        property string local
        property string remote
        property bool span: false
        readonly property real valueWidth: Math.max(0, (width - 170 - 2 * 12) / 2)

        implicitHeight: Math.max(labelText.implicitHeight, localText.implicitHeight,
                                 span ? 0 : remoteText.implicitHeight) + 18

        Text {
            id: labelText
            objectName: "rowLabel"
            x: 0
            y: 9
            width: 170
            text: row.label
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Colors.brushTextSecondary
        }
        TextEdit {
            id: localText
            objectName: "rowLocal"
            x: 170 + 12
            y: 9
            width: row.span ? 2 * row.valueWidth + 12 : row.valueWidth
            text: row.local
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            color: Colors.brushTextPrimary
            selectionColor: Colors.brushAccent
            selectedTextColor: Colors.brushTextPrimary
        }
        TextEdit {
            id: remoteText
            objectName: "rowRemote"
            visible: !row.span
            x: 170 + 12 + row.valueWidth + 12
            y: 9
            width: row.valueWidth
            text: row.remote
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            color: Colors.brushTextPrimary
            selectionColor: Colors.brushAccent
            selectedTextColor: Colors.brushTextPrimary
        }
        // The bottom line.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Colors.brushSurface2
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Text {
            text: "Connection details"
            font.pixelSize: 20
            font.weight: Font.Bold
            color: Colors.brushTextPrimary
        }

        // The summary card.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: summaryHeader.implicitHeight + 28
            color: Colors.brushSurface2
            radius: 10

            RowLayout {
                id: summaryHeader
                objectName: "ConnectionSummaryHeader"
                anchors.fill: parent
                anchors.margins: 14
                spacing: 20

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 6
                    ConnectionStatusIndicator {
                        objectName: "ConnectionSummary"
                        route: details.vm ? details.vm.route : 0
                        label: details.vm ? details.vm.connectionTitle : null
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "ConnectionDescription"
                        Layout.fillWidth: true
                        text: details.vm ? details.vm.connectionDescription : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                    }
                }
                Flow {
                    id: statusFlow
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                    Layout.preferredWidth: Math.min(260, statusText.width + 12 + testTime.implicitWidth)
                    Layout.maximumWidth: 260
                    Text {
                        id: statusText
                        objectName: "DiagnosticStatus"
                        width: Math.min(implicitWidth, 260 - 12)
                        rightPadding: 0
                        text: details.vm ? details.vm.status : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                    }
                    Item { width: 12; height: 1 }
                    Text {
                        id: testTime
                        objectName: "DiagnosticTestTime"
                        text: details.vm ? details.vm.testedAt : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
            }
        }

        // The results; they wrap to the width, only the height scrolls.
        Flickable {
            id: results
            objectName: "resultsView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: resultsColumn.implicitHeight
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { id: resultsBar }

            ColumnLayout {
                id: resultsColumn
                objectName: "resultsColumn"
                width: results.width - (resultsBar.visible ? resultsBar.width : 0)
                spacing: 12

                ColumnLayout {
                    objectName: "DiagnosticResults"
                    Layout.fillWidth: true
                    spacing: 8
                    visible: details.hasDetails

                    Item {
                        objectName: "columnHeads"
                        Layout.fillWidth: true
                        implicitHeight: yourDevice.implicitHeight
                        readonly property real valueWidth: Math.max(0, (width - 170 - 2 * 12) / 2)
                        Text {
                            id: yourDevice
                            x: 170 + 12
                            width: parent.valueWidth
                            text: "Your device"
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                        Text {
                            x: 170 + 12 + parent.valueWidth + 12
                            width: parent.valueWidth
                            text: "Peer device"
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                    }
                    Column {
                        objectName: "DiagnosticRows"
                        Layout.fillWidth: true
                        Repeater {
                            model: details.vm ? details.vm.rows : []
                            delegate: DiagnosticRowTemplate {
                                required property var modelData
                                objectName: "diagnosticRow"
                                width: parent ? parent.width : 0
                                label: modelData.label
                                local: modelData.local
                                remote: modelData.remote
                            }
                        }
                    }
                    Text {
                        objectName: "InterfaceEstimateNote"
                        Layout.fillWidth: true
                        visible: details.hasResults
                        text: "Interface types are inferred and may be identified incorrectly."
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }

                ColumnLayout {
                    objectName: "AdvancedDetails"
                    Layout.fillWidth: true
                    spacing: 12
                    visible: details.hasDetails

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        spacing: 12
                        Text {
                            text: "Advanced details"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: Colors.brushTextSecondary
                        }
                        Rectangle {
                            objectName: "AdvancedDivider"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            implicitHeight: 1
                            color: Theme.hairlineBorder
                        }
                    }
                    Column {
                        objectName: "AdvancedDiagnosticRows"
                        Layout.fillWidth: true
                        visible: details.hasResults
                        Repeater {
                            model: details.vm ? details.vm.advancedRows : []
                            delegate: DiagnosticRowTemplate {
                                required property var modelData
                                objectName: "advancedRow"
                                width: parent ? parent.width : 0
                                label: modelData.label
                                local: modelData.local
                                remote: modelData.remote
                            }
                        }
                    }
                    DiagnosticRowTemplate {
                        objectName: "TransportRow"
                        Layout.fillWidth: true
                        span: true
                        label: "Transport"
                        local: details.vm ? details.vm.connectionTransport : ""
                    }
                    DiagnosticRowTemplate {
                        objectName: "NatTestServerRow"
                        Layout.fillWidth: true
                        visible: details.hasResults
                        span: true
                        label: "NAT test server"
                        local: details.vm ? details.vm.natTestServers : ""
                    }
                    Text {
                        objectName: "LatencyNote"
                        Layout.fillWidth: true
                        visible: details.hasResults
                        text: "Latency is measured separately from each device and includes app scheduling and any relay. Up to five samples are taken; replies outside the 600 ms deadline are excluded. These are not packet-loss measurements."
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "NatNote"
                        Layout.fillWidth: true
                        visible: details.hasResults
                        text: "NAT results describe the independently selected test route at that time. A VPN\u2019s underlying wired or wireless connection may be unknown. Preferred listener ports do not confirm router port forwarding. Port fallback means an automatic UDP port was used."
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
            }
        }

        // The messages.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 6
            Text {
                objectName: "EligibilityHint"
                Layout.fillWidth: true
                visible: text.length > 0
                text: details.vm && details.vm.eligibilityHint ? details.vm.eligibilityHint : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextPrimary
            }
            Text {
                objectName: "ErrorMessage"
                Layout.fillWidth: true
                visible: text.length > 0
                text: details.vm && details.vm.errorMessage ? details.vm.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Colors.brushDanger
            }
        }

        // The actions.
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 12
            HyperlinkButton {
                objectName: "ConnectionGuideButton"
                Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                text: "Connection guide"
                onClicked: details.vm.openConnectionGuideCommand.execute()
            }
            Item { Layout.fillWidth: true }
            Row {
                spacing: 10
                PrimaryButton {
                    objectName: "RunDiagnosticsButton"
                    visible: !details.isRunning
                    text: details.vm ? details.vm.runLabel : ""
                    enabled: details.vm && details.vm.runCommand ? details.vm.runCommand.canExecute === true : false
                    onClicked: details.vm.runCommand.execute()
                }
                DangerButton {
                    objectName: "CancelDiagnosticsButton"
                    visible: details.isRunning
                    text: "Cancel tests"
                    enabled: details.vm && details.vm.cancelCommand ? details.vm.cancelCommand.canExecute === true
                                                                    : false
                    onClicked: details.vm.cancelCommand.execute()
                }
                Button {
                    objectName: "diagnosticsClose"
                    text: "Close"
                    onClicked: details.close()
                }
            }
        }
    }
}
