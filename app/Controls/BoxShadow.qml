import QtQuick
import Brevantix

// A soft black shadow behind a rounded element, drawn from a nine-patch image (no shader effects, so it also
// renders with the software back end). Fill the element with it; the image's blur reaches 48 beyond the element.
BorderImage {
    id: shadow
    property real offsetY: 8
    property color shadowColor: StudioTheme.cardShadow

    source: "qrc:/Brevantix/Assets/shadow.png"
    border { left: 72; top: 72; right: 72; bottom: 72 }
    anchors.leftMargin: -48
    anchors.rightMargin: -48
    anchors.topMargin: -48 + offsetY
    anchors.bottomMargin: -48 - offsetY
    opacity: shadowColor.a
    z: -1
}
