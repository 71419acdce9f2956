import QtQuick
import Brevantix

// A destructive action: red text on a faint red fill.
StudioButton {
    fill: StudioTheme.dangerFill
    fillHover: StudioTheme.dangerHover
    borderColor: StudioTheme.dangerBorder
    borderHover: StudioTheme.dangerHoverBorder
    borderWidth: 1
    foreground: Colors.brushDanger
    pressedOpacity: StudioTheme.pressedOpacity
}
