import QtQuick
import Brevantix

// A 28 × 28 glyph button with a white tint under the pointer. Compact buttons look the same when disabled.
StudioButton {
    implicitWidth: StudioTheme.iconButtonSize
    implicitHeight: StudioTheme.iconButtonSize
    // Every side, over the text buttons' own paddings (which would leave the glyph no room).
    padding: StudioTheme.iconButtonPadding
    leftPadding: StudioTheme.iconButtonPadding
    rightPadding: StudioTheme.iconButtonPadding
    topPadding: StudioTheme.iconButtonPadding
    bottomPadding: StudioTheme.iconButtonPadding
    radius: StudioTheme.compactRadius
    fillHover: StudioTheme.iconHover
    fillPressed: StudioTheme.iconPressed
    foreground: Colors.brushTextPrimary
    dimsWhenDisabled: false
    transitionDuration: StudioTheme.compactButtonTransition
}
