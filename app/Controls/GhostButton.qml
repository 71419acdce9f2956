import QtQuick
import Brevantix

// A quiet button: a faint frame, a white tint under the pointer and a stronger one while pressed.
StudioButton {
    fillHover: StudioTheme.ghostHover
    fillPressed: StudioTheme.ghostPressed
    borderColor: StudioTheme.ghostBorder
    borderHover: StudioTheme.ghostHoverBorder
    borderWidth: 1
    foreground: Colors.brushTextSecondary
}
