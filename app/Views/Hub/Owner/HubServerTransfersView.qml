import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The owner's live transfers as a collapsible banner over the server monitor: a header with the live or waiting
// dot, the count, a short status while collapsed and the show or hide label; expanded, the filter line and one
// transfer card per live row with its pause or resume and cancel buttons. Every text, flag and command comes from
// the monitor and its rows.
Item {
    id: view
    objectName: "HubServerTransfersView"

    property HubServerMonitorViewModel viewModel: null

    readonly property bool expanded: viewModel !== null && viewModel.isPanelExpanded

    implicitWidth: 480
    implicitHeight: banner.visible ? banner.implicitHeight + 10 : 0

    function run(command) {
        if (command !== null)
            command.execute()
    }

    ColumnLayout {
        id: banner
        objectName: "ServerTransferBanner"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: view.viewModel !== null && view.viewModel.hasTransferActivity
        spacing: 0

        GhostButton {
            id: toggle
            objectName: "ServerTransferBannerToggle"
            Layout.fillWidth: true
            leftPadding: 12
            rightPadding: 12
            topPadding: 8
            bottomPadding: 8
            borderWidth: 0
            enabled: view.viewModel !== null && view.viewModel.togglePanelCommand.canExecute
            onClicked: view.run(view.viewModel.togglePanelCommand)
            HubToolTip {
                text: "Show or hide ongoing transfers"
                shown: toggle.hovered
                delay: 500
            }

            contentItem: RowLayout {
                spacing: 10

                Item {
                    objectName: "ServerTransferIndicator"
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: 10
                    implicitHeight: 10

                    Rectangle {
                        id: liveDot
                        objectName: "LiveTransferIndicator"
                        anchors.fill: parent
                        radius: 5
                        color: Colors.brushAccent
                        visible: view.viewModel !== null && view.viewModel.hasLiveData
                        readonly property bool pulsing: pulse.running

                        // The "live" pulse: 1.0 to 0.45 over 1.4 s and back, without end, while shown.
                        SequentialAnimation on opacity {
                            id: pulse
                            loops: Animation.Infinite
                            running: liveDot.visible
                            NumberAnimation { from: 1.0; to: 0.45; duration: 1400 }
                            NumberAnimation { from: 0.45; to: 1.0; duration: 1400 }
                        }
                    }
                    Rectangle {
                        objectName: "WaitingTransferIndicator"
                        anchors.fill: parent
                        radius: 5
                        color: Colors.brushWarning
                        visible: view.viewModel !== null && view.viewModel.hasWaitingActivity
                    }
                }

                Flow {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    Text {
                        id: bannerTitle
                        objectName: "ServerTransferTitle"
                        rightPadding: 12
                        text: view.viewModel !== null ? view.viewModel.transferBannerText : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        objectName: "ServerTransferCollapsedStatus"
                        height: bannerTitle.height
                        verticalAlignment: Text.AlignVCenter
                        visible: !view.expanded
                        text: view.viewModel !== null ? view.viewModel.transferBannerStatus : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }

                Text {
                    objectName: "ServerTransferToggleLabel"
                    Layout.alignment: Qt.AlignVCenter
                    text: view.viewModel !== null ? view.viewModel.panelToggleText : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Colors.brushTextPrimary
                }
            }
        }

        ColumnLayout {
            objectName: "ServerTransferBannerContent"
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 4
            visible: view.expanded

            RowLayout {
                objectName: "ServerTransferFilter"
                Layout.fillWidth: true
                visible: view.viewModel !== null && view.viewModel.hasTransferFilter
                Text {
                    objectName: "ServerTransferFilterLabel"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: view.viewModel !== null ? view.viewModel.transferFilterLabel : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                GhostButton {
                    objectName: "ShowAllTransfersButton"
                    text: "Show all transfers"
                    font.pixelSize: 11
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 4
                    bottomPadding: 4
                    enabled: view.viewModel !== null && view.viewModel.clearTransferFilterCommand.canExecute
                    onClicked: view.run(view.viewModel.clearTransferFilterCommand)
                }
            }

            // At most 280 high; taller lists scroll vertically, never sideways.
            Flickable {
                id: list
                objectName: "ServerTransferList"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(280, rows.implicitHeight)
                visible: view.viewModel !== null && view.viewModel.hasActive
                clip: true
                contentWidth: width
                contentHeight: rows.implicitHeight
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: rows
                    width: list.width

                    Repeater {
                        objectName: "ServerTransferRows"
                        model: view.viewModel !== null ? view.viewModel.active : null

                        delegate: HubTransferCard {
                            required property HubServerTransferItemViewModel item
                            width: parent ? parent.width : 0
                            directionLabel: item.directionLabel
                            itemPreview: item.summary
                            contextText: item.contextText
                            destinationText: item.virtualPath
                            stateText: item.stateText
                            showProgress: item.showProgress
                            showWait: item.showWait
                            progressPercent: item.progressPercent
                            progressText: item.progressText
                            bytesText: item.bytesText
                            speedText: item.speedText
                            etaText: item.etaText
                            primaryLabel: item.primaryLabel
                            primaryAction: item.primaryAction
                            showPrimary: item.showPrimary
                            secondaryLabel: "Cancel"
                            secondaryAction: item.cancelCommand
                            showSecondary: item.canCancel
                            secondaryTooltip: "Stop this transfer; the client can resume it later"
                        }
                    }
                }
            }
        }
    }
}
