// The settings page, the waiting-room choices and the folder lists.
#include "app/viewmodels/settings/settings_view_model.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/services/shell/startup_coordinator.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/static_utils.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

namespace {
constexpr int kPolicyCount = 5;

int PolicyIndex(ReceiveStoragePolicy policy) {
    const int value = static_cast<int>(policy);
    return value >= 0 && value < kPolicyCount ? value : 0;
}

// An index outside the five policies is Rename.
ReceiveStoragePolicy PolicyAt(int index) {
    return index >= 0 && index < kPolicyCount ? static_cast<ReceiveStoragePolicy>(index)
                                              : ReceiveStoragePolicy::Rename;
}

// The position of `value` in `list` ignoring case, or 0 when it is not there.
int IndexIgnoringCase(const QStringList& list, const QString& value) {
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].compare(value, Qt::CaseInsensitive) == 0) {
            return static_cast<int>(i);
        }
    }
    return 0;
}
}  // namespace

SettingsViewModel::SettingsViewModel(Host host, Options options, QObject* parent)
    : ViewModelBase(parent),
      m_host(std::move(host)),
      m_options(std::move(options)),
      m_executor(UiContext::Current()->GetExecutor()) {
    m_portEditor.Changed().Add([this] { NotifyPortEditor(); });
    for (auto signal : {&SettingsViewModel::settingsChanged, &SettingsViewModel::waitingRoomChanged}) {
        connect(this, signal, this, &SettingsViewModel::effectiveWebhookChanged);
    }
}

SettingsViewModel::~SettingsViewModel() = default;

void SettingsViewModel::Toast(const QString& title, const QString& message, ToastKind kind) const {
    m_host.ShowToast(title, message, kind, 5);
}

bool SettingsViewModel::HasWebhookUrl() const {
    const auto& workspace = Account().Workspace;
    return workspace && workspace->Settings && workspace->Settings->WebhookUrl &&
           !ToQString(*workspace->Settings->WebhookUrl).trimmed().isEmpty();
}

void SettingsViewModel::LeavePage() {
    m_portEditor.InvalidateReset();
    m_stagedPortScope.reset();
}

void SettingsViewModel::Dispose() {
    m_portEditor.InvalidateReset();
}

// ---- Loading ----

void SettingsViewModel::LoadConfig() {
    LoadPortConfig();
    LoadSpeedLimitFields();
    m_signalingServerText = ToQString(AppConfig::SignalingServer());
    m_stunServerText = ToQString(Config().StunServer.value_or(""));
    m_autoAcceptTransfers = Config().AutoAcceptTransfers;
    m_quickPolicyIndex = PolicyIndex(Config().QuickReceivePolicy);
    m_hubClientPolicyIndex = PolicyIndex(Config().HubClientReceivePolicy);
    m_hubServerPolicyIndex = PolicyIndex(Config().HubServerReceivePolicy);
    m_webhookEnabled = Config().WebhookEnabled.value_or(true);
    emit settingsChanged();
    SetAutoAcceptReceiverPath(ToQString(Config().ReceiverPath));
    RebuildSettingsFolders();
    RefreshFolderHistory();
    LoadStartupConfig();
}

void SettingsViewModel::LoadSpeedLimitFields() {
    m_uploadEnabled = Config().IsUploadLimitEnabled;
    m_uploadText = SpeedLimit::Format(Config().UploadLimitValue);
    m_uploadUnit = SpeedLimit::UnitIndex(Config().UploadLimitUnit);
    m_downloadEnabled = Config().IsDownloadLimitEnabled;
    m_downloadText = SpeedLimit::Format(Config().DownloadLimitValue);
    m_downloadUnit = SpeedLimit::UnitIndex(Config().DownloadLimitUnit);
    emit speedLimitsChanged();
}

void SettingsViewModel::LoadPortConfig() {
    m_portEditor.Load(Config(), [this] {
        SetUseFixedPort(Config().UseFixedPort);
        SetFixedPortText(Config().ListenerPortRanges ? ToQString(*Config().ListenerPortRanges)
                                                     : QString::number(Config().PortV4));
    });
}

