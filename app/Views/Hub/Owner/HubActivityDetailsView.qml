import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// One activity entry in full, over its HubActivityItemViewModel: the header, the facts, the transfer summary with
// its metric tiles and receipt items, the affected paths, the webhook with its retry, the relay connection with
// the diagnostics saved for it, the impact, the diagnostic text and the webhook's Markdown response. Each section
// shows by the entry's own flag; the pane scrolls as a whole (the response viewer grows with its text).
Item {
    id: view
    objectName: "HubActivityDetailsView"

    property HubActivityItemViewModel viewModel: null
    readonly property ConnectionDiagnosticsViewModel savedDiagnostics:
        viewModel !== null ? viewModel.savedDiagnostics as ConnectionDiagnosticsViewModel : null

    implicitWidth: 380
    implicitHeight: 600

    // Each entry opens at its top, whatever the previous one was scrolled to.
    onViewModelChanged: pane.contentY = pane.originY

    // A caption: 11 px, secondary.
    component Caption: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: Colors.brushTextSecondary
    }
    // A value the user can select and copy; plain text.
    component SelectableText: TextEdit {
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        color: Colors.brushTextPrimary
        selectionColor: Colors.brushAccent
    }
    // One tile of the transfer figures.
    component MetricTile: Rectangle {
        id: tile
        property string label
        property string value
        property real rightGap: 8
        objectName: "MetricTile"
        // The gaps of 8 to the right (not after the third tile) and below.
        width: Math.max(90, tileContent.implicitWidth + 20) + rightGap
        height: tileContent.implicitHeight + 20 + 8
        color: "transparent"
        Rectangle {
            width: parent.width - tile.rightGap
            height: parent.height - 8
            radius: 8
            color: Colors.brushSurface2
            Column {
                id: tileContent
                x: 10
                y: 10
                spacing: 4
                Text {
                    text: tile.label
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "MetricValue"
                    text: tile.value
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
            }
        }
    }
    // A diagnostic row: the label in 100 px, then the hub device's and the client device's values in equal shares.
    component SavedDiagnosticRow: Item {
        id: diagnosticRow
        required property var modelData
        readonly property real shareWidth: Math.max(0, (width - 100 - 16) / 2)
        objectName: "SavedDiagnosticRow"
        implicitHeight: Math.max(rowLabel.implicitHeight, rowLocal.implicitHeight, rowRemote.implicitHeight) + 17
        Text {
            id: rowLabel
            y: 8
            width: 100
            text: diagnosticRow.modelData.label
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Colors.brushTextSecondary
        }
        SelectableText {
            id: rowLocal
            objectName: "SavedDiagnosticLocal"
            x: 108
            y: 8
            width: diagnosticRow.shareWidth
            text: diagnosticRow.modelData.local
            font.pixelSize: 11
        }
        SelectableText {
            id: rowRemote
            objectName: "SavedDiagnosticRemote"
            x: 116 + diagnosticRow.shareWidth
            y: 8
            width: diagnosticRow.shareWidth
            text: diagnosticRow.modelData.remote
            font.pixelSize: 11
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.hairlineBorder
        }
    }

    Flickable {
        id: pane
        objectName: "DetailsScroll"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: sections.implicitHeight
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { objectName: "DetailsScrollBar"; policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: sections
            objectName: "DetailsSections"
            width: pane.width - 12
            spacing: 16

            // 1. Header.
            ColumnLayout {
                objectName: "DetailsHeader"
                Layout.fillWidth: true
                spacing: 6
                Caption {
                    objectName: "DetailsTypeLabel"
                    Layout.fillWidth: true
                    text: view.viewModel !== null ? view.viewModel.typeLabel : ""
                }
                Text {
                    objectName: "DetailsSummary"
                    Layout.fillWidth: true
                    text: view.viewModel !== null ? view.viewModel.summary : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Caption {
                    objectName: "DetailsTimestamp"
                    Layout.fillWidth: true
                    text: view.viewModel !== null ? view.viewModel.timestampText : ""
                }
            }

            // 2. Facts: caption and value shown or hidden together.
            GridLayout {
                objectName: "DetailsFacts"
                Layout.fillWidth: true
                columns: 2
                rowSpacing: 8
                columnSpacing: 8

                Caption { objectName: "ProjectCaption"; Layout.preferredWidth: 80; text: "Project" }
                SelectableText {
                    objectName: "ProjectValue"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.projectText : ""
                }
                Caption {
                    objectName: "ClientCaption"
                    Layout.preferredWidth: 80
                    visible: view.viewModel !== null && view.viewModel.hasClient
                    text: "Client"
                }
                SelectableText {
                    objectName: "ClientValue"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasClient
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.clientText : ""
                }
                Caption {
                    objectName: "LocationCaption"
                    Layout.preferredWidth: 80
                    visible: view.viewModel !== null && view.viewModel.hasVirtualPath
                    text: "Location"
                }
                SelectableText {
                    objectName: "LocationValue"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasVirtualPath
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.virtualPath : ""
                }
            }

            // 3. Transfer summary.
            ColumnLayout {
                objectName: "CompletionDetails"
                Layout.fillWidth: true
                spacing: 10
                visible: view.viewModel !== null && view.viewModel.isCompleted

                Text {
                    text: "Transfer summary"
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Caption {
                    objectName: "CompletionDirection"
                    Layout.fillWidth: true
                    text: view.viewModel !== null ? view.viewModel.directionText : ""
                }
                Flow {
                    objectName: "MetricTiles"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasMetrics
                    MetricTile {
                        objectName: "TransferredTile"
                        visible: view.viewModel !== null && view.viewModel.hasBytes
                        label: "Transferred"
                        value: view.viewModel !== null ? view.viewModel.bytesText : ""
                    }
                    MetricTile {
                        objectName: "DurationTile"
                        visible: view.viewModel !== null && view.viewModel.hasDuration
                        label: "Duration"
                        value: view.viewModel !== null ? view.viewModel.durationText : ""
                    }
                    MetricTile {
                        objectName: "AverageSpeedTile"
                        visible: view.viewModel !== null && view.viewModel.hasAverageSpeed
                        label: "Average speed"
                        value: view.viewModel !== null ? view.viewModel.averageSpeedText : ""
                        rightGap: 0
                    }
                }
                Caption {
                    objectName: "FileCount"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasFileCount
                    text: view.viewModel !== null ? view.viewModel.fileCountText : ""
                }
                Text {
                    objectName: "ReceiptSummary"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasReceiptItemSummary
                    text: view.viewModel !== null ? view.viewModel.itemSummary : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushTextPrimary
                }
                Column {
                    objectName: "ReceiptItems"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.showReceiptItems
                    Repeater {
                        objectName: "ReceiptItemRows"
                        model: view.viewModel !== null ? view.viewModel.itemNames : []
                        delegate: Item {
                            id: receipt
                            required property string modelData
                            width: parent ? parent.width : 0
                            implicitHeight: receiptText.implicitHeight + 12 + 4
                            height: implicitHeight
                            Rectangle {
                                width: parent.width
                                height: parent.height - 4
                                radius: 6
                                color: Colors.brushSurface2
                                Text {
                                    id: receiptText
                                    objectName: "ReceiptItemText"
                                    x: 8
                                    y: 6
                                    width: parent.width - 16
                                    text: receipt.modelData
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 11
                                    color: Colors.brushTextPrimary
                                }
                            }
                        }
                    }
                }
            }

            // 4. Affected paths: a list at most 300 high that scrolls on its own.
            ColumnLayout {
                objectName: "AffectedPaths"
                Layout.fillWidth: true
                spacing: 8
                visible: view.viewModel !== null && view.viewModel.hasPolicyPaths

                Text {
                    Layout.fillWidth: true
                    text: "Affected paths:"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                ListView {
                    id: paths
                    objectName: "AffectedPathList"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(300, contentHeight)
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: view.viewModel !== null ? view.viewModel.policyPaths : []
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    delegate: Item {
                        id: pathRow
                        required property receivePolicyPathRow modelData
                        width: ListView.view ? ListView.view.width : 0
                        implicitHeight: pathContent.implicitHeight + 10
                        height: implicitHeight
                        Column {
                            id: pathContent
                            x: 10
                            y: 5
                            width: parent.width - 20
                            spacing: 2
                            SelectableText {
                                objectName: "AffectedPath"
                                width: parent.width
                                font.pixelSize: 12
                                text: pathRow.modelData.path
                            }
                            Text {
                                width: parent.width
                                text: pathRow.modelData.explanation
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                opacity: 0.8
                                color: Colors.brushTextPrimary
                            }
                        }
                    }
                }
            }

            // 5. Webhook.
            Rectangle {
                objectName: "WebhookDetails"
                Layout.fillWidth: true
                visible: view.viewModel !== null && view.viewModel.isWebhook
                implicitHeight: webhookContent.implicitHeight + 24
                color: "transparent"
                border.width: 1
                border.color: Theme.hairlineBorder
                radius: 8

                ColumnLayout {
                    id: webhookContent
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    Text {
                        objectName: "WebhookHeading"
                        Layout.fillWidth: true
                        text: view.viewModel !== null ? view.viewModel.detailHeading : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        rowSpacing: 6
                        columnSpacing: 0
                        Caption { Layout.preferredWidth: 80; text: "Phase" }
                        Text {
                            objectName: "WebhookPhase"
                            Layout.fillWidth: true
                            text: view.viewModel !== null ? view.viewModel.webhookPhaseText : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Colors.brushTextPrimary
                        }
                        Caption { Layout.preferredWidth: 80; text: "Result" }
                        Text {
                            objectName: "WebhookOutcome"
                            Layout.fillWidth: true
                            text: view.viewModel !== null ? view.viewModel.webhookOutcomeText : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                    }
                    Text {
                        objectName: "RetryAttemptText"
                        Layout.fillWidth: true
                        visible: view.viewModel !== null && view.viewModel.hasRetryAttemptNotice
                        text: view.viewModel !== null ? view.viewModel.retryAttemptText : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "SuccessfulRetryText"
                        Layout.fillWidth: true
                        visible: view.viewModel !== null && view.viewModel.hasSuccessfulWebhookRetry
                        text: view.viewModel !== null ? view.viewModel.successfulWebhookRetryText : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushSuccess
                    }
                    OutlineButton {
                        objectName: "RetryWebhookButton"
                        Layout.alignment: Qt.AlignLeft
                        visible: view.viewModel !== null && view.viewModel.showRetryWebhook
                        text: view.viewModel !== null ? view.viewModel.retryWebhookText : ""
                        font.pixelSize: 12
                        enabled: view.viewModel !== null && view.viewModel.retryWebhookCommand.canExecute
                        onClicked: view.viewModel.retryWebhookCommand.execute()
                    }
                }
            }

            // 6. Relay connection and its saved diagnostics.
            Rectangle {
                objectName: "RelayDetails"
                Layout.fillWidth: true
                visible: view.viewModel !== null && view.viewModel.isRelay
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
                        text: view.viewModel !== null ? view.viewModel.relayDiagnosticsStatus : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                    }
                    Caption {
                        objectName: "RelayDiagnosticsTestedAt"
                        Layout.fillWidth: true
                        text: view.viewModel !== null ? view.viewModel.relayDiagnosticsTestedAt : ""
                    }
                    OutlineButton {
                        objectName: "InspectConnectionButton"
                        Layout.alignment: Qt.AlignLeft
                        visible: view.viewModel !== null && view.viewModel.canInspectConnection
                        text: "Inspect current connection"
                        font.pixelSize: 12
                        enabled: view.viewModel !== null && view.viewModel.inspectConnectionCommand.canExecute
                        onClicked: view.viewModel.inspectConnectionCommand.execute()
                    }

                    ColumnLayout {
                        objectName: "SavedDiagnostics"
                        Layout.fillWidth: true
                        spacing: 8
                        visible: view.savedDiagnostics !== null && view.savedDiagnostics.hasDetails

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
                                model: view.savedDiagnostics !== null ? view.savedDiagnostics.rows : []
                                delegate: SavedDiagnosticRow { width: parent ? parent.width : 0 }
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
                            text: view.savedDiagnostics !== null ? view.savedDiagnostics.connectionTransport : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 11
                            color: Colors.brushTextPrimary
                        }
                        Column {
                            objectName: "SavedAdvancedRows"
                            Layout.fillWidth: true
                            Repeater {
                                model: view.savedDiagnostics !== null ? view.savedDiagnostics.advancedRows : []
                                delegate: SavedDiagnosticRow { width: parent ? parent.width : 0 }
                            }
                        }
                        ColumnLayout {
                            objectName: "SavedNatBlock"
                            Layout.fillWidth: true
                            spacing: 6
                            visible: view.savedDiagnostics !== null && view.savedDiagnostics.hasResults
                            Text {
                                text: "NAT test server"
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            SelectableText {
                                objectName: "SavedNatServers"
                                Layout.fillWidth: true
                                font.pixelSize: 11
                                text: view.savedDiagnostics !== null ? view.savedDiagnostics.natTestServers : ""
                            }
                            Caption {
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

            // 7. Impact.
            Rectangle {
                objectName: "EventImpact"
                Layout.fillWidth: true
                visible: view.viewModel !== null && view.viewModel.hasImpact
                implicitHeight: impactText.implicitHeight + 24
                color: Colors.brushSurface2
                radius: 8
                Text {
                    id: impactText
                    objectName: "ImpactText"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: view.viewModel !== null ? view.viewModel.impactText : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushTextPrimary
                }
            }

            // 8. Diagnostic text.
            ColumnLayout {
                objectName: "EventDiagnostic"
                Layout.fillWidth: true
                spacing: 8
                visible: view.viewModel !== null && view.viewModel.hasDiagnostic
                Text {
                    objectName: "DiagnosticHeading"
                    text: view.viewModel !== null ? view.viewModel.diagnosticHeading : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                SelectableText {
                    objectName: "DiagnosticDetail"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.detail : ""
                }
            }

            // 9. The webhook's response: the viewer grows with its text; the pane scrolls it.
            ColumnLayout {
                objectName: "WebhookResponse"
                Layout.fillWidth: true
                spacing: 8
                visible: view.viewModel !== null && view.viewModel.hasMarkdown
                Text {
                    objectName: "ResponseHeading"
                    text: view.viewModel !== null ? view.viewModel.responseHeading : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                MarkdownViewer {
                    objectName: "ResponseViewer"
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    markdown: view.viewModel !== null ? view.viewModel.markdown : ""
                    verticalScrollBarVisibility: MarkdownViewer.Disabled
                }
            }
        }
    }
}
