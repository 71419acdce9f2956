import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The first-run screen of the hub page's main panel: a greeting and one action, naming and creating a project.
// The name lives in the view model (the sidebar's box edits the same text). At most 620 wide and centred; a short
// panel scrolls vertically, never sideways.
Item {
    id: setup
    property HubViewModel viewModel: null
    readonly property alias nameInput: nameInput

    function create() {
        if (setup.viewModel !== null && setup.viewModel.createProjectCommand.canExecute)
            setup.viewModel.createProjectCommand.execute(undefined)
    }

    Flickable {
        id: scroller
        objectName: "SetupScroll"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 32)
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            objectName: "SetupColumn"
            width: Math.min(620, scroller.width - 24)
            x: (scroller.width - width) / 2
            y: Math.max(16, (scroller.contentHeight - implicitHeight) / 2)
            spacing: 22

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                Text {
                    objectName: "SetupTitle"
                    Layout.fillWidth: true
                    text: setup.viewModel !== null ? setup.viewModel.hostSelectionTitle : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 28
                    font.weight: Font.Bold
                    lineHeight: 36
                    lineHeightMode: Text.FixedHeight
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "SetupDescription"
                    Layout.fillWidth: true
                    text: setup.viewModel !== null ? setup.viewModel.hostSelectionDescription : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 14
                    lineHeight: 22
                    lineHeightMode: Text.FixedHeight
                    color: Colors.brushTextSecondary
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                StudioInput {
                    id: nameInput
                    objectName: "SetupProjectNameInput"
                    Layout.fillWidth: true
                    implicitWidth: 0
                    placeholderText: "Project name"
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 10
                    bottomPadding: 10
                    verticalAlignment: TextInput.AlignVCenter
                    text: setup.viewModel !== null ? setup.viewModel.newProjectName : ""
                    onTextEdited: if (setup.viewModel !== null) setup.viewModel.newProjectName = text
                    Keys.onReturnPressed: setup.create()
                    Keys.onEnterPressed: setup.create()
                }
                PrimaryButton {
                    objectName: "SetupCreateProjectButton"
                    Layout.fillHeight: true
                    leftPadding: 18
                    rightPadding: 18
                    topPadding: 10
                    bottomPadding: 10
                    text: setup.viewModel !== null ? setup.viewModel.createProjectActionText : ""
                    enabled: setup.viewModel !== null && setup.viewModel.createProjectCommand.canExecute
                    onClicked: setup.create()
                }
            }
        }
    }
}
