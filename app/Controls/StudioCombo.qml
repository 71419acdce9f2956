import QtQuick
import QtQuick.Controls
import Brevantix

// A combo box on the second surface with rounded drop-down items; `folderPicker` rounds it further.
ComboBox {
    id: combo
    property bool folderPicker: false
    readonly property int radius: folderPicker ? StudioTheme.folderPickerRadius : StudioTheme.comboRadius

    implicitHeight: Math.max(StudioTheme.comboMinHeight, implicitContentHeight + topPadding + bottomPadding)
    palette.text: Colors.brushTextPrimary
    palette.buttonText: Colors.brushTextPrimary

    background: Rectangle {
        objectName: "comboFrame"
        implicitWidth: 140
        implicitHeight: StudioTheme.comboMinHeight
        radius: combo.radius
        color: Colors.brushSurface2
        border.width: 1
        border.color: combo.activeFocus ? Colors.brushAccent : StudioTheme.inputBorder
    }
    contentItem: Text {
        leftPadding: 10
        rightPadding: combo.indicator ? combo.indicator.width : 0
        text: combo.displayText
        textFormat: Text.PlainText
        color: Colors.brushTextPrimary
        font: combo.font
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    delegate: ItemDelegate {
        id: option
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        // qmllint disable unqualified
        text: combo.textAt(index)
        // qmllint enable unqualified
        highlighted: ListView.isCurrentItem
        background: Rectangle {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            anchors.topMargin: 1
            anchors.bottomMargin: 1
            radius: 6
            color: option.highlighted ? Colors.brushSurface1 : StudioTheme.transparent
        }
        contentItem: Text {
            text: option.text
            textFormat: Text.PlainText
            color: Colors.brushTextPrimary
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
    popup.background: Rectangle {
        radius: 10
        color: Colors.brushSurface2
        border.color: StudioTheme.inputBorder
        clip: true
    }
}
