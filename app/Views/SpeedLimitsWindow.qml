import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The speed limits: one row per direction (switch, value, unit) over the view model's edit fields. Save hands the
// window to the view model's command, which closes it once the limits are stored.
Window {
    id: limits
    objectName: "speedLimitsWindow"
    property var viewModel
    title: "Speed limits"
    width: 420
    minimumWidth: 360
    height: grid.implicitHeight + 2 * Theme.dialogMargin
    color: Theme.surface1
    flags: Qt.Dialog

    GridLayout {
        id: grid
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        columns: 3
        rowSpacing: 12
        columnSpacing: 12

        CheckBox {
            objectName: "uploadLimitEnabled"
            text: "Upload"
            checked: limits.viewModel ? limits.viewModel.editUploadLimitEnabled : false
            onToggled: limits.viewModel.editUploadLimitEnabled = checked
        }
        TextField {
            objectName: "uploadLimitValue"
            text: limits.viewModel ? limits.viewModel.editUploadLimitValueText : ""
            enabled: limits.viewModel ? limits.viewModel.editUploadLimitEnabled : false
            onTextEdited: limits.viewModel.editUploadLimitValueText = text
            Layout.fillWidth: true
        }
        ComboBox {
            objectName: "uploadLimitUnit"
            model: ["MB/s", "Mbps"]
            currentIndex: limits.viewModel ? limits.viewModel.editUploadLimitUnitIndex : 0
            onActivated: index => limits.viewModel.editUploadLimitUnitIndex = index
        }

        CheckBox {
            objectName: "downloadLimitEnabled"
            text: "Download"
            checked: limits.viewModel ? limits.viewModel.editDownloadLimitEnabled : false
            onToggled: limits.viewModel.editDownloadLimitEnabled = checked
        }
        TextField {
            objectName: "downloadLimitValue"
            text: limits.viewModel ? limits.viewModel.editDownloadLimitValueText : ""
            enabled: limits.viewModel ? limits.viewModel.editDownloadLimitEnabled : false
            onTextEdited: limits.viewModel.editDownloadLimitValueText = text
            Layout.fillWidth: true
        }
        ComboBox {
            objectName: "downloadLimitUnit"
            model: ["MB/s", "Mbps"]
            currentIndex: limits.viewModel ? limits.viewModel.editDownloadLimitUnitIndex : 0
            onActivated: index => limits.viewModel.editDownloadLimitUnitIndex = index
        }

        RowLayout {
            Layout.columnSpan: 3
            Layout.alignment: Qt.AlignRight
            spacing: 12
            Button {
                objectName: "speedLimitsCancel"
                text: "Cancel"
                onClicked: limits.close()
            }
            Button {
                objectName: "speedLimitsSave"
                text: "Save"
                onClicked: limits.viewModel.saveSpeedLimitsCommand.execute(limits)
            }
        }
    }
}
