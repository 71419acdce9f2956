import QtQuick
import QtQuick.Layouts
import Brevantix

// The editor's status lines, each hidden while it has nothing to say: the busy line, the virtual rename hint, the
// two warnings, the import error with its dismiss button and the selection hint.
ColumnLayout {
    id: statusLines
    objectName: "StatusLines"

    property HubProjectEditorViewModel viewModel: null
    // The width the import error may take: the editor's.
    property real availableWidth: width

    spacing: 8

    // A status band: an icon and wrapping text in a tinted frame.
    component StatusBand: Rectangle {
        id: band
        property string iconPath
        property color iconFill
        property alias text: bandText.text
        property color textColor: Colors.brushTextPrimary
        Layout.fillWidth: true
        radius: 8
        border.width: 1
        implicitHeight: bandRow.implicitHeight + 16
        RowLayout {
            id: bandRow
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 8
            ShapeIcon {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                Layout.alignment: Qt.AlignVCenter
                bounds: Qt.rect(0, 0, 16, 16)
                path: band.iconPath
                fillColor: band.iconFill
            }
            Text {
                id: bandText
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: band.textColor
            }
        }
    }

    RowLayout {
        objectName: "BusyLine"
        spacing: 8
        visible: statusLines.viewModel !== null && IsStringNotEmptyConverter.convert(statusLines.viewModel.processingMessage)
        IndeterminateBar {
            Layout.preferredWidth: 80
            Layout.preferredHeight: 4
            implicitHeight: 4
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            objectName: "BusyText"
            Layout.alignment: Qt.AlignVCenter
            text: statusLines.viewModel !== null ? statusLines.viewModel.processingMessage : ""
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Colors.brushTextSecondary
        }
    }
    StatusBand {
        objectName: "VirtualRenameHint"
        color: "#144C9EFF"
        border.color: "#334C9EFF"
        iconPath: "M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm-.8 3h1.6v1.6H7.2zm0 3h1.6v5H7.2z"
        iconFill: Colors.brushAccent
        textColor: Colors.brushTextSecondary
        text: "This is a virtual rename: only the name inside this project changes. The file on your computer keeps its own name."
        visible: statusLines.viewModel !== null && statusLines.viewModel.isRenaming
    }
    StatusBand {
        objectName: "NoUploadFolderWarning"
        color: "#22F59E0B"
        border.color: "#66F59E0B"
        iconPath: "M8 1.2 15.2 14H.8zm-.8 4.3v4.6h1.6V5.5zm0 5.8v1.6h1.6v-1.6z"
        iconFill: Colors.brushWarning
        text: statusLines.viewModel !== null ? statusLines.viewModel.uploadStatusText : ""
        visible: statusLines.viewModel !== null && statusLines.viewModel.showNoUploadFolderWarning
    }
    StatusBand {
        objectName: "NoMembersWarning"
        color: "#22F59E0B"
        border.color: "#66F59E0B"
        iconPath: "M8 1.2 15.2 14H.8zm-.8 4.3v4.6h1.6V5.5zm0 5.8v1.6h1.6v-1.6z"
        iconFill: Colors.brushWarning
        text: statusLines.viewModel !== null ? statusLines.viewModel.noMembersStatusText : ""
        visible: statusLines.viewModel !== null && statusLines.viewModel.showNoMembersWarning
    }
    RowLayout {
        objectName: "ImportValidationBanner"
        Layout.alignment: Qt.AlignLeft
        Layout.maximumWidth: statusLines.availableWidth
        spacing: 8
        visible: statusLines.viewModel !== null && IsStringNotEmptyConverter.convert(statusLines.viewModel.validationMessage)
        Text {
            objectName: "ImportValidationMessage"
            Layout.fillWidth: true
            Layout.maximumWidth: statusLines.availableWidth - 44
            text: statusLines.viewModel !== null ? statusLines.viewModel.validationMessage : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Colors.brushDanger
        }
        IconButton {
            id: dismissButton
            objectName: "DismissImportValidationButton"
            Layout.alignment: Qt.AlignTop
            text: "\u2715"
            Accessible.name: "Dismiss error"
            onClicked: if (statusLines.viewModel !== null) statusLines.viewModel.dismissValidationCommand.execute(undefined)
            HubToolTip { text: "Dismiss error"; shown: dismissButton.hovered }
        }
    }
    Text {
        objectName: "SelectionHint"
        Layout.fillWidth: true
        text: statusLines.viewModel !== null ? statusLines.viewModel.selectionHint : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextSecondary
        visible: statusLines.viewModel !== null && IsStringNotEmptyConverter.convert(statusLines.viewModel.selectionHint)
    }
}
