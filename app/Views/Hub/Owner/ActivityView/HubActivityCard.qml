import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Brevantix

// One card of the activity feed over its HubActivityItemViewModel, with the 8 px gap under it: the event's icon
// tile, its type, direction, summaries, preview, context and retry notices, the details and retry buttons, and its
// time and date. The details open through the monitor of the nearest enclosing view over one.
Item {
    id: row
    required property HubActivityItemViewModel item
    objectName: "activityCard"
    width: ListView.view ? ListView.view.width : 0
    // The card and the 8 px gap under it.
    implicitHeight: card.implicitHeight + 8
    height: implicitHeight
    // The monitor, through the nearest enclosing view over one (the activity view).
    readonly property HubServerMonitorViewModel monitor: enclosingMonitor(parent)
    readonly property color iconColor: item.isCompleted ? Colors.brushSuccess
                                     : item.isError ? Colors.brushDanger
                                     : item.isWarning ? Colors.brushWarning
                                     : item.isWebhook ? Colors.brushAccent
                                     : Colors.brushTextSecondary

    function enclosingMonitor(start) {
        for (var up = start; up; up = up.parent) {
            const found = up.viewModel !== undefined ? up.viewModel as HubServerMonitorViewModel
                                                     : null
            if (found !== null)
                return found
        }
        return null
    }

    Rectangle {
        id: card
        objectName: "eventCard"
        readonly property bool routine: row.item.isRoutine
        readonly property real padLeft: routine ? 10 : 12
        readonly property real padTop: routine ? 8 : 12
        anchors.left: parent.left
        anchors.right: parent.right
        implicitHeight: cardContent.implicitHeight + 2 * padTop
        opacity: routine ? 0.75 : 1
        color: Colors.brushSurface1
        border.width: 1
        border.color: Theme.hairlineBorder
        radius: 10

        RowLayout {
            id: cardContent
            anchors.fill: parent
            anchors.leftMargin: card.padLeft
            anchors.rightMargin: card.padLeft
            anchors.topMargin: card.padTop
            anchors.bottomMargin: card.padTop
            spacing: 12

            Rectangle {
                objectName: "iconTile"
                Layout.alignment: Qt.AlignTop
                implicitWidth: 34
                implicitHeight: 34
                radius: 8
                color: Colors.brushSurface2

                Item {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    Shape {
                        objectName: "eventIcon"
                        readonly property color strokeColor: row.iconColor
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        scale: 20 / 24
                        antialiasing: true
                        ShapePath {
                            strokeColor: row.iconColor
                            strokeWidth: 1.8
                            fillColor: "transparent"
                            capStyle: ShapePath.RoundCap
                            joinStyle: ShapePath.RoundJoin
                            PathSvg { path: row.item.iconPath }
                        }
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4

                Flow {
                    Layout.fillWidth: true
                    Text {
                        objectName: "eventType"
                        rightPadding: 10
                        text: row.item.typeLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "eventDirection"
                        visible: row.item.hasDirection
                        text: row.item.directionText
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        color: Colors.brushTextSecondary
                    }
                }
                Text {
                    objectName: "eventSummary"
                    Layout.fillWidth: true
                    text: row.item.summary
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "eventItemSummary"
                    Layout.fillWidth: true
                    visible: row.item.hasItemSummary
                    text: row.item.itemSummary
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 12
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "eventPreview"
                    Layout.fillWidth: true
                    visible: row.item.hasPreview
                    text: row.item.previewText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "eventContext"
                    Layout.fillWidth: true
                    text: row.item.contextText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "eventRetryAttempt"
                    Layout.fillWidth: true
                    visible: row.item.hasRetryAttemptNotice
                    text: row.item.retryAttemptText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "eventRetrySucceeded"
                    Layout.fillWidth: true
                    visible: row.item.hasSuccessfulWebhookRetry
                    text: row.item.successfulWebhookRetryText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Colors.brushSuccess
                }
                GhostButton {
                    objectName: "eventDetailsButton"
                    Layout.alignment: Qt.AlignLeft
                    // The negative left margin, as an offset.
                    transform: Translate { x: -4 }
                    visible: row.item.hasDetails
                    text: row.item.detailActionText
                    borderWidth: 0
                    foreground: Colors.brushAccent
                    font.pixelSize: 11
                    leftPadding: 4
                    rightPadding: 4
                    topPadding: 5
                    bottomPadding: 5
                    enabled: row.monitor !== null
                             && row.monitor.activityLog.showActivityDetailsCommand.canExecute
                    onClicked: row.monitor.activityLog.showActivityDetailsCommand.execute(row.item)
                }
                OutlineButton {
                    id: retry
                    objectName: "eventRetryButton"
                    Layout.alignment: Qt.AlignLeft
                    visible: row.item.showRetryWebhook
                    text: row.item.retryWebhookText
                    font.pixelSize: 11
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 5
                    bottomPadding: 5
                    enabled: row.item.retryWebhookCommand.canExecute
                    onClicked: row.item.retryWebhookCommand.execute()
                    HubToolTip {
                        text: "Retry the saved post-transfer webhook. Requests are kept for seven days after the original failure."
                        shown: retry.hovered
                        delay: 500
                    }
                }
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                spacing: 3
                Text {
                    id: time
                    objectName: "eventTime"
                    Layout.alignment: Qt.AlignRight
                    text: row.item.timeText
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    font.pixelSize: 11
                    color: Colors.brushTextPrimary
                    HoverHandler { id: timeHover }
                    HubToolTip {
                        shown: timeHover.hovered
                        text: row.item.timestampText
                    }
                }
                Text {
                    objectName: "eventDate"
                    Layout.alignment: Qt.AlignRight
                    text: row.item.dateText
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    font.pixelSize: 10
                    color: Colors.brushTextSecondary
                }
            }
        }
    }
}
