import QtQuick
import Brevantix

// One block of the Markdown block model (MarkdownRenderer.render), with its margin; nested blocks load this view
// again. Text blocks are read-only, selectable rich text.
Item {
    id: root
    property var block: ({})
    property Item viewer: null
    readonly property var margin: block.margin || [0, 0, 0, 0]

    implicitHeight: content.item ? content.item.implicitHeight + margin[1] + margin[3] : 0

    // Nested blocks of `blocks` in a column of the given width and spacing.
    component BlockColumn: Column {
        id: column
        property var blocks: []
        property Item viewer: null
        Repeater {
            model: column.blocks
            delegate: Loader {
                required property var modelData
                width: column.width
                height: item ? item.implicitHeight : 0
                Component.onCompleted: setSource(Qt.resolvedUrl("MarkdownBlockView.qml"),
                                                 { block: modelData, viewer: column.viewer })
            }
        }
    }

    Loader {
        id: content
        x: root.margin[0]
        y: root.margin[1]
        width: root.width - root.margin[0] - root.margin[2]
        height: item ? item.implicitHeight : 0
        sourceComponent: {
            switch (root.block.kind) {
            case "heading":
            case "paragraph":
                return richText
            case "code":
                return codeBox
            case "list":
                return list
            case "quote":
                return quote
            case "table":
                return table
            case "rule":
                return rule
            case "raw":
                return rawText
            }
            return null
        }
    }

    Component {
        id: richText
        TextEdit {
            objectName: "MarkdownText"
            readonly property int linkCount: root.block.links
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            text: root.block.html
            color: Colors.brushTextPrimary
            selectionColor: Colors.brushAccent
            font.pixelSize: root.block.fontSize
            font.weight: root.block.fontWeight
            onLinkActivated: link => root.viewer.openUrl(link)
            HoverHandler {
                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }

    Component {
        id: rawText
        TextEdit {
            objectName: "MarkdownRawText"
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: root.block.text
            color: Colors.brushTextPrimary
            selectionColor: Colors.brushAccent
            font.pixelSize: 13
        }
    }

    Component {
        id: codeBox
        Rectangle {
            objectName: "MarkdownCode"
            color: Colors.brushSurface2
            radius: 6
            implicitHeight: code.implicitHeight + 16
            TextEdit {
                id: code
                x: 10
                y: 8
                width: parent.width - 20
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: root.block.text
                color: Colors.brushTextPrimary
                selectionColor: Colors.brushAccent
                font.family: "monospace"
                font.pixelSize: 12
            }
        }
    }

    Component {
        id: list
        Column {
            objectName: "MarkdownList"
            spacing: 4
            Repeater {
                model: root.block.children
                delegate: Item {
                    id: item
                    required property var modelData
                    width: parent.width
                    implicitHeight: Math.max(marker.implicitHeight, itemBlocks.implicitHeight)
                    Text {
                        id: marker
                        objectName: "MarkdownListMarker"
                        textFormat: Text.PlainText
                        text: item.modelData.marker
                        color: Colors.brushTextSecondary
                        font.pixelSize: 13
                    }
                    BlockColumn {
                        id: itemBlocks
                        x: marker.implicitWidth + 8
                        width: item.width - x
                        spacing: 4
                        blocks: item.modelData.children
                        viewer: root.viewer
                    }
                }
            }
        }
    }

    Component {
        id: quote
        Item {
            objectName: "MarkdownQuote"
            implicitHeight: quoteBlocks.implicitHeight + 8
            Rectangle {
                objectName: "MarkdownQuoteBar"
                width: 3
                height: parent.height
                color: Colors.brushAccent
            }
            BlockColumn {
                id: quoteBlocks
                x: 3 + 12
                y: 4
                width: parent.width - 3 - 24
                spacing: 4
                blocks: root.block.children
                viewer: root.viewer
            }
        }
    }

    Component {
        id: rule
        Rectangle {
            objectName: "MarkdownRule"
            implicitHeight: 1
            color: Theme.hairlineBorder
        }
    }

    // Equal column widths, computed here: Qt Quick layouts have no uniform cells.
    Component {
        id: table
        Column {
            id: grid
            objectName: "MarkdownTable"
            readonly property int columns: Math.max(1, root.block.columns)
            readonly property real columnWidth: width / columns
            readonly property var cells: root.block.children
            Repeater {
                model: Math.ceil(grid.cells.length / grid.columns)
                delegate: Item {
                    id: row
                    required property int index
                    width: grid.width
                    implicitHeight: {
                        let tallest = 0
                        for (let i = 0; i < rowCells.count; ++i) {
                            const cell = rowCells.itemAt(i)
                            if (cell)
                                tallest = Math.max(tallest, cell.implicitHeight)
                        }
                        return tallest
                    }
                    Repeater {
                        id: rowCells
                        model: grid.columns
                        delegate: Item {
                            objectName: "MarkdownTableCell"
                            required property int index
                            readonly property var cell: grid.cells[row.index * grid.columns + index] || ({})
                            x: index * grid.columnWidth
                            width: grid.columnWidth
                            height: row.height
                            implicitHeight: cellBlocks.implicitHeight + 8 + 1
                            BlockColumn {
                                id: cellBlocks
                                x: 8
                                y: 4
                                width: parent.width - 16
                                spacing: 2
                                blocks: parent.cell.children || []
                                viewer: root.viewer
                            }
                            Rectangle {
                                anchors.bottom: parent.bottom
                                width: parent.width
                                height: 1
                                color: Theme.hairlineBorder
                            }
                        }
                    }
                }
            }
        }
    }
}
