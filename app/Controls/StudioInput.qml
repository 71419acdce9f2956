import QtQuick
import QtQuick.Controls
import Brevantix

// A text box on the second surface with a faint frame that turns accent while it has the focus. `framed` forces the
// accent frame (the auto-complete box shows it while the focus is anywhere inside it).
TextField {
    id: input
    property bool framed: activeFocus
    readonly property color frameColor: frame.border.color

    color: Colors.brushTextPrimary
    placeholderTextColor: Colors.brushTextSecondary
    selectionColor: Colors.brushAccent
    selectedTextColor: Colors.brushTextPrimary
    font.weight: Font.Normal
    leftPadding: StudioTheme.inputPaddingH
    rightPadding: StudioTheme.inputPaddingH
    topPadding: StudioTheme.inputPaddingV
    bottomPadding: StudioTheme.inputPaddingV

    background: Rectangle {
        id: frame
        implicitWidth: 160
        implicitHeight: 34
        radius: StudioTheme.inputRadius
        color: Colors.brushSurface2
        border.width: 1
        border.color: input.framed ? Colors.brushAccent : StudioTheme.inputBorder
    }
    cursorDelegate: Rectangle {
        width: 1
        color: Colors.brushAccent
        // qmllint disable unqualified
        visible: input.activeFocus && input.cursorVisible
        // qmllint enable unqualified
    }
}
