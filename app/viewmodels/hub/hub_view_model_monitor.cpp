// HubViewModel: the server monitor's part of the page, made with it and bound to the hosting runtime.
#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/hub_view_model.hpp"

namespace brevantix {

// Must run before BindRuntime and SetDialogs, which use m_serverMonitor without a null check. The
// dialogs and UI dispatcher are read from the members here, so both should be set by then;
// SetDialogs can replace the dialogs later.
void HubViewModel::CreateServerMonitor(std::string database) {
    HubServerMonitorViewModel::Options options;
    options.Database = std::move(database);
    // Passed as a callback, so the monitor gets whatever Repository() returns at the time it asks.
    options.Repository = [this] { return Repository(); };
    options.Dialogs = m_dialogs;
    options.Ui = m_ui;
    m_serverMonitor = new HubServerMonitorViewModel(std::move(options), this);
    // The handlers hold a QPointer instead of this, so an event raised after the page is destroyed
    // finds null and does nothing.
    QPointer<HubViewModel> self(this);
    m_serverMonitor->ToastRequested.Add(
        [self](const std::string& title, const std::string& message, int kind, int seconds) {
            if (self && self->ShowToast) {
                self->ShowToast(title, message, kind, seconds);
            }
        });
    m_serverMonitor->TransfersChanged.Add([self] {
        // The editor may not exist yet when transfers change.
        if (self && self->m_editor != nullptr) {
            self->m_editor->UpdateTransferActivity(self->m_serverMonitor->ProjectTransfers());
        }
    });
    m_serverMonitor->ProjectSummariesChanged.Add([self] {
        if (self) {
            self->UpdateServerProjectSummaries();
        }
    });
}

void HubViewModel::BindRuntime(IHubRuntimeManager* runtime) {
    m_runtime = runtime;
    m_serverMonitor->BindRuntime(runtime);
}

void HubViewModel::SetDialogs(IDialogs* dialogs) {
    m_dialogs = dialogs;
    m_serverMonitor->SetDialogs(dialogs);
}

QObject* HubViewModel::serverMonitorObject() const {
    return m_serverMonitor;
}

}  // namespace brevantix
