import QtQuick
import QtQuick.Layouts
import Brevantix

// One toast (an AppToast): a colour bar by kind, the title, the time of a persistent toast, the close button, the
// message and, when the toast has one, its action. Fades and slides in when it appears.
Item {
    id: card
    objectName: "toastCard"
    required property QtObject toast
    signal closeClicked()

    width: 380
    implicitHeight: body.implicitHeight + 32
    height: implicitHeight
    opacity: 0
    transform: Translate { id: shift; y: 20 }

    ParallelAnimation {
        running: true
        NumberAnimation { target: card; property: "opacity"; from: 0; to: 1; duration: 300 }
        NumberAnimation { target: shift; property: "y"; from: 20; to: 0; duration: 300 }
    }

    BoxShadow {
        anchors.fill: parent
        offsetY: 8
        shadowColor: StudioTheme.toastShadow
    }
    HairlineBorder {
        anchors.fill: parent
        color: Colors.brushSurface2
        radius: 8
    }
    // The bar's left corners follow the card's; its right edge is straight.
    Item {
        width: 4
        height: parent.height
        clip: true
        Rectangle {
            objectName: "toastIndicator"
            width: 16
            height: parent.height
            radius: 8
            color: card.toast ? card.toast.indicatorColor : StudioTheme.transparent
        }
    }

    ColumnLayout {
        id: body
        x: 4 + 16
        y: 16
        width: card.width - 4 - 32
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 0
            Text {
                objectName: "toastTitle"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: card.toast ? card.toast.title : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 15
                font.weight: Font.Bold
                color: Colors.brushTextPrimary
            }
            Text {
                objectName: "toastTime"
                Layout.alignment: Qt.AlignTop
                Layout.leftMargin: 8
                Layout.topMargin: 2
                visible: !!card.toast && card.toast.isPersistent
                text: card.toast ? card.toast.timestamp : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
            CloseIconButton {
                objectName: "toastClose"
                Layout.alignment: Qt.AlignTop
                Layout.leftMargin: 8
                Layout.topMargin: -4
                Layout.rightMargin: -4
                text: "\u2715"
                font.pixelSize: 12
                font.weight: Font.Bold
                onClicked: card.closeClicked()
            }
        }
        Text {
            objectName: "toastMessage"
            Layout.fillWidth: true
            text: card.toast ? card.toast.message : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Colors.brushTextSecondary
        }
        GhostButton {
            objectName: "toastAction"
            Layout.alignment: Qt.AlignLeft
            Layout.topMargin: 8
            visible: !!card.toast && card.toast.hasAction
            text: card.toast ? card.toast.actionText : ""
            onClicked: {
                if (card.toast && card.toast.actionCommand)
                    card.toast.actionCommand.execute(card.toast)
            }
        }
    }
}
