import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The account page: signed in, who is signed in, the workspace with its policies, the dashboard link and sign-out;
// signed out, the sign-in form. Every part follows the view model, so a sign-in, sign-out or refresh switches the
// form at once. The host sets the height (at most the room it has); the body scrolls.
Item {
    id: page
    property QtObject viewModel
    readonly property QtObject vm: viewModel
    readonly property bool signedIn: !!vm && vm.isLoggedIn === true
    readonly property bool hasWorkspace: !!vm && vm.hasWorkspace === true
    readonly property string siteUrl: textOf("webSiteUrl")

    function run(command, parameter) {
        if (command && command.canExecute)
            command.execute(parameter)
    }
    function can(command) {
        return !!command && command.canExecute === true
    }
    function textOf(name) {
        return vm && vm[name] !== undefined && vm[name] !== null ? String(vm[name]) : ""
    }

    width: 460
    implicitHeight: header.implicitHeight + 24 + body.implicitHeight + 2 * card.padding

    GlassCard {
        id: card
        objectName: "accountCard"
        anchors.fill: parent
        padding: 32

        ColumnLayout {
            width: parent.width
            height: parent.height
            spacing: 0

            RowLayout {
                id: header
                Layout.fillWidth: true
                Layout.bottomMargin: 24
                spacing: 0

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Text {
                        objectName: "signedInAs"
                        Layout.fillWidth: true
                        Layout.rightMargin: 8
                        visible: page.signedIn && !page.hasWorkspace
                        text: page.textOf("loggedInEmail")
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "workspaceName"
                        Layout.fillWidth: true
                        visible: page.hasWorkspace
                        text: page.textOf("workspaceName")
                        textFormat: Text.PlainText
                        font.pixelSize: 24
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "welcomeLine"
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Layout.rightMargin: 8
                        Layout.bottomMargin: 8
                        visible: page.hasWorkspace
                        text: "Welcome, %1!".arg(page.textOf("loggedInEmail"))
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: Colors.brushTextSecondary
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "signInTitle"
                        Layout.fillWidth: true
                        visible: !page.signedIn
                        text: "Sign in to Brevantix"
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                }
                IconButton {
                    id: refreshAccountButton
                    objectName: "refreshAccountButton"
                    Layout.alignment: Qt.AlignTop
                    Layout.rightMargin: 8
                    padding: 6
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 6
                    bottomPadding: 6
                    visible: page.signedIn
                    enabled: page.can(page.vm ? page.vm.refreshAccountCommand : null)
                    HubToolTip {
                        text: "Refresh Your Information"
                        shown: refreshAccountButton.hovered
                    }
                    onClicked: page.run(page.vm.refreshAccountCommand)
                    contentItem: Item {
                        ShapeIcon {
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            path: "M20 12a8 8 0 1 1-2.34-5.66M20 3.5v5h-5"
                            strokeColor: Colors.brushTextSecondary
                            strokeWidth: 2.5
                        }
                    }
                }
                GhostButton {
                    objectName: "closeAccountButton"
                    Layout.alignment: Qt.AlignTop
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    text: "✕"
                    onClicked: page.run(page.vm ? page.vm.closeAccountCommand : null)
                }
            }

            ScrollView {
                id: scroller
                objectName: "accountBody"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                ColumnLayout {
                    id: body
                    width: scroller.availableWidth
                    spacing: 16

                    // Signed in.
                    ColumnLayout {
                        objectName: "signedInBody"
                        Layout.fillWidth: true
                        visible: page.signedIn
                        spacing: 16

                        GlassCard {
                            objectName: "workspaceCard"
                            Layout.fillWidth: true
                            implicitWidth: 0
                            implicitHeight: workspaceColumn.implicitHeight + 2 * padding
                            padding: 18
                            visible: page.hasWorkspace
                            ColumnLayout {
                                id: workspaceColumn
                                width: parent.width
                                spacing: 16
                                Text {
                                    text: "Workspace Information"
                                    font.pixelSize: 16
                                    font.weight: Font.Bold
                                    color: Colors.brushTextPrimary
                                }
                                // Crosses the card's padding: the full inner width.
                                Rectangle {
                                    Layout.fillWidth: true
                                    Layout.leftMargin: -18
                                    Layout.rightMargin: -18
                                    implicitHeight: 1
                                    color: Colors.brushHairlineBorder
                                }
                                GridLayout {
                                    objectName: "policyGrid"
                                    Layout.fillWidth: true
                                    Layout.topMargin: 8
                                    columns: 2
                                    columnSpacing: 0
                                    rowSpacing: 24
                                    Policy {
                                        name: "internalOnlyValue"
                                        label: "Internal Only Transfers"
                                        value: page.textOf("internalOnlyText")
                                    }
                                    Policy {
                                        name: "blockUnknownValue"
                                        label: "Block Anonymous Users"
                                        value: page.textOf("blockUnknownText")
                                    }
                                    Policy {
                                        name: "auditLoggingValue"
                                        label: "Audit Logging"
                                        value: page.textOf("auditLoggingText")
                                    }
                                    Policy {
                                        name: "twoFactorValue"
                                        label: "Two-Factor Authentication"
                                        value: page.textOf("twoFactorText")
                                    }
                                }
                                // The gap under the second pair.
                                Item { implicitHeight: 24 - workspaceColumn.spacing }
                            }
                        }

                        Rectangle {
                            objectName: "manageAccountRow"
                            Layout.fillWidth: true
                            Layout.topMargin: 4
                            implicitHeight: manageRow.implicitHeight + 24
                            radius: 8
                            color: Colors.brushSurface2
                            RowLayout {
                                id: manageRow
                                anchors.fill: parent
                                anchors.leftMargin: 14
                                anchors.rightMargin: 14
                                anchors.topMargin: 12
                                anchors.bottomMargin: 12
                                Text {
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignVCenter
                                    text: "Manage your account"
                                    font.pixelSize: 13
                                    font.weight: Font.Bold
                                    color: Colors.brushTextPrimary
                                }
                                HyperlinkButton {
                                    objectName: "openDashboardButton"
                                    Layout.alignment: Qt.AlignVCenter
                                    readonly property string url: page.textOf("accountDashboardUrl")
                                    text: "Open ↗"
                                    onClicked: page.run(page.vm.openUrlCommand, url)
                                }
                            }
                        }

                        DangerButton {
                            objectName: "logoutButton"
                            Layout.alignment: Qt.AlignHCenter
                            text: "Sign Out"
                            enabled: page.can(page.vm ? page.vm.logoutCommand : null)
                            onClicked: page.run(page.vm.logoutCommand)
                        }
                    }

                    // Signed out: the sign-in form. Disabled once signed in, so its boxes give up the focus.
                    ColumnLayout {
                        id: signInForm
                        objectName: "signInForm"
                        Layout.fillWidth: true
                        visible: !page.signedIn
                        enabled: !page.signedIn
                        spacing: 12

                        StudioInput {
                            objectName: "emailField"
                            Layout.fillWidth: true
                            placeholderText: "Email"
                            text: page.textOf("loginEmail")
                            onTextEdited: if (page.vm) page.vm.loginEmail = text
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            StudioInput {
                                id: passwordBox
                                objectName: "passwordField"
                                Layout.fillWidth: true
                                placeholderText: "Password"
                                echoMode: TextInput.Password
                                passwordCharacter: "●"
                                text: page.textOf("loginPassword")
                                onTextEdited: if (page.vm) page.vm.loginPassword = text
                                // Return and Enter: the same action as "Sign In", and nothing while it runs.
                                onAccepted: page.run(page.vm ? page.vm.loginCommand : null)
                            }
                            HyperlinkButton {
                                objectName: "forgotPasswordButton"
                                Layout.alignment: Qt.AlignRight
                                readonly property string url: page.siteUrl + "/reset-password"
                                text: "Forgot Password?"
                                font.pixelSize: 11
                                onClicked: page.run(page.vm ? page.vm.openUrlCommand : null, url)
                            }
                        }
                        Text {
                            objectName: "loginError"
                            Layout.fillWidth: true
                            visible: Converters.isStringNotEmpty(text)
                            text: page.textOf("loginErrorMessage")
                            textFormat: Text.PlainText
                            color: Colors.brushDanger
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                        PrimaryButton {
                            objectName: "loginButton"
                            Layout.fillWidth: true
                            text: "Sign In"
                            enabled: page.can(page.vm ? page.vm.loginCommand : null)
                            onClicked: page.run(page.vm.loginCommand)
                        }
                        RowLayout {
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 4
                            Text {
                                Layout.alignment: Qt.AlignVCenter
                                text: "Don't have an account?"
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                            }
                            HyperlinkButton {
                                objectName: "signUpButton"
                                readonly property string url: page.siteUrl + "/register"
                                text: "Sign Up"
                                font.pixelSize: 11
                                onClicked: page.run(page.vm ? page.vm.openUrlCommand : null, url)
                            }
                        }
                    }
                }
            }
        }
    }

    // A policy: its label above its value.
    component Policy: ColumnLayout {
        property string name
        property string label
        property string value
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: 4
        Text {
            Layout.fillWidth: true
            text: parent.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Colors.brushTextSecondary
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            objectName: parent.name
            text: parent.value
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.Bold
            color: Colors.brushTextPrimary
        }
    }
}
