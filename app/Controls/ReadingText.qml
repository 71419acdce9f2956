import QtQuick
import Brevantix

// Read-only wrapped text that can be selected and copied; never interpreted as markup.
TextEdit {
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    font.pixelSize: 12
    color: Colors.brushTextSecondary
    selectionColor: Colors.brushAccent
    selectedTextColor: Colors.brushTextPrimary
}
