import QtQuick
import Brevantix

// A sentence made of plain-text runs, some bold or in the primary colour, wrapping at the width it is given.
// Each run is its own Text, so nothing in a run is ever read as markup.
Flow {
    id: runs
    // [{ text, bold, primary }]
    property var model: []
    property int pixelSize: 12

    Repeater {
        model: runs.model
        Text {
            required property var modelData
            objectName: "run"
            width: Math.min(implicitWidth, runs.width)
            text: String(modelData.text)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: runs.pixelSize
            font.weight: modelData.bold === true ? Font.Bold : Font.Normal
            color: modelData.primary === true ? Colors.brushTextPrimary : Colors.brushTextSecondary
        }
    }
}
