import QtQuick
import Brevantix

// A text button in the warning colour with a faint amber tint under the pointer.
StudioButton {
    leftPadding: 6
    rightPadding: 6
    topPadding: 4
    bottomPadding: 4
    radius: StudioTheme.compactRadius
    fillHover: StudioTheme.warningHover
    fillPressed: StudioTheme.warningPressed
    foreground: Colors.brushWarning
    dimsWhenDisabled: false
    transitionDuration: StudioTheme.compactButtonTransition
}
