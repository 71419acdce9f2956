import QtQuick
import Brevantix

// A small green coffee-cup badge: the computer is kept awake. `tip` is its tooltip.
Rectangle {
    id: badge
    property string tip: "Preventing device sleep"
    property int iconSize: 16

    implicitWidth: cup.width + 16
    implicitHeight: cup.height + 8
    radius: 6
    color: "#2022C55E"

    RoomIcon {
        id: cup
        objectName: "coffeeCupIcon"
        anchors.centerIn: parent
        width: badge.iconSize
        height: badge.iconSize
        name: "coffee"
        color: "#FF22C55E"
    }
    HoverHandler { id: hover }
    HubToolTip {
        text: badge.tip
        shown: hover.hovered && badge.tip.length > 0
    }
}
