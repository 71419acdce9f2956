import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The upload and download speed limits over the settings model's edit members: a switch, a number and a unit per
// direction, each bound both ways. Save hands the window to the model's command, which checks and stores the
// limits and closes it; Cancel, Escape or closing it otherwise keeps nothing, as the model refills the fields when it
// opens.
Window {
    id: limits
    objectName: "speedLimitsWindow"
    property var viewModel
    readonly property var vm: viewModel ? viewModel : null

    title: "Speed Limits"
    width: 400
    height: 360
    minimumWidth: 400
    maximumWidth: 400
    minimumHeight: 360
    maximumHeight: 360
    color: Colors.brushBase
    flags: Qt.Dialog

    // One direction's switch, value and unit.
    component LimitEditor: ColumnLayout {
        id: editor
        property string direction
        property string caption
        property string placeholder
        property bool limitEnabled
        property string valueText
        property int unitIndex
        signal enabledEdited(bool value)
        signal valueEdited(string value)
        signal unitEdited(int value)
        spacing: 6

        CheckBox {
            objectName: editor.direction + "LimitEnabled"
            text: editor.caption
            checked: editor.limitEnabled
            font.weight: Font.DemiBold
            palette.windowText: Colors.brushTextPrimary
            // The box and its tick in the window's colours.
            palette.base: Colors.brushSurface2
            palette.light: Colors.brushSurface1
            palette.mid: Colors.brushTextSecondary
            palette.text: Colors.brushTextPrimary
            palette.highlight: Colors.brushAccent
            onToggled: editor.enabledEdited(checked)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0
            StudioInput {
                objectName: editor.direction + "LimitValue"
                Layout.fillWidth: true
                text: editor.valueText
                placeholderText: editor.placeholder
                enabled: editor.limitEnabled
                opacity: enabled ? 1 : StudioTheme.disabledOpacity
                onTextEdited: editor.valueEdited(text)
            }
            StudioCombo {
                objectName: editor.direction + "LimitUnit"
                Layout.leftMargin: 8
                model: ["MB/s", "Mbps"]
                currentIndex: editor.unitIndex
                enabled: editor.limitEnabled
                opacity: enabled ? 1 : StudioTheme.disabledOpacity
                onActivated: index => editor.unitEdited(index)
            }
        }
    }

    // Escape leaves without saving, as Cancel does.
    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: limits.close()
    }

    Item {
        anchors.fill: parent
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 16

            Text {
                Layout.bottomMargin: 8
                text: "Speed Limits"
                font.weight: Font.Bold
                font.pixelSize: 18
                color: Colors.brushTextPrimary
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                spacing: 6
                LimitEditor {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    Layout.bottomMargin: 8
                    direction: "upload"
                    caption: "Enable upload limit"
                    placeholder: "Upload Limit"
                    limitEnabled: limits.vm ? limits.vm.editUploadLimitEnabled === true : false
                    valueText: limits.vm && limits.vm.editUploadLimitValueText ? limits.vm.editUploadLimitValueText
                                                                               : ""
                    unitIndex: limits.vm ? limits.vm.editUploadLimitUnitIndex : 0
                    onEnabledEdited: value => limits.vm.editUploadLimitEnabled = value
                    onValueEdited: value => limits.vm.editUploadLimitValueText = value
                    onUnitEdited: value => limits.vm.editUploadLimitUnitIndex = value
                }
                LimitEditor {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    direction: "download"
                    caption: "Enable download limit"
                    placeholder: "Download Limit"
                    limitEnabled: limits.vm ? limits.vm.editDownloadLimitEnabled === true : false
                    valueText: limits.vm && limits.vm.editDownloadLimitValueText
                               ? limits.vm.editDownloadLimitValueText : ""
                    unitIndex: limits.vm ? limits.vm.editDownloadLimitUnitIndex : 0
                    onEnabledEdited: value => limits.vm.editDownloadLimitEnabled = value
                    onValueEdited: value => limits.vm.editDownloadLimitValueText = value
                    onUnitEdited: value => limits.vm.editDownloadLimitUnitIndex = value
                }
                Text {
                    Layout.topMargin: 4
                    text: "1 MB/s = 8 Mbps"
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.fillHeight: false
                Layout.topMargin: 16
                spacing: 8
                GhostButton {
                    objectName: "speedLimitsCancel"
                    text: "Cancel"
                    onClicked: limits.close()
                }
                PrimaryButton {
                    objectName: "speedLimitsSave"
                    text: "Save"
                    onClicked: limits.vm.saveSpeedLimitsCommand.execute(limits)
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
