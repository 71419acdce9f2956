import QtQuick
import QtQuick.Controls
import Brevantix

// A wrapping label that never interprets its text as markup: every text from data is shown this way.
Label {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: Colors.brushTextPrimary
}
