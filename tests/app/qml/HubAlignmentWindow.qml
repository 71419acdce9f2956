import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Brevantix

// A file listing as the hub views build it: the column header over a flat list of rows at depths 0 to 6, the
// header exactly as wide as the list's viewport (narrower while the vertical scroll bar shows).
Window {
    id: window
    width: 625
    height: 320
    color: Colors.brushSurface1
    title: "Hub file listing"

    property HubBrowserColumnsViewModel columns: HubHarness.columns()
    property real listPadding: 0
    property int rowCount: 7
    readonly property real viewportWidth: list.width - (scrollBar.visible ? scrollBar.width : 0)
    property alias header: header
    property alias list: list
    property alias scrollBar: scrollBar

    HubBrowserHeader {
        id: header
        y: 0
        width: window.viewportWidth
        viewModel: window.columns
    }

    ListView {
        id: list
        objectName: "HubListing"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        leftMargin: window.listPadding
        clip: true
        model: window.rowCount
        ScrollBar.vertical: ScrollBar {
            id: scrollBar
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        delegate: Item {
            id: row
            required property int index
            readonly property int depth: index % 7
            readonly property alias panel: panel
            objectName: "HubRow" + index
            width: window.viewportWidth - window.listPadding
            height: 26

            Rectangle {
                objectName: "ExpanderSlot"
                x: panel.indentation.indent
                width: panel.indentation.expanderSlot
                height: parent.height
                color: "transparent"
                Text {
                    x: panel.indentation.chevronMargin
                    width: panel.indentation.chevronWidth
                    height: parent.height
                    clip: true
                    text: "\u203A"
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    color: Colors.brushTextSecondary
                }
            }
            HubFileRowPanel {
                id: panel
                columns: window.columns
                depth: row.depth
                leftPadding: window.listPadding
                x: indentation.indent + indentation.expanderSlot
                height: parent.height
                width: implicitWidth
                Text {
                    objectName: "NameCell"
                    text: "Level " + row.depth + " folder with a long name"
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "DateCell"
                    leftPadding: 8
                    text: "2026-12-19 14:0" + row.depth
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "SizeCell"
                    rightPadding: 12
                    text: (row.depth + 1) * 12 + " KB"
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    verticalAlignment: Text.AlignVCenter
                    color: Colors.brushTextSecondary
                }
            }
        }
    }
}
