import QtQuick
import Brevantix

// A paragraph of the application's own fixed texts in runs, some bold or in the primary colour, laid out as one
// text that wraps at the width it is given. Every run is escaped, so nothing in a run is read as markup; data of
// peers and services is never shown through it.
Text {
    id: paragraph
    objectName: "paragraph"
    // [{ text, bold, primary }]
    property var model: []
    property int pixelSize: 12

    function escaped(value) {
        return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                            .replace(/"/g, "&quot;")
    }

    text: {
        const primary = String(Colors.brushTextPrimary)
        let markup = ""
        const runs = paragraph.model || []
        for (let i = 0; i < runs.length; ++i) {
            let part = escaped(runs[i].text)
            if (runs[i].bold === true)
                part = "<b>" + part + "</b>"
            if (runs[i].primary === true)
                part = "<font color=\"" + primary + "\">" + part + "</font>"
            markup += part
        }
        return markup
    }
    textFormat: Text.StyledText
    wrapMode: Text.Wrap
    font.pixelSize: paragraph.pixelSize
    color: Colors.brushTextSecondary
}
