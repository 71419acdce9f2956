import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// One hub transfer as a card: the direction badge, the preview with its context, destination, state and note lines,
// the progress or waiting bar with its metrics, the final statistics, the error box and up to two buttons. It holds
// no logic: each element follows one property, which the list's row binds to its view model. Optional lines show
// only when their text is not blank; the buttons run their command without a parameter and stay visible but
// disabled while it cannot run.
Item {
    id: card
    objectName: "Card"

    property string directionLabel: "Download"
    property string itemPreview: ""
    property string contextText
    property string destinationText
    property string stateText
    property string noteText
    property bool showStateText: true
    property bool showProgress: false
    property bool showWait: false
    property real progressPercent: 0
    property string progressText
    property string bytesText
    property string speedText
    property string etaText
    property string finalStatsText
    property string errorText
    property color outcomeBrush: "#CD5C5C"
    property string primaryLabel: "Resume"
    property CommandBase primaryAction: null
    property bool showPrimary: false
    property string secondaryLabel: "\u2715"
    property CommandBase secondaryAction: null
    property bool showSecondary: false
    property string secondaryTooltip

    // Not blank: neither empty nor only white space.
    function hasText(value) {
        return IsStringNotEmptyConverter.convert(value)
    }
    function run(command) {
        if (command !== null)
            command.execute()
    }

    implicitWidth: 360
    // The surface keeps a bottom margin of 8 to the next card.
    implicitHeight: surface.implicitHeight + 8

    Rectangle {
        id: surface
        objectName: "CardSurface"
        // The "glassCard" look.
        color: Theme.glassCard
        border.width: 1
        border.color: Theme.hairlineBorder
        radius: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        implicitHeight: details.implicitHeight + 24

        ColumnLayout {
            id: details
            objectName: "CardDetails"
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            GridLayout {
                objectName: "CardHeader"
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 10
                rowSpacing: 0

                Rectangle {
                    objectName: "DirectionBadge"
                    Layout.alignment: Qt.AlignTop
                    radius: 4
                    color: "#18FFFFFF"
                    border.color: "#33FFFFFF"
                    border.width: 1
                    implicitWidth: badgeText.implicitWidth + 12
                    implicitHeight: badgeText.implicitHeight + 4
                    Text {
                        id: badgeText
                        objectName: "DirectionBadgeText"
                        anchors.centerIn: parent
                        text: card.directionLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    Text {
                        id: preview
                        objectName: "TransferPreview"
                        Layout.fillWidth: true
                        text: card.itemPreview
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                        HoverHandler { id: previewHover }
                        HubToolTip {
                            text: card.itemPreview
                            shown: previewHover.hovered && card.hasText(card.itemPreview)
                        }
                    }
                    Text {
                        objectName: "TransferContext"
                        Layout.fillWidth: true
                        visible: card.hasText(card.contextText)
                        text: card.contextText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                        HoverHandler { id: contextHover }
                        HubToolTip {
                            text: card.contextText
                            shown: contextHover.hovered
                        }
                    }
                    Text {
                        objectName: "TransferDestination"
                        Layout.fillWidth: true
                        visible: card.hasText(card.destinationText)
                        text: card.destinationText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "TransferState"
                        Layout.fillWidth: true
                        visible: card.showStateText
                        text: card.stateText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "TransferNote"
                        Layout.fillWidth: true
                        visible: card.hasText(card.noteText)
                        text: card.noteText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
            }

            ProgressBar {
                id: progressBar
                objectName: "TransferProgress"
                Layout.fillWidth: true
                visible: card.showProgress
                from: 0
                to: 100
                value: card.progressPercent
                implicitHeight: 4
                background: Rectangle {
                    implicitHeight: 4
                    radius: 2
                    color: Colors.brushSurface2
                }
                contentItem: Item {
                    implicitHeight: 4
                    Rectangle {
                        width: progressBar.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: Colors.brushAccent
                    }
                }
            }
            IndeterminateBar {
                objectName: "TransferWait"
                Layout.fillWidth: true
                visible: card.showWait
                implicitHeight: 3
            }

            Flow {
                objectName: "CardMetrics"
                Layout.fillWidth: true
                visible: card.showProgress
                Text {
                    objectName: "TransferProgressText"
                    rightPadding: 12
                    text: card.progressText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "TransferBytes"
                    rightPadding: 12
                    text: card.bytesText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "TransferSpeed"
                    rightPadding: 12
                    visible: card.hasText(card.speedText)
                    text: card.speedText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "TransferEta"
                    visible: card.hasText(card.etaText)
                    text: card.etaText
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
            }

            Text {
                objectName: "TransferFinalStats"
                Layout.fillWidth: true
                visible: card.hasText(card.finalStatsText)
                text: card.finalStatsText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }

            Rectangle {
                objectName: "TransferErrorBox"
                Layout.fillWidth: true
                visible: card.hasText(card.errorText)
                radius: 6
                color: Colors.brushSurface1
                border.color: card.outcomeBrush
                border.width: 1
                implicitHeight: errorLine.implicitHeight + 16
                Text {
                    id: errorLine
                    objectName: "TransferError"
                    anchors.fill: parent
                    anchors.margins: 8
                    text: card.errorText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: card.outcomeBrush
                }
            }

            Flow {
                objectName: "CardActions"
                Layout.fillWidth: true
                visible: card.showPrimary || card.showSecondary
                spacing: 4
                PrimaryButton {
                    objectName: "PrimaryTransferAction"
                    visible: card.showPrimary
                    text: card.primaryLabel
                    font.pixelSize: 11
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    enabled: card.primaryAction !== null && card.primaryAction.canExecute
                    onClicked: card.run(card.primaryAction)
                }
                GhostButton {
                    id: secondaryButton
                    objectName: "SecondaryTransferAction"
                    visible: card.showSecondary
                    text: card.secondaryLabel
                    font.pixelSize: 11
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    enabled: card.secondaryAction !== null && card.secondaryAction.canExecute
                    onClicked: card.run(card.secondaryAction)
                    HubToolTip {
                        text: card.secondaryTooltip
                        shown: secondaryButton.hovered && card.hasText(card.secondaryTooltip)
                    }
                }
            }
        }
    }
}
