import QtQuick
import QtQuick.Layouts
import Brevantix

// The banner under the root strip while a preview is on: its text and the way out.
Rectangle {
    id: previewBanner
    objectName: "PreviewBanner"

    property HubProjectEditorViewModel viewModel: null
    readonly property HubProjectAccessViewModel access: viewModel !== null ? viewModel.access : null

    Layout.fillWidth: true
    implicitHeight: previewRow.implicitHeight + 13
    color: "#1F4C9EFF"
    visible: previewBanner.access !== null && previewBanner.access.isPreviewActive
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Colors.brushAccent
    }
    RowLayout {
        id: previewRow
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 6
        anchors.bottomMargin: 7
        spacing: 8
        ShapeIcon {
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            Layout.alignment: Qt.AlignVCenter
            bounds: Qt.rect(0, 0, 16, 16)
            path: "M8 3C4.4 3 1.6 5.4.5 8c1.1 2.6 3.9 5 7.5 5s6.4-2.4 7.5-5C14.4 5.4 11.6 3 8 3zm0 2.2a2.8 2.8 0 1 1 0 5.6 2.8 2.8 0 0 1 0-5.6z"
            fillColor: Colors.brushAccent
        }
        Text {
            objectName: "PreviewBannerText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: previewBanner.access !== null ? previewBanner.access.previewBannerText : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: Colors.brushTextPrimary
        }
        GhostButton {
            objectName: "ExitPreviewButton"
            text: "Exit preview"
            onClicked: if (previewBanner.viewModel !== null) previewBanner.access.exitPreviewCommand.execute(undefined)
        }
    }
}
