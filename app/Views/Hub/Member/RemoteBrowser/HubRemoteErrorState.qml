import QtQuick
import QtQuick.Layouts
import Brevantix

// The remote tree's error state: why the files could not be listed, and Retry.
ColumnLayout {
    id: errorState
    objectName: "RemoteErrorState"

    property HubRemoteTreeViewModel tree: null
    // A command to run with its parameter, when it can run with it.
    signal commandRequested(QtObject command, var parameter)

    anchors.centerIn: parent
    width: Math.min(360, parent.width - 32)
    spacing: 10
    visible: errorState.tree !== null && errorState.tree.showErrorState
    Text {
        Layout.fillWidth: true
        text: "Couldn't load project files"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
    }
    Text {
        objectName: "RemoteErrorMessage"
        Layout.fillWidth: true
        text: errorState.tree !== null ? errorState.tree.errorMessage : ""
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextSecondary
    }
    SegmentButton {
        objectName: "RemoteErrorRetryButton"
        Layout.alignment: Qt.AlignHCenter
        text: "Retry"
        enabled: errorState.tree !== null && errorState.tree.refreshCommand.canExecute
        onClicked: {
            if (errorState.tree !== null)
                errorState.commandRequested(errorState.tree.refreshCommand, undefined)
        }
    }
}
