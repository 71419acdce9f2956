import QtQuick
import Brevantix

// A caption of the activity details: 11 px, secondary.
Text {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font.pixelSize: 11
    color: Colors.brushTextSecondary
}
