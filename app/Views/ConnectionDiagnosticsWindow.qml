import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// "Connection details": the rows of a ConnectionDiagnosticsViewModel, with run and cancel.
Window {
    id: details
    objectName: "connectionDiagnosticsWindow"
    property var viewModel
    title: "Connection details"
    width: 520
    minimumWidth: 380
    height: 460
    color: Theme.surface1

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        spacing: 12
        PlainLabel {
            objectName: "diagnosticsState"
            text: details.viewModel ? details.viewModel.state : ""
            font.weight: Font.DemiBold
        }
        PlainLabel {
            objectName: "diagnosticsMessage"
            visible: text !== ""
            text: details.viewModel ? details.viewModel.message : ""
            Layout.fillWidth: true
        }
        ListView {
            objectName: "diagnosticsRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: details.viewModel ? details.viewModel.rows : []
            delegate: RowLayout {
                required property var modelData
                width: ListView.view.width
                PlainLabel { text: modelData.label; color: Theme.textSecondary; Layout.preferredWidth: 180 }
                PlainLabel { text: modelData.value; Layout.fillWidth: true }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 12
            Button {
                objectName: "diagnosticsRun"
                text: "Run test"
                enabled: details.viewModel ? details.viewModel.canRun : false
                onClicked: details.viewModel.run()
            }
            Button { objectName: "diagnosticsClose"; text: "Close"; onClicked: details.close() }
        }
    }
}
