import QtQuick

Item {
    property string name
    TextEdit {
        readOnly: true
        text: parent.name
    }
}