void SettingsViewModel::LoadStartupConfig() {
    const StartupRegistration registration = m_host.Startup->Registration();
    bool start = false;
    switch (registration.Status) {
        case StartupStatus::Unknown:
        case StartupStatus::Failed:
            start = Config().StartOnLogin.value_or(true);
            break;
        case StartupStatus::Unsupported:
            start = false;
            break;
        default:
            start = registration.IsEnabled();
            break;
    }
    m_startAutomatically = start;
    m_startupBaseline = start;
    emit settingsChanged();
}

// ---- Fields ----

void SettingsViewModel::SetUseFixedPort(bool value) {
    if (m_useFixedPort != value) {
        m_useFixedPort = value;
        m_portEditor.Edit();
        emit settingsChanged();
    }
}

void SettingsViewModel::SetFixedPortText(const QString& value) {
    if (m_fixedPortText != value) {
        m_fixedPortText = value;
        m_portEditor.Edit();
        emit settingsChanged();
    }
}

void SettingsViewModel::SetAutoAcceptReceiverPath(const QString& value) {
    if (m_autoAcceptReceiverPath != value) {
        m_autoAcceptReceiverPath = value;
        emit settingsChanged();
        if (!m_rebuildingSettingsFolders) {
            RebuildSettingsFolders();
        }
    }
}

void SettingsViewModel::SetQuickReceivePolicyIndex(int value) {
    if (m_quickPolicyIndex != value) {
        m_quickPolicyIndex = value;
        emit settingsChanged();
    }
}

void SettingsViewModel::SetStartAutomatically(bool value) {
    if (m_startAutomatically != value) {
        m_startAutomatically = value;
        emit settingsChanged();
    }
}

// ---- Waiting room and folder lists ----

void SettingsViewModel::MarkWaitingChanged() {
    if (!m_settingWaitingByCode) {
        m_waitingChangedByUser = true;
    }
    emit waitingRoomChanged();
}

void SettingsViewModel::SetWaitingAutoAccept(bool value) {
    if (m_waitingAutoAccept != value) {
        m_waitingAutoAccept = value;
        MarkWaitingChanged();
    }
}

void SettingsViewModel::SetWaitingSaveFolder(const QString& value) {
    if (m_waitingSaveFolder != value) {
        m_waitingSaveFolder = value;
        MarkWaitingChanged();
    }
}

void SettingsViewModel::SetWaitingWebhookEnabled(bool value) {
    if (m_waitingWebhookEnabled != value) {
        m_waitingWebhookEnabled = value;
        MarkWaitingChanged();
    }
}

void SettingsViewModel::ResetWaitingRoomDefaults() {
    m_settingWaitingByCode = true;
    SetWaitingAutoAccept(Config().AutoAcceptTransfers);
    SetWaitingSaveFolder(ToQString(Config().ReceiverPath));
    SetWaitingWebhookEnabled(Config().WebhookEnabled.value_or(true));
    m_settingWaitingByCode = false;
    m_waitingChangedByUser = false;
    RebuildWaitingFolders();
    RefreshFolderHistory();
}

void SettingsViewModel::RefreshFolderHistory() {
    if (!m_options.ServicesEnabled) {
        return;  // no history without a database
    }
    Spawn(m_executor, StartIfAlive(this, RefreshFolderHistoryAsync()), "read the save-folder history");
}

boost::asio::awaitable<void> SettingsViewModel::RefreshFolderHistoryAsync() {
    QPointer<SettingsViewModel> self(this);
    const std::uint64_t read = ++m_folderHistoryReads;
    std::vector<std::string> history;
    try {
        auto load = m_options.LoadFolderHistory;
        history = co_await RunBlocking(std::move(load));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Settings] Could not read the save-folder history.", e);
        co_return;
    }
    // A later read overtook this one: it applies, not this one.
    if (!self || read != m_folderHistoryReads) {
        co_return;
    }
    m_folderHistory = std::move(history);
    RebuildWaitingFolders();
    RebuildSettingsFolders();
}

