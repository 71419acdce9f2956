// The hub page's providers and callbacks, and the hosted-project figures, of MainWindowViewModel.
#include <spdlog/spdlog.h>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

// The callbacks read the model when they are called, not when they are made, so the hub page sees
// the current sign-in, settings and account. Each holds a guarded pointer and falls back to a
// fixed answer once the model is gone.
HubViewModel::Providers MainWindowViewModel::MakeHubProviders() {
    QPointer<MainWindowViewModel> self(this);
    HubViewModel::Providers providers;
    // Only a stored false turns this off; an unset setting and a vanished model both count as
    // true.
    providers.GlobalWebhookDefault = [self] { return !self || self->m_config.WebhookEnabled.value_or(true); };
    providers.IsSignedIn = [self] { return self && self->isLoggedIn(); };
    providers.WebhooksAvailable = [self] { return self && self->hasWebhookUrl(); };
    providers.WorkspaceBlockList = [self] {
        // The conditional produces a temporary, not a reference into the model, and binding it to
        // a const reference keeps it alive until the lambda returns. The checks then go level by
        // level, as the workspace, its settings and the block list can each be absent.
        const auto& workspace = self ? self->m_accountRecord.Workspace : std::optional<WorkspaceInfo>();
        if (!workspace || !workspace->Settings || !workspace->Settings->BlockList) {
            return std::vector<std::string>{};
        }
        return *workspace->Settings->BlockList;
    };
    providers.CurrentAccountRecord = [self] { return self ? self->m_accountRecord : AccountRecord{}; };
    // The return type is spelled out because the two returns have different types. The chain of
    // dereferences below relies on hasWebhookUrl being false whenever the workspace, its settings
    // or the URL is absent.
    providers.WebhookUrl = [self]() -> std::optional<std::string> {
        if (!self || !self->hasWebhookUrl()) {
            return std::nullopt;
        }
        return *self->m_accountRecord.Workspace->Settings->WebhookUrl;
    };
    return providers;
}

HubViewModel::Options MainWindowViewModel::MakeHubOptions() {
    QPointer<MainWindowViewModel> self(this);
    HubViewModel::Options options;
    options.Database = m_storeConnection.value_or("");
    options.Dialogs = m_options.Dialogs;
    options.Ui = m_executor;
    options.Timeouts = m_options.Timeouts;
    // These copies let the factory below build an editor without reaching into the model. Only the
    // toast callback goes back to it, through the guarded pointer. The dialogs are held by raw
    // pointer and must outlive the factory and the editors it makes.
    const std::optional<std::string> database = m_storeConnection;
    const UiExecutor executor = m_executor;
    const boost::asio::any_io_executor timers = m_worker;
    IDialogs* dialogs = m_options.Dialogs;
    options.MakeEditor = [self, database, executor, timers, dialogs](HubProjectSnapshot snapshot) {
        HubEditorEnvironment environment{executor, timers};
        environment.Dialogs = dialogs;
        environment.ShowToast = [self](const QString& title, const QString& message, int kind, int seconds) {
            if (self) {
                self->ShowToast(title, message, kind, seconds);
            }
        };
        // Stays empty when there is no store connection, and the editor is then made without a
        // repository. Otherwise each editor gets a repository of its own.
        std::optional<HubProjectRepository> repository;
        if (database) {
            repository.emplace(*database);
        }
        return std::make_unique<HubProjectEditorViewModel>(std::move(environment), std::move(snapshot),
                                                           std::move(repository));
    };
    return options;
}

// Connects the hub page's callbacks to the hosting runtime. The host is kept by reference and its
// runtime by pointer, so both must stay alive for as long as the hub page can call back.
void MainWindowViewModel::WireHubToHost(IHubHost& host) {
    IHubRuntimeManager* runtime = &host.Runtime();
    m_hub->CreateVisitorSession = [&host] { return host.CreateVisitorSession(); };
    m_hub->BindRuntime(runtime);
    m_hub->ShowToast = [this](const std::string& title, const std::string& message, int kind, int seconds) {
        ShowToast(ToQString(title), ToQString(message), kind, seconds);
    };
    m_hub->ShowReceivePolicyNotice = [this](const ReceivePolicyNotice& notice) { ShowReceivePolicyNotice(notice); };
    // The runtime is told without waiting; a failure is logged by Spawn.
    // The runtime goes with this model: the calls start only while the model exists.
    const UiExecutor executor = m_executor;
    const QPointer<MainWindowViewModel> self(this);
    m_hub->ProjectChanged = [executor, runtime, self](const std::string& projectId, std::int64_t revision) {
        Spawn(executor, StartIfAlive(self, runtime->NotifyProjectChangedAsync(projectId, revision, "project_changed")),
              "tell hub hosting about a changed project");
    };
    // The hub page awaits these two and handles their failures.
    m_hub->EnsureProjectOnline = [runtime, self](const std::string& projectId, std::int64_t revision) {
        return StartIfAlive(self, runtime->EnsureProjectOnlineAsync(projectId, revision));
    };
    m_hub->MemberRemoved = [runtime, self](const std::string& projectId, std::int64_t revision,
                                           const std::string& email) {
        // An address that cannot be normalised is passed on as an empty string, so the runtime is
        // still called for the removal.
        return StartIfAlive(self,
                            runtime->MemberRemovedAsync(projectId, revision, NormalizeHubAccount(email).value_or("")));
    };
}

std::vector<HostedProjectInfo> MainWindowViewModel::HostedHubProjects() const {
    // Without a host there are no hosted projects, which also makes the count and the list below
    // come out as zero and empty.
    return m_hubHost ? m_hubHost->Runtime().HostedProjects() : std::vector<HostedProjectInfo>{};
}

// Adds up the clients of each project without matching them across projects: two projects with 2
// and 3 clients give 5.
int MainWindowViewModel::hostedClientCount() const {
    int count = 0;
    for (const HostedProjectInfo& project : HostedHubProjects()) {
        count += project.ClientCount;
    }
    return count;
}

QVariantList MainWindowViewModel::hostedHubProjects() const {
    QVariantList projects;
    for (const HostedProjectInfo& project : HostedHubProjects()) {
        // The view finds these values by key, so renaming a key here also needs the same change
        // where it is read; the compiler won't notice a mismatch.
        projects.push_back(QVariantMap{{QStringLiteral("projectId"), ToQString(project.ProjectId)},
                                       {QStringLiteral("name"), ToQString(project.Name)},
                                       {QStringLiteral("clientCount"), project.ClientCount}});
    }
    return projects;
}

PeerBranding MainWindowViewModel::WorkspaceBranding() const {
    // Stays empty when the room has no current peer, so the branding is then worked out from the
    // account record with no peer given.
    std::optional<PeerInfo> peer;
    if (m_room->CurrentPeerInfo()) {
        peer = *m_room->CurrentPeerInfo();
    }
    return PeerBranding::From(m_accountRecord, peer);
}

}  // namespace brevantix
