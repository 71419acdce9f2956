import QtQuick
import QtTest
import Brevantix

// The workspace branding strip: its three shapes, cut names, and the logo loads that follow its place in a window,
// over counting logo caches (a scripted one and the application's cache over the stand-in's logo host).
Item {
    id: root
    width: 600
    height: 200

    Component {
        id: viewComponent
        WorkspaceBrandingView {}
    }

    Component {
        id: rowComponent
        Row {
            property alias view: strip
            property alias marker: after
            WorkspaceBrandingView { id: strip; logoCache: ControlsHarness.logoCache() }
            Rectangle { id: after; width: 10; height: 10 }
        }
    }

    SignalSpy { id: localImageSpy; signalName: "hasImageChanged" }

    TestCase {
        name: "WorkspaceBrandingView"
        when: windowShown

        readonly property string localUrl: "https://logos.test/acme.png"
        readonly property string remoteUrl: "https://logos.test/globex.png"

        function branding(members) { return ControlsHarness.branding(members) }

        function make(parent, cache) {
            var view = createTemporaryObject(viewComponent, parent, { logoCache: cache })
            verify(view)
            return view
        }

        function part(view, name) {
            var found = findChild(view, name)
            verify(found, name)
            return found
        }

        function test_shapes_data() {
            return [
                { tag: "default", members: null, visible: false, local: false, divider: false, remote: false },
                { tag: "own workspace only",
                  members: { localName: "Acme", remoteName: "Acme", hasLocalWorkspace: true, hasPeer: true,
                             sameWorkspace: true },
                  visible: true, local: true, divider: false, remote: false },
                { tag: "own, divider and peer",
                  members: { localName: "Acme", remoteName: "Globex", hasLocalWorkspace: true, hasPeer: true },
                  visible: true, local: true, divider: true, remote: true },
                { tag: "peer only when the own name is blank",
                  members: { localName: "  ", remoteName: "Globex", hasPeer: true },
                  visible: true, local: false, divider: false, remote: true },
                { tag: "peer elsewhere with a blank name",
                  members: { localName: "Acme", remoteName: " ", hasLocalWorkspace: true, hasPeer: true },
                  visible: true, local: true, divider: false, remote: false },
            ]
        }

        function test_shapes(data) {
            var row = createTemporaryObject(rowComponent, root)
            var view = row.view
            if (data.members)
                view.branding = branding(data.members)
            compare(view.visible, data.visible, "view")
            compare(part(view, "LocalBrand").visible, data.local, "own brand")
            compare(part(view, "BrandingDividerCell").visible, data.divider, "divider")
            compare(part(view, "RemoteBrand").visible, data.remote, "peer brand")
            if (!data.visible) {
                compare(view.width, 0)
                tryCompare(row.marker, "x", 0, 5000, "the strip takes no room in its row")
            } else {
                tryVerify(function () { return view.width > 0 && row.marker.x === view.width }, 5000)
            }
            if (data.local)
                compare(part(view, "LocalWorkspaceName").text, "Acme")
            if (data.remote)
                compare(part(view, "RemoteWorkspaceName").text, "Globex")
            // The brand that shows has its building icon until a logo arrives.
            if (data.local)
                verify(part(view, "LocalWorkspaceIcon").visible)
        }

        function test_long_name_is_cut_and_the_tooltip_shows_it_whole() {
            var view = make(root, ControlsHarness.logoCache())
            var longName = "The <i>International</i> Consolidated Widget and Gadget Manufacturers Association"
            view.branding = branding({ localName: "Acme", remoteName: longName, hasLocalWorkspace: true,
                                       hasPeer: true })
            var name = part(view, "RemoteWorkspaceName")
            compare(name.text, longName)
            compare(name.textFormat, Text.PlainText)
            compare(name.width, 150)
            verify(name.truncated)
            verify(!part(view, "LocalWorkspaceName").truncated)

            var tip = part(view, "RemoteWorkspaceNameToolTip")
            compare(tip.text, longName)
            // The pointer goes where the name is once the strip is laid out, and stays over it through the delay.
            tryVerify(() => view.width > 0)
            waitForRendering(view)
            mouseMove(name, 10, name.height / 2)
            tryCompare(tip, "visible", true, 5000)
            compare(tip.contentItem.text, longName)
            compare(tip.contentItem.textFormat, Text.PlainText)
            mouseMove(root, 5, 190)
            tryCompare(tip, "visible", false, 5000)
        }

        function test_loads_start_only_in_a_window() {
            var cache = ControlsHarness.logoCache()
            var view = make(null, cache)
            verify(!view.isAttached)
            view.branding = branding({ localName: "Acme", remoteName: "Globex", hasLocalWorkspace: true,
                                       hasPeer: true, localLogo: localUrl, remoteLogo: remoteUrl })
            wait(0)
            compare(cache.totalLoads, 0, "no load while in no window")

            view.parent = root
            verify(view.isAttached)
            tryCompare(cache, "totalLoads", 2, 5000)
            compare(cache.loads(localUrl), 1)
            compare(cache.loads(remoteUrl), 1)
            tryCompare(part(view, "LocalWorkspaceLogo"), "visible", true, 5000)
            tryCompare(part(view, "RemoteWorkspaceLogo"), "visible", true, 5000)
            tryCompare(part(view, "LocalWorkspaceLogo"), "status", Image.Ready, 5000)
            verify(!part(view, "LocalWorkspaceIcon").visible)
            verify(!part(view, "RemoteWorkspaceIcon").visible)
            verify(ControlsHarness.logoTimersActive(view))

            // Leaving the window stops the timers and drops the images.
            view.parent = null
            verify(!view.isAttached)
            verify(!ControlsHarness.logoTimersActive(view))
            verify(!view.viewModel.localLogo.hasImage)
            verify(!view.viewModel.remoteLogo.hasImage)
            compare(view.viewModel.localLogo.imageSource, "")
            verify(part(view, "LocalWorkspaceIcon").visible)
            verify(!part(view, "LocalWorkspaceLogo").visible)
            verify(part(view, "RemoteWorkspaceIcon").visible)

            // Coming back loads again.
            view.parent = root
            tryCompare(cache, "totalLoads", 4, 5000)
            tryCompare(part(view, "LocalWorkspaceLogo"), "visible", true, 5000)
        }

        function test_an_equal_branding_starts_no_load() {
            var cache = ControlsHarness.logoCache()
            var view = make(root, cache)
            var members = { localName: "Acme", hasLocalWorkspace: true, localLogo: localUrl }
            view.branding = branding(members)
            tryCompare(view.viewModel.localLogo, "hasImage", true, 5000)
            compare(cache.totalLoads, 1)

            localImageSpy.target = view.viewModel.localLogo
            localImageSpy.clear()
            view.branding = branding(members)
            wait(0)
            compare(cache.totalLoads, 1)
            compare(localImageSpy.count, 0, "the shown logo is kept")
            verify(view.viewModel.localLogo.hasImage)
        }

        function test_a_changed_remote_url_reloads_only_that_logo() {
            var cache = ControlsHarness.logoCache()
            var view = make(root, cache)
            var members = { localName: "Acme", remoteName: "Globex", hasLocalWorkspace: true, hasPeer: true,
                            localLogo: localUrl, remoteLogo: remoteUrl }
            view.branding = branding(members)
            tryCompare(view.viewModel.remoteLogo, "hasImage", true, 5000)
            tryCompare(view.viewModel.localLogo, "hasImage", true, 5000)

            localImageSpy.target = view.viewModel.localLogo
            localImageSpy.clear()
            var newer = "https://logos.test/globex-2.png"
            members.remoteLogo = newer
            view.branding = branding(members)
            tryCompare(cache, "totalLoads", 3, 5000)
            compare(cache.loads(newer), 1)
            compare(cache.loads(localUrl), 1)
            compare(cache.loads(remoteUrl), 1)
            tryCompare(view.viewModel.remoteLogo, "hasImage", true, 5000)
            compare(localImageSpy.count, 0, "the own logo is kept")
        }

        function test_a_logo_that_cannot_be_had_keeps_the_icon() {
            var cache = ControlsHarness.logoCache()
            var view = make(root, cache)
            view.branding = branding({ localName: "Acme", hasLocalWorkspace: true,
                                       localLogo: "https://logos.test/none.png" })
            tryCompare(view.viewModel.localLogo, "state", 3, 5000)
            verify(part(view, "LocalWorkspaceIcon").visible)
            verify(!part(view, "LocalWorkspaceLogo").visible)
        }

        function test_logo_from_the_stand_in_logo_host() {
            var cache = ControlsHarness.standInLogoCache()
            var view = make(root, cache)
            var url = ControlsHarness.logoHostUrl()
            view.branding = branding({ localName: "Acme", hasLocalWorkspace: true, localLogo: url })
            var logo = part(view, "LocalWorkspaceLogo")
            tryCompare(logo, "status", Image.Ready, 30000)
            tryCompare(logo, "visible", true, 5000)
            compare(cache.loads(url), 1)
            compare(logo.implicitWidth, 128)
            verify(!part(view, "LocalWorkspaceIcon").visible)
        }
    }
}