QStringList SettingsViewModel::FolderOptions() const {
    // The default folder first, then the history without entries equal to one already listed (ignoring case).
    QStringList folders{ToQString(Config().ReceiverPath)};
    for (const std::string& path : m_folderHistory) {
        const QString entry = ToQString(path);
        if (!folders.contains(entry, Qt::CaseInsensitive)) {
            folders.append(entry);
        }
    }
    return folders;
}

void SettingsViewModel::RebuildWaitingFolders() {
    m_rebuildingWaitingFolders = true;
    m_waitingFolders = FolderOptions();
    m_waitingFolderIndex = IndexIgnoringCase(m_waitingFolders, m_waitingSaveFolder);
    m_rebuildingWaitingFolders = false;
    emit folderOptionsChanged();
}

void SettingsViewModel::RebuildSettingsFolders() {
    m_rebuildingSettingsFolders = true;
    QStringList folders = FolderOptions();
    const QString chosen = m_autoAcceptReceiverPath;
    if (!chosen.trimmed().isEmpty() && !folders.contains(chosen, Qt::CaseInsensitive)) {
        folders.append(chosen);
    }
    m_settingsFolders = folders;
    m_settingsFolderIndex = IndexIgnoringCase(m_settingsFolders, chosen);
    m_rebuildingSettingsFolders = false;
    emit folderOptionsChanged();
}

void SettingsViewModel::SetSelectedSaveFolderIndex(int index) {
    if (m_rebuildingWaitingFolders || index < 0 || index >= m_waitingFolders.size() ||
        index == m_waitingFolderIndex) {
        return;
    }
    m_waitingFolderIndex = index;
    // The first entry is the default folder, stored as empty text.
    SetWaitingSaveFolder(index == 0 ? QString() : m_waitingFolders[index]);
    emit folderOptionsChanged();
}

void SettingsViewModel::SetSettingsSelectedFolderIndex(int index) {
    if (m_rebuildingSettingsFolders || index < 0 || index >= m_settingsFolders.size() ||
        index == m_settingsFolderIndex) {
        return;
    }
    m_settingsFolderIndex = index;
    m_rebuildingSettingsFolders = true;
    SetAutoAcceptReceiverPath(index == 0 ? ToQString(Config().ReceiverPath) : m_settingsFolders[index]);
    m_rebuildingSettingsFolders = false;
    emit folderOptionsChanged();
}

void SettingsViewModel::RecordFolderChoice(const std::string& path) {
    if (ToQString(path).trimmed().isEmpty()) {
        return;
    }
    QPointer<SettingsViewModel> self(this);
    m_host.Dispatcher->Post([self, path] {
        if (self) {
            Spawn(self->m_executor, StartIfAlive(self, self->RecordFolderChoiceAsync(path)), "remember a chosen folder");
        }
    });
}

boost::asio::awaitable<void> SettingsViewModel::RecordFolderChoiceAsync(std::string path) {
    QPointer<SettingsViewModel> self(this);
    try {
        auto add = [store = m_options.AddFolderHistory, path = std::move(path)] { store(path); };
        co_await RunBlocking(std::move(add));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Settings] Could not remember the chosen folder.", e);
    }
    if (self) {
        co_await self->RefreshFolderHistoryAsync();
    }
}

// ---- Listener ports ----

bool SettingsViewModel::canEditPortSettings() const {
    return m_portEditor.State() != WorkspacePortEditor::EditorState::Resetting;
}

bool SettingsViewModel::hasPortWorkspace() const {
    return WorkspacePortScope::From(Account()).WorkspaceId.has_value();
}

bool SettingsViewModel::canResetWorkspacePorts() const {
    return hasPortWorkspace() && canEditPortSettings();
}

QString SettingsViewModel::resetWorkspacePortsText() const {
    return canEditPortSettings() ? QStringLiteral("Reset to workspace default")
                                 : QStringLiteral("Fetching workspace default…");
}

