import QtQuick
import QtQuick.Controls
import Brevantix

// A tooltip whose text is always plain (names and paths come from the disk and from members). Shown while
// `shown` holds and the text is not empty.
ToolTip {
    id: tip
    property bool shown: false
    visible: shown && text.length > 0
    delay: 600
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextPrimary
    }
}
