import QtQuick
import Brevantix

// A link: underlined blue text at weight 500, lighter under the pointer and darker while pressed.
StudioButton {
    leftPadding: 4
    rightPadding: 4
    topPadding: 2
    bottomPadding: 2
    radius: 0
    foreground: StudioTheme.hyperlink
    foregroundHover: StudioTheme.hyperlinkHover
    foregroundPressed: StudioTheme.hyperlinkPressed
    underline: true
    fontWeight: Font.Medium
    dimsWhenDisabled: false
    transitionDuration: 0
}