QString SettingsViewModel::portPreferenceDescription() const {
    if (m_portEditor.State() == WorkspacePortEditor::EditorState::ResetStaged) {
        return QStringLiteral("Workspace default restored. Save to apply it.");
    }
    if (m_portEditor.Write() == PortSettingsWrite::LocalOverride) {
        return QStringLiteral("Local override. Save to keep these port settings.");
    }
    if (Config().ListenerPortPreferenceSource == PortPreferenceSource::WorkspaceDefault) {
        return hasPortWorkspace()
                   ? QStringLiteral("Following workspace defaults. Local changes take effect when you save.")
                   : QStringLiteral("Using automatic ports. A workspace can provide a default after sign-in.");
    }
    return QStringLiteral("Using local port settings. Workspace changes will not replace them.");
}

bool SettingsViewModel::canSaveSettings() const {
    return canEditPortSettings() && m_host.Startup->Operation() == StartupOperation::Idle;
}

void SettingsViewModel::NotifyPortEditor() {
    emit portEditorChanged();
    if (m_saveSettingsCommand) {
        m_saveSettingsCommand->RaiseCanExecuteChanged();
    }
    if (m_resetToWorkspacePortDefaultCommand) {
        m_resetToWorkspacePortDefaultCommand->RaiseCanExecuteChanged();
    }
}

void SettingsViewModel::StageWorkspacePortDefault(const UdpPortPool& pool, const WorkspacePortScope& scope) {
    const auto token = m_portEditor.BeginReset();
    m_stagedPortScope = scope;
    m_portEditor.Stage(token, [&] {
        SetUseFixedPort(!pool.IsEmpty());
        SetFixedPortText(ToQString(pool.ToString()));
    });
}

void SettingsViewModel::ApplyWorkspacePortAccount(const AccountRecord& previous, const AccountRecord& next) {
    const bool scopeChanged = WorkspacePortScope::From(previous) != WorkspacePortScope::From(next);
    const bool wasStaged = m_portEditor.State() == WorkspacePortEditor::EditorState::ResetStaged;
    if (scopeChanged) {
        m_portEditor.InvalidateReset();
        m_stagedPortScope.reset();
    }
    const bool forceReload = scopeChanged && wasStaged;
    if (!m_options.PortStore) {
        WorkspacePortPreferencesStore::ApplyDefault(Config(), next);
        if (forceReload || m_portEditor.IsClean()) {
            LoadPortConfig();
        }
        NotifyPortEditor();
        return;
    }
    // The store re-reads the document off the UI thread; only the newest read applies, and a clean editor is
    // judged when it arrives (the user may have edited meanwhile).
    Spawn(m_executor, StartIfAlive(this, ReloadPortDocumentAsync(++m_documentReads, forceReload)),
          "apply the workspace port default");
    NotifyPortEditor();
}

boost::asio::awaitable<void> SettingsViewModel::ReloadPortDocumentAsync(std::uint64_t read, bool forceReload) {
    QPointer<SettingsViewModel> self(this);
    AppConfig document = co_await CurrentSettingsAsync();
    if (!self || read != m_documentReads) {
        co_return;
    }
    Config() = std::move(document);
    m_documentApplied = read;
    if (forceReload || m_portEditor.IsClean()) {
        LoadPortConfig();
    }
    NotifyPortEditor();
}

boost::asio::awaitable<AppConfig> SettingsViewModel::CurrentSettingsAsync() {
    if (m_options.ReadSettings) {
        co_return co_await m_options.ReadSettings();
    }
    if (!m_options.PortStore) {
        co_return Config();
    }
    auto synchronize = [store = m_options.PortStore] { return store->Synchronize(); };
    co_return co_await RunBlocking(std::move(synchronize));
}

boost::asio::awaitable<AppConfig> SettingsViewModel::SavePortSettingsAsync(
    AppConfig document, PortSettingsWrite write, std::optional<WorkspacePortScope> stagedScope) {
    if (!m_options.PortStore) {
        co_return SavePortSettingsInMemory(std::move(document), write, stagedScope);
    }
    auto save = [store = m_options.PortStore, document = std::move(document), write,
                 scope = stagedScope.value_or(WorkspacePortScope{})]() mutable {
        return store->SaveSettings(std::move(document), write, scope);
    };
    co_return co_await RunBlocking(std::move(save));
}

