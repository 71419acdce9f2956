import QtQuick
import QtQuick.Controls
import Brevantix

// An e-mail box with suggestions: `contacts` are rows with `email` and `canRemove`. Every suggestion whose address
// contains the typed text, in any case, is offered from the first keystroke (all of them for an empty text) in a
// list at most 180 high. Up and Down highlight a suggestion; Enter on a highlighted one picks it, any other Enter
// (Shift+Enter too) is `submitted`. A removable suggestion carries a button that asks for its removal.
FocusScope {
    id: box

    property var contacts: []
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    readonly property alias input: input
    readonly property alias list: list
    readonly property bool suggestionsShown: suggestions.visible
    // Whether the suggestions are offered (typing offers them; picking, Enter, Escape and leaving the box stop).
    property bool offered: false
    // The highlighted suggestion's index in `matches`, or -1.
    property int highlighted: -1
    readonly property var matches: {
        const typed = input.text.toLowerCase()
        const rows = box.contacts ? Array.from(box.contacts) : []
        return rows.filter(row => !!row && String(row.email).toLowerCase().indexOf(typed) >= 0)
    }

    // The user edited the text (typing or picking a suggestion).
    signal edited(string text)
    signal submitted()
    signal removeRequested(string email)

    function pick(email) {
        input.text = email
        offered = false
        highlighted = -1
        edited(email)
    }
    function move(step) {
        if (!suggestions.visible) {
            offered = true
            return
        }
        highlighted = Math.max(0, Math.min(matches.length - 1, highlighted + step))
        list.positionViewAtIndex(highlighted, ListView.Contain)
    }

    onMatchesChanged: if (highlighted >= matches.length) highlighted = -1

    implicitWidth: input.implicitWidth
    implicitHeight: input.implicitHeight

    StudioInput {
        id: input
        objectName: "InviteEmailInput"
        anchors.fill: parent
        focus: true
        framed: activeFocus
        placeholderText: "Enter email address..."
        onTextEdited: {
            box.offered = true
            box.highlighted = -1
            box.edited(text)
        }
        onActiveFocusChanged: if (!activeFocus) box.offered = false
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Down || event.key === Qt.Key_Up) {
                box.move(event.key === Qt.Key_Down ? 1 : -1)
                event.accepted = true
            } else if (event.key === Qt.Key_Escape && suggestions.visible) {
                box.offered = false
                event.accepted = true
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                // A highlighted suggestion takes the key; otherwise it sends.
                if (suggestions.visible && box.highlighted >= 0) {
                    box.pick(String(box.matches[box.highlighted].email))
                } else {
                    box.offered = false
                    box.submitted()
                }
                event.accepted = true
            }
        }
    }

    Popup {
        id: suggestions
        objectName: "InviteSuggestions"
        y: box.height + 2
        width: box.width
        padding: 4
        // Shown by the binding alone; the box closes it itself.
        closePolicy: Popup.NoAutoClose
        visible: box.offered && input.activeFocus && box.matches.length > 0
        background: Rectangle {
            radius: 10
            color: Colors.brushSurface2
            border.color: StudioTheme.inputBorder
        }
        contentItem: ListView {
            id: list
            objectName: "InviteSuggestionList"
            implicitHeight: Math.min(contentHeight, 180)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            model: box.matches
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                readonly property string email: String(modelData.email)
                objectName: "InviteSuggestion"
                width: ListView.view.width
                implicitHeight: Math.max(address.implicitHeight, removeButton.visible ? removeButton.height : 0) + 12
                radius: 6
                // Transparent, not absent: the whole row, gaps included, takes the pointer.
                color: index === box.highlighted || pointer.containsMouse ? StudioTheme.iconHover : "#00FFFFFF"

                MouseArea {
                    id: pointer
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: box.pick(row.email)
                }
                Text {
                    id: address
                    objectName: "SuggestionEmail"
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.right: removeButton.visible ? removeButton.left : parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.email
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: Colors.brushTextPrimary
                }
                CloseIconButton {
                    id: removeButton
                    objectName: "RemoveSuggestionButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 20
                    implicitHeight: 20
                    padding: 2
                    leftPadding: 2
                    rightPadding: 2
                    topPadding: 2
                    bottomPadding: 2
                    focusPolicy: Qt.NoFocus
                    visible: row.modelData.canRemove === true
                    text: "✕"
                    font.pixelSize: 10
                    font.weight: Font.Bold
                    HubToolTip {
                        text: "Remove from history"
                        shown: removeButton.hovered
                    }
                    onClicked: box.removeRequested(row.email)
                }
            }
        }
    }
}
