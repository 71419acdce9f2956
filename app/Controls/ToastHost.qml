import QtQuick
import QtQuick.Controls
import Brevantix

// The toasts of an ObjectListModel of AppToast rows as cards, the newest lowest, growing upwards from the host's
// bottom edge. At most 600 high; beyond that it scrolls and keeps the newest in view. Without toasts it is hidden,
// so it takes no input.
Flickable {
    id: host
    objectName: "toastHost"
    property var model
    // The close button of a card asks for that toast's removal.
    signal closeRequested(var toast)
    readonly property int count: cards.count

    z: 1200
    width: 380
    height: Math.min(600, column.implicitHeight)
    visible: count > 0
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    // A new toast at the bottom stays in view.
    onContentHeightChanged: contentY = Math.max(0, contentHeight - height)

    Column {
        id: column
        width: host.width
        spacing: 10
        Repeater {
            id: cards
            model: host.model
            delegate: ToastCard {
                required property QtObject item
                toast: item
                onCloseClicked: host.closeRequested(item)
            }
        }
    }
}
