import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The hub owner's activity log over the server monitor: search, the five filters (HubActivityControls), the cards
// newest first (HubActivityCard) with "Load older events" under them, and the details inspector beside the feed
// (940 px and wider) or in its place. The view binds to the monitor while it is in a window, keeps the reader's
// place across a refresh (scroll anchoring) and closes the inspector on Escape while the focus is inside it.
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

        HubActivityControls {
            Layout.fillWidth: true
            viewModel: view.viewModel
            activityLog: view.activityLog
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

                    delegate: HubActivityCard {}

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
