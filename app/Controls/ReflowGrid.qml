import QtQuick
import QtQuick.Layouts

// A grid that lays its children side by side from `wideFrom` pixels of width and stacks them one per row below it.
// Wide: `wideColumns` columns with `columnGap` between them; narrow: one column with `rowGap` between the rows.
GridLayout {
    id: grid
    property real wideFrom: 640
    property int wideColumns: 2
    property real columnGap: 16
    property real rowGap: 12
    // A width that is not a number counts as narrow.
    readonly property bool wide: !isNaN(width) && width >= wideFrom

    columns: wide ? wideColumns : 1
    columnSpacing: columnGap
    rowSpacing: rowGap
}
