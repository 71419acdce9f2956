import QtQuick
import QtTest
import Brevantix

// The browser column header and the file row panel over a real HubBrowserColumnsViewModel: thumbs resize through
// the columns, one arrow follows the sort, and the date and size cells stay under their captions at every depth.
Item {
    id: root
    width: 700
    height: 300

    Component {
        id: headerComponent
        HubBrowserHeader {}
    }
    Component {
        id: panelComponent
        HubFileRowPanel {
            height: 20
            Item { objectName: "NameCell" }
            Item { objectName: "DateCell" }
            Item { objectName: "SizeCell" }
        }
    }
    Component {
        id: twoChildPanel
        HubFileRowPanel {
            width: 300
            height: 20
            Item {}
            Item {}
        }
    }
    Component {
        id: fourChildPanel
        HubFileRowPanel {
            width: 300
            height: 20
            Item {}
            Item {}
            Item {}
            Item {}
        }
    }
    Component {
        id: alignmentComponent
        HubAlignmentWindow {}
    }

    TestCase {
        name: "HubBrowserHeader"
        when: windowShown

        function makeHeader(columns, width) {
            var header = createTemporaryObject(headerComponent, root, { viewModel: columns, width: width || 625 })
            verify(header)
            return header
        }
        // Drags `thumb` by dx in steps, as a pointer does. The press comes a double-click interval after the last
        // one, so that a drag right after another is not taken for a double click.
        function dragThumb(thumb, dx) {
            mousePress(thumb, 3, 10, Qt.LeftButton, Qt.NoModifier, Qt.styleHints.mouseDoubleClickInterval + 1)
            var steps = 5
            for (var i = 1; i <= steps; ++i)
                mouseMove(thumb, 3 + dx / steps, 10, -1, Qt.LeftButton)
            mouseRelease(thumb, 3 + dx / steps, 10)
        }
        function expectWidths(columns, name, date, size) {
            fuzzyCompare(columns.nameWidth, name, 0.01, "name")
            fuzzyCompare(columns.dateWidth, date, 0.01, "date")
            fuzzyCompare(columns.sizeWidth, size, 0.01, "size")
        }
        function visibleArrows(header) {
            var shown = []
            var names = ["NameSortIndicator", "DateSortIndicator", "SizeSortIndicator"]
            for (var i = 0; i < names.length; ++i) {
                if (findChild(header, names[i]).visible)
                    shown.push(names[i])
            }
            return shown
        }

        function test_parts_and_viewport() {
            var columns = HubHarness.columns()
            var header = makeHeader(columns, 625)
            compare(header.height, 28)
            var parts = ["NameColumnHeader", "NameCaption", "NameSortIndicator", "DateColumnHeader", "DateCaption",
                         "DateSortIndicator", "SizeColumnHeader", "SizeCaption", "SizeSortIndicator"]
            for (var i = 0; i < parts.length; ++i)
                verify(findChild(header, parts[i]), parts[i])
            compare(findChild(header, "NameCaption").text, "Name")
            compare(findChild(header, "DateCaption").textFormat, Text.PlainText)
            compare(findChild(header, "NameColumnHeader").Accessible.name, "Sort by name")
            compare(findChild(header, "NameResizeThumb").cursorShape, Qt.SizeHorCursor)
            compare(findChild(header, "NameResizeThumb").width, 6)
            verify(!findChild(header, "SizeResizeThumb"))
            compare(findChild(header, "DateColumnHeader").width, 165)
            // Each width change reaches the columns, which refit to it.
            header.width = 400
            fuzzyCompare(columns.nameWidth + columns.dateWidth + columns.sizeWidth, 400, 0.01)
            compare(findChild(header, "DateColumnHeader").width, columns.dateWidth)
            // And at creation.
            var other = HubHarness.columns()
            makeHeader(other, 500)
            fuzzyCompare(other.nameWidth + other.dateWidth + other.sizeWidth, 500, 0.01)
        }

        function test_name_thumb() {
            var columns = HubHarness.columns()
            var header = makeHeader(columns, 625)
            var thumb = findChild(header, "NameResizeThumb")
            dragThumb(thumb, 30)
            expectWidths(columns, 394, 135, 96)
            dragThumb(findChild(header, "NameResizeThumb"), 500)
            expectWidths(columns, 513, 16, 96)
        }

        function test_date_thumb() {
            var columns = HubHarness.columns()
            var header = makeHeader(columns, 625)
            dragThumb(findChild(header, "DateResizeThumb"), -500)
            // Size gains exactly what Date lost; Name keeps its width.
            expectWidths(columns, 364, 16, 96 + 165 - 16)
        }

        function test_one_arrow_follows_the_sort() {
            var columns = HubHarness.columns()
            var header = makeHeader(columns, 625)
            compare(visibleArrows(header), ["NameSortIndicator"])
            compare(findChild(header, "NameSortIndicator").rotation, 0)
            mouseClick(findChild(header, "NameColumnHeader"))
            compare(visibleArrows(header), ["NameSortIndicator"])
            compare(findChild(header, "NameSortIndicator").rotation, 180)
            mouseClick(findChild(header, "SizeColumnHeader"))
            compare(columns.sortKey, 3)
            compare(visibleArrows(header), ["SizeSortIndicator"])
            compare(findChild(header, "SizeSortIndicator").rotation, 0)
            mouseClick(findChild(header, "DateColumnHeader"))
            compare(columns.sortKey, 2)
            compare(visibleArrows(header), ["DateSortIndicator"])
        }

        function test_sorting_off() {
            var columns = HubHarness.columns()
            var header = makeHeader(columns, 625)
            columns.canSort = false
            verify(!findChild(header, "NameColumnHeader").enabled)
            verify(!findChild(header, "DateColumnHeader").enabled)
            verify(!findChild(header, "SizeColumnHeader").enabled)
            compare(visibleArrows(header), [])
            mouseClick(findChild(header, "DateColumnHeader"))
            compare(columns.sortKey, 1)
        }

        function test_null_view_model_ignores_drags() {
            var header = makeHeader(null, 625)
            var thumb = findChild(header, "NameResizeThumb")
            compare(thumb.parent.width, 0)
            header.resizeColumn("Name", 40)
            verify(!findChild(header, "DateColumnHeader").enabled)
            compare(visibleArrows(header), [])
            // A tag that is not a text is ignored too.
            var columns = HubHarness.columns()
            header.viewModel = columns
            header.resizeColumn(7, 40)
            expectWidths(columns, 364, 165, 96)
        }
    }

    TestCase {
        name: "HubFileRowPanel"
        when: windowShown

        function cell(panel, name) {
            return findChild(panel, name)
        }

        function test_three_cells_at_the_column_widths() {
            var columns = HubHarness.columns()
            var panel = createTemporaryObject(panelComponent, root, { columns: columns, depth: 3 })
            compare(panel.indentation.nameOffset, 84)
            compare(cell(panel, "NameCell").x, 0)
            compare(cell(panel, "NameCell").width, 280)
            compare(cell(panel, "DateCell").x, 280)
            compare(cell(panel, "DateCell").width, 165)
            compare(cell(panel, "SizeCell").x, 445)
            compare(cell(panel, "SizeCell").width, 96)
            compare(cell(panel, "SizeCell").height, 20)
            verify(cell(panel, "NameCell").clip)
            compare(panel.implicitWidth, 280 + 165 + 96)
            // A column change lays the row out again.
            columns.Resize("Name", 30)
            compare(cell(panel, "NameCell").width, 310)
            compare(cell(panel, "DateCell").x, 310)
            compare(cell(panel, "DateCell").width, 135)
            // Deep rows keep 80 of the Name column, and an offset beyond it leaves an empty name cell.
            panel.depth = 40
            compare(panel.indentation.indent, columns.nameWidth - 36 - 80)
            panel.leftPadding = 1000
            compare(cell(panel, "NameCell").width, 0)
            compare(cell(panel, "DateCell").x, 0)
            compare(cell(panel, "DateCell").width, 135)
        }

        function test_plain_panel() {
            var columns = HubHarness.columns()
            var panels = [createTemporaryObject(twoChildPanel, root, { columns: columns }),
                          createTemporaryObject(fourChildPanel, root, { columns: columns }),
                          createTemporaryObject(panelComponent, root, { width: 300 })]
            for (var p = 0; p < panels.length; ++p) {
                var children = panels[p].children
                for (var i = 0; i < children.length; ++i) {
                    compare(children[i].x, 0)
                    compare(children[i].width, 300)
                    compare(children[i].height, 20)
                }
            }
            // Without columns the panel keeps its last indentation (none at first).
            compare(panels[2].indentation.nameOffset, 0)
            panels[2].columns = columns
            panels[2].depth = 2
            compare(panels[2].indentation.nameOffset, 68)
            panels[2].columns = null
            panels[2].depth = 5
            compare(panels[2].indentation.nameOffset, 68)
        }
    }

    TestCase {
        name: "HubBrowserAlignment"
        when: windowShown

        // Every shown row's date cell starts at the Date header's x, and the header spans the rows' viewport.
        function expectAligned(window, label) {
            var dateHeader = findChild(window.header, "DateColumnHeader")
            var headerX = dateHeader.mapToItem(window.contentItem, 0, 0).x
            var rows = 0
            for (var i = 0; i < window.rowCount; ++i) {
                var row = findChild(window.list, "HubRow" + i)
                if (!row)
                    continue
                ++rows
                var date = findChild(row, "DateCell")
                var x = date.mapToItem(window.contentItem, 0, 0).x
                verify(Math.abs(x - headerX) <= 0.5, label + ": row " + i + " date at " + x + ", header at " + headerX)
                var size = findChild(row, "SizeCell")
                var sizeHeader = findChild(window.header, "SizeColumnHeader")
                verify(Math.abs(size.mapToItem(window.contentItem, 0, 0).x
                                - sizeHeader.mapToItem(window.contentItem, 0, 0).x) <= 0.5, label + ": size " + i)
            }
            verify(rows >= 7, label + ": rows shown")
        }

        // With padding, a Name column narrower than the padding and the expander slot leaves the name cell empty
        // and the date cell where the row begins: no width that narrow here.
        function test_alignment_data() {
            return [{ tag: "no padding", padding: 0, widths: [625, 400, 200] },
                    { tag: "padding 6", padding: 6, widths: [625, 400] }]
        }

        function test_alignment(data) {
            var window = createTemporaryObject(alignmentComponent, root, { listPadding: data.padding })
            window.show()
            tryCompare(window, "visible", true)
            var widths = data.widths
            for (var i = 0; i < widths.length; ++i) {
                window.width = widths[i]
                tryVerify(function () { return Math.abs(window.header.width - widths[i]) < 0.01 }, 5000,
                          "header at " + widths[i])
                expectAligned(window, "width " + widths[i])
            }
            window.width = 625
            tryVerify(function () { return Math.abs(window.header.width - 625) < 0.01 }, 5000)
            var nameThumb = findChild(window.header, "NameResizeThumb")
            mousePress(nameThumb, 3, 10, Qt.LeftButton, Qt.NoModifier, Qt.styleHints.mouseDoubleClickInterval + 1)
            mouseMove(nameThumb, 3 - 150, 10, -1, Qt.LeftButton)
            mouseRelease(nameThumb, 3 - 150, 10)
            expectAligned(window, "after the name thumb")
            var dateThumb = findChild(window.header, "DateResizeThumb")
            mousePress(dateThumb, 3, 10, Qt.LeftButton, Qt.NoModifier, Qt.styleHints.mouseDoubleClickInterval + 1)
            mouseMove(dateThumb, 3 + 40, 10, -1, Qt.LeftButton)
            mouseRelease(dateThumb, 3 + 40, 10)
            expectAligned(window, "after the date thumb")
            window.close()
        }

        function test_scroll_bar_narrows_header_and_rows() {
            var window = createTemporaryObject(alignmentComponent, root, { rowCount: 7 })
            window.show()
            tryCompare(window, "visible", true)
            tryVerify(function () { return Math.abs(window.header.width - 625) < 0.01 }, 5000)
            verify(!window.scrollBar.visible)
            window.rowCount = 60
            tryCompare(window.scrollBar, "visible", true)
            verify(window.header.width < 625)
            fuzzyCompare(window.header.width, 625 - window.scrollBar.width, 0.01)
            fuzzyCompare(window.columns.nameWidth + window.columns.dateWidth + window.columns.sizeWidth,
                         window.header.width, 0.01)
            expectAligned(window, "with the scroll bar")
            window.close()
        }
    }
}
