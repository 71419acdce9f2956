import QtQuick
import QtQuick.Controls
import Brevantix

// The frame shared by the button styles: a fill and a border per state (normal, pointer over, pressed), a colour
// transition, the pressed dimming of the whole button and, for the text buttons, the disabled dimming.
Button {
    id: control

    property color fill: StudioTheme.transparent
    property color fillHover: fill
    property color fillPressed: fillHover
    property color borderColor: StudioTheme.transparent
    property color borderHover: borderColor
    property color borderPressed: borderHover
    property int borderWidth: 0
    property bool hairline: false
    property int radius: StudioTheme.buttonRadius
    property color foreground: Colors.brushTextPrimary
    property color foregroundHover: foreground
    property color foregroundPressed: foregroundHover
    property real pressedOpacity: 1
    property bool dimsWhenDisabled: true
    property int transitionDuration: StudioTheme.textButtonTransition
    property bool underline: false
    property int fontWeight: Font.DemiBold

    readonly property color currentFill: down ? fillPressed : hovered ? fillHover : fill
    readonly property color currentBorder: down ? borderPressed : hovered ? borderHover : borderColor
    readonly property color currentForeground: down ? foregroundPressed : hovered ? foregroundHover : foreground

    hoverEnabled: true
    leftPadding: StudioTheme.buttonPaddingH
    rightPadding: StudioTheme.buttonPaddingH
    topPadding: StudioTheme.buttonPaddingV
    bottomPadding: StudioTheme.buttonPaddingV
    font.pixelSize: StudioTheme.buttonFontSize
    font.weight: fontWeight
    opacity: !enabled && dimsWhenDisabled ? StudioTheme.disabledOpacity : down ? pressedOpacity : 1

    background: Item {
        objectName: "buttonFrame"
        implicitWidth: 24
        implicitHeight: 24
        readonly property color fillColor: frame.color
        readonly property color frameColor: frame.border.color
        Rectangle {
            id: frame
            anchors.fill: parent
            radius: control.radius
            color: control.currentFill
            border.width: control.hairline ? 0 : control.borderWidth
            border.color: control.currentBorder
            Behavior on color {
                enabled: control.transitionDuration > 0
                ColorAnimation { duration: control.transitionDuration }
            }
            Behavior on border.color {
                enabled: control.transitionDuration > 0
                ColorAnimation { duration: control.transitionDuration }
            }
        }
        HairlineBorder {
            id: hairlineFrame
            anchors.fill: parent
            visible: control.hairline && control.borderWidth > 0
            radius: control.radius
            borderWidth: control.borderWidth
        }
    }

    contentItem: Text {
        objectName: "buttonText"
        text: control.text
        textFormat: Text.PlainText
        font.family: control.font.family
        font.pixelSize: control.font.pixelSize
        font.weight: control.font.weight
        color: control.currentForeground
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font.underline: control.underline
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
