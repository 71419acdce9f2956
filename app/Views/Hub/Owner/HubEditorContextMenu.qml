import QtQuick
import QtQuick.Controls
import Brevantix

// A context menu of the project editor over one HubEditorMenu: its items and separators inserted in order through
// an Instantiator, each item's text plain. A click runs the item's action once and the menu closes; a closed menu
// goes.
Menu {
    id: menu
    property HubEditorMenu entries: null

    padding: 4
    background: Rectangle {
        implicitWidth: 220
        radius: 8
        color: Colors.brushSurface2
        border.width: 1
        border.color: StudioTheme.inputBorder
    }

    Instantiator {
        model: menu.entries !== null ? menu.entries.count : 0
        // Each entry as an item or a separator, made when the entry is.
        delegate: QtObject {
            required property int index
            // qmllint disable unqualified
            readonly property Item entry: menu.entries.isSeparatorAt(index)
                                          ? separatorComponent.createObject(null)
                                          : itemComponent.createObject(null, { entryIndex: index, entries: menu.entries })
            // qmllint enable unqualified
        }
        onObjectAdded: (index, holder) => menu.insertItem(index, holder.entry)
        onObjectRemoved: (index, holder) => menu.removeItem(holder.entry)
    }

    Component {
        id: itemComponent
        MenuItem {
            id: item
            property int entryIndex: -1
            property HubEditorMenu entries: null
            objectName: "MenuEntry:" + text
            text: entries !== null ? entries.textAt(entryIndex) : ""
            contentItem: Text {
                leftPadding: item.indicator !== null && item.indicator.visible ? item.indicator.width + item.spacing : 0
                text: item.text
                textFormat: Text.PlainText
                font: item.font
                color: Colors.brushTextPrimary
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 30
                radius: 6
                color: item.highlighted ? Colors.brushSurface1 : StudioTheme.transparent
            }
            onTriggered: if (entries !== null) entries.trigger(entryIndex)
        }
    }
    Component {
        id: separatorComponent
        MenuSeparator {
            objectName: "MenuSeparator"
            contentItem: Rectangle {
                implicitHeight: 1
                color: StudioTheme.inputBorder
            }
        }
    }

    onClosed: menu.destroy()
}
