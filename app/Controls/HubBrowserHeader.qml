import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Brevantix

// The Name, Date and Size header strip of a hub file listing over its HubBrowserColumnsViewModel: one sort button
// per column with its arrow, and a resize thumb on the right edge of the Name and Date columns. It reports its
// width to the columns (SetViewportWidth) and moves the column edges through Resize; the widths come back through
// the columns' own signals.
Item {
    id: header
    objectName: "hubBrowserHeader"
    property HubBrowserColumnsViewModel viewModel: null

    readonly property color columnDividerBrush: "#40FFFFFF"

    implicitHeight: 28
    height: 28

    function reportViewportWidth() {
        if (viewModel !== null)
            viewModel.SetViewportWidth(width)
    }
    // A thumb's drag: `delta` is the movement not yet applied; without columns or a text tag, nothing.
    function resizeColumn(tag, delta) {
        if (viewModel !== null && typeof tag === "string")
            viewModel.Resize(tag, delta)
    }

    onWidthChanged: reportViewportWidth()
    onViewModelChanged: reportViewportWidth()
    Component.onCompleted: reportViewportWidth()

    // The "ColumnHeader" look: transparent, a faint white under the pointer and while pressed, secondary text.
    component ColumnButton: Button {
        id: button
        property HubBrowserColumnsViewModel columns: null
        property string caption
        property string captionName
        property string indicatorName
        property int sortKey
        property bool sorted
        property bool alignRight: false

        anchors.fill: parent
        hoverEnabled: true
        enabled: columns !== null && columns.canSort
        leftPadding: 8
        rightPadding: 8
        topPadding: 0
        bottomPadding: 0
        onClicked: {
            if (columns !== null)
                columns.sortByCommand.execute(sortKey)
        }

        background: Rectangle {
            objectName: "PART_Border"
            color: button.down ? "#14FFFFFF" : button.hovered ? "#0CFFFFFF" : "#00FFFFFF"
        }
        contentItem: Item {
            clip: true
            Row {
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: button.alignRight ? undefined : parent.left
                anchors.right: button.alignRight ? parent.right : undefined
                spacing: 6
                Text {
                    objectName: button.captionName
                    anchors.verticalCenter: parent.verticalCenter
                    text: button.caption
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
                Item {
                    width: 8
                    height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    // An open chevron pointing up in an 8 × 4 box, turned about its centre.
                    Shape {
                        objectName: button.indicatorName
                        width: 8
                        height: 4
                        anchors.centerIn: parent
                        visible: button.sorted
                        rotation: button.columns !== null ? button.columns.sortIndicatorAngle : 0
                        transformOrigin: Item.Center
                        ShapePath {
                            strokeColor: Colors.brushTextSecondary
                            strokeWidth: 1.1
                            fillColor: "transparent"
                            capStyle: ShapePath.RoundCap
                            joinStyle: ShapePath.RoundJoin
                            startX: 0
                            startY: 4
                            PathLine { x: 4; y: 0 }
                            PathLine { x: 8; y: 4 }
                        }
                    }
                }
            }
        }
    }

    // A 6 px resize thumb on the right edge of its cell; its delta is the pointer's position in the thumb less
    // where it was pressed, so each move carries only what the column edge has not followed yet.
    component ResizeThumb: MouseArea {
        id: thumb
        property real pressX: 0
        property color dividerColor: "#40FFFFFF"
        signal dragDelta(real delta)

        width: 6
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        cursorShape: Qt.SizeHorCursor
        preventStealing: true
        onPressed: (mouse) => { pressX = mouse.x }
        onPositionChanged: (mouse) => {
            if (pressed)
                thumb.dragDelta(mouse.x - pressX)
        }
        Rectangle {
            objectName: "ColumnDivider"
            width: 1
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            color: thumb.dividerColor
        }
    }

    // The three column cells side by side, placed by binding so that they move in the same pass as the rows.
    Item {
        anchors.fill: parent
        Item {
            id: nameCell
            width: header.viewModel !== null ? header.viewModel.nameWidth : 0
            height: header.height
            clip: true
            ColumnButton {
                objectName: "NameColumnHeader"
                caption: "Name"
                sortKey: 1
                sorted: header.viewModel !== null && header.viewModel.isNameSorted
                leftPadding: 12
                rightPadding: 12
                columns: header.viewModel
                captionName: "NameCaption"
                indicatorName: "NameSortIndicator"
                Accessible.name: "Sort by name"
            }
            ResizeThumb {
                objectName: "NameResizeThumb"
                dividerColor: header.columnDividerBrush
                onDragDelta: (delta) => header.resizeColumn("Name", delta)
                Accessible.name: "Resize Name and Date columns"
            }
        }
        Item {
            id: dateCell
            x: nameCell.width
            width: header.viewModel !== null ? header.viewModel.dateWidth : 0
            height: header.height
            clip: true
            ColumnButton {
                id: dateButton
                objectName: "DateColumnHeader"
                caption: "Date"
                sortKey: 2
                sorted: header.viewModel !== null && header.viewModel.isDateSorted
                columns: header.viewModel
                captionName: "DateCaption"
                indicatorName: "DateSortIndicator"
                Accessible.name: "Sort by date"
                HubToolTip {
                    objectName: "DateColumnTooltip"
                    text: "Last modified"
                    shown: dateButton.hovered
                }
            }
            ResizeThumb {
                objectName: "DateResizeThumb"
                dividerColor: header.columnDividerBrush
                onDragDelta: (delta) => header.resizeColumn("Date", delta)
                Accessible.name: "Resize Date and Size columns"
            }
        }
        Item {
            x: dateCell.x + dateCell.width
            width: header.viewModel !== null ? header.viewModel.sizeWidth : 0
            height: header.height
            clip: true
            ColumnButton {
                objectName: "SizeColumnHeader"
                caption: "Size"
                sortKey: 3
                sorted: header.viewModel !== null && header.viewModel.isSizeSorted
                alignRight: true
                rightPadding: 12
                columns: header.viewModel
                captionName: "SizeCaption"
                indicatorName: "SizeSortIndicator"
                Accessible.name: "Sort by size"
            }
        }
    }
}
