import QtQuick
import Brevantix

// A value of the activity details the user can select and copy; plain text.
TextEdit {
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    color: Colors.brushTextPrimary
    selectionColor: Colors.brushAccent
}
