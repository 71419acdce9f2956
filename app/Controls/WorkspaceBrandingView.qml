import QtQuick
import QtQuick.Controls
import Brevantix

// Whose workspaces a connection involves: the own workspace (logo and name), and when the peer belongs to another
// workspace, a divider and the peer's. Hosts set `branding` (a PeerBrandingValue); the base item runs the logos'
// view model while the strip is in a window and hides the strip, taking no space, while there is nothing to show.
WorkspaceBrandingViewBase {
    id: view

    readonly property var model: viewModel

    implicitWidth: visible ? brandingRoot.implicitWidth : 0
    implicitHeight: visible ? brandingRoot.implicitHeight : 0

    component BrandName: Text {
        id: name
        property alias toolTipItem: tip
        readonly property bool hovered: hover.hovered
        width: Math.min(implicitWidth, 150)
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
        HoverHandler { id: hover }
        HubToolTip {
            id: tip
            text: name.text
            shown: hover.hovered
        }
    }

    component LogoFrame: Item {
        id: frame
        property var logo: null
        property alias image: logoImage
        property alias fallback: logoIcon
        width: 40
        height: 40
        anchors.verticalCenter: parent.verticalCenter
        Image {
            id: logoImage
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            asynchronous: false
            cache: false
            source: frame.logo ? frame.logo.imageSource : ""
            visible: frame.logo ? frame.logo.hasImage : false
        }
        ShapeIcon {
            id: logoIcon
            anchors.centerIn: parent
            width: 22
            height: 22
            bounds: Qt.rect(2, 3, 20, 18)
            path: "M12,7V3H2V21H22V7H12M6,19H4V17H6M6,15H4V13H6M6,11H4V9H6M6,7H4V5H6M10,19H8V17H10M10,15H8V13H10M10,11H8V9H10M10,7H8V5H10M20,19H12V17H14V15H12V13H14V11H12V9H20V19M18,11H16V13H18M18,15H16V17H18Z"
            fillColor: Colors.brushTextSecondary
            visible: frame.logo ? frame.logo.showFallback : true
        }
    }

    Row {
        id: brandingRoot
        objectName: "BrandingRoot"
        anchors.verticalCenter: parent.verticalCenter
        visible: view.branding.hasBranding

        Row {
            id: localBrand
            objectName: "LocalBrand"
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            visible: view.branding.showLocalBranding

            LogoFrame {
                logo: view.model ? view.model.localLogo : null
                image.objectName: "LocalWorkspaceLogo"
                fallback.objectName: "LocalWorkspaceIcon"
            }
            BrandName {
                objectName: "LocalWorkspaceName"
                text: view.branding.localDisplayName
                toolTipItem.objectName: "LocalWorkspaceNameToolTip"
            }
        }

        Item {
            objectName: "BrandingDividerCell"
            anchors.verticalCenter: parent.verticalCenter
            visible: view.branding.showDivider
            width: 1 + 24
            height: 24
            HairlineBorder {
                objectName: "BrandingDivider"
                x: 12
                width: 1
                height: 24
                borderWidth: 1
            }
        }

        Row {
            id: remoteBrand
            objectName: "RemoteBrand"
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            visible: view.branding.showRemoteBranding

            LogoFrame {
                logo: view.model ? view.model.remoteLogo : null
                image.objectName: "RemoteWorkspaceLogo"
                fallback.objectName: "RemoteWorkspaceIcon"
            }
            BrandName {
                objectName: "RemoteWorkspaceName"
                text: view.branding.remoteDisplayName
                toolTipItem.objectName: "RemoteWorkspaceNameToolTip"
            }
        }
    }
}
