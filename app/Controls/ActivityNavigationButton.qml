import QtQuick
import Brevantix

// A navigation entry of the projects sidebar: a frameless ghost button whose text (and what follows its
// foreground) turns accent on a faint accent fill while `selected`.
GhostButton {
    property bool selected: false
    borderWidth: 0
    leftPadding: 8
    rightPadding: 8
    topPadding: 3
    bottomPadding: 3
    font.pixelSize: 12
    fill: selected ? "#1A4C9EFF" : StudioTheme.transparent
    fillHover: selected ? "#1A4C9EFF" : StudioTheme.ghostHover
    fillPressed: selected ? "#1A4C9EFF" : StudioTheme.ghostPressed
    foreground: selected ? Colors.brushAccent : Colors.brushTextSecondary
    foregroundHover: selected ? Colors.brushAccent : Colors.brushTextPrimary
}
