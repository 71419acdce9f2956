import QtQuick

// The mouse wheel over a list that does not flick by itself: a notch moves the platform's wheel step (its
// wheelScrollLines rows of `rowStep` pixels), a touchpad its own pixel delta, and the position stays within the
// list's extent at both ends.
WheelHandler {
    id: handler
    required property Flickable list
    property real rowStep: 34

    target: null
    acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
    orientation: Qt.Vertical
    onWheel: event => {
        const flick = handler.list
        const delta = event.pixelDelta.y !== 0 ? event.pixelDelta.y
                                               : event.angleDelta.y / 120 * Qt.styleHints.wheelScrollLines * handler.rowStep
        const top = flick.originY
        const bottom = flick.originY + Math.max(flick.contentHeight - flick.height, 0)
        flick.contentY = Math.max(top, Math.min(bottom, flick.contentY - delta))
    }
}
