import QtQuick
import Brevantix

// A translucent card with the hairline frame and a soft shadow; children go inside the padding.
Item {
    id: card
    default property alias content: inner.data
    property real padding: StudioTheme.cardPadding
    property real radius: StudioTheme.cardRadius
    property color color: Colors.brushGlassPanel
    // A solid frame instead of the hairline (e.g. the update banner's accent frame); transparent: the hairline.
    property color borderColor: StudioTheme.transparent
    property int borderWidth: 1
    property bool shadow: true
    readonly property alias contentArea: inner

    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    BoxShadow {
        anchors.fill: parent
        visible: card.shadow
        offsetY: 4
        shadowColor: StudioTheme.cardShadow
    }
    HairlineBorder {
        id: frame
        anchors.fill: parent
        radius: card.radius
        borderWidth: card.borderWidth
        color: card.color
        frameColor: card.borderColor
        Behavior on color { ColorAnimation { duration: StudioTheme.cardTransition } }
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
