import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The second sign-in step: the e-mailed code, Verify (or Enter in the code box) and the ways back.
GlassCard {
    id: page
    property QtObject viewModel
    readonly property QtObject vm: viewModel

    function run(command) {
        if (command && command.canExecute)
            command.execute(undefined)
    }

    width: 420
    padding: 32

    ColumnLayout {
        width: parent.width
        spacing: 20

        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: "2FA Verification"
                font.pixelSize: 20
                font.weight: Font.Bold
                color: Colors.brushTextPrimary
            }
            GhostButton {
                objectName: "close2faCrossButton"
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                text: "✕"
                onClicked: page.run(page.vm ? page.vm.close2faCommand : null)
            }
        }
        Text {
            Layout.fillWidth: true
            text: "A verification code was sent to your email."
            font.pixelSize: 13
            color: Colors.brushTextSecondary
            wrapMode: Text.Wrap
        }
        StudioInput {
            id: codeBox
            objectName: "otpField"
            Layout.fillWidth: true
            placeholderText: "6-digit code"
            text: page.vm ? page.vm.loginOtpCode : ""
            onTextEdited: if (page.vm) page.vm.loginOtpCode = text
            // Return and Enter alike.
            onAccepted: page.run(page.vm ? page.vm.loginCommand : null)
        }
        Text {
            objectName: "otpError"
            Layout.fillWidth: true
            visible: Converters.isStringNotEmpty(text)
            text: page.vm ? page.vm.loginErrorMessage : ""
            textFormat: Text.PlainText
            color: Colors.brushDanger
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        PrimaryButton {
            objectName: "verifyButton"
            Layout.fillWidth: true
            text: "Verify"
            enabled: !!page.vm && !!page.vm.loginCommand && page.vm.loginCommand.canExecute
            onClicked: page.run(page.vm.loginCommand)
        }
        GhostButton {
            objectName: "close2faButton"
            Layout.fillWidth: true
            text: "Back"
            onClicked: page.run(page.vm ? page.vm.close2faCommand : null)
        }
    }
}
