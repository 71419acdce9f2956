import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The shared controls in their main states in one window; under Xvfb its picture is kept as an artifact.
TestCase {
    id: testCase
    name: "SharedControlsScreenshot"
    when: true

    Component {
        id: windowComponent
        Window {
            id: window
            width: 720
            height: 500
            color: Colors.brushSurface1
            title: "Shared controls"

            property alias strip: strip
            property alias peerOnly: peerOnly
            property alias filledPicker: filledPicker
            property alias focusedSwitch: focusedSwitch
            property alias tip: tip
            property var emptyModel: ControlsHarness.picker()
            property var filledModel: ControlsHarness.picker()

            Column {
                x: 24
                y: 24
                spacing: 18

                Row {
                    spacing: 28
                    ConnectionStatusIndicator { objectName: "indicatorNone"; font.pixelSize: 12 }
                    ConnectionStatusIndicator { objectName: "indicatorDirect"; route: 1; font.pixelSize: 12 }
                    ConnectionStatusIndicator { objectName: "indicatorRelay"; route: 2; font.pixelSize: 12 }
                    ConnectionStatusIndicator {
                        route: 2
                        label: "Relay eu-west (TURN over TLS)"
                        font.pixelSize: 12
                    }
                }

                // The switch off, on, and on with the keyboard's focus ring; a tooltip shown over its label.
                Row {
                    spacing: 28
                    StudioSwitch { objectName: "switchOff"; text: "Auto-accept" }
                    StudioSwitch { objectName: "switchOn"; text: "Sharing"; checked: true }
                    StudioSwitch { id: focusedSwitch; objectName: "switchFocused"; text: "Webhooks"; checked: true }
                    Text {
                        text: "Copy invite code"
                        textFormat: Text.PlainText
                        color: Colors.brushTextSecondary
                        HubToolTip { id: tip; text: parent.text; delay: 0 }
                    }
                }

                WorkspaceBrandingView {
                    id: strip
                    logoCache: ControlsHarness.logoCache()
                    branding: ControlsHarness.branding({
                        localName: "Acme Research", remoteName: "Globex International Holdings Worldwide",
                        hasLocalWorkspace: true, hasPeer: true,
                        localLogo: "https://logos.test/acme.png", remoteLogo: "https://logos.test/globex.png" })
                }

                WorkspaceBrandingView {
                    id: peerOnly
                    logoCache: ControlsHarness.logoCache()
                    branding: ControlsHarness.branding({ remoteName: "Initech", hasPeer: true,
                                                         remoteLogo: "https://logos.test/none.png" })
                }

                Row {
                    spacing: 16
                    Rectangle {
                        width: 320
                        height: 160
                        radius: 12
                        color: Colors.brushSurface2
                        UploadPickerView {
                            anchors.fill: parent
                            anchors.margins: 10
                            viewModel: window.emptyModel
                        }
                    }
                    Rectangle {
                        width: 320
                        height: 160
                        radius: 12
                        color: Colors.brushSurface2
                        UploadPickerView {
                            id: filledPicker
                            anchors.fill: parent
                            anchors.margins: 10
                            viewModel: window.filledModel
                        }
                    }
                }
            }
        }
    }

    function test_shared_controls() {
        var window = createTemporaryObject(windowComponent, testCase)
        verify(window)
        ControlsHarness.stage(window.filledModel.items, "/home/ann/Projects/launch/report-final.pdf")
        ControlsHarness.stage(window.filledModel.items, "/home/ann/Pictures")
        ControlsHarness.stage(window.filledModel.items,
                              "/home/ann/Videos/recordings/2026/conference-keynote-full-length-master-copy.mov")
        window.show()
        tryCompare(window, "visible", true)
        tryCompare(window.strip.viewModel.localLogo, "hasImage", true, 5000)
        tryCompare(window.strip.viewModel.remoteLogo, "hasImage", true, 5000)
        tryCompare(window.peerOnly.viewModel.remoteLogo, "state", 3, 5000)
        verify(findChild(window.peerOnly, "RemoteWorkspaceIcon").visible)
        verify(!findChild(window.peerOnly, "LocalBrand").visible)
        tryVerify(function () { return findChild(window.filledPicker, "ItemList").count === 3 }, 5000)
        window.requestActivate()
        window.focusedSwitch.forceActiveFocus(Qt.TabFocusReason)
        verify(findChild(window.focusedSwitch, "switchFocusRing").visible)
        window.tip.shown = true
        tryCompare(window.tip, "opened", true, 5000)
        verify(Qt.colorEqual(findChild(findChild(window.contentItem, "switchOn"), "switchTrack").color, Colors.brushAccent))
        verify(!Qt.colorEqual(findChild(findChild(window.contentItem, "switchOff"), "switchTrack").color, Colors.brushAccent))
        waitForRendering(window.contentItem)
        Harness.saveScreenshot(window, "shared-controls")
        window.close()
    }
}
