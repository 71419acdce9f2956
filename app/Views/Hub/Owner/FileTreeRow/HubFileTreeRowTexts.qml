import QtQuick
import QtQuick.Layouts
import Brevantix

// The name cell's texts of a tree row: the node's name, or the rename box while it is being renamed, over the
// path line (virtual path, and the source path of a real location).
ColumnLayout {
    id: texts

    property HubNodeViewModel node: null
    property HubProjectEditorViewModel editor: null
    readonly property alias renameBox: renameBox

    // The longest rename, in UTF-16 units.
    readonly property int renameMaximumLength: 120

    // The rename box's text without a high surrogate left alone by the length limit (or a stray low one).
    function withoutLoneSurrogates(text) {
        let kept = ""
        for (let i = 0; i < text.length; ++i) {
            const unit = text.charCodeAt(i)
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    kept += text.charAt(i) + text.charAt(i + 1)
                    ++i
                }
            } else if (unit < 0xDC00 || unit > 0xDFFF) {
                kept += text.charAt(i)
            }
        }
        return kept
    }

    // A key that ends the rename: the editor commits or cancels it.
    function endRename(event, commit) {
        if (editor === null || node === null) {
            event.accepted = false
            return
        }
        if (commit)
            editor.commitRenameCommand.execute(node)
        else
            editor.cancelRenameCommand.execute(node)
        event.accepted = true
    }

    spacing: 2

    Item {
        Layout.fillWidth: true
        implicitHeight: texts.node !== null && texts.node.isEditing ? renameBox.implicitHeight
                                                                  : nameText.implicitHeight
        Text {
            id: nameText
            objectName: "NameText"
            width: Math.min(implicitWidth, 320, parent.width)
            text: texts.node !== null ? texts.node.name : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            color: Colors.brushTextPrimary
            visible: texts.node === null || !texts.node.isEditing
        }
        StudioInput {
            id: renameBox
            objectName: "RenameBox"
            width: Math.max(180, Math.min(320, parent.width))
            visible: texts.node !== null && texts.node.isEditing
            maximumLength: texts.renameMaximumLength
            leftPadding: 6
            rightPadding: 6
            topPadding: 2
            bottomPadding: 2
            font.pixelSize: 13
            // The node's name whenever the box shows, also in a row made while the rename is
            // already open (a new folder) and in a reused row.
            function loadName() {
                if (visible && texts.node !== null)
                    text = texts.node.name
            }
            onVisibleChanged: loadName()
            Component.onCompleted: loadName()
            Connections {
                target: texts
                function onNodeChanged() { renameBox.loadName() }
            }
            // Enter commits, Escape cancels; losing the focus commits while the rename is open
            // (after Escape or a commit it is not).
            Keys.onReturnPressed: (event) => texts.endRename(event, true)
            Keys.onEnterPressed: (event) => texts.endRename(event, true)
            Keys.onEscapePressed: (event) => texts.endRename(event, false)
            onActiveFocusChanged: {
                if (!activeFocus && texts.editor !== null && texts.node !== null && texts.node.isEditing)
                    texts.editor.commitRenameCommand.execute(texts.node)
            }
            onTextEdited: {
                const kept = texts.withoutLoneSurrogates(text)
                if (kept !== text) {
                    const cursor = Math.min(cursorPosition, kept.length)
                    text = kept
                    cursorPosition = cursor
                }
                if (texts.node !== null)
                    texts.node.name = text
            }
        }
    }

    RowLayout {
        objectName: "PathLine"
        Layout.fillWidth: true
        spacing: 6
        Text {
            objectName: "VirtualPathText"
            Layout.maximumWidth: 240
            text: texts.node !== null ? texts.node.virtualPathDisplay : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 10
            color: Colors.brushTextSecondary
        }
        Text {
            objectName: "PathArrow"
            text: "\u2192"
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: Colors.brushTextSecondary
            Layout.alignment: Qt.AlignVCenter
            visible: texts.node !== null && texts.node.hasRealLocation
        }
        Text {
            objectName: "SourcePathText"
            Layout.fillWidth: true
            text: texts.node !== null ? texts.node.sourcePathDisplay : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 10
            font.family: StudioTheme.codeFontFamily
            color: Colors.brushTextSecondary
            visible: texts.node !== null && texts.node.hasRealLocation
        }
    }
}
