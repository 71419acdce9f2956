import QtQuick
import QtQuick.Layouts
import Brevantix

// The activity log's controls: the search with "Retry all" and Refresh, the filters (the project filter only over
// all projects), the history error and the loading bar.
ColumnLayout {
    id: controls

    property HubServerMonitorViewModel viewModel: null
    property HubActivityLogViewModel activityLog: null

    spacing: 6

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

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        StudioInput {
            id: search
            objectName: "ActivitySearch"
            Layout.fillWidth: true
            placeholderText: "Search activity…"
            text: controls.activityLog !== null ? controls.activityLog.searchText : ""
            onTextEdited: if (controls.activityLog !== null) controls.activityLog.searchText = text
        }
        OutlineButton {
            id: retryAll
            objectName: "RetryAllWebhooksButton"
            text: controls.activityLog !== null ? controls.activityLog.retryAllWebhooksText : ""
            enabled: controls.activityLog !== null && controls.activityLog.retryAllWebhooksCommand.canExecute
            onClicked: controls.activityLog.retryAllWebhooksCommand.execute()
            HubToolTip {
                shown: retryAll.hovered
                text: controls.activityLog !== null ? controls.activityLog.retryAllWebhooksTooltip : ""
            }
        }
        OutlineButton {
            objectName: "RefreshActivityButton"
            text: "Refresh"
            enabled: controls.activityLog !== null && controls.activityLog.refreshActivityCommand.canExecute
            onClicked: controls.activityLog.refreshActivityCommand.execute()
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
                choices: controls.activityLog !== null ? controls.activityLog.timeFilters : []
                current: controls.activityLog !== null ? controls.activityLog.timeFilter : ""
                onChosen: text => controls.activityLog.timeFilter = text
            }
        }
        FilterSlot {
            selector: typeFilter
            FilterCombo {
                id: typeFilter
                objectName: "TypeFilter"
                width: Math.max(115, implicitWidth)
                choices: controls.activityLog !== null ? controls.activityLog.typeFilters : []
                current: controls.activityLog !== null ? controls.activityLog.typeFilter : ""
                onChosen: text => controls.activityLog.typeFilter = text
            }
        }
        FilterSlot {
            selector: severityFilter
            FilterCombo {
                id: severityFilter
                objectName: "SeverityFilter"
                width: Math.max(125, implicitWidth)
                choices: controls.activityLog !== null ? controls.activityLog.severityFilters : []
                current: controls.activityLog !== null ? controls.activityLog.severityFilter : ""
                onChosen: text => controls.activityLog.severityFilter = text
            }
        }
        FilterSlot {
            selector: clientFilter
            FilterCombo {
                id: clientFilter
                objectName: "ClientFilter"
                width: Math.max(130, implicitWidth)
                choices: controls.activityLog !== null ? controls.activityLog.clients : []
                current: controls.activityLog !== null ? controls.activityLog.clientFilter : ""
                onChosen: text => controls.activityLog.clientFilter = text
            }
        }
        FilterSlot {
            selector: projectFilter
            visible: controls.viewModel !== null && controls.viewModel.isAllProjects
            StudioCombo {
                id: projectFilter
                objectName: "ProjectFilter"
                readonly property var choices: controls.activityLog !== null ? controls.activityLog.activityProjects
                                                                       : []
                width: Math.max(145, implicitWidth)
                // Shown by its label.
                model: choices.map(choice => choice.name)
                currentIndex: {
                    const selected = controls.activityLog !== null ? controls.activityLog.selectedActivityProject
                                                             : undefined
                    if (selected === undefined || selected === null)
                        return -1
                    for (let i = 0; i < choices.length; ++i) {
                        if (choices[i].name === selected.name && choices[i].projectId === selected.projectId)
                            return i
                    }
                    return -1
                }
                onActivated: index => controls.activityLog.selectedActivityProject = choices[index]
            }
        }
    }

    Text {
        objectName: "ActivityError"
        Layout.fillWidth: true
        visible: controls.viewModel !== null && controls.viewModel.hasHistoryError
        text: controls.viewModel !== null ? controls.viewModel.errorMessage : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushDanger
    }
    IndeterminateBar {
        objectName: "ActivityLoadingBar"
        Layout.fillWidth: true
        implicitHeight: 3
        visible: controls.activityLog !== null && controls.activityLog.isLoadingHistory
    }
}
