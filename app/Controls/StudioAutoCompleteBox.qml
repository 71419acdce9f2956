import QtQuick
import QtQuick.Controls
import Brevantix

// A StudioInput with suggestions below it: the suggestions of `model` (texts) that start with what is typed, or
// with `containsMode` that contain it, ignoring case; none until `minimumPrefixLength` characters are typed (0:
// all of them for an empty text). The list is at most `maxDropDownHeight` high. The accent frame shows while the
// focus is anywhere inside the box, its list included.
FocusScope {
    id: box
    property var model: []
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property bool containsMode: false
    property int minimumPrefixLength: 1
    property real maxDropDownHeight: 200
    readonly property alias input: input
    readonly property alias suggestionsShown: suggestions.visible
    readonly property bool focusWithin: box.contains(Window.activeFocusItem)
    readonly property var matches: {
        var typed = input.text.toLowerCase()
        if (typed.length < box.minimumPrefixLength || !box.model)
            return []
        return Array.from(box.model).filter(function(entry) {
            var text = String(entry).toLowerCase()
            var found = box.containsMode ? text.indexOf(typed) >= 0 : text.startsWith(typed)
            return found && String(entry) !== input.text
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
            implicitHeight: Math.min(contentHeight, box.maxDropDownHeight)
            clip: true
            model: box.matches
            delegate: ItemDelegate {
                required property string modelData
                width: ListView.view.width
                text: modelData
                focusPolicy: Qt.NoFocus
                // qmllint disable unqualified
                onClicked: {
                    box.input.text = modelData
                    box.input.forceActiveFocus()
                }
                // qmllint enable unqualified
            }
        }
    }
}
