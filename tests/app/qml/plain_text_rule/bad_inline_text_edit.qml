import QtQuick

// A selectable value (client names, paths) whose format is left to the default.
Item {
    component SelectableText: TextEdit {
        readOnly: true
        selectByMouse: true
    }
}
