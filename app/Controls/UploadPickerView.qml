import QtQuick
import QtQuick.Controls
import Brevantix

// The staged files and folders of an upload: a placeholder while nothing is staged, otherwise one chip per path
// with a remove button. `viewModel` is an UploadPickerViewModel (placeholder, isEmpty, hasItems, items,
// removeItemCommand, canEdit); dropping and browsing belong to the host.
Item {
    id: view

    property var viewModel: null

    implicitWidth: 320
    implicitHeight: 120

    Text {
        id: placeholder
        objectName: "Placeholder"
        anchors.fill: parent
        text: view.viewModel ? view.viewModel.placeholder : ""
        textFormat: Text.PlainText
        visible: view.viewModel ? view.viewModel.isEmpty : false
        font.pixelSize: 14
        font.weight: Font.Bold
        color: Colors.brushTextSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }

    ListView {
        id: list
        objectName: "ItemList"
        anchors.fill: parent
        clip: true
        visible: view.viewModel ? view.viewModel.hasItems : false
        model: view.viewModel ? view.viewModel.items : null
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // The delegate reads the picker by id; its rows are StagedItems.
        // qmllint disable unqualified
        delegate: Item {
            id: row
            required property var item
            readonly property string path: item ? item.path : ""

            width: ListView.view.width
            height: chip.height + 4

            Rectangle {
                id: chip
                objectName: "FileChip"
                y: 2
                width: parent.width
                height: Math.max(pathText.implicitHeight, removeButton.height) + 8
                radius: StudioTheme.chipRadius
                color: StudioTheme.fileChipFill

                Text {
                    id: pathText
                    objectName: "ChipPath"
                    anchors.left: parent.left
                    anchors.leftMargin: 8
                    anchors.right: removeButton.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.path
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }

                IconButton {
                    id: removeButton
                    objectName: "RemoveButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    enabled: view.viewModel ? view.viewModel.canEdit : false
                    contentItem: Item {
                        implicitWidth: 8
                        implicitHeight: 8
                        ShapeIcon {
                            anchors.centerIn: parent
                            width: 8
                            height: 8
                            bounds: Qt.rect(0, 0, 8, 8)
                            path: "M0,0 L8,8 M8,0 L0,8"
                            strokeColor: Colors.brushTextSecondary
                            strokeWidth: 1.5
                        }
                    }
                    onClicked: {
                        var command = view.viewModel ? view.viewModel.removeItemCommand : null
                        if (command && command.canExecute)
                            command.execute(row.path)
                    }
                }
            }
        }
        // qmllint enable unqualified
    }
}
