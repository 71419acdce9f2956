import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The settings page: every control shows and edits the view model's working copy; nothing is stored until
// "Exit and save". The enabling rules are plain bindings.
ScrollView {
    id: page
    property QtObject viewModel
    readonly property QtObject vm: viewModel
    // The page's own fields and commands: the window model's settings child.
    readonly property QtObject settings: vm ? vm.settings : null
    readonly property string siteUrl: vm && vm.webSiteUrl ? vm.webSiteUrl : ""
    // The support page's address (the one the connection help names) and its caption (without its scheme).
    readonly property string supportUrl: textOf("supportPageUrl")
    readonly property string supportCaption: supportUrl.replace(/^[a-zA-Z]+:\/\//, "")

    function run(command, parameter) {
        if (command && command.canExecute)
            command.execute(parameter)
    }
    // Reads of a member of `model`, the window model when none is given.
    function flag(name, model) {
        const source = model === undefined ? vm : model
        return !!source && source[name] === true
    }
    function textOf(name, model) {
        const source = model === undefined ? vm : model
        return source && source[name] !== undefined && source[name] !== null ? String(source[name]) : ""
    }
    function indexOf(name, model) {
        const source = model === undefined ? vm : model
        return source && typeof source[name] === "number" ? source[name] : 0
    }

    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: page.availableWidth
        spacing: 16

        // Automatic start.
        Card {
            objectName: "startupCard"
            Layout.topMargin: 4
            spacing: 8
            OptionCheckBox {
                objectName: "AutomaticStartupCheckBox"
                text: "Start Brevantix automatically"
                checked: page.flag("startAutomatically", page.settings)
                enabled: page.flag("canEditAutomaticStartup", page.settings)
                onToggled: page.settings.startAutomatically = checked
            }
            Text {
                objectName: "automaticStartupDescription"
                Layout.fillWidth: true
                text: page.textOf("automaticStartupDescription", page.settings)
                textFormat: Text.PlainText
                color: Colors.brushTextSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            OutlineButton {
                objectName: "openStartupSettingsButton"
                visible: page.flag("canOpenStartupSettings", page.settings)
                text: "Open system startup settings"
                onClicked: page.run(page.settings.openStartupSettingsCommand)
            }
        }

        // Network: the preferred UDP ports and the speed limits.
        Card {
            objectName: "networkCard"
            GridLayout {
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 28
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    spacing: 16
                    SectionCaption { text: "UDP PORTS" }
                    OptionCheckBox {
                        objectName: "useFixedPortCheckBox"
                        text: "Use preferred port ranges"
                        checked: page.flag("useFixedPort", page.settings)
                        enabled: page.flag("canEditPortSettings", page.settings)
                        onToggled: page.settings.useFixedPort = checked
                    }
                    ColumnLayout {
                        objectName: "portGroup"
                        Layout.fillWidth: true
                        spacing: 6
                        enabled: page.flag("canEditPortSettings", page.settings)
                        Text {
                            text: "Ports and ranges (10000–49000)"
                            color: Colors.brushTextSecondary
                            font.pixelSize: 12
                        }
                        StudioInput {
                            objectName: "fixedPortField"
                            Layout.fillWidth: true
                            placeholderText: "40000-40099"
                            text: page.textOf("fixedPortText", page.settings)
                            enabled: page.flag("useFixedPort", page.settings)
                            onTextEdited: page.settings.fixedPortText = text
                        }
                        InlineRuns {
                            objectName: "portRangeNote"
                            Layout.fillWidth: true
                            // Fixed text; a no-break space joins the runs.
                            model: [
                                { text: "Shared by Quick and Hub listening connections. We recommend\u00a0" },
                                { text: "around 100 ports", bold: true },
                                { text: ". Each connection reserves its own UDP port, so many concurrent connections "
                                        + "can exhaust a small range.\u00a0" },
                                { text: "Separate ports or ranges with commas.", bold: true },
                                { text: "\u00a0For example: 40000-40049, 40100-40149. Configure UDP forwarding on your "
                                        + "router and allow these ports in your firewall. If no preferred port can be "
                                        + "reserved, an automatic port is used. Changes apply to new connections." }
                            ]
                        }
                        Text {
                            objectName: "portPreferenceDescription"
                            Layout.fillWidth: true
                            text: page.textOf("portPreferenceDescription", page.settings)
                            textFormat: Text.PlainText
                            color: Colors.brushTextSecondary
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                    OutlineButton {
                        objectName: "resetWorkspacePortsButton"
                        visible: page.flag("hasPortWorkspace", page.settings)
                        text: page.textOf("resetWorkspacePortsText", page.settings)
                        onClicked: page.run(page.settings.resetToWorkspacePortDefaultCommand)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    spacing: 16
                    SectionCaption { text: "SPEED THROTTLING" }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        OptionCheckBox {
                            objectName: "uploadLimitCheckBox"
                            text: "Enable upload limit"
                            checked: page.flag("isUploadLimitEnabled", page.settings)
                            onToggled: page.settings.isUploadLimitEnabled = checked
                        }
                        LimitRow {
                            Layout.bottomMargin: 8
                            name: "upload"
                            placeholder: "Upload Limit"
                            on: page.flag("isUploadLimitEnabled", page.settings)
                            value: page.textOf("uploadLimitValueText", page.settings)
                            unit: page.indexOf("uploadLimitUnitIndex", page.settings)
                            onValueEdited: text => page.settings.uploadLimitValueText = text
                            onUnitChosen: index => page.settings.uploadLimitUnitIndex = index
                        }
                        OptionCheckBox {
                            objectName: "downloadLimitCheckBox"
                            text: "Enable download limit"
                            checked: page.flag("isDownloadLimitEnabled", page.settings)
                            onToggled: page.settings.isDownloadLimitEnabled = checked
                        }
                        LimitRow {
                            name: "download"
                            placeholder: "Download Limit"
                            on: page.flag("isDownloadLimitEnabled", page.settings)
                            value: page.textOf("downloadLimitValueText", page.settings)
                            unit: page.indexOf("downloadLimitUnitIndex", page.settings)
                            onValueEdited: text => page.settings.downloadLimitValueText = text
                            onUnitChosen: index => page.settings.downloadLimitUnitIndex = index
                        }
                        Text {
                            objectName: "unitNote"
                            Layout.topMargin: 4
                            text: "1 MB/s = 8 Mbps"
                            color: Colors.brushTextSecondary
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }

        // Receiving.
        Card {
            objectName: "receivingCard"
            spacing: 16
            SectionCaption { text: "RECEIVING" }
            OptionCheckBox {
                objectName: "autoAcceptCheckBox"
                text: "Auto-accept Quick Transfers"
                checked: page.flag("autoAcceptTransfers", page.settings)
                onToggled: page.settings.autoAcceptTransfers = checked
            }
            Column {
                objectName: "ReceivePolicyExplanations"
                Layout.fillWidth: true
                Repeater {
                    model: page.vm && page.vm.receivePolicyExplanations ? page.vm.receivePolicyExplanations : []
                    // The name bold in the primary colour, then " :  " and the description, each a plain run.
                    InlineRuns {
                        required property var modelData
                        objectName: "policyExplanation"
                        width: parent.width
                        bottomPadding: 8
                        model: [{ text: modelData.name, bold: true, primary: true },
                                { text: "\u00a0:\u00a0\u00a0" + modelData.description }]
                    }
                }
            }
            ReflowGrid {
                objectName: "ReceivePolicySelectors"
                Layout.fillWidth: true
                wideFrom: 1080
                wideColumns: 3
                columnGap: 16
                rowGap: 12
                PolicySelector {
                    name: "quickReceivePolicy"
                    label: "Quick Transfer receives"
                    member: "quickReceivePolicyIndex"
                }
                PolicySelector {
                    name: "hubClientReceivePolicy"
                    label: "Hub client downloads"
                    member: "hubClientReceivePolicyIndex"
                }
                PolicySelector {
                    name: "hubServerReceivePolicy"
                    label: "Hub server receives"
                    member: "hubServerReceivePolicyIndex"
                }
            }
            Text {
                Layout.fillWidth: true
                text: "These defaults apply to new transfers. Each Hub can override its receiving save mode. "
                      + "Hub uploads follow the server's mode automatically."
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextSecondary
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                GhostButton {
                    objectName: "saveModeGuideButton"
                    readonly property string url: page.siteUrl + "/docs/hubs#save-modes"
                    text: "Save mode guide"
                    onClicked: page.run(page.vm.openUrlCommand, url)
                }
                GhostButton {
                    objectName: "webhookRulesButton"
                    readonly property string url: page.siteUrl + "/docs/webhooks#collisions"
                    text: "Custom rules with webhooks"
                    onClicked: page.run(page.vm.openUrlCommand, url)
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    text: "Default save folder"
                    color: Colors.brushTextSecondary
                    font.pixelSize: 12
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    StudioCombo {
                        id: folderPicker
                        objectName: "settingsFolderPicker"
                        Layout.fillWidth: true
                        folderPicker: true
                        model: page.settings && page.settings.settingsFolderOptions
                               ? page.settings.settingsFolderOptions : []
                        currentIndex: page.indexOf("settingsSelectedFolderIndex", page.settings)
                        onActivated: index => page.settings.settingsSelectedFolderIndex = index
                        popup.height: Math.min(180, popup.implicitHeight)
                    }
                    GhostButton {
                        objectName: "browseFolderButton"
                        text: "Browse..."
                        onClicked: page.run(page.settings.selectAutoAcceptFolderCommand, page.Window.window)
                    }
                }
            }
        }

        // Support and about.
        Card {
            objectName: "supportCard"
            spacing: 16
            SectionCaption { text: "SUPPORT & ABOUT" }
            ColumnLayout {
                spacing: 6
                Text {
                    text: "For help and troubleshooting, visit:"
                    color: Colors.brushTextSecondary
                    font.pixelSize: 12
                }
                HyperlinkButton {
                    objectName: "supportLinkButton"
                    readonly property string url: page.supportUrl
                    font.pixelSize: 13
                    text: page.supportCaption
                    onClicked: page.run(page.vm.openUrlCommand, url)
                }
            }
            GhostButton {
                objectName: "openAboutButton"
                text: "About Brevantix"
                onClicked: page.run(page.vm.openAboutCommand)
            }
        }

        // The workspace webhook.
        Card {
            objectName: "webhookCard"
            spacing: 12
            SectionCaption { text: "WORKSPACE WEBHOOK" }
            OptionCheckBox {
                objectName: "SettingsWebhookToggle"
                text: "Enable Webhook"
                checked: page.flag("effectiveWebhookEnabled", page.settings)
                enabled: page.flag("isWebhookFeatureAvailable")
                onToggled: page.settings.effectiveWebhookEnabled = checked
            }
            Text {
                Layout.fillWidth: true
                text: "Default webhook behavior for new transfers and Hub projects. Existing projects keep their own "
                      + "setting. The workspace administrator manages the URL."
                color: Colors.brushTextSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            // Shown in full and selectable, to be copied.
            TextEdit {
                objectName: "webhookUrlText"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                activeFocusOnPress: true
                text: page.textOf("webhookUrlDisplay")
                textFormat: TextEdit.PlainText
                color: Colors.brushTextPrimary
                selectionColor: Colors.brushAccent
                selectedTextColor: Colors.brushTextPrimary
                font.pixelSize: 12
                wrapMode: TextEdit.WrapAnywhere
            }
            Text {
                objectName: "webhookMissingHint"
                Layout.fillWidth: true
                visible: Converters.inverseBool(!!page.vm && page.vm.hasWebhookUrl === true)
                text: "No workspace webhook is configured, so this setting has no effect."
                color: Colors.brushTextSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }

        // The logs, where files can be opened outside.
        Card {
            objectName: "logsCard"
            visible: page.flag("supportsExternalFileOpening")
            spacing: 16
            SectionCaption { text: "LOGS" }
            GhostButton {
                objectName: "seeLogsButton"
                text: "See Debug Logs"
                onClicked: page.run(page.vm.seeLogsCommand)
            }
        }

        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 600
            Layout.fillWidth: true
            text: "Leave empty and save to use defaults."
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            color: Colors.brushTextSecondary
            wrapMode: Text.Wrap
        }

        Flow {
            objectName: "settingsExitButtons"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            spacing: 10
            GhostButton {
                objectName: "closePageButton"
                text: "Exit without saving"
                onClicked: page.run(page.settings.closeSettingsCommand)
            }
            PrimaryButton {
                objectName: "saveSettingsButton"
                text: "Exit and save"
                enabled: !!page.settings && !!page.settings.saveSettingsCommand
                         && page.settings.saveSettingsCommand.canExecute
                onClicked: page.run(page.settings.saveSettingsCommand)
            }
        }
    }

    // A card of the page: a column of its items.
    component Card: GlassCard {
        default property alias items: column.data
        property alias spacing: column.spacing
        implicitWidth: 0
        implicitHeight: column.implicitHeight + 2 * padding
        Layout.fillWidth: true
        ColumnLayout {
            id: column
            width: parent.width
        }
    }

    component SectionCaption: Text {
        font.pixelSize: 10
        font.weight: Font.Bold
        color: Colors.brushTextSecondary
        opacity: 0.7
    }

    component OptionCheckBox: CheckBox {
        font.pixelSize: 13
        font.weight: Font.DemiBold
        palette.windowText: Colors.brushTextPrimary
    }

    // A limit box and its unit selector, both enabled only while their check box is ticked.
    component LimitRow: RowLayout {
        id: limit
        property string name
        property string placeholder
        property bool on
        property string value
        property int unit
        signal valueEdited(string text)
        signal unitChosen(int index)
        Layout.fillWidth: true
        spacing: 8
        StudioInput {
            objectName: limit.name + "LimitField"
            Layout.fillWidth: true
            placeholderText: limit.placeholder
            enabled: limit.on
            text: limit.value
            onTextEdited: limit.valueEdited(text)
        }
        StudioCombo {
            objectName: limit.name + "LimitUnit"
            enabled: limit.on
            model: ["MB/s", "Mbps"]
            currentIndex: limit.unit
            onActivated: index => limit.unitChosen(index)
        }
    }

    // One default receive policy: a label above a selector of the five policies.
    component PolicySelector: ColumnLayout {
        id: selector
        property string name
        property string label
        // A member of the settings model.
        property string member
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.alignment: Qt.AlignTop
        spacing: 6
        Text {
            text: selector.label
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Colors.brushTextPrimary
        }
        StudioCombo {
            objectName: selector.name + "Selector"
            Layout.fillWidth: true
            model: page.vm && page.vm.receivePolicyNames ? page.vm.receivePolicyNames : []
            currentIndex: page.indexOf(selector.member, page.settings)
            onActivated: index => page.settings[selector.member] = index
        }
    }
}
