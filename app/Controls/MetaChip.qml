import QtQuick

// A small information chip of a page header: no fill and no frame; `serverHeaderFact` makes it the flatter chip of
// the project header (padding 10,0, margin right 8, at least 32 high; else padding 10,4, margins right 8 and
// bottom 6, at least 42 high). Its content goes in the middle.
Item {
    id: chip
    property bool serverHeaderFact: false
    default property alias content: inner.data
    readonly property real verticalPadding: serverHeaderFact ? 0 : 4
    readonly property real rightMargin: 8
    readonly property real bottomMargin: serverHeaderFact ? 0 : 6

    implicitWidth: inner.childrenRect.width + 20 + rightMargin
    implicitHeight: Math.max(serverHeaderFact ? 32 : 42, inner.childrenRect.height + 2 * verticalPadding) + bottomMargin

    Item {
        id: inner
        x: 10
        width: chip.width - 20 - chip.rightMargin
        height: childrenRect.height
        y: (chip.height - chip.bottomMargin - height) / 2
    }
}