AppConfig SettingsViewModel::SavePortSettingsInMemory(AppConfig document, PortSettingsWrite write,
                                                        const std::optional<WorkspacePortScope>& stagedScope) const {
    switch (write) {
        case PortSettingsWrite::Preserve:
            document.PortV4 = Config().PortV4;
            document.UseFixedPort = Config().UseFixedPort;
            document.ListenerPortRanges = Config().ListenerPortRanges;
            document.ListenerPortPreferenceSource = Config().ListenerPortPreferenceSource;
            document.ListenerPortWorkspaceId = Config().ListenerPortWorkspaceId;
            break;
        case PortSettingsWrite::LocalOverride:
            document.ListenerPortPreferenceSource = PortPreferenceSource::LocalOverride;
            document.ListenerPortWorkspaceId.reset();
            break;
        case PortSettingsWrite::WorkspaceDefault: {
            UdpPortPool pool;
            if (!stagedScope || WorkspacePortScope::From(Account()) != *stagedScope ||
                !WorkspacePortPreferencesStore::TryGetDefault(Account(), pool)) {
                throw InvalidOperationException("The workspace changed. Reset to workspace default again.");
            }
            document.ListenerPortPreferenceSource = PortPreferenceSource::WorkspaceDefault;
            WorkspacePortPreferencesStore::ApplyDefault(document, Account());
            break;
        }
    }
    return document;
}

// ---- Automatic start ----

bool SettingsViewModel::canEditAutomaticStartup() const {
    return m_host.Startup->Operation() == StartupOperation::Idle && m_host.Startup->Registration().CanChange();
}

QString SettingsViewModel::automaticStartupDescription() const {
    if (m_host.Startup->Operation() != StartupOperation::Idle) {
        return QStringLiteral("Updating automatic startup…");
    }
    return ToQString(m_host.Startup->Registration().Description);
}

bool SettingsViewModel::canOpenStartupSettings() const {
    return m_host.Startup->Operation() == StartupOperation::Idle && m_host.Startup->Registration().CanOpenSettings;
}

void SettingsViewModel::NotifyStartup() {
    emit startupChanged();
    emit portEditorChanged();  // CanSaveSettings
    if (m_saveSettingsCommand) {
        m_saveSettingsCommand->RaiseCanExecuteChanged();
    }
    if (m_openStartupSettingsCommand) {
        m_openStartupSettingsCommand->RaiseCanExecuteChanged();
    }
}

boost::asio::awaitable<void> SettingsViewModel::InitializeAutomaticStartupAsync() {
    QPointer<SettingsViewModel> self(this);
    const AppConfig current = co_await CurrentSettingsAsync();
    if (!self) {
        co_return;
    }
    const std::optional<bool> remember = co_await m_host.Startup->InitializeAsync(current.StartOnLogin);
    if (!self) {
        co_return;
    }
    if (remember) {
        try {
            auto store = [save = m_options.StoreStartupPreference, enabled = *remember] { save(enabled); };
            co_await RunBlocking(std::move(store));
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[Startup] Could not remember automatic startup initialization.", e);
        }
        if (!self) {
            co_return;
        }
        Config().StartOnLogin = *remember;
    }
    if (m_host.State() != AppState::Settings) {
        LoadStartupConfig();
    }
}

boost::asio::awaitable<void> SettingsViewModel::RefreshAutomaticStartupAsync() {
    const bool unsaved = m_startAutomatically;
    const bool differed = unsaved != m_startupBaseline;
    QPointer<SettingsViewModel> self(this);
    const StartupRegistration registration = co_await m_host.Startup->RefreshAsync();
    if (self && m_host.State() == AppState::Settings) {
        LoadStartupConfig();
        if (differed && registration.CanChange()) {
            SetStartAutomatically(unsaved);
        }
    }
}

