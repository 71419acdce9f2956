import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The transfer room's outcome and notice sections, below the progress group: ready to receive, the completion
// card, the sending bar, the destination check, the two webhook blocks, the status line, the storage recovery
// actions, "Cancel Offer" and the pending sends. Each section shows by its own condition; nothing here writes back.
ColumnLayout {
    id: outcomes

    property QtObject viewModel

    ViewModelAccess { id: vm; viewModel: outcomes.viewModel }

    spacing: 12

    // A webhook phase: the waiting dots and a title, with an explanation below.
    component WebhookBlock: ColumnLayout {
        id: block
        property string title
        property string explanation
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 8
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            PulseDots {
                Layout.alignment: Qt.AlignVCenter
                spacing: 3
                dotSize: 6
                color: Colors.brushAccent
            }
            Text {
                Layout.alignment: Qt.AlignVCenter
                text: block.title
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.Bold
                color: Colors.brushTextPrimary
            }
        }
        Text {
            Layout.fillWidth: true
            text: block.explanation
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }
    }

    // 1. Ready to receive.
    Rectangle {
        objectName: "ReadyToReceiveBadge"
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        visible: Converters.inverseBool(vm.member("isTransferInitiated"))
        implicitHeight: readyText.implicitHeight + 10
        radius: 6
        color: "#08274839"
        border.width: 1
        border.color: "#60366B52"
        Text {
            id: readyText
            anchors.centerIn: parent
            text: "● Open to receive transfers"
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: "#FF5FA882"
        }
    }

    // 2. The completion card.
    Rectangle {
        objectName: "CompletionCard"
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        visible: Converters.isStringNotEmpty(vm.text("successMessage"))
        implicitHeight: completion.implicitHeight + 32
        radius: 8
        color: "#1022C55E"
        border.width: 1
        border.color: "#3022C55E"
        ColumnLayout {
            id: completion
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                RoomIcon {
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: 16
                    implicitHeight: 16
                    name: "check"
                    color: "#FF22C55E"
                }
                Text {
                    Layout.alignment: Qt.AlignVCenter
                    text: "Transfer Complete"
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: "#FF22C55E"
                }
            }
            Text {
                objectName: "SuccessMessage"
                Layout.fillWidth: true
                text: vm.text("successMessage")
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextSecondary
            }
            GhostButton {
                objectName: "OpenReceivedItemButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Open Received Item"
                foreground: "#FF22C55E"
                visible: vm.flag("canOpenReceivedPath")
                enabled: vm.can("openReceivedPathCommand")
                onClicked: vm.run("openReceivedPathCommand")
            }
        }
    }

    // 3. The sending bar, until the progress group takes over.
    Item {
        objectName: "SendingIndicator"
        Layout.fillWidth: true
        visible: vm.flag("isSending")
        implicitHeight: sendingBar.visible ? sendingBar.implicitHeight : 0
        IndeterminateBar {
            id: sendingBar
            objectName: "SendingBar"
            width: parent.width
            visible: Converters.inverseBool(vm.member("isProgressVisible"))
        }
    }

    // 4. The destination check.
    Text {
        objectName: "ReceivePolicyStatus"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: outcomes.width
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        visible: vm.flag("isReceivePolicyWaiting")
        text: vm.text("receivePolicyStatus")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Colors.brushTextPrimary
    }

    // 5. and 6. The workspace webhook.
    WebhookBlock {
        objectName: "WebhookPreLoading"
        visible: vm.flag("showWebhookPreLoading")
        title: "Waiting for approval..."
        explanation: "The workspace is reviewing this transfer — this can take a minute."
    }
    WebhookBlock {
        objectName: "WebhookPostLoading"
        visible: vm.flag("showWebhookPostLoading")
        title: "Finishing up..."
        explanation: "Your files have arrived. The workspace is still processing this transfer — this can take a minute."
    }

    // 7. The status line.
    Text {
        objectName: "TransferStatusMessage"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: outcomes.width
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        visible: Converters.isStringNotEmpty(text)
        text: vm.text("transferStatusMessage")
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 14
        font.weight: Font.Bold
        color: Colors.brushTextPrimary
    }

    // 8. Storage recovery: "Save for later" only beside "Retry now".
    RowLayout {
        objectName: "StorageRecoveryActions"
        Layout.alignment: Qt.AlignHCenter
        visible: vm.flag("showStorageRecoveryActions")
        spacing: 8
        SecondaryButton {
            objectName: "RetryStorageButton"
            text: "Retry now"
            enabled: vm.can("retryStorageCommand")
            onClicked: vm.run("retryStorageCommand")
        }
        SecondaryButton {
            objectName: "SaveForLaterButton"
            text: "Save for later"
            visible: vm.flag("canSaveStorageTransfer")
            enabled: vm.can("saveTransferForLaterCommand")
            onClicked: vm.run("saveTransferForLaterCommand")
        }
    }

    // 9. Withdraw this side's offer.
    DangerButton {
        objectName: "CancelOfferButton"
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 8
        text: "Cancel Offer"
        visible: vm.flag("canCancelBatchOffer")
        enabled: vm.can("cancelBatchOfferCommand")
        onClicked: vm.run("cancelBatchOfferCommand")
    }

    // 10. The pending sends.
    ColumnLayout {
        objectName: "PendingSends"
        Layout.fillWidth: true
        visible: Converters.inverseBool(vm.member("isTransferInitiated"))
        spacing: 8
        RowLayout {
            spacing: 6
            Text {
                Layout.alignment: Qt.AlignVCenter
                text: "Pending to Send"
                font.pixelSize: 13
                font.weight: Font.Bold
                color: Colors.brushTextPrimary
            }
            IconButton {
                id: refreshPendingSendsButton
                objectName: "RefreshPendingSendsButton"
                Layout.alignment: Qt.AlignVCenter
                HubToolTip {
                    text: "Refresh pending transfers"
                    shown: refreshPendingSendsButton.hovered
                }
                enabled: vm.can("refreshPendingTransfersCommand")
                onClicked: vm.run("refreshPendingTransfersCommand")
                contentItem: Item {
                    RoomIcon {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        name: "refresh"
                    }
                }
            }
        }
        Text {
            objectName: "NoPendingSendsText"
            Layout.fillWidth: true
            visible: Converters.inverseBool(vm.member("hasPendingSendTransfers"))
            text: "No pending transfers ready to send."
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }
        ColumnLayout {
            objectName: "PendingSendList"
            Layout.fillWidth: true
            visible: vm.flag("hasPendingSendTransfers")
            spacing: 0
            Repeater {
                id: pendingRows
                model: vm.member("pendingSendTransfers")
                delegate: FileChip {
                    id: pendingRow
                    objectName: "PendingSendRow"
                    // The list model's "item" role, or the entry of a plain list.
                    readonly property QtObject row: typeof item !== "undefined" ? item : modelData
                    Layout.fillWidth: true
                    Layout.topMargin: 2
                    Layout.bottomMargin: 2
                    implicitHeight: pendingLine.implicitHeight + 8
                    text: ""
                    RowLayout {
                        id: pendingLine
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        anchors.topMargin: 4
                        anchors.bottomMargin: 4
                        spacing: 0
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            Layout.rightMargin: 8
                            spacing: 1
                            Text {
                                objectName: "PendingSendSummary"
                                Layout.fillWidth: true
                                text: pendingRow.row ? pendingRow.row.summary : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                Layout.fillWidth: true
                                text: pendingRow.row ? pendingRow.row.timestamp : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                            }
                        }
                        PrimaryButton {
                            objectName: "SendPendingButton"
                            Layout.alignment: Qt.AlignVCenter
                            Layout.leftMargin: 8
                            text: "Send"
                            font.pixelSize: 11
                            leftPadding: 8
                            rightPadding: 8
                            topPadding: 3
                            bottomPadding: 3
                            enabled: Converters.inverseBool(vm.member("isWebhookWaiting"))
                                     && vm.can("sendPendingTransferCommand", pendingRow.row)
                            onClicked: vm.run("sendPendingTransferCommand", pendingRow.row)
                        }
                    }
                }
            }
        }
    }
}
