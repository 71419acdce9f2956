import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// The settings page over the real main window view model (a temporary database, the stand-in's account API):
// the enabling rules, the webhook card, the container presentation, the reflow of the policy selectors and leaving
// with and without saving.
Item {
    id: root
    width: 1300
    height: 800

    property QtObject vm: null

    SettingsPage {
        id: settings
        anchors.fill: parent
        visible: !!root.vm && root.vm.state === AppState.settings
        viewModel: root.vm
    }

    // The policy explanations over a scripted model, for texts the model never holds; and the same row written
    // out by hand, to measure it against.
    QtObject {
        id: scripted
        property var receivePolicyExplanations: []
    }
    SettingsPage {
        id: scriptedPage
        x: -3000
        width: 1300
        height: 800
        viewModel: scripted
    }

    TestCase {
        name: "SettingsPage"
        when: windowShown

        readonly property int slow: 20000

        function start(container) {
            root.vm = null
            root.vm = ControlsHarness.accountModel(container)
            tryCompare(root.vm, "state", AppState.lobby, slow)
        }
        function init() {
            start(false)
        }
        function cleanup() {
            root.width = 1300
            root.vm = null
        }

        function element(name) {
            var found = findChild(settings, name)
            verify(found, name)
            return found
        }
        // Scrolls the page until the item is in view.
        function reveal(item) {
            var flick = settings.contentItem
            var top = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.max(0, Math.min(top - 8, flick.contentHeight - flick.height))
        }
        function click(name) {
            var item = element(name)
            reveal(item)
            mouseClick(item)
        }
        function typeInto(name, text) {
            var field = element(name)
            reveal(field)
            field.forceActiveFocus()
            field.selectAll()
            if (text === "")
                keyClick(Qt.Key_Backspace)
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }
        function openSettings() {
            root.vm.settings.openSettingsCommand.execute(undefined)
            tryCompare(root.vm, "state", AppState.settings, slow)
        }
        function signIn(email) {
            root.vm.loginEmail = email
            root.vm.loginPassword = "pw"
            root.vm.loginCommand.execute(undefined)
            tryCompare(root.vm, "isLoggedIn", true, slow)
        }
        function toastTitles() {
            var titles = []
            for (var i = 0; i < root.vm.toasts.count; ++i)
                titles.push(root.vm.toasts.get(i).title)
            return titles
        }

        // Each check box enables its own boxes; unticking keeps what they hold.
        function test_check_boxes_enable_their_boxes_data() {
            return [
                { tag: "upload limit", box: "uploadLimitCheckBox", targets: ["uploadLimitField", "uploadLimitUnit"],
                  field: "uploadLimitField", member: "isUploadLimitEnabled" },
                { tag: "download limit", box: "downloadLimitCheckBox",
                  targets: ["downloadLimitField", "downloadLimitUnit"], field: "downloadLimitField",
                  member: "isDownloadLimitEnabled" },
                { tag: "preferred ports", box: "useFixedPortCheckBox", targets: ["fixedPortField"],
                  field: "fixedPortField", member: "useFixedPort" },
            ]
        }

        function test_check_boxes_enable_their_boxes(data) {
            openSettings()
            var before = root.vm.settings[data.member]
            for (var round = 0; round < 2; ++round) {
                var on = root.vm.settings[data.member]
                compare(element(data.box).checked, on)
                for (var i = 0; i < data.targets.length; ++i)
                    compare(element(data.targets[i]).enabled, on, data.targets[i])
                if (on)
                    typeInto(data.field, "12")
                click(data.box)
                compare(root.vm.settings[data.member], !on)
            }
            compare(root.vm.settings[data.member], before)
            compare(element(data.field).text, "12", "unticking keeps the contents")
            // The note stays whatever the boxes say.
            verify(element("unitNote").visible)
            compare(element("uploadLimitUnit").count, 2)
            compare(element("uploadLimitUnit").textAt(0), "MB/s")
            compare(element("uploadLimitUnit").textAt(1), "Mbps")
        }

        // While the workspace's port default is fetched, the port check box and group are off and the button
        // tells so; without a workspace that supplies ports the button is absent.
        function test_port_group_waits_for_the_workspace_default() {
            openSettings()
            verify(!element("resetWorkspacePortsButton").visible)
            verify(element("useFixedPortCheckBox").enabled)
            verify(element("portGroup").enabled)
            root.vm.settings.closeSettingsCommand.execute(undefined)
            tryCompare(root.vm, "state", AppState.lobby, slow)

            signIn("hooks@studio.test")
            openSettings()
            var reset = element("resetWorkspacePortsButton")
            verify(reset.visible)
            compare(reset.text, "Reset to workspace default")
            ControlsHarness.delayAccountEndpoint("account", 1500)
            click("resetWorkspacePortsButton")
            tryCompare(reset, "text", "Fetching workspace default…", slow)
            verify(!element("useFixedPortCheckBox").enabled)
            verify(!element("portGroup").enabled)
            verify(!element("fixedPortField").enabled)
            tryCompare(element("portGroup"), "enabled", true, slow)
            compare(reset.text, "Reset to workspace default")
            compare(element("portPreferenceDescription").text, "Workspace default restored. Save to apply it.")
            compare(element("fixedPortField").text, "40000-40099")
        }

        function test_webhook_card_data() {
            return [
                { tag: "signed out", email: "", enabled: false, url: "Not configured", hint: true },
                { tag: "no workspace", email: "solo@studio.test", enabled: false, url: "Not configured", hint: true },
                { tag: "workspace without webhook", email: "twofa@studio.test", code: "123456", enabled: false,
                  url: "Not configured", hint: true },
                { tag: "workspace webhook", email: "hooks@studio.test", enabled: true,
                  url: "https://hooks.studio.test/quick?team=7&kind=<b>all</b>", hint: false },
            ]
        }

        function test_webhook_card(data) {
            if (data.code) {
                // The second step comes from the account page.
                root.vm.openAccountCommand.execute(undefined)
                tryCompare(root.vm, "state", AppState.account, slow)
                root.vm.loginEmail = data.email
                root.vm.loginPassword = "pw"
                root.vm.loginCommand.execute(undefined)
                tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
                root.vm.loginOtpCode = data.code
                root.vm.loginCommand.execute(undefined)
                tryCompare(root.vm, "isLoggedIn", true, slow)
                tryCompare(root.vm, "state", AppState.lobby, slow)
            } else if (data.email !== "") {
                signIn(data.email)
            }
            openSettings()
            var toggle = element("SettingsWebhookToggle")
            compare(toggle.enabled, data.enabled)
            var address = element("webhookUrlText")
            compare(address.text, data.url, "in full, as plain text")
            compare(address.textFormat, TextEdit.PlainText)
            verify(address.selectByMouse)
            compare(element("webhookMissingHint").visible, data.hint)
            if (!data.enabled) {
                verify(!toggle.checked)
                return
            }
            // The switch writes the stored switch only with a webhook address.
            var was = toggle.checked
            click("SettingsWebhookToggle")
            compare(root.vm.settings.effectiveWebhookEnabled, !was)
            compare(toggle.checked, !was)
            // The address can be selected for copying.
            address.selectAll()
            compare(address.selectedText, data.url)
        }

        function test_logs_card_only_outside_the_container_data() {
            return [
                { tag: "desktop", container: false, logs: true },
                { tag: "container", container: true, logs: false },
            ]
        }

        function test_logs_card_only_outside_the_container(data) {
            start(data.container)
            openSettings()
            compare(element("logsCard").visible, data.logs)
            compare(element("seeLogsButton").visible, data.logs)
        }

        // The selector grid stacks its three selectors below 1080 pixels and sets them in a row from 1080.
        function test_policy_selectors_reflow_at_1080_data() {
            return [
                { tag: "1079", width: 1079, row: false },
                { tag: "1080", width: 1080, row: true },
                { tag: "1400", width: 1400, row: true },
            ]
        }

        function test_policy_selectors_reflow_at_1080(data) {
            openSettings()
            var grid = element("ReceivePolicySelectors")
            root.width += data.width - grid.width
            tryCompare(grid, "width", data.width)
            var cells = [element("quickReceivePolicySelector"), element("hubClientReceivePolicySelector"),
                         element("hubServerReceivePolicySelector")]
            tryVerify(function() {
                var ys = cells.map(function(c) { return c.mapToItem(grid, 0, 0).y })
                var xs = cells.map(function(c) { return c.mapToItem(grid, 0, 0).x })
                return data.row ? ys[0] === ys[1] && ys[1] === ys[2] && xs[0] < xs[1] && xs[1] < xs[2]
                                : ys[0] < ys[1] && ys[1] < ys[2] && xs[0] === xs[1] && xs[1] === xs[2]
            })
            // The explanations stay in policy order whatever the width.
            var rows = findChild(settings, "ReceivePolicyExplanations")
            var names = root.vm.receivePolicyNames
            compare(rows.children.length - 1, names.length)  // the rows and their repeater
            for (var i = 0; i < names.length; ++i)
                verify(shownText(rows.children[i]).indexOf(names[i]) >= 0, names[i])
        }

        // What a paragraph of runs shows: its markup without the tags, entities read back. A run that was not
        // escaped loses its markup characters here.
        function shownText(paragraph) {
            compare(paragraph.textFormat, Text.StyledText)
            return paragraph.text.replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">")
                                 .replace(/&quot;/g, "\"").replace(/&amp;/g, "&")
        }

        // The names and descriptions are shown as they are written, markup characters and all; the bold name and its
        // explanation share one line when they fit.
        function test_policy_explanations_show_their_text_data() {
            return [
                { tag: "apostrophe", name: "Don't ask", description: "It's the sender's call.",
                  bold: "<b>Don't ask</b>" },
                { tag: "markup characters", name: "<i>Ask</i>", description: 'a & b "quoted" <br> &amp;',
                  bold: "<b>&lt;i&gt;Ask&lt;/i&gt;</b>" },
            ]
        }

        function test_policy_explanations_show_their_text(data) {
            scripted.receivePolicyExplanations = [{ name: data.name, description: data.description }]
            var row = findChild(scriptedPage, "policyExplanation")
            verify(row)
            compare(shownText(row), data.name + "\u00a0:\u00a0\u00a0" + data.description)
            verify(row.text.indexOf(data.bold) >= 0, "the name is bold")
            compare(row.lineCount, 1, "one line, not a block for the name and one for its text")
            scripted.receivePolicyExplanations = []
        }

        // The port note is one paragraph: its sentences run on after the bold words instead of starting new blocks.
        function test_port_note_is_one_paragraph() {
            openSettings()
            var note = element("portRangeNote")
            var shown = shownText(note)
            verify(shown.indexOf("We recommend\u00a0around 100 ports. Each connection reserves its own UDP port") >= 0,
                   shown)
            verify(note.text.indexOf("<b>around 100 ports</b>") >= 0)
            verify(note.text.indexOf("<b>Separate ports or ranges with commas.</b>") >= 0)
        }

        // The support link goes to the one support page, the one the connection help names (this runner sets it
        // apart from the web site).
        function test_support_link_is_the_support_page() {
            openSettings()
            var support = root.vm.supportPageUrl
            verify(support.indexOf("https://") === 0)
            verify(support !== root.vm.webSiteUrl + "/support")
            var link = element("supportLinkButton")
            compare(link.url, support)
            compare(link.text, support.substring("https://".length))
        }

        // Every settings control (its shown value) and the member of the settings model it edits.
        readonly property var settingsControls: [
            { name: "uploadLimitCheckBox", shown: "checked", member: "isUploadLimitEnabled" },
            { name: "uploadLimitField", shown: "text", member: "uploadLimitValueText" },
            { name: "uploadLimitUnit", shown: "currentIndex", member: "uploadLimitUnitIndex" },
            { name: "downloadLimitCheckBox", shown: "checked", member: "isDownloadLimitEnabled" },
            { name: "downloadLimitField", shown: "text", member: "downloadLimitValueText" },
            { name: "downloadLimitUnit", shown: "currentIndex", member: "downloadLimitUnitIndex" },
            { name: "useFixedPortCheckBox", shown: "checked", member: "useFixedPort" },
            { name: "fixedPortField", shown: "text", member: "fixedPortText" },
            { name: "autoAcceptCheckBox", shown: "checked", member: "autoAcceptTransfers" },
            { name: "quickReceivePolicySelector", shown: "currentIndex", member: "quickReceivePolicyIndex" },
            { name: "hubClientReceivePolicySelector", shown: "currentIndex", member: "hubClientReceivePolicyIndex" },
            { name: "hubServerReceivePolicySelector", shown: "currentIndex", member: "hubServerReceivePolicyIndex" },
            { name: "settingsFolderPicker", shown: "currentText", member: "autoAcceptReceiverPath" },
            { name: "SettingsWebhookToggle", shown: "checked", member: "effectiveWebhookEnabled" },
        ]
        // What each control shows and what the model holds.
        function settingsValues() {
            var values = {}
            for (var i = 0; i < settingsControls.length; ++i) {
                var c = settingsControls[i]
                values[c.name] = { shown: element(c.name)[c.shown], held: root.vm.settings[c.member] }
            }
            return values
        }
        function compareSettings(actual, expected, when) {
            for (var i = 0; i < settingsControls.length; ++i) {
                var name = settingsControls[i].name
                compare(actual[name].shown, expected[name].shown, name + " shown " + when)
                compare(actual[name].held, expected[name].held, name + " held " + when)
            }
        }

        // Flips the check box and types the text into the box it enables (while the box is enabled).
        function flipWithText(box, field, text) {
            if (element(box).checked) {
                typeInto(field, text)
                click(box)
            } else {
                click(box)
                typeInto(field, text)
            }
        }

        // "Exit without saving" puts every control back to the stored settings at once (before the page is opened
        // again, which reads them anew); "Exit and save" refuses an invalid limit and keeps the page, then stores a
        // valid one.
        function test_exit_with_and_without_saving() {
            // Signed in to a workspace with a webhook, so its switch can be changed too.
            signIn("hooks@studio.test")
            openSettings()
            click("uploadLimitCheckBox")
            typeInto("uploadLimitField", "abc")
            click("saveSettingsButton")
            tryVerify(function() { return toastTitles().indexOf("Error") >= 0 }, slow)
            compare(root.vm.state, AppState.settings)
            typeInto("uploadLimitField", "10")
            element("quickReceivePolicySelector").activated(3)
            click("saveSettingsButton")
            tryCompare(root.vm, "state", AppState.lobby, slow)
            tryVerify(function() { return toastTitles().indexOf("Success") >= 0 }, slow)

            openSettings()
            var stored = settingsValues()
            compare(stored.uploadLimitCheckBox.shown, true)
            compare(stored.uploadLimitField.shown, "10")
            compare(stored.quickReceivePolicySelector.shown, 3)

            // Every control changed, then left without saving.
            flipWithText("uploadLimitCheckBox", "uploadLimitField", "77")
            element("uploadLimitUnit").activated(1)
            flipWithText("downloadLimitCheckBox", "downloadLimitField", "5")
            element("downloadLimitUnit").activated(1)
            flipWithText("useFixedPortCheckBox", "fixedPortField", "41000-41010")
            click("autoAcceptCheckBox")
            element("quickReceivePolicySelector").activated(4)
            element("hubClientReceivePolicySelector").activated(1)
            element("hubServerReceivePolicySelector").activated(3)
            // As a folder chosen with "Browse...".
            root.vm.settings.autoAcceptReceiverPath = "/srv/elsewhere"
            click("SettingsWebhookToggle")
            var changed = settingsValues()
            for (var name in changed) {
                verify(changed[name].shown !== stored[name].shown, name + " shows the change")
                verify(changed[name].held !== stored[name].held, name + " holds the change")
            }
            compare(changed.settingsFolderPicker.shown, "/srv/elsewhere")
            click("closePageButton")
            tryCompare(root.vm, "state", AppState.lobby, slow)
            compareSettings(settingsValues(), stored, "on leaving")

            openSettings()
            compareSettings(settingsValues(), stored, "on the next visit")
        }
    }
}