boost::asio::awaitable<bool> SettingsViewModel::ApplyAutomaticStartupAsync(AppConfig& document) {
    if (m_host.Startup->Registration().Status == StartupStatus::Unsupported) {
        co_return true;
    }
    const bool desired = m_startAutomatically;
    const bool changed = desired != m_startupBaseline;
    QPointer<SettingsViewModel> self(this);
    StartupRegistration registration = co_await m_host.Startup->RefreshAsync();
    if (self && changed && registration.CanChange()) {
        registration = co_await m_host.Startup->SetEnabledAsync(desired);
    }
    if (!self) {
        co_return false;
    }
    if (changed && (registration.Status == StartupStatus::Failed || registration.IsEnabled() != desired)) {
        Toast(QStringLiteral("Automatic startup not changed"), ToQString(registration.Description), ToastKind::Error);
        co_return false;
    }
    if (registration.Status != StartupStatus::Unknown && registration.Status != StartupStatus::Unsupported &&
        registration.Status != StartupStatus::Failed) {
        document.StartOnLogin = registration.IsEnabled();
        m_startupBaseline = registration.IsEnabled();
    }
    co_return true;
}

// ---- Page open, close and save ----

boost::asio::awaitable<bool> SettingsViewModel::ReloadSettingsPageAsync() {
    QPointer<SettingsViewModel> self(this);
    const std::uint64_t read = ++m_documentReads;
    AppConfig document = co_await CurrentSettingsAsync();
    if (!self) {
        co_return false;
    }
    // A save or a later read that landed meanwhile holds the newer document.
    if (read > m_documentApplied) {
        Config() = std::move(document);
        m_documentApplied = read;
    }
    LoadConfig();
    co_return true;
}

boost::asio::awaitable<void> SettingsViewModel::OpenSettingsAsync() {
    const bool reloaded = co_await ReloadSettingsPageAsync();
    if (!reloaded) {
        co_return;
    }
    m_host.Fire(AppTrigger::OpenSettings);
    RefreshAutomaticStartup();
}

boost::asio::awaitable<void> SettingsViewModel::CloseSettingsAsync() {
    const bool reloaded = co_await ReloadSettingsPageAsync();
    if (!reloaded) {
        co_return;
    }
    m_host.Fire(AppTrigger::CloseSettings);
}

std::optional<SpeedLimit::Checked> SettingsViewModel::CheckSpeedLimits(bool uploadEnabled,
                                                                      const QString& uploadText,
                                                                      bool downloadEnabled,
                                                                      const QString& downloadText) {
    SpeedLimit::Checked checked = SpeedLimit::Check({uploadEnabled, uploadText}, {downloadEnabled, downloadText});
    if (!checked.IsValid()) {
        Toast(QStringLiteral("Error"), checked.Error, ToastKind::Error);
        return std::nullopt;
    }
    return checked;
}

boost::asio::awaitable<bool> SettingsViewModel::ConfirmOverwriteAsync() {
    if (m_options.ConfirmOverwrite) {
        co_return co_await m_options.ConfirmOverwrite();
    }
    IDialogs* dialogs = m_host.Dialogs("the overwrite confirmation");
    if (dialogs == nullptr) {
        co_return false;
    }
    co_return co_await dialogs->ConfirmAsync(ReceivePolicyUi::DangerTitle, ReceivePolicyUi::DangerMessageFor(),
                                             MessageBoxIcon::Warning);
}

