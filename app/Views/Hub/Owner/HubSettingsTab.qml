import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The Settings tab of an own project: its ID for webhook payloads, its receive policy and its webhook switch. The
// selector and the check box show the view model's values; a choice runs the view model's command and stays shown
// while it runs, and the control then shows the value in force again, so a refused or failed change snaps back.
Item {
    id: tab
    property HubViewModel viewModel: null
    readonly property HubProjectDisplay project: viewModel !== null ? viewModel.selectedProject : null

    function run(command) {
        if (command && command.canExecute)
            command.execute(undefined)
    }
    function policyIndex() {
        return tab.viewModel !== null ? tab.viewModel.projectReceivePolicyIndex : -1
    }
    function webhookEnabled() {
        return tab.viewModel !== null && tab.viewModel.isProjectWebhookEnabled
    }

    // Runs `command` with `value` when it can; `resync` rebinds the control to the value in force at once when the
    // command did not start, else once it has ended (`pending` of the watcher holds meanwhile).
    function runThenResync(command, value, watcher, resync) {
        if (command && command.canExecuteWith(value)) {
            command.execute(value)
            if (command.running) {
                watcher.pending = true
                return
            }
        }
        resync()
    }
    function resyncPolicy() {
        policyResync.pending = false
        policySelector.currentIndex = Qt.binding(tab.policyIndex)
    }
    function resyncWebhook() {
        webhookResync.pending = false
        webhookToggle.checked = Qt.binding(tab.webhookEnabled)
    }
    Connections {
        id: policyResync
        property bool pending: false
        target: tab.viewModel !== null ? tab.viewModel.setProjectReceivePolicyCommand : null
        function onRunningChanged() {
            if (policyResync.pending && !tab.viewModel.setProjectReceivePolicyCommand.running)
                tab.resyncPolicy()
        }
    }
    Connections {
        id: webhookResync
        property bool pending: false
        target: tab.viewModel !== null ? tab.viewModel.setProjectWebhookEnabledCommand : null
        function onRunningChanged() {
            if (webhookResync.pending && !tab.viewModel.setProjectWebhookEnabledCommand.running)
                tab.resyncWebhook()
        }
    }

    Flickable {
        id: scroll
        objectName: "SettingsScroll"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        contentWidth: width
        contentHeight: column.implicitHeight + 6
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            y: 6
            width: Math.min(760, scroll.width)
            spacing: 12

            GlassCard {
                objectName: "ProjectSettingsCard"
                Layout.fillWidth: true
                implicitHeight: projectColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: projectColumn
                    width: parent.width
                    spacing: 12
                    Text {
                        text: "PROJECT"
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.Bold
                        opacity: 0.7
                        color: Colors.brushTextSecondary
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Text {
                                text: "Project ID"
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Colors.brushTextSecondary
                            }
                            TextEdit {
                                objectName: "SettingsProjectIdText"
                                Layout.fillWidth: true
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                text: tab.project !== null ? tab.project.projectIdDisplay : ""
                                textFormat: TextEdit.PlainText
                                font.family: StudioTheme.codeFontFamily
                                font.pixelSize: 12
                                color: Colors.brushTextPrimary
                                selectionColor: Colors.brushAccent
                            }
                        }
                        GhostButton {
                            objectName: "CopySettingsProjectIdButton"
                            Layout.alignment: Qt.AlignVCenter
                            text: "Copy"
                            onClicked: tab.run(tab.viewModel !== null ? tab.viewModel.copySelectedProjectIdCommand : null)
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "This ID identifies the project to webhook payloads."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        text: "Receiving policy"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                    }
                    StudioCombo {
                        id: policySelector
                        objectName: "ProjectReceivePolicySelector"
                        Layout.fillWidth: true
                        model: tab.viewModel !== null ? tab.viewModel.receivePolicyOverrideNames : []
                        currentIndex: tab.policyIndex()
                        onActivated: index => {
                            if (index < 0 || index === tab.policyIndex() || policyResync.pending) {
                                if (!policyResync.pending)
                                    tab.resyncPolicy()
                                return
                            }
                            tab.runThenResync(tab.viewModel !== null ? tab.viewModel.setProjectReceivePolicyCommand : null,
                                              index, policyResync, tab.resyncPolicy)
                        }
                    }
                    Text {
                        objectName: "ProjectReceivePolicyDescription"
                        Layout.fillWidth: true
                        text: tab.viewModel !== null ? tab.viewModel.projectReceivePolicyDescription : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        GhostButton {
                            objectName: "ReceivePolicyGuideButton"
                            text: "Save mode guide"
                            onClicked: tab.run(tab.viewModel !== null ? tab.viewModel.openReceivePolicyHelpCommand : null)
                        }
                        GhostButton {
                            objectName: "WebhookGuideButton"
                            text: "Custom rules with webhooks"
                            onClicked: tab.run(tab.viewModel !== null ? tab.viewModel.openWebhookHelpCommand : null)
                        }
                    }
                }
            }

            GlassCard {
                objectName: "WebhookSettingsCard"
                Layout.fillWidth: true
                implicitHeight: webhookColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: webhookColumn
                    width: parent.width
                    spacing: 12
                    Text {
                        text: "WEBHOOKS"
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        font.weight: Font.Bold
                        opacity: 0.7
                        color: Colors.brushTextSecondary
                    }
                    CheckBox {
                        id: webhookToggle
                        objectName: "ProjectWebhookToggle"
                        text: "Enable webhooks"
                        checked: tab.webhookEnabled()
                        onToggled: tab.runThenResync(tab.viewModel !== null ? tab.viewModel.setProjectWebhookEnabledCommand
                                                                            : null,
                                                     checked, webhookResync, tab.resyncWebhook)
                        contentItem: Text {
                            leftPadding: webhookToggle.indicator.width + webhookToggle.spacing
                            text: webhookToggle.text
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "When this project is created, its webhook setting is copied from your saved user setting. Later changes to your user setting do not affect this project."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    TextEdit {
                        objectName: "WebhookUrlText"
                        Layout.fillWidth: true
                        visible: tab.viewModel !== null && tab.viewModel.isWebhookAvailable
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        text: tab.viewModel !== null ? tab.viewModel.webhookUrlDisplay : ""
                        textFormat: TextEdit.PlainText
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                        selectionColor: Colors.brushAccent
                    }
                    Text {
                        objectName: "WebhookUnavailableWarning"
                        Layout.fillWidth: true
                        visible: tab.viewModel !== null && tab.viewModel.showWebhookUnavailableWarning
                        text: "No workspace webhook is configured, so this setting has no effect. Ask your workspace administrator to add one."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }
            }
        }
    }
}
