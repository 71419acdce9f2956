import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import QtQuick.Window
import Brevantix

// The hub owner's activity log over the server monitor: search, the five filters, the cards newest first with
// "Load older events" under them, and the details inspector beside the feed (940 px and wider) or in its place.
// The view binds to the monitor while it is in a window, keeps the reader's place across a refresh (scroll
// anchoring) and closes the inspector on Escape while the focus is inside it.
FocusScope {
    id: view
    objectName: "HubActivityView"

    property HubServerMonitorViewModel viewModel: null
    // The monitor's activity log, which the feed, the filters and the inspector show.
    readonly property HubActivityLogViewModel activityLog: viewModel !== null ? viewModel.activityLog : null
    // The monitor the view follows; null while unbound.
    readonly property HubServerMonitorViewModel monitor: anchor.monitor
    readonly property bool attached: Window.window !== null
    // The inspector arrangement last applied (see arrangementFor).
    property var arrangement: ({ "columns": 1, "detailsColumn": 0, "detailsMargin": 0, "feedShown": true })

    // The reading position kept for the refresh under way, if any, and its anchor row's key.
    readonly property bool hasPendingScroll: anchor.hasPending
    readonly property string pendingScrollKey: anchor.pendingKey

    readonly property alias feedList: feedList

    implicitWidth: 640
    implicitHeight: 480

    // The inspector's place for this width and open state: side by side from 940 px, in place of the feed below,
    // the feed alone while closed.
    function arrangementFor(width, open) {
        const wide = width >= 940
        const beside = wide && open
        return {
            "columns": beside ? 2 : 1,
            "detailsColumn": beside ? 1 : 0,
            "detailsMargin": beside ? 12 : 0,
            "feedShown": wide || !open
        }
    }

    function arrange() {
        arrangement = arrangementFor(width, monitor !== null && monitor.activityLog.isDetailsOpen)
    }

    function bind() {
        anchor.bind(viewModel)
        arrange()
    }

    function unbind() {
        anchor.unbind()
    }

    // The offset from the top of the list's content; rows inserted above move the origin, not this.
    function scrollOffset() {
        return feedList.contentY - feedList.originY
    }

    function maxScrollOffset() {
        return Math.max(0, feedList.contentHeight - feedList.height)
    }

    // The laid-out cards in list order: {index, top (relative to the top of the visible area), height}.
    function laidOutRows() {
        const rows = []
        for (let i = 0; i < feedList.count; ++i) {
            const card = feedList.itemAtIndex(i)
            if (card === null)
                continue
            rows.push({ "index": i, "top": card.mapToItem(feedList, 0, 0).y, "height": card.height })
        }
        return rows
    }

    function captureScroll() {
        if (!view.visible || !feedHost.visible)
            return
        const offset = scrollOffset()
        anchor.capture(offset, offset > 96 ? laidOutRows() : [])
    }

    function restoreScroll() {
        if (!anchor.hasPending || anchor.monitor === null)
            return
        feedList.forceLayout()
        // The list lays out only the cards near the visible area: an anchor pushed further down by the merged
        // cards is laid out first, then measured where it lands.
        const index = anchor.pendingIndex()
        if (index >= 0 && feedList.itemAtIndex(index) === null) {
            feedList.positionViewAtIndex(index, ListView.Beginning)
            feedList.forceLayout()
        }
        const target = anchor.restore(scrollOffset(), laidOutRows(), maxScrollOffset())
        if (target !== undefined)
            feedList.contentY = feedList.originY + target
    }

    onViewModelChanged: bind()
    onAttachedChanged: {
        if (attached)
            bind()
        else
            unbind()
    }
    onWidthChanged: arrange()
    Component.onCompleted: bind()
    Component.onDestruction: unbind()

    Keys.onEscapePressed: event => {
        if (view.activityLog !== null && view.activityLog.closeActivityDetailsCommand.canExecute) {
            view.activityLog.closeActivityDetailsCommand.execute()
            event.accepted = true
        }
    }

    HubActivityFeedAnchor {
        id: anchor
        onDetailsOpenChanged: view.arrange()
        onRefreshStarting: view.captureScroll()
        onRefreshCompleted: view.restoreScroll()
        // An emptied list (a reload) starts again from its top, before the reloaded cards arrive.
        onActivityEmptied: {
            feedList.forceLayout()
            feedList.contentY = feedList.originY
        }
    }

    // A filter selector: shows `choices` with `current` selected and reports only the user's choice.
    component FilterCombo: StudioCombo {
        id: filter
        property var choices: []
        property string current
        signal chosen(string text)
        model: choices
        currentIndex: choices.indexOf(current)
        onActivated: index => filter.chosen(filter.textAt(index))
    }
    // A selector's place in the filter row: the selector and its gaps of 8 to the right and 4 below.
    component FilterSlot: Item {
        required property Item selector
        width: selector.width + 8
        height: selector.height + 4
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 8
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Text {
                text: "Transfer activity"
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
            Text {
                Layout.fillWidth: true
                text: "Transfer and storage errors, webhook issues, connection problems, and transfer completions. History is kept for 7 days."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                StudioInput {
                    id: search
                    objectName: "ActivitySearch"
                    Layout.fillWidth: true
                    placeholderText: "Search activity…"
                    text: view.activityLog !== null ? view.activityLog.searchText : ""
                    onTextEdited: if (view.activityLog !== null) view.activityLog.searchText = text
                }
                OutlineButton {
                    id: retryAll
                    objectName: "RetryAllWebhooksButton"
                    text: view.activityLog !== null ? view.activityLog.retryAllWebhooksText : ""
                    enabled: view.activityLog !== null && view.activityLog.retryAllWebhooksCommand.canExecute
                    onClicked: view.activityLog.retryAllWebhooksCommand.execute()
                    HubToolTip {
                        shown: retryAll.hovered
                        text: view.activityLog !== null ? view.activityLog.retryAllWebhooksTooltip : ""
                    }
                }
                OutlineButton {
                    objectName: "RefreshActivityButton"
                    text: "Refresh"
                    enabled: view.activityLog !== null && view.activityLog.refreshActivityCommand.canExecute
                    onClicked: view.activityLog.refreshActivityCommand.execute()
                }
            }

            Flow {
                id: filters
                objectName: "ActivityFilters"
                Layout.fillWidth: true

                FilterSlot {
                    selector: timeFilter
                    FilterCombo {
                        id: timeFilter
                        objectName: "TimeFilter"
                        width: Math.max(135, implicitWidth)
                        choices: view.activityLog !== null ? view.activityLog.timeFilters : []
                        current: view.activityLog !== null ? view.activityLog.timeFilter : ""
                        onChosen: text => view.activityLog.timeFilter = text
                    }
                }
                FilterSlot {
                    selector: typeFilter
                    FilterCombo {
                        id: typeFilter
                        objectName: "TypeFilter"
                        width: Math.max(115, implicitWidth)
                        choices: view.activityLog !== null ? view.activityLog.typeFilters : []
                        current: view.activityLog !== null ? view.activityLog.typeFilter : ""
                        onChosen: text => view.activityLog.typeFilter = text
                    }
                }
                FilterSlot {
                    selector: severityFilter
                    FilterCombo {
                        id: severityFilter
                        objectName: "SeverityFilter"
                        width: Math.max(125, implicitWidth)
                        choices: view.activityLog !== null ? view.activityLog.severityFilters : []
                        current: view.activityLog !== null ? view.activityLog.severityFilter : ""
                        onChosen: text => view.activityLog.severityFilter = text
                    }
                }
                FilterSlot {
                    selector: clientFilter
                    FilterCombo {
                        id: clientFilter
                        objectName: "ClientFilter"
                        width: Math.max(130, implicitWidth)
                        choices: view.activityLog !== null ? view.activityLog.clients : []
                        current: view.activityLog !== null ? view.activityLog.clientFilter : ""
                        onChosen: text => view.activityLog.clientFilter = text
                    }
                }
                FilterSlot {
                    selector: projectFilter
                    visible: view.viewModel !== null && view.viewModel.isAllProjects
                    StudioCombo {
                        id: projectFilter
                        objectName: "ProjectFilter"
                        readonly property var choices: view.activityLog !== null ? view.activityLog.activityProjects
                                                                               : []
                        width: Math.max(145, implicitWidth)
                        // Shown by its label.
                        model: choices.map(choice => choice.name)
                        currentIndex: {
                            const selected = view.activityLog !== null ? view.activityLog.selectedActivityProject
                                                                     : undefined
                            if (selected === undefined || selected === null)
                                return -1
                            for (let i = 0; i < choices.length; ++i) {
                                if (choices[i].name === selected.name && choices[i].projectId === selected.projectId)
                                    return i
                            }
                            return -1
                        }
                        onActivated: index => view.activityLog.selectedActivityProject = choices[index]
                    }
                }
            }

            Text {
                objectName: "ActivityError"
                Layout.fillWidth: true
                visible: view.viewModel !== null && view.viewModel.hasHistoryError
                text: view.viewModel !== null ? view.viewModel.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushDanger
            }
            IndeterminateBar {
                objectName: "ActivityLoadingBar"
                Layout.fillWidth: true
                implicitHeight: 3
                visible: view.activityLog !== null && view.activityLog.isLoadingHistory
            }
        }

        Item {
            id: body
            objectName: "ActivityBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The width of the first column: the rest, or all of it.
            readonly property real restWidth: view.arrangement.columns === 2 ? Math.max(0, width - 380) : width

            Item {
                id: feedHost
                objectName: "ActivityFeedHost"
                x: 0
                width: body.restWidth
                height: body.height
                visible: view.arrangement.feedShown

                ColumnLayout {
                    objectName: "ActivityEmptyState"
                    anchors.centerIn: parent
                    width: Math.min(parent.width, implicitWidth)
                    spacing: 6
                    visible: view.activityLog !== null && view.activityLog.showEmptyHistory
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Nothing to report"
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No events match these filters."
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }

                ListView {
                    id: feedList
                    objectName: "ActivityScroll"
                    anchors.fill: parent
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    model: view.activityLog !== null ? view.activityLog.activity : null

                    delegate: Item {
                        id: row
                        required property HubActivityItemViewModel item
                        objectName: "activityCard"
                        width: ListView.view ? ListView.view.width : 0
                        // The card and the 8 px gap under it.
                        implicitHeight: card.implicitHeight + 8
                        height: implicitHeight
                        // The monitor, through the nearest enclosing view over one (this view).
                        readonly property HubServerMonitorViewModel monitor: enclosingMonitor(parent)
                        readonly property color iconColor: item.isCompleted ? Colors.brushSuccess
                                                         : item.isError ? Colors.brushDanger
                                                         : item.isWarning ? Colors.brushWarning
                                                         : item.isWebhook ? Colors.brushAccent
                                                         : Colors.brushTextSecondary

                        function enclosingMonitor(start) {
                            for (var up = start; up; up = up.parent) {
                                const found = up.viewModel !== undefined ? up.viewModel as HubServerMonitorViewModel
                                                                         : null
                                if (found !== null)
                                    return found
                            }
                            return null
                        }

                        Rectangle {
                            id: card
                            objectName: "eventCard"
                            readonly property bool routine: row.item.isRoutine
                            readonly property real padLeft: routine ? 10 : 12
                            readonly property real padTop: routine ? 8 : 12
                            anchors.left: parent.left
                            anchors.right: parent.right
                            implicitHeight: cardContent.implicitHeight + 2 * padTop
                            opacity: routine ? 0.75 : 1
                            color: Colors.brushSurface1
                            border.width: 1
                            border.color: Theme.hairlineBorder
                            radius: 10

                            RowLayout {
                                id: cardContent
                                anchors.fill: parent
                                anchors.leftMargin: card.padLeft
                                anchors.rightMargin: card.padLeft
                                anchors.topMargin: card.padTop
                                anchors.bottomMargin: card.padTop
                                spacing: 12

                                Rectangle {
                                    objectName: "iconTile"
                                    Layout.alignment: Qt.AlignTop
                                    implicitWidth: 34
                                    implicitHeight: 34
                                    radius: 8
                                    color: Colors.brushSurface2

                                    Item {
                                        anchors.centerIn: parent
                                        width: 20
                                        height: 20
                                        Shape {
                                            objectName: "eventIcon"
                                            readonly property color strokeColor: row.iconColor
                                            anchors.centerIn: parent
                                            width: 24
                                            height: 24
                                            scale: 20 / 24
                                            antialiasing: true
                                            ShapePath {
                                                strokeColor: row.iconColor
                                                strokeWidth: 1.8
                                                fillColor: "transparent"
                                                capStyle: ShapePath.RoundCap
                                                joinStyle: ShapePath.RoundJoin
                                                PathSvg { path: row.item.iconPath }
                                            }
                                        }
                                    }
                                }

                                ColumnLayout {
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignTop
                                    spacing: 4

                                    Flow {
                                        Layout.fillWidth: true
                                        Text {
                                            objectName: "eventType"
                                            rightPadding: 10
                                            text: row.item.typeLabel
                                            textFormat: Text.PlainText
                                            font.pixelSize: 10
                                            font.weight: Font.DemiBold
                                            color: Colors.brushTextSecondary
                                        }
                                        Text {
                                            objectName: "eventDirection"
                                            visible: row.item.hasDirection
                                            text: row.item.directionText
                                            textFormat: Text.PlainText
                                            font.pixelSize: 10
                                            color: Colors.brushTextSecondary
                                        }
                                    }
                                    Text {
                                        objectName: "eventSummary"
                                        Layout.fillWidth: true
                                        text: row.item.summary
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 13
                                        font.weight: Font.DemiBold
                                        color: Colors.brushTextPrimary
                                    }
                                    Text {
                                        objectName: "eventItemSummary"
                                        Layout.fillWidth: true
                                        visible: row.item.hasItemSummary
                                        text: row.item.itemSummary
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font.pixelSize: 12
                                        color: Colors.brushTextPrimary
                                    }
                                    Text {
                                        objectName: "eventPreview"
                                        Layout.fillWidth: true
                                        visible: row.item.hasPreview
                                        text: row.item.previewText
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 11
                                        color: Colors.brushTextSecondary
                                    }
                                    Text {
                                        objectName: "eventContext"
                                        Layout.fillWidth: true
                                        text: row.item.contextText
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font.pixelSize: 11
                                        color: Colors.brushTextSecondary
                                    }
                                    Text {
                                        objectName: "eventRetryAttempt"
                                        Layout.fillWidth: true
                                        visible: row.item.hasRetryAttemptNotice
                                        text: row.item.retryAttemptText
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 11
                                        color: Colors.brushTextSecondary
                                    }
                                    Text {
                                        objectName: "eventRetrySucceeded"
                                        Layout.fillWidth: true
                                        visible: row.item.hasSuccessfulWebhookRetry
                                        text: row.item.successfulWebhookRetryText
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 11
                                        color: Colors.brushSuccess
                                    }
                                    GhostButton {
                                        objectName: "eventDetailsButton"
                                        Layout.alignment: Qt.AlignLeft
                                        // The negative left margin, as an offset.
                                        transform: Translate { x: -4 }
                                        visible: row.item.hasDetails
                                        text: row.item.detailActionText
                                        borderWidth: 0
                                        foreground: Colors.brushAccent
                                        font.pixelSize: 11
                                        leftPadding: 4
                                        rightPadding: 4
                                        topPadding: 5
                                        bottomPadding: 5
                                        enabled: row.monitor !== null
                                                 && row.monitor.activityLog.showActivityDetailsCommand.canExecute
                                        onClicked: row.monitor.activityLog.showActivityDetailsCommand.execute(row.item)
                                    }
                                    OutlineButton {
                                        id: retry
                                        objectName: "eventRetryButton"
                                        Layout.alignment: Qt.AlignLeft
                                        visible: row.item.showRetryWebhook
                                        text: row.item.retryWebhookText
                                        font.pixelSize: 11
                                        leftPadding: 8
                                        rightPadding: 8
                                        topPadding: 5
                                        bottomPadding: 5
                                        enabled: row.item.retryWebhookCommand.canExecute
                                        onClicked: row.item.retryWebhookCommand.execute()
                                        HubToolTip {
                                            text: "Retry the saved post-transfer webhook. Requests are kept for seven days after the original failure."
                                            shown: retry.hovered
                                            delay: 500
                                        }
                                    }
                                }

                                ColumnLayout {
                                    Layout.alignment: Qt.AlignTop | Qt.AlignRight
                                    spacing: 3
                                    Text {
                                        id: time
                                        objectName: "eventTime"
                                        Layout.alignment: Qt.AlignRight
                                        text: row.item.timeText
                                        textFormat: Text.PlainText
                                        horizontalAlignment: Text.AlignRight
                                        font.pixelSize: 11
                                        color: Colors.brushTextPrimary
                                        HoverHandler { id: timeHover }
                                        HubToolTip {
                                            shown: timeHover.hovered
                                            text: row.item.timestampText
                                        }
                                    }
                                    Text {
                                        objectName: "eventDate"
                                        Layout.alignment: Qt.AlignRight
                                        text: row.item.dateText
                                        textFormat: Text.PlainText
                                        horizontalAlignment: Text.AlignRight
                                        font.pixelSize: 10
                                        color: Colors.brushTextSecondary
                                    }
                                }
                            }
                        }
                    }

                    footer: Item {
                        width: ListView.view ? ListView.view.width : 0
                        readonly property bool shown: loadMore.visible
                        implicitHeight: shown ? loadMore.implicitHeight + 16 : 0
                        height: implicitHeight
                        OutlineButton {
                            id: loadMore
                            objectName: "LoadOlderEventsButton"
                            readonly property HubServerMonitorViewModel monitor:
                                enclosingMonitor(parent)
                            function enclosingMonitor(start) {
                                for (var up = start; up; up = up.parent) {
                                    const found = up.viewModel !== undefined
                                                  ? up.viewModel as HubServerMonitorViewModel : null
                                    if (found !== null)
                                        return found
                                }
                                return null
                            }
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 8
                            text: "Load older events"
                            visible: monitor !== null && monitor.activityLog.hasMoreHistory
                            enabled: monitor !== null && monitor.activityLog.loadMoreActivityCommand.canExecute
                            onClicked: monitor.activityLog.loadMoreActivityCommand.execute()
                        }
                    }
                }
            }

            GlassCard {
                id: detailsHost
                objectName: "ActivityDetailsHost"
                x: view.arrangement.detailsColumn === 1 ? body.restWidth + view.arrangement.detailsMargin : 0
                width: view.arrangement.detailsColumn === 1 ? 380 - view.arrangement.detailsMargin : body.width
                height: body.height
                padding: 14
                radius: 10
                shadow: false
                visible: view.activityLog !== null && view.activityLog.isDetailsOpen

                ColumnLayout {
                    width: parent.width
                    height: parent.height
                    spacing: 12

                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: "Event details"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                        CloseIconButton {
                            id: closeDetails
                            objectName: "CloseActivityDetailsButton"
                            text: "✕"
                            enabled: view.activityLog !== null
                                     && view.activityLog.closeActivityDetailsCommand.canExecute
                            onClicked: view.activityLog.closeActivityDetailsCommand.execute()
                            HubToolTip {
                                text: "Back to activity"
                                shown: closeDetails.hovered
                                delay: 500
                            }
                        }
                    }
                    HubActivityDetailsView {
                        objectName: "ActivityDetails"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        viewModel: view.activityLog !== null
                                   ? view.activityLog.selectedActivity as HubActivityItemViewModel : null
                    }
                }
            }
        }
    }
}