boost::asio::awaitable<void> SettingsViewModel::SaveSettingsAsync() {
    if (!canSaveSettings()) {
        co_return;
    }
    QPointer<SettingsViewModel> self(this);
    const auto notSaved = [this] {
        Toast(QStringLiteral("Settings not saved"),
              QStringLiteral("Could not save settings. The workspace may have changed; reset its port default "
                             "again and retry."),
              ToastKind::Error);
    };
    AppConfig stored;
    try {
        stored = co_await CurrentSettingsAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[WorkspacePorts] Could not save settings.", e);
        if (self) {
            notSaved();
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    // Turning a policy to Overwrite asks first; one already stored as Overwrite does not ask again.
    const std::pair<int, ReceiveStoragePolicy> policies[] = {
        {m_quickPolicyIndex, stored.QuickReceivePolicy},
        {m_hubClientPolicyIndex, stored.HubClientReceivePolicy},
        {m_hubServerPolicyIndex, stored.HubServerReceivePolicy},
    };
    const bool turnsOnOverwrite = std::any_of(std::begin(policies), std::end(policies), [](const auto& policy) {
        return policy.first == static_cast<int>(ReceiveStoragePolicy::Overwrite) &&
               policy.second != ReceiveStoragePolicy::Overwrite;
    });
    if (turnsOnOverwrite) {
        const bool confirmed = co_await ConfirmOverwriteAsync();
        if (!self || !confirmed) {
            co_return;
        }
    }
    UdpPortPool pool;
    std::string portError;
    if (!UdpPortPool::TryParse(m_fixedPortText.trimmed().toStdString(), pool, portError)) {
        Toast(QStringLiteral("Error"), ToQString(portError), ToastKind::Error);
        co_return;
    }
    const auto limits = CheckSpeedLimits(m_uploadEnabled, m_uploadText, m_downloadEnabled, m_downloadText);
    if (!limits) {
        co_return;
    }
    const QString signaling = m_signalingServerText.trimmed();
    if (!signaling.isEmpty() && !StaticUtils::IsValidWebSocketUri(signaling.toStdString())) {
        Toast(QStringLiteral("Error"),
              QStringLiteral("Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that "
                             "the host and port are correct."),
              ToastKind::Error);
        co_return;
    }

    // Members the page does not show (diagnostics servers, window geometry, ...) keep their stored values.
    AppConfig document = stored;
    document.SenderPath = Config().SenderPath;
    document.AcceptedEulaHash = Config().AcceptedEulaHash;
    document.QuickReceivePolicy = PolicyAt(m_quickPolicyIndex);
    document.HubClientReceivePolicy = PolicyAt(m_hubClientPolicyIndex);
    document.HubServerReceivePolicy = PolicyAt(m_hubServerPolicyIndex);
    document.PortV4 = pool.IsEmpty() ? AppConfig::FactoryPort : pool.Ports().front();
    document.UseFixedPort = m_useFixedPort && !pool.IsEmpty();
    document.ListenerPortRanges = pool.IsEmpty() ? std::nullopt : std::optional<std::string>(pool.ToString());
    SpeedLimit::Write(document, *limits, m_uploadEnabled, m_uploadUnit, m_downloadEnabled, m_downloadUnit);
    const QString stun = m_stunServerText.trimmed();
    document.StunServer = stun.isEmpty() ? AppConfig().StunServer : std::optional(stun.toStdString());
    document.ReceiverPath = m_autoAcceptReceiverPath.trimmed().isEmpty() ? m_options.DefaultFolder
                                                                         : m_autoAcceptReceiverPath.toStdString();
    document.AutoAcceptTransfers = m_autoAcceptTransfers;
    document.WebhookEnabled = m_webhookEnabled;

    const bool startupApplied = co_await ApplyAutomaticStartupAsync(document);
    if (!self || !startupApplied) {
        co_return;
    }
    std::exception_ptr refused;
    try {
        AppConfig saved = co_await SavePortSettingsAsync(document, m_portEditor.Write(), m_stagedPortScope);
        if (!self) {
            co_return;
        }
        Config() = std::move(saved);
        // What the store holds after the save: reads still under way began before it and are older.
        m_documentApplied = ++m_documentReads;
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        LogException(spdlog::level::warn, "[WorkspacePorts] Could not save settings.", refused);
        if (self) {
            notSaved();
        }
        co_return;
    }
    m_stagedPortScope.reset();
    LoadConfig();
    ResetWaitingRoomDefaults();
    m_host.Saved();
    const StartupRegistration registration = m_host.Startup->Registration();
    if (registration.Status == StartupStatus::RequiresApproval) {
        Toast(QStringLiteral("Approval required"), ToQString(registration.Description), ToastKind::Warning);
        co_return;
    }
    m_host.Fire(AppTrigger::CloseSettings);
    Toast(QStringLiteral("Success"), QStringLiteral("Settings saved."), ToastKind::Success);
}

CommandBase* SettingsViewModel::openSettingsCommand() {
    return LazyCommand(m_openSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return OpenSettingsAsync(); }, {}, "open the settings", this);
    });
}

