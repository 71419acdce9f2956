import QtQuick
import QtQuick.Controls
import Brevantix

// The application's one tooltip, used by every view: plain text (names and paths come from the disk and from
// members) in the primary text colour on the raised surface, framed in the secondary text colour. Shown while `shown`
// holds and the text is not empty.
ToolTip {
    id: tip
    property bool shown: false
    visible: shown && text.length > 0
    delay: 600
    padding: 8
    contentItem: Text {
        objectName: "toolTipText"
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextPrimary
    }
    background: Rectangle {
        objectName: "toolTipBackground"
        color: Colors.brushSurface2
        border.width: 1
        border.color: Qt.rgba(Colors.brushTextSecondary.r, Colors.brushTextSecondary.g, Colors.brushTextSecondary.b, 0.45)
        radius: 6
    }
}
