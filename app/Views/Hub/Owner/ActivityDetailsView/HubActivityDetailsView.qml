import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// One activity entry in full, over its HubActivityItemViewModel: the header, the facts, the transfer summary with
// its metric tiles and receipt items (HubActivityTransferSection), the affected paths, the webhook with its retry
// (HubActivityWebhookSection), the relay connection with the diagnostics saved for it (HubActivityRelaySection), the
// impact, the diagnostic text and the webhook's Markdown response. Each section shows by the entry's own flag; the
// pane scrolls as a whole (the response viewer grows with its text).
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
                HubActivityCaption {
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
                HubActivityCaption {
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

                HubActivityCaption { objectName: "ProjectCaption"; Layout.preferredWidth: 80; text: "Project" }
                HubActivitySelectableText {
                    objectName: "ProjectValue"
                    Layout.fillWidth: true
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.projectText : ""
                }
                HubActivityCaption {
                    objectName: "ClientCaption"
                    Layout.preferredWidth: 80
                    visible: view.viewModel !== null && view.viewModel.hasClient
                    text: "Client"
                }
                HubActivitySelectableText {
                    objectName: "ClientValue"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasClient
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.clientText : ""
                }
                HubActivityCaption {
                    objectName: "LocationCaption"
                    Layout.preferredWidth: 80
                    visible: view.viewModel !== null && view.viewModel.hasVirtualPath
                    text: "Location"
                }
                HubActivitySelectableText {
                    objectName: "LocationValue"
                    Layout.fillWidth: true
                    visible: view.viewModel !== null && view.viewModel.hasVirtualPath
                    font.pixelSize: 12
                    text: view.viewModel !== null ? view.viewModel.virtualPath : ""
                }
            }

            // 3. Transfer summary.
            HubActivityTransferSection { viewModel: view.viewModel }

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
                            HubActivitySelectableText {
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
            HubActivityWebhookSection { viewModel: view.viewModel }

            // 6. Relay connection and its saved diagnostics.
            HubActivityRelaySection {
                viewModel: view.viewModel
                savedDiagnostics: view.savedDiagnostics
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
                HubActivitySelectableText {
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
