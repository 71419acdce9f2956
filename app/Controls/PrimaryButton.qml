import QtQuick
import Brevantix

// The accent button of a view's main action.
StudioButton {
    fill: Colors.brushAccent
    fillHover: Colors.brushAccentHover
    foreground: Colors.brushTextPrimary
    pressedOpacity: StudioTheme.pressedOpacity
}
