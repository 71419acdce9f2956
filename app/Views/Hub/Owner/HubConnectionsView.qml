import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The members connected to the owner's hosted projects now, over the server monitor: an empty state (with the
// host's "Copy invite code" button when it allows one), or an introduction line and one card per connection with
// the client, the project in the all-connections scope, the path and a details button showing the route. A card
// reads its record once: a changed connection arrives as a new record, and so as a new card.
Item {
    id: root
    objectName: "Root"

    property HubServerMonitorViewModel viewModel: null
    property CommandBase copyInviteCommand: null
    property bool canCopyInvite: false

    readonly property bool hasConnections: viewModel !== null && viewModel.hasConnections

    implicitWidth: 480
    implicitHeight: 360

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        Text {
            objectName: "ConnectionsIntro"
            Layout.fillWidth: true
            visible: root.hasConnections
            text: "Clients stay connected while browsing or transferring files."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Rectangle {
                objectName: "ConnectionsEmptyState"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                visible: !root.hasConnections
                implicitHeight: emptyContent.implicitHeight + 40
                radius: 10
                color: Colors.brushSurface2

                RowLayout {
                    id: emptyContent
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 14

                    // Two small squares joined by an elbow line.
                    ShapeIcon {
                        objectName: "ConnectionsEmptyIcon"
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 28
                        implicitHeight: 28
                        path: "M3 3 H9 V9 H3 Z M15 15 H21 V21 H15 Z M6 9 V18 H15"
                        strokeColor: Colors.brushTextSecondary
                        strokeWidth: 1.5
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            text: "No active connections"
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                        Text {
                            objectName: "EmptyConnectionsText"
                            Layout.fillWidth: true
                            text: root.viewModel !== null ? root.viewModel.emptyConnectionsText : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Colors.brushTextSecondary
                        }
                        GhostButton {
                            objectName: "CopyInviteButton"
                            Layout.alignment: Qt.AlignLeft
                            Layout.topMargin: 4
                            text: "Copy invite code"
                            visible: root.canCopyInvite
                            enabled: root.copyInviteCommand !== null && root.copyInviteCommand.canExecute
                            onClicked: root.copyInviteCommand.execute()
                        }
                    }
                }
            }

            Flickable {
                id: scroll
                objectName: "ConnectionsList"
                anchors.fill: parent
                visible: root.hasConnections
                clip: true
                contentWidth: width
                contentHeight: cards.implicitHeight
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: cards
                    width: scroll.width

                    Repeater {
                        objectName: "ConnectionCards"
                        model: root.viewModel !== null ? root.viewModel.connections : null

                        delegate: Item {
                            id: card
                            required property hubConnectionInfo info
                            objectName: "ConnectionCard"
                            width: parent ? parent.width : 0
                            // The monitor, through the nearest enclosing connections view.
                            readonly property HubServerMonitorViewModel monitor: enclosingMonitor(parent)

                            function enclosingMonitor(start) {
                                for (var item = start; item; item = item.parent) {
                                    if (item.objectName === "Root" && item.viewModel !== undefined)
                                        return item.viewModel as HubServerMonitorViewModel
                                }
                                return null
                            }
                            implicitHeight: surface.implicitHeight + 8
                            height: implicitHeight

                            Rectangle {
                                id: surface
                                // The "glassCard" look.
                                anchors.left: parent.left
                                anchors.right: parent.right
                                implicitHeight: cardContent.implicitHeight + 24
                                color: Theme.glassCard
                                border.width: 1
                                border.color: Theme.hairlineBorder
                                radius: 10

                                RowLayout {
                                    id: cardContent
                                    anchors.fill: parent
                                    anchors.margins: 12
                                    spacing: 12

                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 4
                                        Flow {
                                            Layout.fillWidth: true
                                            Text {
                                                objectName: "ConnectionClient"
                                                rightPadding: 12
                                                text: card.info.clientName
                                                textFormat: Text.PlainText
                                                font.weight: Font.DemiBold
                                                color: Colors.brushTextPrimary
                                            }
                                            Text {
                                                objectName: "ConnectionProject"
                                                visible: card.monitor !== null && card.monitor.isAllConnections
                                                text: card.info.projectName
                                                textFormat: Text.PlainText
                                                font.pixelSize: 12
                                                color: Colors.brushTextSecondary
                                            }
                                        }
                                        Text {
                                            objectName: "ConnectionPath"
                                            text: card.info.pathLabel
                                            textFormat: Text.PlainText
                                            font.pixelSize: 12
                                            color: Colors.brushTextSecondary
                                        }
                                    }

                                    Button {
                                        id: details
                                        objectName: "ConnectionDetailsButton"
                                        Layout.alignment: Qt.AlignVCenter
                                        hoverEnabled: true
                                        padding: 6
                                        // No look of its own: the indicator is the content.
                                        background: Rectangle {
                                            radius: 6
                                            color: details.down ? "#14FFFFFF" : details.hovered ? "#0CFFFFFF"
                                                                                               : "#00FFFFFF"
                                        }
                                        enabled: card.monitor !== null
                                                 && card.monitor.showConnectionDetailsCommand.canExecute
                                        onClicked: card.monitor.showConnectionDetailsCommand.execute(card.info)
                                        HubToolTip {
                                            text: "Inspect this connection and run diagnostics"
                                            shown: details.hovered
                                            delay: 500
                                        }
                                        contentItem: ConnectionStatusIndicator {
                                            objectName: "ConnectionRouteIndicator"
                                            route: card.info.route
                                            label: "Connection details"
                                            font.pixelSize: 12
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
