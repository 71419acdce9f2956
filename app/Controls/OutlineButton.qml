import QtQuick
import Brevantix

// An accent-framed button on a transparent fill.
StudioButton {
    fillHover: StudioTheme.outlineHover
    borderColor: Colors.brushAccent
    borderWidth: 1
    foreground: Colors.brushAccent
    pressedOpacity: StudioTheme.pressedOpacity
}
