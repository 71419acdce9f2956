import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The remote tree's project root: hover and selection layers, the hub's title and the loading spinner. A press
// goes up as rootPressed.
Item {
    id: rootStrip
    objectName: "RemoteRootStrip"

    property HubRemoteTreeViewModel tree: null
    property JoinedHubDisplay joinedHub: null

    signal rootPressed(int button)

    Layout.fillWidth: true
    implicitHeight: rootRow.implicitHeight + 16
    HubTopRoundedFill { fillColor: Colors.brushSurface1 }
    HubTopRoundedFill {
        objectName: "RootHoverLayer"
        fillColor: Colors.brushHubTreeHover
        visible: rootStrip.tree !== null && rootStrip.tree.isRootHovered
    }
    HubTopRoundedFill {
        objectName: "RootSelectionLayer"
        fillColor: Colors.brushHubTreeSelected
        visible: rootStrip.tree !== null && rootStrip.tree.isRootSelected
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: StudioTheme.inputBorder
        enabled: false
    }
    MouseArea {
        id: rootArea
        objectName: "RootStripArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onPressed: mouse => rootStrip.rootPressed(mouse.button)
        onEntered: {
            if (rootStrip.tree !== null)
                rootStrip.tree.isRootHovered = true
        }
        onExited: {
            if (rootStrip.tree !== null)
                rootStrip.tree.isRootHovered = false
        }
    }
    HubToolTip { text: "Project root. Click to select every item."; shown: rootArea.containsMouse }
    RowLayout {
        id: rootRow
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
            path: "M10,4H4C2.9,4 2,4.9 2,6V18C2,19.1 2.9,20 4,20H20C21.1,20 22,19.1 22,18V8C22,6.9 21.1,6 20,6H12L10,4Z"
            fillColor: Colors.brushAccent
        }
        Text {
            objectName: "RootTitleText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: rootStrip.joinedHub !== null ? rootStrip.joinedHub.title : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Colors.brushTextPrimary
        }
        BusyIndicator {
            id: rootSpinner
            objectName: "RemoteRootSpinner"
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            Layout.alignment: Qt.AlignVCenter
            padding: 0
            visible: rootStrip.tree !== null && rootStrip.tree.isLoading
            running: visible
            HoverHandler { id: spinnerHover }
            HubToolTip { text: "Loading project files..."; shown: spinnerHover.hovered }
        }
    }
}