CommandBase* SettingsViewModel::closeSettingsCommand() {
    return LazyCommand(m_closeSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CloseSettingsAsync(); }, {}, "close the settings", this);
    });
}

CommandBase* SettingsViewModel::saveSettingsCommand() {
    return LazyCommand(m_saveSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SaveSettingsAsync(); },
            [this](const QVariant&) { return canSaveSettings(); }, "save the settings", this);
    });
}

void SettingsViewModel::RefreshAutomaticStartup() {
    if (m_host.State() == AppState::Settings && m_host.Startup->Operation() == StartupOperation::Idle) {
        Spawn(m_executor, StartIfAlive(this, RefreshAutomaticStartupAsync()), "refresh automatic startup");
    }
}

// ---- Speed limits ----

void SettingsViewModel::BeginEditSpeedLimits() {
    SetEditSpeedLimits(m_uploadEnabled, m_uploadText, m_uploadUnit, m_downloadEnabled, m_downloadText,
                       m_downloadUnit);
}

void SettingsViewModel::SetEditSpeedLimits(bool uploadEnabled, const QString& uploadText, int uploadUnit,
                                           bool downloadEnabled, const QString& downloadText, int downloadUnit) {
    m_editUploadEnabled = uploadEnabled;
    m_editUploadText = uploadText;
    m_editUploadUnit = uploadUnit;
    m_editDownloadEnabled = downloadEnabled;
    m_editDownloadText = downloadText;
    m_editDownloadUnit = downloadUnit;
    emit editSpeedLimitsChanged();
}

boost::asio::awaitable<bool> SettingsViewModel::SaveSpeedLimitsAsync() {
    const auto limits =
        CheckSpeedLimits(m_editUploadEnabled, m_editUploadText, m_editDownloadEnabled, m_editDownloadText);
    if (!limits) {
        co_return false;
    }
    AppConfig document = Config();
    SpeedLimit::Write(document, *limits, m_editUploadEnabled, m_editUploadUnit, m_editDownloadEnabled,
                      m_editDownloadUnit);
    QPointer<SettingsViewModel> self(this);
    const bool saved = co_await m_host.SaveDocument(document);
    if (!self) {
        co_return false;
    }
    if (!saved) {
        Toast(QStringLiteral("Error"), QStringLiteral("Could not save the speed limits. Please try again."),
              ToastKind::Error);
        co_return false;
    }
    // Only the limits: the working copy may have taken other changes while the save ran.
    SpeedLimit::Copy(document, Config());
    LoadSpeedLimitFields();
    m_host.LimitsApplied();
    Toast(QStringLiteral("Success"), QStringLiteral("Speed limits applied."), ToastKind::Success);
    co_return true;
}

std::optional<std::int64_t> SettingsViewModel::UploadBytesPerSecond() const {
    return SpeedLimit::BytesPerSecond(Config().IsUploadLimitEnabled, Config().UploadLimitValue,
                                      Config().UploadLimitUnit);
}

std::optional<std::int64_t> SettingsViewModel::DownloadBytesPerSecond() const {
    return SpeedLimit::BytesPerSecond(Config().IsDownloadLimitEnabled, Config().DownloadLimitValue,
                                      Config().DownloadLimitUnit);
}

CommandBase* SettingsViewModel::saveSpeedLimitsCommand() {
    return LazyCommand(m_saveSpeedLimitsCommand, [this] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant window) -> boost::asio::awaitable<void> {
                QPointer<QObject> shown(window.value<QObject*>());
                const bool saved = co_await SaveSpeedLimitsAsync();
                if (saved && shown) {
                    QMetaObject::invokeMethod(shown, "close");
                }
            },
            {}, "save the speed limits", this);
    });
}

}  // namespace brevantix
