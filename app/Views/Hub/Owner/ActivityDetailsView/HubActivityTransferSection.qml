import QtQuick
import QtQuick.Layouts
import Brevantix

// The transfer summary of a completed transfer in the activity details: its direction, the metric tiles, the file
// count and the receipt's items.
ColumnLayout {
    id: transferSection
    objectName: "CompletionDetails"

    property HubActivityItemViewModel viewModel: null

    Layout.fillWidth: true
    spacing: 10
    visible: transferSection.viewModel !== null && transferSection.viewModel.isCompleted

    Text {
        text: "Transfer summary"
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
    }
    HubActivityCaption {
        objectName: "CompletionDirection"
        Layout.fillWidth: true
        text: transferSection.viewModel !== null ? transferSection.viewModel.directionText : ""
    }
    Flow {
        objectName: "MetricTiles"
        Layout.fillWidth: true
        visible: transferSection.viewModel !== null && transferSection.viewModel.hasMetrics
        HubActivityMetricTile {
            objectName: "TransferredTile"
            visible: transferSection.viewModel !== null && transferSection.viewModel.hasBytes
            label: "Transferred"
            value: transferSection.viewModel !== null ? transferSection.viewModel.bytesText : ""
        }
        HubActivityMetricTile {
            objectName: "DurationTile"
            visible: transferSection.viewModel !== null && transferSection.viewModel.hasDuration
            label: "Duration"
            value: transferSection.viewModel !== null ? transferSection.viewModel.durationText : ""
        }
        HubActivityMetricTile {
            objectName: "AverageSpeedTile"
            visible: transferSection.viewModel !== null && transferSection.viewModel.hasAverageSpeed
            label: "Average speed"
            value: transferSection.viewModel !== null ? transferSection.viewModel.averageSpeedText : ""
            rightGap: 0
        }
    }
    HubActivityCaption {
        objectName: "FileCount"
        Layout.fillWidth: true
        visible: transferSection.viewModel !== null && transferSection.viewModel.hasFileCount
        text: transferSection.viewModel !== null ? transferSection.viewModel.fileCountText : ""
    }
    Text {
        objectName: "ReceiptSummary"
        Layout.fillWidth: true
        visible: transferSection.viewModel !== null && transferSection.viewModel.hasReceiptItemSummary
        text: transferSection.viewModel !== null ? transferSection.viewModel.itemSummary : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextPrimary
    }
    Column {
        objectName: "ReceiptItems"
        Layout.fillWidth: true
        visible: transferSection.viewModel !== null && transferSection.viewModel.showReceiptItems
        Repeater {
            objectName: "ReceiptItemRows"
            model: transferSection.viewModel !== null ? transferSection.viewModel.itemNames : []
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
