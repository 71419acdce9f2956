import QtQuick

// An inline component that shows a peer's text with the default format.
Item {
    component Caption: Text {
        wrapMode: Text.Wrap
        font.pixelSize: 11
    }
    Caption { text: "fixed" }
}
