import QtQuick
import QtQuick.Controls
import Brevantix

// The chrome of a list row that draws its own highlight: no hover, selection or press highlight, no keyboard focus,
// no padding and 1 above and below.
ItemDelegate {
    padding: 0
    topInset: 1
    bottomInset: 1
    focusPolicy: Qt.NoFocus
    activeFocusOnTab: false
    highlighted: false
    background: Item {}
}
