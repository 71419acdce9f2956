import QtQuick
import QtQuick.Layouts
import Brevantix

// The tree card's top strip: the project root (its name, and "(root)" while it is the drop target) under its
// hover, selection and drop fills. A left press goes to the view; a right click asks for the root menu.
Item {
    id: rootStrip
    objectName: "RootStrip"

    property HubProjectEditorViewModel viewModel: null
    // The view that takes the strip's pointer input.
    property HubFileSystemViewBase view: null
    property string folderPath

    // A right click at (x, y) of the strip.
    signal rootMenuRequested(real x, real y)

    Layout.fillWidth: true
    implicitHeight: rootContent.implicitHeight + 16

    HoverHandler { id: rootHover; cursorShape: Qt.PointingHandCursor }
    // The root menu on a right click.
    TapHandler {
        objectName: "RootStripMenuHandler"
        acceptedButtons: Qt.RightButton
        onTapped: (point) => rootStrip.rootMenuRequested(point.position.x, point.position.y)
    }
    // --- Pointer input: a left press toggles the root selection and stays unhandled.
    HoverHandler {
        objectName: "RootStripHover"
        onHoveredChanged: rootStrip.view.rootStripHovered(hovered)
    }
    TapHandler {
        objectName: "RootStripTap"
        acceptedButtons: Qt.LeftButton
        onPressedChanged: {
            if (pressed)
                rootStrip.view.rootStripPressed(Qt.LeftButton)
        }
    }
    HubToolTip {
        text: "Project root. Click to select all items if you want to delete everything."
        shown: rootHover.hovered
    }
    HubTopRoundedFill { objectName: "RootStripFill"; fillColor: Colors.brushSurface1 }
    HubTopRoundedFill {
        objectName: "RootHoverOverlay"
        fillColor: Colors.brushHubTreeHover
        visible: rootStrip.viewModel !== null && rootStrip.viewModel.isRootHovered
    }
    HubTopRoundedFill {
        objectName: "RootSelectionOverlay"
        fillColor: Colors.brushHubTreeSelected
        visible: rootStrip.viewModel !== null && rootStrip.viewModel.isRootSelected
    }
    HubTopRoundedFill {
        objectName: "RootDropOverlay"
        fillColor: "#1F4C9EFF"
        visible: rootStrip.viewModel !== null && rootStrip.viewModel.isRootDropTarget
        Rectangle {
            objectName: "RootDropUnderline"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 2
            color: Colors.brushAccent
        }
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        // The hairline's lower stop.
        color: "#14FFFFFF"
    }
    RowLayout {
        id: rootContent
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
            path: rootStrip.folderPath
            fillColor: Colors.brushAccent
        }
        Text {
            objectName: "ProjectNameText"
            Layout.alignment: Qt.AlignVCenter
            Layout.maximumWidth: rootContent.width - 100
            text: rootStrip.viewModel !== null ? rootStrip.viewModel.projectName : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: Font.DemiBold
            font.family: StudioTheme.codeFontFamily
            color: Colors.brushTextPrimary
        }
        Text {
            objectName: "RootLabel"
            Layout.alignment: Qt.AlignVCenter
            text: "(root)"
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Colors.brushTextSecondary
            visible: rootStrip.viewModel !== null && rootStrip.viewModel.isRootDropTarget
        }
        Item { Layout.fillWidth: true }
    }
}
