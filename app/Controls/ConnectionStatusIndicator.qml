import QtQuick
import Brevantix

// How the peer connection is carried: route 1 (direct) shows a check mark with "Direct connection", route 2 (relay)
// a warning triangle with "Relay active", any other route the text "Connection unavailable" alone. A `label`
// (a text, or null/undefined for none; an empty text counts) replaces the route's text; the icon still follows the
// route. The states "direct" and "relay" mirror the route. The host sets the font size through `font`.
ConnectionStatusIndicatorBase {
    id: root
    objectName: "Root"

    property alias font: statusLabel.font

    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight

    states: [
        State {
            name: "direct"
            when: root.route === 1
            PropertyChanges { target: routeIcon; visible: true }
            PropertyChanges { target: directIcon; visible: true }
        },
        State {
            name: "relay"
            when: root.route === 2
            PropertyChanges { target: routeIcon; visible: true }
            PropertyChanges { target: relayIcon; visible: true }
        }
    ]

    Row {
        id: content
        anchors.verticalCenter: parent.verticalCenter
        spacing: 7

        Item {
            id: routeIcon
            objectName: "RouteIcon"
            width: 14
            height: 14
            anchors.verticalCenter: parent.verticalCenter
            visible: false

            ShapeIcon {
                id: directIcon
                objectName: "DirectIcon"
                anchors.fill: parent
                visible: false
                bounds: Qt.rect(0, 0, 14, 14)
                path: "M2,7 L5.5,10.5 L12,3.5"
                strokeColor: Colors.brushSuccess
                strokeWidth: 2
            }

            Item {
                id: relayIcon
                objectName: "RelayIcon"
                anchors.fill: parent
                visible: false

                ShapeIcon {
                    anchors.fill: parent
                    bounds: Qt.rect(0, 0, 14, 14)
                    path: "M7,0 L14,13 L0,13 Z"
                    fillColor: Colors.brushWarning
                }
                Text {
                    anchors.fill: parent
                    anchors.topMargin: 1
                    text: "!"
                    textFormat: Text.PlainText
                    font.pixelSize: 9
                    font.weight: Font.Bold
                    color: Colors.brushBase
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        Text {
            id: statusLabel
            objectName: "StatusLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: root.displayText
            textFormat: Text.PlainText
            color: Colors.brushTextPrimary
        }
    }
}
