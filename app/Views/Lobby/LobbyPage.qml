import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The lobby: the mode bar, the upper area (the join column and the send composer, under the connecting overlay
// while a room is being created or joined), the pending and recent lists, and the footer with the account and
// settings buttons. Every binding reads `viewModel`; the view writes back only on the user's own edits.
Item {
    id: lobby

    property QtObject viewModel
    // Takes the URLs of a drop on the composer: stageUrls(urls) returns whether anything was staged.
    property QtObject dropTarget

    readonly property QtObject vm: viewModel
    readonly property QtObject room: vm ? vm.room : null
    // The waiting room's choices and the settings command: the window model's settings child.
    readonly property QtObject settings: vm ? vm.settings : null
    readonly property bool connecting: !!room && room.isConnecting === true
    readonly property bool gatheringFiles: !!vm && vm.isGatheringFiles === true
    readonly property bool webhookAvailable: !!vm && vm.isWebhookFeatureAvailable === true
    readonly property bool webhookUrlMissing: !!vm && vm.showWebhookUrlMissingWarning === true
    readonly property bool hasPending: !!vm && (vm.hasPendingTransfers !== undefined
                                                ? vm.hasPendingTransfers === true
                                                : !!vm.pendingTransfers && vm.pendingTransfers.count > 0)
    readonly property bool hasRecent: !!room && room.hasReconnectHistory === true
    readonly property QtObject picker: vm && vm.uploadPicker ? vm.uploadPicker : null
    readonly property bool hasStaged: !!picker && picker.hasItems === true
    // What the mode bar, the footer and the gaps leave: 1.5 parts to the upper area, 1 part to the lists.
    readonly property real spareHeight: Math.max(0, height - modeBar.height - footer.height - 16 - 24 - 4)
    // The lists' least height: their heading and two rows.
    readonly property real listsMinimum: 190

    // Whether `command` exists and can run with `parameter`.
    // Reads `canExecute` first so that a binding re-evaluates when the command's state changes.
    function can(command, parameter) {
        if (!command)
            return false
        const plain = command.canExecute === true
        if (parameter === undefined || !command.canExecuteWith)
            return plain
        return command.running !== true && command.canExecuteWith(parameter)
    }
    function run(command, parameter) {
        if (can(command, parameter))
            command.execute(parameter)
    }
    // A drop on the composer: copy for lists with a local file only; staged when the target takes at least one.
    function acceptsDrag(drag) {
        if (!drag.hasUrls)
            return false
        for (var i = 0; i < drag.urls.length; ++i) {
            if (String(drag.urls[i]).startsWith("file:"))
                return true
        }
        return false
    }
    // `draggedUrls`: the list seen while the drag moved in, used when the drop itself arrives without its data.
    function stageDrop(drop, draggedUrls) {
        if (!drop.hasUrls || !lobby.dropTarget || !lobby.vm)
            return false
        const urls = drop.urls && drop.urls.length > 0 ? drop.urls : (draggedUrls || [])
        return lobby.dropTarget.stageUrls(urls) === true
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The mode bar.
        GlassCard {
            id: modeBar
            objectName: "modeBar"
            implicitWidth: 0
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 12
            implicitHeight: modeRow.implicitHeight + 24
            padding: 0
            RowLayout {
                id: modeRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 12
                anchors.bottomMargin: 12
                spacing: 0
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Text {
                        text: "Quick Transfers"
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Start a one-time transfer and share the code with the other person."
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }
                ModeSegments {
                    objectName: "modeSegments"
                    Layout.leftMargin: 12
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                    hubActive: false
                    quickSegmentName: "quickTransfersSegment"
                    hubSegmentName: "hubTransfersSegment"
                    canSwitch: lobby.can(lobby.vm ? lobby.vm.openHubCommand : null)
                    onSwitchRequested: lobby.run(lobby.vm.openHubCommand)
                }
            }
        }

        // The upper area: the two columns, and the connecting overlay above both.
        Item {
            objectName: "upperArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: lobby.spareHeight * 0.6
            // Taller than its share while the lists keep their heading and two rows, so that the join column
            // (the auto-accept card's folder row last) shows whole; a short window keeps the share and scrolls.
            Layout.minimumHeight: Math.min(joinColumn.implicitHeight,
                                           Math.max(lobby.spareHeight * 0.6, lobby.spareHeight - lobby.listsMinimum))
            Layout.bottomMargin: 12

            RowLayout {
                id: columns
                objectName: "upperColumns"
                anchors.fill: parent
                spacing: 0
                // Nothing under the overlay takes input while a connection is made.
                enabled: !lobby.connecting

                // The join column.
                ScrollView {
                    id: joinScroll
                    objectName: "JoinAreaScroll"
                    // Sized by the page, never by its content.
                    implicitWidth: 0
                    implicitHeight: 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    Layout.rightMargin: 6
                    clip: true
                    contentWidth: availableWidth
                    contentHeight: joinContent.height
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    // Kept in view while the cards below need scrolling to.
                    ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

                    // Fills the visible height; scrolls only when the cards need more.
                    Item {
                        id: joinContent
                        width: joinScroll.availableWidth
                        height: Math.max(joinColumn.implicitHeight, joinScroll.height)

                    ColumnLayout {
                        id: joinColumn
                        anchors.fill: parent
                        spacing: 12

                        GlassCard {
                            objectName: "joinCard"
                            implicitHeight: 0
                            implicitWidth: 0
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.minimumHeight: joinCardContent.implicitHeight + 32
                            ColumnLayout {
                                id: joinCardContent
                                width: parent.width
                                spacing: 16
                                Text {
                                    text: "Join a Transfer"
                                    font.pixelSize: 16
                                    font.weight: Font.Bold
                                    color: Colors.brushTextPrimary
                                }
                                ReflowGrid {
                                    objectName: "JoinRequestGrid"
                                    Layout.fillWidth: true
                                    wideFrom: 640

                                    Panel {
                                        objectName: "JoinPanel"
                                        ColumnLayout {
                                            width: parent.width
                                            spacing: 12
                                            ColumnLayout {
                                                Layout.fillWidth: true
                                                spacing: 3
                                                Text {
                                                    objectName: "EnterTransferCodeHeading"
                                                    text: "Enter transfer code"
                                                    font.pixelSize: 16
                                                    font.weight: Font.Bold
                                                    color: Colors.brushTextPrimary
                                                }
                                                Text {
                                                    objectName: "EnterTransferCodeDescription"
                                                    Layout.fillWidth: true
                                                    text: "Connect with the code shared by your sender or host."
                                                    wrapMode: Text.Wrap
                                                    font.pixelSize: 11
                                                    color: Colors.brushTextSecondary
                                                }
                                            }
                                            RowLayout {
                                                Layout.fillWidth: true
                                                spacing: 8
                                                StudioInput {
                                                    id: codeBox
                                                    objectName: "roomCodeBox"
                                                    Layout.fillWidth: true
                                                    placeholderText: "Enter Code"
                                                    horizontalAlignment: TextInput.AlignHCenter
                                                    font.pixelSize: 14
                                                    font.weight: Font.Bold
                                                    leftPadding: 12
                                                    rightPadding: 12
                                                    topPadding: 8
                                                    bottomPadding: 8
                                                    text: lobby.room ? lobby.room.roomCode : ""
                                                    onTextEdited: if (lobby.room) lobby.room.roomCode = text
                                                    // Enter does what "Connect" does.
                                                    onAccepted: lobby.run(lobby.vm ? lobby.vm.joinRoomCommand : null)
                                                }
                                                PrimaryButton {
                                                    objectName: "connectButton"
                                                    text: "Connect"
                                                    implicitHeight: 32
                                                    Layout.minimumWidth: 110
                                                    enabled: lobby.can(lobby.vm ? lobby.vm.joinRoomCommand : null)
                                                    onClicked: lobby.run(lobby.vm.joinRoomCommand)
                                                }
                                            }
                                        }
                                    }
                                    Panel {
                                        objectName: "RequestPanel"
                                        centred: false
                                        ColumnLayout {
                                            width: parent.width
                                            spacing: 8
                                            Text {
                                                Layout.fillWidth: true
                                                text: "Need files from someone else?"
                                                wrapMode: Text.Wrap
                                                font.pixelSize: 16
                                                font.weight: Font.Bold
                                                color: Colors.brushTextPrimary
                                            }
                                            PrimaryButton {
                                                objectName: "createInviteButton"
                                                Layout.fillWidth: true
                                                implicitHeight: 32
                                                text: "Create Invite"
                                                enabled: lobby.can(lobby.vm ? lobby.vm.prepareReceiveInviteCommand : null)
                                                onClicked: lobby.run(lobby.vm.prepareReceiveInviteCommand)
                                            }
                                        }
                                    }
                                }
                            }
                        }

                        // Auto-accept for the next room, and its folder.
                        GlassCard {
                            objectName: "autoAcceptCard"
                            implicitWidth: 0
                            Layout.fillWidth: true
                            implicitHeight: autoAcceptContent.implicitHeight + 32
                            ColumnLayout {
                                id: autoAcceptContent
                                width: parent.width
                                spacing: 12
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        Layout.alignment: Qt.AlignVCenter
                                        spacing: 3
                                        Text {
                                            text: "Auto-accept Quick Transfers"
                                            font.pixelSize: 14
                                            font.weight: Font.DemiBold
                                            color: Colors.brushTextPrimary
                                        }
                                        Text {
                                            Layout.fillWidth: true
                                            text: "Temporarily overrides your defaults for your next transfer."
                                            wrapMode: Text.Wrap
                                            opacity: 0.8
                                            font.pixelSize: 11
                                            color: Colors.brushTextSecondary
                                        }
                                    }
                                    StudioSwitch {
                                        objectName: "waitingAutoAcceptSwitch"
                                        Layout.leftMargin: 12
                                        Layout.alignment: Qt.AlignVCenter
                                        checked: !!lobby.settings && lobby.settings.waitingAutoAccept === true
                                        onToggled: if (lobby.settings) lobby.settings.waitingAutoAccept = checked
                                    }
                                }
                                Rectangle {
                                    Layout.fillWidth: true
                                    implicitHeight: 1
                                    color: StudioTheme.inputBorder
                                }
                                RowLayout {
                                    objectName: "saveToRow"
                                    Layout.fillWidth: true
                                    spacing: 0
                                    enabled: !!lobby.settings && lobby.settings.waitingAutoAccept === true
                                    Text {
                                        Layout.alignment: Qt.AlignVCenter
                                        text: "Save to:"
                                        font.pixelSize: 12
                                        color: Colors.brushTextSecondary
                                    }
                                    StudioCombo {
                                        objectName: "waitingFolderBox"
                                        Layout.fillWidth: true
                                        Layout.leftMargin: 8
                                        Layout.alignment: Qt.AlignVCenter
                                        folderPicker: true
                                        model: lobby.settings && lobby.settings.waitingFolderOptions
                                               ? lobby.settings.waitingFolderOptions : []
                                        currentIndex: lobby.settings && lobby.settings.selectedSaveFolderIndex !== undefined
                                                      ? lobby.settings.selectedSaveFolderIndex : -1
                                        // No selection shows the hint (the combo box has no placeholder).
                                        displayText: currentIndex < 0 ? "Pick a folder..." : currentText
                                        popup.height: Math.min(600, popup.contentItem.implicitHeight + 2)
                                        // Only the user's choice writes back: a rebuilt list never does.
                                        onActivated: index => { if (lobby.settings) lobby.settings.selectedSaveFolderIndex = index }
                                    }
                                    GhostButton {
                                        objectName: "browseWaitingFolderButton"
                                        Layout.leftMargin: 8
                                        Layout.alignment: Qt.AlignVCenter
                                        implicitHeight: 32
                                        font.pixelSize: 12
                                        text: "Browse..."
                                        enabled: lobby.can(lobby.settings ? lobby.settings.selectWaitingFolderCommand : null)
                                        onClicked: lobby.run(lobby.settings.selectWaitingFolderCommand, Window.window)
                                    }
                                }
                            }
                        }

                        // The workspace webhook for the next room.
                        GlassCard {
                            objectName: "webhookCard"
                            implicitWidth: 0
                            Layout.fillWidth: true
                            implicitHeight: webhookContent.implicitHeight + 32
                            ColumnLayout {
                                id: webhookContent
                                width: parent.width
                                spacing: 10
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 3
                                        Text {
                                            text: "Enable Webhook"
                                            font.pixelSize: 14
                                            font.weight: Font.DemiBold
                                            color: Colors.brushTextPrimary
                                        }
                                        Text {
                                            Layout.fillWidth: true
                                            text: "Temporarily override your default for the next transfer."
                                            wrapMode: Text.Wrap
                                            font.pixelSize: 11
                                            color: Colors.brushTextSecondary
                                        }
                                    }
                                    StudioSwitch {
                                        objectName: "WaitingWebhookToggle"
                                        Layout.leftMargin: 12
                                        Layout.alignment: Qt.AlignVCenter
                                        enabled: lobby.webhookAvailable
                                        checked: !!lobby.settings && lobby.settings.effectiveWaitingWebhookEnabled === true
                                        onToggled: if (lobby.settings) lobby.settings.effectiveWaitingWebhookEnabled = checked
                                    }
                                }
                                Text {
                                    objectName: "webhookMissingNote"
                                    Layout.fillWidth: true
                                    visible: lobby.webhookUrlMissing
                                    text: "No workspace webhook is configured, so this setting has no effect."
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 11
                                    color: Colors.brushTextSecondary
                                }
                            }
                        }
                    }
                    }
                }

                // The send composer.
                GlassCard {
                    objectName: "sendComposerCard"
                    implicitHeight: 0
                    implicitWidth: 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    Layout.leftMargin: 6

                    ScrollView {
                        id: sendScroll
                        objectName: "SendAreaScroll"
                        // Sized by the page, never by its content.
                        implicitWidth: 0
                        implicitHeight: 0
                        anchors.fill: parent
                        clip: true
                        contentWidth: availableWidth
                        contentHeight: composerContent.height
                        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                        // Fills the visible height; scrolls only when the content needs more.
                        Item {
                            id: composerContent
                            width: sendScroll.availableWidth
                            height: Math.max(composer.implicitHeight, sendScroll.height)

                        ColumnLayout {
                            id: composer
                            objectName: "QuickSendComposer"
                            anchors.fill: parent
                            spacing: 8
                            Text {
                                text: "Send files"
                                font.pixelSize: 16
                                font.weight: Font.Bold
                                color: Colors.brushTextPrimary
                            }
                            Rectangle {
                                id: dropZone
                                objectName: "DropZoneLobby"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                Layout.minimumHeight: 180
                                implicitHeight: 180
                                radius: StudioTheme.cardRadius
                                color: dropArea.containsDrag ? StudioTheme.outlineHover : Colors.brushGlassPanel
                                border.width: 1
                                border.color: "#604C9EFF"

                                DropArea {
                                    id: dropArea
                                    objectName: "lobbyDropArea"
                                    anchors.fill: parent
                                    // The URLs the drag carried: some X drops deliver no data of their own.
                                    property var draggedUrls: []
                                    onEntered: drag => {
                                        if (lobby.acceptsDrag(drag)) {
                                            draggedUrls = drag.urls
                                            drag.accept(Qt.CopyAction)
                                        } else {
                                            draggedUrls = []
                                            drag.accepted = false
                                        }
                                    }
                                    onExited: draggedUrls = []
                                    onDropped: drop => {
                                        const staged = lobby.stageDrop(drop, draggedUrls)
                                        draggedUrls = []
                                        if (staged)
                                            drop.accept(Qt.CopyAction)
                                        else
                                            drop.accepted = false
                                    }
                                }

                                ColumnLayout {
                                    anchors.fill: parent
                                    anchors.margins: 12
                                    spacing: 10
                                    UploadPickerView {
                                        objectName: "UploadPickerView"
                                        Layout.fillWidth: true
                                        Layout.fillHeight: true
                                        implicitHeight: 60
                                        viewModel: lobby.picker
                                    }
                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 0
                                        Flow {
                                            Layout.fillWidth: true
                                            Layout.alignment: Qt.AlignVCenter
                                            spacing: 0
                                            OutlineButton {
                                                objectName: "browseFilesButton"
                                                text: "Browse Files"
                                                rightPadding: 14
                                                enabled: lobby.can(lobby.vm ? lobby.vm.browseFilesCommand : null)
                                                onClicked: lobby.run(lobby.vm.browseFilesCommand)
                                            }
                                            Item { width: 8; height: 1 }
                                            OutlineButton {
                                                objectName: "browseFoldersButton"
                                                text: "Browse Folders"
                                                enabled: lobby.can(lobby.vm ? lobby.vm.browseFoldersCommand : null)
                                                onClicked: lobby.run(lobby.vm.browseFoldersCommand)
                                            }
                                            Item { width: 8; height: 1 }
                                            GhostButton {
                                                objectName: "clearStagedButton"
                                                text: "Clear"
                                                enabled: lobby.hasStaged
                                                         && lobby.can(lobby.vm.clearStagedItemsCommand)
                                                onClicked: lobby.run(lobby.vm.clearStagedItemsCommand)
                                            }
                                        }
                                        PrimaryButton {
                                            objectName: "CreateQuickTransferButton"
                                            Layout.leftMargin: 8
                                            Layout.alignment: Qt.AlignTop
                                            implicitHeight: 32
                                            text: "Create code"
                                            enabled: lobby.hasStaged && lobby.can(lobby.vm.createRoomAndSendFilesCommand)
                                            onClicked: lobby.run(lobby.vm.createRoomAndSendFilesCommand)
                                        }
                                    }
                                }
                            }
                        }
                        }
                    }
                }
            }

            // The connecting overlay: above both columns, never above the mode bar or the lists.
            GlassCard {
                objectName: "connectingOverlay"
                implicitHeight: 0
                implicitWidth: 0
                anchors.fill: parent
                z: 10
                color: Colors.brushSurface1
                opacity: 0.95
                visible: lobby.connecting
                // Swallows the pointer so nothing beneath it is reached.
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -parent.parent.padding
                    acceptedButtons: Qt.AllButtons
                    hoverEnabled: true
                    onWheel: wheel => wheel.accepted = true
                }
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 16
                    IndeterminateBar {
                        objectName: "connectingProgress"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 200
                        implicitHeight: 4
                    }
                    Text {
                        objectName: "connectionPhaseText"
                        Layout.alignment: Qt.AlignHCenter
                        text: lobby.room && lobby.room.connectionPhase ? lobby.room.connectionPhase : ""
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    GhostButton {
                        objectName: "cancelConnectingButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Cancel"
                        visible: lobby.gatheringFiles
                        onClicked: lobby.run(lobby.vm.cancelConnectingCommand)
                    }
                }
            }
        }

        // The lists: pending transfers and recent connections.
        RowLayout {
            objectName: "listsRow"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: lobby.spareHeight * 0.4
            Layout.bottomMargin: 12
            spacing: 0

            GlassCard {
                objectName: "pendingCard"
                implicitHeight: 0
                implicitWidth: 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.rightMargin: 6
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    RowLayout {
                        Layout.bottomMargin: 10
                        spacing: 8
                        Text {
                            Layout.alignment: Qt.AlignVCenter
                            text: "Pending Transfers"
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            color: Colors.brushTextPrimary
                        }
                        IconButton {
                            id: refreshPendingButton
                            objectName: "refreshPendingButton"
                            Layout.alignment: Qt.AlignVCenter
                            HubToolTip {
                                text: "Refresh pending transfers"
                                shown: refreshPendingButton.hovered
                            }
                            enabled: lobby.can(lobby.vm ? lobby.vm.refreshPendingTransfersCommand : null)
                            onClicked: lobby.run(lobby.vm.refreshPendingTransfersCommand)
                            contentItem: Item {
                                ShapeIcon {
                                    anchors.centerIn: parent
                                    width: 14
                                    height: 14
                                    path: lobby.refreshGlyph
                                    strokeColor: Colors.brushTextPrimary
                                    strokeWidth: 2.5
                                }
                            }
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Text {
                            objectName: "pendingEmptyText"
                            anchors.fill: parent
                            visible: !lobby.hasPending
                            text: "No active transfers. Host a session or enter an invite code to begin."
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Colors.brushTextSecondary
                        }
                        ListView {
                            objectName: "pendingList"
                            anchors.fill: parent
                            visible: lobby.hasPending
                            clip: true
                            spacing: 6
                            boundsBehavior: Flickable.StopAtBounds
                            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                            model: lobby.vm ? lobby.vm.pendingTransfers : null
                            delegate: pendingDelegate
                        }
                    }
                }
            }

            GlassCard {
                objectName: "recentCard"
                implicitHeight: 0
                implicitWidth: 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.leftMargin: 6
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.bottomMargin: 10
                        spacing: 3
                        Text {
                            text: "Recent Connections"
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            color: Colors.brushTextPrimary
                        }
                        Text {
                            Layout.fillWidth: true
                            text: "Reconnect to a peer you have recently shared files with."
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            color: Colors.brushTextSecondary
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Text {
                            objectName: "recentEmptyText"
                            anchors.fill: parent
                            visible: !lobby.hasRecent
                            text: "No recent connections. Transfers you leave appear here for 24 hours."
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Colors.brushTextSecondary
                        }
                        ListView {
                            objectName: "recentList"
                            anchors.fill: parent
                            visible: lobby.hasRecent
                            clip: true
                            spacing: 6
                            boundsBehavior: Flickable.StopAtBounds
                            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                            model: lobby.room ? lobby.room.reconnectHistory : []
                            delegate: recentDelegate
                        }
                    }
                }
            }
        }

        // The footer: the account button on the left, the settings button on the right.
        RowLayout {
            id: footer
            objectName: "lobbyFooter"
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8
            GhostButton {
                id: accountButton
                objectName: "accountButton"
                readonly property bool signedIn: !!lobby.vm && lobby.vm.isLoggedIn === true
                enabled: lobby.can(lobby.vm ? lobby.vm.openAccountCommand : null)
                onClicked: lobby.run(lobby.vm.openAccountCommand)
                contentItem: RowLayout {
                    spacing: 6
                    ShapeIcon {
                        Layout.alignment: Qt.AlignVCenter
                        implicitWidth: 16
                        implicitHeight: 16
                        path: lobby.personGlyph
                        fillColor: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "accountEmail"
                        Layout.alignment: Qt.AlignVCenter
                        Layout.maximumWidth: 260
                        visible: accountButton.signedIn
                        text: lobby.vm && lobby.vm.loggedInEmail ? lobby.vm.loggedInEmail : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "accountWord"
                        Layout.alignment: Qt.AlignVCenter
                        visible: !accountButton.signedIn
                        text: "Account"
                        font.pixelSize: 12
                        color: accountButton.currentForeground
                    }
                }
            }
            Item { Layout.fillWidth: true }
            GhostButton {
                id: settingsButton
                objectName: "settingsButton"
                Layout.alignment: Qt.AlignVCenter
                enabled: lobby.can(lobby.settings ? lobby.settings.openSettingsCommand : null)
                onClicked: lobby.run(lobby.settings.openSettingsCommand)
                contentItem: RowLayout {
                    spacing: 6
                    ShapeIcon {
                        Layout.alignment: Qt.AlignVCenter
                        implicitWidth: 16
                        implicitHeight: 16
                        path: lobby.gearGlyph
                        fillColor: Colors.brushTextSecondary
                    }
                    Text {
                        Layout.alignment: Qt.AlignVCenter
                        text: "Settings"
                        font.pixelSize: 12
                        color: settingsButton.currentForeground
                    }
                }
            }
        }
    }

    // The header and footer glyphs (24 × 24 path data).
    readonly property string refreshGlyph: "M20 12a8 8 0 1 1-2.34-5.66M20 3.5v5h-5"
    readonly property string personGlyph: "M12 12a5 5 0 1 0 0-10a5 5 0 0 0 0 10zM12 14c-5 0-9 2.5-9 6v2h18v-2c0-3.5-4-6-9-6z"
    readonly property string gearGlyph: "M10 2h4l.5 3 2.2 1 2.5-1.8 2.8 2.8-1.8 2.5 1 2.2 3 .5v4l-3 .5-1 2.2 1.8 2.5"
                                        + "-2.8 2.8-2.5-1.8-2.2 1-.5 3h-4l-.5-3-2.2-1-2.5 1.8-2.8-2.8 1.8-2.5-1-2.2"
                                        + "-3-.5v-4l3-.5 1-2.2-1.8-2.5 2.8-2.8 2.5 1.8 2.2-1zM12 8.5a3.5 3.5 0 1 0 0 7"
                                        + "a3.5 3.5 0 0 0 0-7z"

    // A framed panel of the join card on the second surface; its content is centred vertically unless `centred`
    // is false (then at the top).
    component Panel: Rectangle {
        id: panel
        default property alias content: panelInner.data
        property bool centred: true
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredWidth: 1
        implicitHeight: panelInner.childrenRect.height + 32
        radius: 12
        color: Colors.brushSurface2
        border.width: 1
        border.color: StudioTheme.inputBorder
        Item {
            id: panelInner
            x: 16
            width: parent.width - 32
            height: childrenRect.height
            y: panel.centred ? Math.max(16, (panel.height - height) / 2) : 16
        }
    }

    // A pending transfer: direction, summary and time, "Send" for a sending batch, and "✕" or the busy indicator.
    Component {
        id: pendingDelegate
        FileChip {
            id: pendingRow
            // The row object: the list model's "item" role, or the entry of a plain list.
            readonly property QtObject row: typeof item !== "undefined" ? item : modelData
            readonly property bool removing: !!row && row.isRemoving === true
            width: ListView.view ? ListView.view.width - 8 : implicitWidth
            implicitHeight: pendingLine.implicitHeight + 16
            text: ""
            RowLayout {
                id: pendingLine
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 0
                DirectionChip {
                    objectName: "directionChip"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.rightMargin: 8
                    text: pendingRow.row ? pendingRow.row.directionLabel : ""
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    Layout.rightMargin: 8
                    spacing: 1
                    Text {
                        objectName: "pendingSummary"
                        Layout.fillWidth: true
                        text: pendingRow.row ? pendingRow.row.summary : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: pendingRow.row ? pendingRow.row.timestamp : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
                RowLayout {
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 4
                    PrimaryButton {
                        id: sendPendingButton
                        objectName: "sendPendingButton"
                        visible: !!pendingRow.row && pendingRow.row.isSending === true
                        text: "Send"
                        font.pixelSize: 11
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        HubToolTip {
                            text: "Initiate this pending send transfer"
                            shown: sendPendingButton.hovered
                        }
                        enabled: lobby.can(lobby.vm ? lobby.vm.sendPendingTransferCommand : null, pendingRow.row)
                        onClicked: lobby.run(lobby.vm.sendPendingTransferCommand, pendingRow.row)
                    }
                    IconButton {
                        id: removePendingButton
                        objectName: "removePendingButton"
                        visible: !pendingRow.removing
                        text: "✕"
                        HubToolTip {
                            text: pendingRow.row ? pendingRow.row.removeTooltip : ""
                            shown: removePendingButton.hovered
                        }
                        enabled: lobby.can(lobby.vm ? lobby.vm.removePendingTransferCommand : null, pendingRow.row)
                        onClicked: lobby.run(lobby.vm.removePendingTransferCommand, pendingRow.row)
                    }
                    BusyIndicator {
                        objectName: "removingIndicator"
                        visible: pendingRow.removing
                        running: visible
                        implicitWidth: 18
                        implicitHeight: 18
                        palette.dark: Colors.brushAccent
                    }
                }
            }
        }
    }

    // A recent connection: the peer and when, "Reconnect" and "✕".
    Component {
        id: recentDelegate
        FileChip {
            id: recentRow
            readonly property var row: modelData
            width: ListView.view ? ListView.view.width - 8 : implicitWidth
            implicitHeight: recentLine.implicitHeight + 16
            text: ""
            RowLayout {
                id: recentLine
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 0
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    Layout.rightMargin: 8
                    spacing: 1
                    Text {
                        objectName: "recentName"
                        Layout.fillWidth: true
                        text: recentRow.row ? recentRow.row.remoteDisplayName : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: recentRow.row ? recentRow.row.initiatedText : ""
                        textFormat: Text.PlainText
                        opacity: 0.7
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
                RowLayout {
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 4
                    PrimaryButton {
                        objectName: "reconnectButton"
                        text: "Reconnect"
                        font.pixelSize: 11
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        enabled: lobby.can(lobby.vm ? lobby.vm.reconnectFromHistoryCommand : null, recentRow.row)
                        onClicked: lobby.run(lobby.vm.reconnectFromHistoryCommand, recentRow.row)
                    }
                    IconButton {
                        id: removeRecentButton
                        objectName: "removeRecentButton"
                        text: "✕"
                        HubToolTip {
                            text: "Remove from recent connections"
                            shown: removeRecentButton.hovered
                        }
                        enabled: lobby.can(lobby.room ? lobby.room.removeReconnectHistoryCommand : null, recentRow.row)
                        onClicked: lobby.run(lobby.room.removeReconnectHistoryCommand, recentRow.row)
                    }
                }
            }
        }
    }
}
