// HubViewModel: the server monitor's part of the page, made with it and bound to the hosting runtime.
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"

namespace brevantix {

// BindRuntime, SetDialogs and OpenAllAsync use m_serverMonitor without a null check, so this has
// to run before them.
void HubViewModel::CreateServerMonitor(std::string database) {
    HubServerMonitorViewModel::Options options;
    options.Database = std::move(database);
    // The repository is passed as a callable, so the monitor gets whatever Repository() returns at
    // the time of each call rather than the value at creation.
    options.Repository = [this] { return Repository(); };
    options.Dialogs = m_dialogs;
    options.Ui = m_ui;
    m_serverMonitor = new HubServerMonitorViewModel(std::move(options), this);
    // The handlers below hold a QPointer, which turns null when this object is destroyed, so a
    // late event does nothing instead of touching freed memory.
    QPointer<HubViewModel> self(this);
    m_serverMonitor->ToastRequested.Add(
        [self](const std::string& title, const std::string& message, int kind, int seconds) {
            if (self && self->ShowToast) {
                self->ShowToast(title, message, kind, seconds);
            }
        });
    m_serverMonitor->TransfersChanged.Add([self] {
        // There may be no project editor open when transfers change; the update is then dropped.
        if (self && self->m_editor != nullptr) {
            self->m_editor->Access().UpdateTransferActivity(self->m_serverMonitor->ProjectTransfers());
        }
    });
    m_serverMonitor->ProjectSummariesChanged.Add([self] {
        if (self) {
            self->UpdateServerProjectSummaries();
        }
    });
    // The first-run screen gives way in the same turn as the monitor takes the panel, so that one page shows.
    const auto promptChanged = [this] {
        Notify(&HubViewModel::showCreatedSelectionPromptChanged);
        Notify(&HubViewModel::showHostSelectionPromptChanged);
    };
    connect(m_serverMonitor, &HubServerMonitorViewModel::isAllProjectsChanged, this, promptChanged);
    connect(m_serverMonitor, &HubServerMonitorViewModel::isAllConnectionsChanged, this, promptChanged);
}

void HubViewModel::BindRuntime(IHubRuntimeManager* runtime) {
    // The page's own pointer is set first, so anything the monitor calls back into while binding
    // already finds the new runtime.
    m_runtime = runtime;
    m_serverMonitor->BindRuntime(runtime);
}

void HubViewModel::SetDialogs(IDialogs* dialogs) {
    m_dialogs = dialogs;
    // The monitor received its dialogs by value of the pointer at creation, so a replacement has
    // to be pushed to it and to the member transfers as well.
    m_serverMonitor->SetDialogs(dialogs);
    m_memberTransfers->SetDialogs(dialogs);
}

// Opening is wrapped in a continuation and handed to RequestDepartureAsync, so leaving the current
// page is dealt with there before the monitor's view takes over.
boost::asio::awaitable<void> HubViewModel::OpenAllAsync(bool connections) {
    QPointer<HubViewModel> self(this);
    Continuation action = [self, connections]() -> boost::asio::awaitable<void> {
        if (!self) co_return;
        if (HubProjectDisplay* previous = self->m_selectedProject.data()) {
            // The selection is cleared before the signal, so listeners read an empty one;
            // `previous` keeps the old project for the handler.
            self->m_selectedProject.clear();
            self->Notify(&HubViewModel::selectedProjectChanged);
            self->OnSelectedProjectChanged(previous, nullptr);
        }
        co_await self->DeactivateJoinedHubAsync();
        // The page can be destroyed during any co_await, so self is tested again after each one
        // before a member is used.
        if (!self) co_return;
        if (connections) {
            self->m_serverMonitor->ShowAllConnections();
        } else {
            co_await self->m_serverMonitor->ShowAllAsync();
        }
        if (!self) co_return;
        self->Notify(&HubViewModel::showHostSelectionPromptChanged);
        self->Notify(&HubViewModel::showCreatedSelectionPromptChanged);
    };
    co_await RequestDepartureAsync(std::move(action), false);
}

CommandBase* HubViewModel::OpenAllProjectActivityCommand() {
    return LazyCommand(m_openAllProjectActivityCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return OpenAllAsync(false); }, {},
                                "open all project activity", this);
    });
}

CommandBase* HubViewModel::OpenAllConnectionsCommand() {
    return LazyCommand(m_openAllConnectionsCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return OpenAllAsync(true); }, {},
                                "open all connections", this);
    });
}

QObject* HubViewModel::serverMonitorObject() const {
    return m_serverMonitor;
}

}  // namespace brevantix
