import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The member's running or just finished hub transfer over the page's `viewModel` (its activeHubTransfer): the
// direction badge, the items with the "Completed" badge or the state line, the close button, progress and figures,
// the final statistics, the error box in the outcome colour and the footer with the wait notice and the actions.
// It holds no state; every text from the owner or the disk is plain.
HairlineBorder {
    id: strip
    objectName: "ActiveTransferStrip"

    property HubViewModel viewModel: null
    readonly property HubTransferItemViewModel item: viewModel !== null
                                                     ? viewModel.memberTransfers.activeHubTransfer as HubTransferItemViewModel : null

    // Whether a text is neither empty nor white space.
    function hasText(text) {
        return text !== undefined && text !== null && String(text).trim().length > 0
    }
    function run(command) {
        if (command !== null && command.canExecute)
            command.execute()
    }

    visible: viewModel !== null && viewModel.memberTransfers.showActiveHubTransferStrip
    implicitHeight: content.implicitHeight + 16
    radius: 8
    color: Colors.brushSurface2
    borderWidth: 1

    // An action button of the footer: font 11, padding 8,4, margin 0,0,4,0 (the flow's spacing), in the look of
    // the primary, secondary (outline) or ghost button by `look`.
    component ActionButton: StudioButton {
        id: action
        property CommandBase command: null
        property string tip
        property string look: "primary"
        fill: look === "primary" ? Colors.brushAccent : StudioTheme.transparent
        fillHover: look === "primary" ? Colors.brushAccentHover
                                      : look === "ghost" ? StudioTheme.ghostHover : StudioTheme.outlineHover
        fillPressed: look === "ghost" ? StudioTheme.ghostPressed : fillHover
        borderColor: look === "primary" ? StudioTheme.transparent
                                        : look === "ghost" ? StudioTheme.ghostBorder : Colors.brushAccent
        borderHover: look === "ghost" ? StudioTheme.ghostHoverBorder : borderColor
        borderWidth: look === "primary" ? 0 : 1
        foreground: look === "primary" ? Colors.brushTextPrimary
                                       : look === "ghost" ? Colors.brushTextSecondary : Colors.brushAccent
        pressedOpacity: look === "ghost" ? 1 : StudioTheme.pressedOpacity
        font.pixelSize: 11
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        enabled: command !== null && command.canExecute
        onClicked: {
            if (command !== null && command.canExecute)
                command.execute()
        }
        HubToolTip { text: action.tip; shown: action.hovered }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        // Title: direction badge, items with the badge or the state line, close button.
        RowLayout {
            objectName: "ActiveTransferTitle"
            Layout.fillWidth: true
            spacing: 10

            Rectangle {
                objectName: "ActiveTransferDirection"
                Layout.alignment: Qt.AlignTop
                radius: 4
                color: Colors.brushSurface1
                implicitWidth: directionText.implicitWidth + 12
                implicitHeight: directionText.implicitHeight + 4
                Text {
                    id: directionText
                    anchors.centerIn: parent
                    text: strip.item !== null ? strip.item.directionLabel : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    font.weight: Font.Bold
                    color: Colors.brushTextPrimary
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Flow {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        objectName: "ActiveTransferItemPreview"
                        width: Math.min(implicitWidth, parent.width)
                        rightPadding: 8
                        text: strip.item !== null ? strip.item.itemPreview : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Rectangle {
                        objectName: "CompletedTransferBadge"
                        visible: strip.item !== null && strip.item.isCompletedResult
                        radius: 4
                        color: "#144ADE80"
                        border.color: "#594ADE80"
                        border.width: 1
                        implicitWidth: completedRow.implicitWidth + 12
                        implicitHeight: completedRow.implicitHeight + 4
                        Row {
                            id: completedRow
                            anchors.centerIn: parent
                            spacing: 4
                            ShapeIcon {
                                width: 10
                                height: 10
                                anchors.verticalCenter: parent.verticalCenter
                                path: "M9,16.17 L4.83,12 L3.41,13.41 L9,19 L21,7 L19.59,5.59 L9,16.17 Z"
                                bounds: Qt.rect(3.41, 5.59, 17.59, 13.41)
                                fillColor: "#FF4ADE80"
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Completed"
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                color: "#FF4ADE80"
                            }
                        }
                    }
                }
                Text {
                    objectName: "ActiveTransferStateText"
                    Layout.fillWidth: true
                    visible: strip.item === null || !strip.item.isCompletedResult
                    text: strip.item !== null ? strip.item.stateText : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
            }

            CloseIconButton {
                id: dismissButton
                objectName: "DismissCompletedTransferButton"
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                visible: strip.item !== null && strip.item.canDismiss
                text: "\u2715"
                enabled: strip.viewModel !== null && strip.viewModel.memberTransfers.dismissCompletedHubTransferCommand.canExecute
                onClicked: {
                    if (strip.viewModel !== null)
                        strip.run(strip.viewModel.memberTransfers.dismissCompletedHubTransferCommand)
                }
                HubToolTip { text: "Close this transfer"; shown: dismissButton.hovered }
            }
        }

        ProgressBar {
            id: progress
            objectName: "ActiveTransferProgress"
            Layout.fillWidth: true
            visible: strip.item !== null && strip.item.showProgress
            from: 0
            to: 100
            value: strip.item !== null ? strip.item.progressPercent : 0
            implicitHeight: 4
            background: Rectangle {
                implicitHeight: 4
                radius: 2
                color: Colors.brushSurface1
            }
            contentItem: Item {
                implicitHeight: 4
                Rectangle {
                    width: progress.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: Colors.brushAccent
                }
            }
        }

        // The figures; a blank speed or time left takes no room.
        Flow {
            objectName: "ActiveTransferFigures"
            Layout.fillWidth: true
            visible: strip.item !== null && strip.item.showProgress
            spacing: 0
            Text {
                objectName: "ActiveTransferProgressText"
                rightPadding: 12
                text: strip.item !== null ? strip.item.progressText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
            Text {
                objectName: "ActiveTransferBytesText"
                rightPadding: 12
                text: strip.item !== null ? strip.item.bytesText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
            Text {
                objectName: "ActiveTransferSpeedText"
                rightPadding: 12
                visible: strip.item !== null && strip.hasText(strip.item.speedText)
                text: strip.item !== null ? strip.item.speedText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
            Text {
                objectName: "ActiveTransferEtaText"
                visible: strip.item !== null && strip.hasText(strip.item.etaText)
                text: strip.item !== null ? strip.item.etaText : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }

        Text {
            objectName: "ActiveTransferFinalStats"
            Layout.fillWidth: true
            visible: strip.item !== null && strip.hasText(strip.item.finalStatsText)
            text: strip.item !== null ? strip.item.finalStatsText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Colors.brushTextSecondary
        }

        // The error box: frame and message in the outcome colour.
        Rectangle {
            objectName: "ActiveTransferErrorBox"
            Layout.fillWidth: true
            visible: strip.item !== null && strip.item.hasError
            radius: 6
            color: Colors.brushSurface1
            border.width: 1
            border.color: strip.item !== null ? strip.item.outcomeBrush : "#FFCD5C5C"
            implicitHeight: errorText.implicitHeight + 16
            Text {
                id: errorText
                objectName: "ActiveTransferErrorText"
                anchors.fill: parent
                anchors.margins: 8
                text: strip.item !== null ? strip.item.errorDetail : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: strip.item !== null ? strip.item.outcomeBrush : "#FFCD5C5C"
            }
        }

        // The footer: the actions in the first column, the wait notice centred in the rest.
        Item {
            objectName: "ActiveTransferFooter"
            Layout.fillWidth: true
            visible: strip.item !== null && strip.item.showFooter
            implicitHeight: Math.max(actions.visible ? actions.implicitHeight : 0,
                                     waitIndicator.visible ? waitIndicator.implicitHeight : 0)

            Flow {
                id: actions
                objectName: "ActiveTransferActions"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                // Wraps within the strip; without the wait notice it may take the whole width.
                width: Math.min(parent.width, implicitActionsWidth)
                readonly property real implicitActionsWidth: {
                    let total = 0
                    for (let i = 0; i < children.length; ++i) {
                        if (children[i].visible)
                            total += children[i].implicitWidth + spacing
                    }
                    return total
                }
                visible: strip.item !== null && strip.item.showActions
                spacing: 4

                ActionButton {
                    objectName: "RetryStorageButton"
                    text: "Retry now"
                    visible: strip.item !== null && strip.item.canRetryStorage
                    command: strip.item !== null ? strip.item.retryStorageCommand : null
                    look: "secondary"
                }
                ActionButton {
                    objectName: "SaveForLaterButton"
                    text: "Save for later"
                    visible: strip.item !== null && strip.item.canSaveForLater
                    command: strip.item !== null ? strip.item.saveForLaterCommand : null
                    look: "secondary"
                }
                ActionButton {
                    objectName: "PauseTransferButton"
                    text: "Pause"
                    visible: strip.item !== null && strip.item.canPause
                    command: strip.item !== null ? strip.item.pauseCommand : null
                    look: "primary"
                }
                ActionButton {
                    objectName: "ResumeTransferButton"
                    text: "Resume"
                    visible: strip.item !== null && strip.item.canResume
                    command: strip.item !== null ? strip.item.resumeCommand : null
                    look: "primary"
                }
                ActionButton {
                    objectName: "CancelTransferButton"
                    text: "Cancel"
                    tip: "Stop now and keep this transfer in the Pending transfers tab"
                    visible: strip.item !== null && strip.item.canCancel
                    command: strip.item !== null ? strip.item.cancelCommand : null
                    look: "ghost"
                }
                ActionButton {
                    objectName: "OpenTransferFolderButton"
                    text: "Open location"
                    visible: strip.item !== null && strip.item.canOpenFolder
                    command: strip.item !== null ? strip.item.openFolderCommand : null
                    look: "primary"
                }
            }

            Row {
                id: waitIndicator
                objectName: "ActiveTransferWaitIndicator"
                visible: strip.item !== null && strip.item.showWaitIndicator
                spacing: 8
                // Centred in what the actions leave.
                readonly property real actionsWidth: actions.visible ? actions.width : 0
                x: actionsWidth + Math.max(0, (parent.width - actionsWidth - implicitWidth) / 2)
                anchors.verticalCenter: parent.verticalCenter
                PulseDots {
                    anchors.verticalCenter: parent.verticalCenter
                    dotSize: 5
                    spacing: 3
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "This can take a minute."
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
            }
        }
    }
}
