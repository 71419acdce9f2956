import QtQuick
import QtQuick.Controls
import Brevantix

// A StudioInput with suggestions below it: the suggestions of `model` (texts) that start with what is typed. The
// accent frame shows while the focus is anywhere inside the box, its list included.
FocusScope {
    id: box
    property var model: []
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    readonly property alias input: input
    readonly property bool focusWithin: box.contains(Window.activeFocusItem)
    readonly property var matches: {
        var typed = input.text.toLowerCase()
        return typed.length === 0 ? [] : model.filter(function(entry) {
            return String(entry).toLowerCase().startsWith(typed) && String(entry) !== input.text
        })
    }

    // True when `item` is this box or lies inside it (the suggestions' popup included).
    function contains(item) {
        for (var node = item; node; node = node.parent) {
            if (node === box || node === suggestions.contentItem)
                return true
        }
        return false
    }

    implicitWidth: input.implicitWidth
    implicitHeight: input.implicitHeight

    StudioInput {
        id: input
        objectName: "autoCompleteInput"
        anchors.fill: parent
        focus: true
        framed: box.focusWithin
        onTextEdited: suggestions.open()
    }

    Popup {
        id: suggestions
        y: box.height + 2
        width: box.width
        padding: 4
        visible: box.focusWithin && box.matches.length > 0
        background: Rectangle {
            radius: StudioTheme.comboRadius
            color: Colors.brushSurface2
            border.color: StudioTheme.inputBorder
        }
        contentItem: ListView {
            objectName: "autoCompleteList"
            implicitHeight: Math.min(contentHeight, 200)
            clip: true
            model: box.matches
            delegate: ItemDelegate {
                required property string modelData
                width: ListView.view.width
                text: modelData
                focusPolicy: Qt.NoFocus
                onClicked: {
                    input.text = modelData
                    input.forceActiveFocus()
                }
            }
        }
    }
}
