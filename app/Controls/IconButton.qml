import QtQuick
import Brevantix

// A 28 × 28 glyph button with a white tint under the pointer. Compact buttons look the same when disabled.
StudioButton {
    implicitWidth: StudioTheme.iconButtonSize
    implicitHeight: StudioTheme.iconButtonSize
    padding: StudioTheme.iconButtonPadding
    radius: StudioTheme.compactRadius
    fillHover: StudioTheme.iconHover
    fillPressed: StudioTheme.iconPressed
    foreground: Colors.brushTextPrimary
    dimsWhenDisabled: false
    transitionDuration: StudioTheme.compactButtonTransition
}
