import QtQuick
import QtQuick.Controls

// A control whose content text shows its caption with the default format.
Button {
    id: control
    contentItem: Text {
        text: control.text
    }
}
