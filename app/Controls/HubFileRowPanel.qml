import QtQuick
import Brevantix

// The frame of one hub file-tree row: with `columns` and exactly three children (name, date, size cells) it places
// them at the column widths, the name cell shortened by what the row's indentation already took of the Name column
// (`indentation`, from the row's depth and the list's left padding), so that the date and size cells stay under
// their headers at every depth. Otherwise every child covers the whole panel. The row places the panel at
// indentation.indent + indentation.expanderSlot and its chevron from the same value.
Item {
    id: panel
    property HubBrowserColumnsViewModel columns: null
    property int depth: 0
    property real leftPadding: 0

    // Follows the columns; without them it keeps its last value (none at first: no offset).
    property hubRowIndentation indentation
    readonly property bool placesColumns: columns !== null && children.length === 3
    readonly property real nameCellWidth: columns !== null ? Math.max(0, columns.nameWidth - indentation.nameOffset) : 0
    readonly property real dateCellWidth: columns !== null ? columns.dateWidth : 0
    readonly property real sizeCellWidth: columns !== null ? columns.sizeWidth : 0

    implicitWidth: placesColumns ? nameCellWidth + dateCellWidth + sizeCellWidth : childrenRect.width
    implicitHeight: {
        let tallest = 0
        for (let i = 0; i < children.length; ++i)
            tallest = Math.max(tallest, children[i].implicitHeight)
        return tallest
    }

    function relayout() {
        const cells = children
        for (let i = 0; i < cells.length; ++i) {
            const cell = cells[i]
            cell.y = 0
            cell.height = height
            if (placesColumns) {
                cell.clip = true
                cell.x = i === 0 ? 0 : i === 1 ? nameCellWidth : nameCellWidth + dateCellWidth
                cell.width = i === 0 ? nameCellWidth : i === 1 ? dateCellWidth : sizeCellWidth
            } else {
                cell.x = 0
                cell.width = width
            }
        }
    }

    onChildrenChanged: relayout()
    onPlacesColumnsChanged: relayout()
    onNameCellWidthChanged: relayout()
    onDateCellWidthChanged: relayout()
    onSizeCellWidthChanged: relayout()
    onWidthChanged: relayout()
    onHeightChanged: relayout()
    Component.onCompleted: relayout()

    Binding on indentation {
        when: panel.columns !== null
        value: panel.columns !== null ? panel.columns.indentation(panel.depth, panel.columns.nameWidth, panel.leftPadding)
                                      : panel.indentation
        restoreMode: Binding.RestoreNone
    }
}
