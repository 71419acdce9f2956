import QtQuick
import Brevantix

// A secondary action: the look of OutlineButton.
StudioButton {
    fillHover: StudioTheme.outlineHover
    borderColor: Colors.brushAccent
    borderWidth: 1
    foreground: Colors.brushAccent
    pressedOpacity: StudioTheme.pressedOpacity
}
