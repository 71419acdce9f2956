import QtQuick
import QtQuick.Controls

// Plain everywhere: alone, as an inline component, as a property's value, on one line.
Item {
    id: view
    property string name
    component Caption: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    component SelectableText: TextEdit {
        readOnly: true
        textFormat: TextEdit.PlainText
    }
    Text {
        text: view.name
        textFormat: Text.PlainText
    }
    Button {
        id: control
        contentItem: Text {
            text: control.text
            textFormat: Text.PlainText
        }
    }
    Text { text: view.name; textFormat: Text.PlainText }
    Caption { text: view.name }
}
