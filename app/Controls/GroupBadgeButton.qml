import QtQuick
import Brevantix

// A rounded group badge. `groupBadge` opts into the group rules: then the badge keeps its fill under the pointer,
// and `checked` shows it in the accent (brighter under the pointer) with primary text.
StudioButton {
    id: badge
    property bool groupBadge: true
    readonly property bool accented: groupBadge && checked

    radius: StudioTheme.badgeRadius
    leftPadding: StudioTheme.badgePaddingH
    rightPadding: StudioTheme.badgePaddingH
    topPadding: StudioTheme.badgePaddingV
    bottomPadding: StudioTheme.badgePaddingV
    font.pixelSize: StudioTheme.badgeFontSize
    transitionDuration: 0
    dimsWhenDisabled: false
    fill: accented ? Colors.brushAccent : Colors.brushSurface2
    fillHover: accented ? Colors.brushAccentHover : groupBadge ? Colors.brushSurface2 : Colors.brushSurface1
    borderColor: Colors.brushAccent
    borderWidth: 1
    hairline: !accented
    foreground: accented ? Colors.brushTextPrimary : Colors.brushTextSecondary
}
