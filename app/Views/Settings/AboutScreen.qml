import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The about screen: the agreement and the credits in two scrolling boxes, the way back to the settings and the
// version.
ScrollView {
    id: screen
    property QtObject viewModel
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    contentWidth: availableWidth

    ColumnLayout {
        width: screen.availableWidth
        spacing: 16

        ReadingCard {
            Layout.topMargin: 4
            caption: "EULA"
            textName: "aboutEulaText"
            boxName: "aboutEulaBox"
            text: screen.viewModel ? screen.viewModel.eulaText : ""
        }
        ReadingCard {
            caption: "CREDITS"
            textName: "aboutCreditsText"
            boxName: "aboutCreditsBox"
            text: screen.viewModel ? screen.viewModel.creditsText : ""
        }
        GhostButton {
            objectName: "aboutBackButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            text: "Back"
            onClicked: {
                var command = screen.viewModel ? screen.viewModel.closeAboutCommand : null
                if (command && command.canExecute)
                    command.execute(undefined)
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 4
            Text {
                objectName: "appVersionText"
                Layout.alignment: Qt.AlignHCenter
                text: screen.viewModel ? screen.viewModel.appVersionText : ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Colors.brushTextSecondary
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Made by the Brevantix team"
                font.pixelSize: 12
                color: Colors.brushTextSecondary
            }
            ReadingText {
                objectName: "aboutWebSite"
                Layout.alignment: Qt.AlignHCenter
                wrapMode: TextEdit.NoWrap
                // The web site the links use, written without its scheme.
                text: screen.viewModel && screen.viewModel.webSiteUrl
                      ? String(screen.viewModel.webSiteUrl).replace(/^https?:\/\//, "") : ""
                font.weight: Font.DemiBold
            }
        }
    }

    // A card with a section caption over a framed reading box at most 280 high that scrolls its text.
    component ReadingCard: GlassCard {
        id: card
        property string caption
        property string text
        property string textName
        property string boxName
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 2 * padding
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 16
            Text {
                text: card.caption
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.weight: Font.Bold
                color: Colors.brushTextSecondary
                opacity: 0.7
            }
            Rectangle {
                objectName: card.boxName
                Layout.fillWidth: true
                implicitHeight: Math.min(280, reading.implicitHeight + 24)
                color: Colors.brushSurface2
                radius: 8
                ScrollView {
                    id: box
                    anchors.fill: parent
                    anchors.margins: 12
                    clip: true
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ReadingText {
                        id: reading
                        objectName: card.textName
                        width: box.availableWidth
                        text: card.text
                    }
                }
            }
        }
    }
}
