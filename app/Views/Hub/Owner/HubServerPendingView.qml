import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The uploads into the owner's projects that stopped before finishing and that their clients can resume, over the
// server monitor: a centred empty state, or one card per upload with its client, destination, progress, state and
// stop reason, and the ✕ that asks the monitor to remove it (the monitor confirms first).
Item {
    id: view
    objectName: "HubServerPendingView"

    property HubServerMonitorViewModel viewModel: null

    readonly property bool hasPending: viewModel !== null && viewModel.hasPending

    implicitWidth: 480
    implicitHeight: 360

    // The "pendingMeta" text: 11 px, secondary.
    component PendingMeta: Text {
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Colors.brushTextSecondary
    }
    // One line cut with an ellipsis, its full text as tooltip.
    component ElidedLine: Text {
        id: line
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        HoverHandler { id: hover }
        HubToolTip {
            text: line.text
            shown: hover.hovered
            delay: 500
        }
    }
    component PendingMetaLine: ElidedLine {
        font.pixelSize: 11
        color: Colors.brushTextSecondary
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 10
        spacing: 16

        ColumnLayout {
            objectName: "PendingHeader"
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: "Unfinished uploads"
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
            Text {
                Layout.fillWidth: true
                text: "Clients can resume these uploads. Removing an upload deletes its partial files."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextSecondary
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "PendingEmptyState"
                anchors.centerIn: parent
                width: Math.min(320, parent.width - 40)
                spacing: 8
                visible: !view.hasPending

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 4
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 12
                    color: Colors.brushSurface2
                    // An open tray with an arrow down into it, stroked only.
                    ShapeIcon {
                        objectName: "PendingEmptyIcon"
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        path: "M12 4 V14 M8 10 L12 14 L16 10 M4 14 V18 A2 2 0 0 0 6 20 H18 A2 2 0 0 0 20 18 V14"
                        strokeColor: Colors.brushTextSecondary
                        strokeWidth: 1.6
                    }
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No unfinished uploads"
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Uploads that stop before finishing will appear here."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
            }

            Flickable {
                id: scroll
                objectName: "PendingIngressScroll"
                anchors.fill: parent
                visible: view.hasPending
                clip: true
                contentWidth: width
                contentHeight: items.implicitHeight
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: items
                    objectName: "PendingIngressItems"
                    width: scroll.width

                    Repeater {
                        objectName: "PendingIngressRows"
                        model: view.viewModel !== null ? view.viewModel.pending : null

                        delegate: Item {
                            id: row
                            required property HubServerTransferItemViewModel item
                            objectName: "pendingUpload"
                            width: parent ? parent.width : 0
                            implicitHeight: card.implicitHeight + 8
                            height: implicitHeight

                            Rectangle {
                                id: card
                                anchors.left: parent.left
                                anchors.right: parent.right
                                implicitHeight: content.implicitHeight + 32
                                color: Colors.brushSurface1
                                border.width: 1
                                border.color: Theme.hairlineBorder
                                radius: 10

                                ColumnLayout {
                                    id: content
                                    anchors.fill: parent
                                    anchors.margins: 16
                                    spacing: 10

                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 12
                                        ColumnLayout {
                                            Layout.fillWidth: true
                                            Layout.alignment: Qt.AlignTop
                                            spacing: 4
                                            ElidedLine {
                                                objectName: "PendingSummary"
                                                Layout.fillWidth: true
                                                text: row.item.summary
                                                font.pixelSize: 13
                                                font.weight: Font.DemiBold
                                                color: Colors.brushTextPrimary
                                            }
                                            RowLayout {
                                                Layout.fillWidth: true
                                                spacing: 6
                                                PendingMeta { text: "From" }
                                                PendingMetaLine {
                                                    objectName: "PendingClient"
                                                    Layout.fillWidth: true
                                                    text: row.item.clientText
                                                }
                                            }
                                            RowLayout {
                                                objectName: "PendingDestination"
                                                Layout.fillWidth: true
                                                spacing: 6
                                                visible: row.item.hasVirtualPath
                                                PendingMeta { text: "To" }
                                                PendingMetaLine {
                                                    objectName: "PendingPath"
                                                    Layout.fillWidth: true
                                                    text: row.item.virtualPath
                                                }
                                            }
                                        }
                                        CloseIconButton {
                                            id: remove
                                            objectName: "RemovePendingButton"
                                            Layout.alignment: Qt.AlignTop
                                            text: "\u2715"
                                            visible: row.item.isPending
                                            enabled: row.item.removeCommand.canExecute
                                            Accessible.name: "Remove unfinished upload"
                                            onClicked: row.item.removeCommand.execute()
                                            HubToolTip {
                                                text: "Remove this upload and delete its partial files"
                                                shown: remove.hovered
                                                delay: 500
                                            }
                                        }
                                    }

                                    ColumnLayout {
                                        objectName: "PendingProgress"
                                        Layout.fillWidth: true
                                        spacing: 6
                                        visible: row.item.showProgress
                                        RowLayout {
                                            Layout.fillWidth: true
                                            spacing: 12
                                            PendingMeta {
                                                objectName: "PendingBytes"
                                                Layout.fillWidth: true
                                                text: row.item.bytesText
                                            }
                                            PendingMeta {
                                                objectName: "PendingPercent"
                                                text: row.item.progressText
                                            }
                                        }
                                        ProgressBar {
                                            id: bar
                                            objectName: "PendingProgressBar"
                                            Layout.fillWidth: true
                                            from: 0
                                            to: 100
                                            value: row.item.progressPercent
                                            implicitHeight: 3
                                            background: Rectangle {
                                                implicitHeight: 3
                                                radius: 1.5
                                                color: Colors.brushSurface2
                                            }
                                            contentItem: Item {
                                                implicitHeight: 3
                                                Rectangle {
                                                    width: bar.visualPosition * parent.width
                                                    height: parent.height
                                                    radius: 1.5
                                                    color: Colors.brushAccent
                                                }
                                            }
                                        }
                                    }

                                    ColumnLayout {
                                        objectName: "PendingStatus"
                                        Layout.fillWidth: true
                                        spacing: 4
                                        PendingMeta {
                                            objectName: "PendingState"
                                            Layout.fillWidth: true
                                            wrapMode: Text.Wrap
                                            text: row.item.stateText
                                        }
                                        PendingMetaLine {
                                            objectName: "PendingStopDetail"
                                            Layout.fillWidth: true
                                            visible: row.item.hasStopDetail
                                            text: row.item.stopDetail
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
