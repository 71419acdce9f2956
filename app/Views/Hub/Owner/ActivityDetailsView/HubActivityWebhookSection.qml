import QtQuick
import QtQuick.Layouts
import Brevantix

// The webhook section of the activity details: the heading, the phase and outcome, the retry notices and the
// retry button.
Rectangle {
    id: webhookSection
    objectName: "WebhookDetails"

    property HubActivityItemViewModel viewModel: null

    Layout.fillWidth: true
    visible: webhookSection.viewModel !== null && webhookSection.viewModel.isWebhook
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
            text: webhookSection.viewModel !== null ? webhookSection.viewModel.detailHeading : ""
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
            HubActivityCaption { Layout.preferredWidth: 80; text: "Phase" }
            Text {
                objectName: "WebhookPhase"
                Layout.fillWidth: true
                text: webhookSection.viewModel !== null ? webhookSection.viewModel.webhookPhaseText : ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Colors.brushTextPrimary
            }
            HubActivityCaption { Layout.preferredWidth: 80; text: "Result" }
            Text {
                objectName: "WebhookOutcome"
                Layout.fillWidth: true
                text: webhookSection.viewModel !== null ? webhookSection.viewModel.webhookOutcomeText : ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
        }
        Text {
            objectName: "RetryAttemptText"
            Layout.fillWidth: true
            visible: webhookSection.viewModel !== null && webhookSection.viewModel.hasRetryAttemptNotice
            text: webhookSection.viewModel !== null ? webhookSection.viewModel.retryAttemptText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }
        Text {
            objectName: "SuccessfulRetryText"
            Layout.fillWidth: true
            visible: webhookSection.viewModel !== null && webhookSection.viewModel.hasSuccessfulWebhookRetry
            text: webhookSection.viewModel !== null ? webhookSection.viewModel.successfulWebhookRetryText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushSuccess
        }
        OutlineButton {
            objectName: "RetryWebhookButton"
            Layout.alignment: Qt.AlignLeft
            visible: webhookSection.viewModel !== null && webhookSection.viewModel.showRetryWebhook
            text: webhookSection.viewModel !== null ? webhookSection.viewModel.retryWebhookText : ""
            font.pixelSize: 12
            enabled: webhookSection.viewModel !== null && webhookSection.viewModel.retryWebhookCommand.canExecute
            onClicked: webhookSection.viewModel.retryWebhookCommand.execute()
        }
    }
}
