// The settings page, the waiting-room choices and the folder lists of MainWindowViewModel.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/services/shell/startup_coordinator.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/settings/speed_limit.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

namespace {
// Must match the number of ReceiveStoragePolicy values, counted from 0. If a sixth were added
// without raising this, its value 5 would be shown as index 0 and saved as Rename.
constexpr int kPolicyCount = 5;

// Turns a stored policy into a list index. A value outside the range, such as 7 from a settings
// document, becomes 0, so the page always has a valid selection.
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
    // The result 0 means either the first entry or no match, and callers cannot tell them apart.
    // That suits the folder lists, whose first entry is the default folder: an unknown or empty
    // folder selects the default.
    return 0;
}
}  // namespace

// ---- Loading ----

void MainWindowViewModel::LoadConfig() {
    // Overwrites the page's fields from m_config, so unsaved edits are lost. Callers that want the
    // newest stored values must update m_config first, as ReloadSettingsPageAsync and
    // SaveSettingsAsync do.
    LoadPortConfig();
    LoadSpeedLimitFields();
    m_signalingServerText = ToQString(AppConfig::SignalingServer());
    m_stunServerText = ToQString(m_config.StunServer.value_or(""));
    m_autoAcceptTransfers = m_config.AutoAcceptTransfers;
    m_quickPolicyIndex = PolicyIndex(m_config.QuickReceivePolicy);
    m_hubClientPolicyIndex = PolicyIndex(m_config.HubClientReceivePolicy);
    m_hubServerPolicyIndex = PolicyIndex(m_config.HubServerReceivePolicy);
    m_webhookEnabled = m_config.WebhookEnabled.value_or(true);
    emit settingsChanged();
    SetAutoAcceptReceiverPath(ToQString(m_config.ReceiverPath));
    // Needed although the setter above can rebuild too, because it does so only when the path
    // changes. After saving a newly picked folder the field already holds that path, yet the
    // default at the head of the list has just changed.
    RebuildSettingsFolders();
    RefreshFolderHistory();
    LoadStartupConfig();
}

void MainWindowViewModel::LoadSpeedLimitFields() {
    m_uploadEnabled = m_config.IsUploadLimitEnabled;
    m_uploadText = SpeedLimit::Format(m_config.UploadLimitValue);
    m_uploadUnit = SpeedLimit::UnitIndex(m_config.UploadLimitUnit);
    m_downloadEnabled = m_config.IsDownloadLimitEnabled;
    m_downloadText = SpeedLimit::Format(m_config.DownloadLimitValue);
    m_downloadUnit = SpeedLimit::UnitIndex(m_config.DownloadLimitUnit);
    emit speedLimitsChanged();
}

void MainWindowViewModel::LoadPortConfig() {
    // The setters run inside the editor's Load because each of them calls Edit() on a change.
    // Called outside it, filling in stored values would be reported to the editor as an edit by
    // the user.
    m_portEditor.Load(m_config, [this] {
        SetUseFixedPort(m_config.UseFixedPort);
        // The stored ranges win over the single port. The plain PortV4 number is shown only when
        // no ranges are stored.
        SetFixedPortText(m_config.ListenerPortRanges ? ToQString(*m_config.ListenerPortRanges)
                                                     : QString::number(m_config.PortV4));
    });
}

void MainWindowViewModel::LoadStartupConfig() {
    const StartupRegistration registration = m_startup->Registration();
    bool start = false;
    switch (registration.Status) {
        // The system gives no usable answer in these two states, so the stored preference is
        // shown, or on when none was ever stored. The other states, apart from Unsupported, show
        // what the system reports.
        case StartupStatus::Unknown:
        case StartupStatus::Failed:
            start = m_config.StartOnLogin.value_or(true);
            break;
        case StartupStatus::Unsupported:
            start = false;
            break;
        default:
            start = registration.IsEnabled();
            break;
    }
    m_startAutomatically = start;
    // The toggle and its baseline start out equal. Later a difference between the two is how a
    // refresh or a save recognizes a choice the user has not saved yet.
    m_startupBaseline = start;
    emit settingsChanged();
}

// ---- Fields ----

void MainWindowViewModel::SetUseFixedPort(bool value) {
    // A binding that writes back the value it has just read must not count as an edit: Edit()
    // would then run without any change and the editor could no longer be trusted to be clean.
    if (m_useFixedPort != value) {
        m_useFixedPort = value;
        m_portEditor.Edit();
        emit settingsChanged();
    }
}

void MainWindowViewModel::SetFixedPortText(const QString& value) {
    if (m_fixedPortText != value) {
        m_fixedPortText = value;
        m_portEditor.Edit();
        emit settingsChanged();
    }
}

void MainWindowViewModel::SetAutoAcceptReceiverPath(const QString& value) {
    if (m_autoAcceptReceiverPath != value) {
        m_autoAcceptReceiverPath = value;
        emit settingsChanged();
        // SetSettingsSelectedFolderIndex raises this flag while it calls here, so that picking an
        // entry does not rebuild the very list it was picked from.
        if (!m_rebuildingSettingsFolders) {
            RebuildSettingsFolders();
        }
    }
}

void MainWindowViewModel::SetQuickReceivePolicyIndex(int value) {
    if (m_quickPolicyIndex != value) {
        // The index is stored unchecked; PolicyAt brings it into range when the settings are
        // saved.
        m_quickPolicyIndex = value;
        emit settingsChanged();
    }
}

void MainWindowViewModel::SetStartAutomatically(bool value) {
    if (m_startAutomatically != value) {
        m_startAutomatically = value;
        emit settingsChanged();
    }
}

// ---- Waiting room and folder lists ----

void MainWindowViewModel::MarkWaitingChanged() {
    // The setters below serve both the user and ResetWaitingRoomDefaults. The flag tells the two
    // apart, so that loading defaults is not taken for a choice of the user.
    if (!m_settingWaitingByCode) {
        m_waitingChangedByUser = true;
    }
    emit waitingRoomChanged();
}

void MainWindowViewModel::SetWaitingAutoAccept(bool value) {
    if (m_waitingAutoAccept != value) {
        m_waitingAutoAccept = value;
        MarkWaitingChanged();
    }
}

void MainWindowViewModel::SetWaitingSaveFolder(const QString& value) {
    if (m_waitingSaveFolder != value) {
        m_waitingSaveFolder = value;
        MarkWaitingChanged();
    }
}

void MainWindowViewModel::SetWaitingWebhookEnabled(bool value) {
    if (m_waitingWebhookEnabled != value) {
        m_waitingWebhookEnabled = value;
        MarkWaitingChanged();
    }
}

void MainWindowViewModel::ResetWaitingRoomDefaults() {
    m_settingWaitingByCode = true;
    SetWaitingAutoAccept(m_config.AutoAcceptTransfers);
    SetWaitingSaveFolder(ToQString(m_config.ReceiverPath));
    SetWaitingWebhookEnabled(m_config.WebhookEnabled.value_or(true));
    m_settingWaitingByCode = false;
    // The flag above only prevents new marks. An earlier choice by the user may have set this
    // already, and it has to be cleared now that the defaults are back.
    m_waitingChangedByUser = false;
    // Rebuilt at once from the history in memory, so the list fits the new default without
    // waiting; the refresh below reads the stored history and rebuilds it again.
    RebuildWaitingFolders();
    RefreshFolderHistory();
}

void MainWindowViewModel::RefreshFolderHistory() {
    if (!m_options.ServicesEnabled) {
        return;  // no history without a database
    }
    Spawn(m_executor, StartIfAlive(this, RefreshFolderHistoryAsync()), "read the save-folder history");
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshFolderHistoryAsync() {
    QPointer<MainWindowViewModel> self(this);
    // Takes a number before the first suspension. If read 1 is slow and read 2 starts meanwhile,
    // the counter stands at 2 and the result of read 1 is dropped.
    const std::uint64_t read = ++m_folderHistoryReads;
    std::vector<std::string> history;
    try {
        // The loader is copied so that the blocking task does not use the model, which may go away
        // while it runs. If the read throws, the folders already listed stay.
        auto load = m_loadFolderHistory;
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
    // Both lists are built from the same history, so both have to be rebuilt whenever it changes.
    RebuildWaitingFolders();
    RebuildSettingsFolders();
}

QStringList MainWindowViewModel::FolderOptions() const {
    // The default folder first, then the history without entries equal to one already listed (ignoring case).
    QStringList folders{ToQString(m_config.ReceiverPath)};
    for (const std::string& path : m_folderHistory) {
        const QString entry = ToQString(path);
        if (!folders.contains(entry, Qt::CaseInsensitive)) {
            folders.append(entry);
        }
    }
    return folders;
}

void MainWindowViewModel::RebuildWaitingFolders() {
    m_rebuildingWaitingFolders = true;
    m_waitingFolders = FolderOptions();
    m_waitingFolderIndex = IndexIgnoringCase(m_waitingFolders, m_waitingSaveFolder);
    m_rebuildingWaitingFolders = false;
    emit folderOptionsChanged();
}

void MainWindowViewModel::RebuildSettingsFolders() {
    m_rebuildingSettingsFolders = true;
    QStringList folders = FolderOptions();
    const QString chosen = m_autoAcceptReceiverPath;
    // The chosen folder may be in neither the history nor the default. Without this entry the
    // index below would fall back to 0 and the page would show the default folder instead of the
    // chosen one.
    if (!chosen.trimmed().isEmpty() && !folders.contains(chosen, Qt::CaseInsensitive)) {
        folders.append(chosen);
    }
    m_settingsFolders = folders;
    m_settingsFolderIndex = IndexIgnoringCase(m_settingsFolders, chosen);
    m_rebuildingSettingsFolders = false;
    emit folderOptionsChanged();
}

void MainWindowViewModel::SetSelectedSaveFolderIndex(int index) {
    // Turns away -1, which a list control reports when nothing is selected, as well as an index
    // past the end and the entry already selected.
    if (m_rebuildingWaitingFolders || index < 0 || index >= m_waitingFolders.size() ||
        index == m_waitingFolderIndex) {
        return;
    }
    // The index is set before the folder, because SetWaitingSaveFolder emits waitingRoomChanged
    // and a reader of that signal should find an index that matches.
    m_waitingFolderIndex = index;
    // The first entry is the default folder, stored as empty text.
    SetWaitingSaveFolder(index == 0 ? QString() : m_waitingFolders[index]);
    emit folderOptionsChanged();
}

void MainWindowViewModel::SetSettingsSelectedFolderIndex(int index) {
    if (m_rebuildingSettingsFolders || index < 0 || index >= m_settingsFolders.size() ||
        index == m_settingsFolderIndex) {
        return;
    }
    m_settingsFolderIndex = index;
    // Keeps the setter from rebuilding the list during the pick: a rebuild could drop a previously
    // chosen entry and shift the others. Unlike the waiting room, which stores empty text for
    // entry 0, this page stores the real default path.
    m_rebuildingSettingsFolders = true;
    SetAutoAcceptReceiverPath(index == 0 ? ToQString(m_config.ReceiverPath) : m_settingsFolders[index]);
    m_rebuildingSettingsFolders = false;
    emit folderOptionsChanged();
}

void MainWindowViewModel::RecordFolderChoice(const std::string& path) {
    if (ToQString(path).trimmed().isEmpty()) {
        return;
    }
    QPointer<MainWindowViewModel> self(this);
    // The work is posted, so the model may be gone by the time it runs; the pointer is therefore
    // tested inside the posted function and not here.
    m_dispatcher->Post([self, path] {
        if (self) {
            Spawn(self->m_executor, StartIfAlive(self, self->RecordFolderChoiceAsync(path)), "remember a chosen folder");
        }
    });
}

boost::asio::awaitable<void> MainWindowViewModel::RecordFolderChoiceAsync(std::string path) {
    QPointer<MainWindowViewModel> self(this);
    try {
        // Owns copies of the store function and the path, so the write completes even if the model
        // goes away meanwhile.
        auto add = [store = m_addFolderHistory, path = std::move(path)] { store(path); };
        co_await RunBlocking(std::move(add));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Settings] Could not remember the chosen folder.", e);
    }
    // The list is read again even after a failed write. This stands after the handler because
    // co_await is not allowed inside a catch block.
    if (self) {
        co_await self->RefreshFolderHistoryAsync();
    }
}

// ---- Listener ports ----

bool MainWindowViewModel::canEditPortSettings() const {
    // Only a reset still under way blocks editing. Once it is staged, the fields can be edited and
    // saved again.
    return m_portEditor.State() != WorkspacePortEditor::EditorState::Resetting;
}

bool MainWindowViewModel::hasPortWorkspace() const {
    return WorkspacePortScope::From(m_accountRecord).WorkspaceId.has_value();
}

bool MainWindowViewModel::canResetWorkspacePorts() const {
    return hasPortWorkspace() && canEditPortSettings();
}

QString MainWindowViewModel::resetWorkspacePortsText() const {
    return canEditPortSettings() ? QStringLiteral("Reset to workspace default")
                                 : QStringLiteral("Fetching workspace default…");
}

QString MainWindowViewModel::portPreferenceDescription() const {
    // The order matters. The first two answers describe unsaved changes in the editor and must
    // come before the stored preference, which still names the old source until the save.
    if (m_portEditor.State() == WorkspacePortEditor::EditorState::ResetStaged) {
        return QStringLiteral("Workspace default restored. Save to apply it.");
    }
    if (m_portEditor.Write() == PortSettingsWrite::LocalOverride) {
        return QStringLiteral("Local override. Save to keep these port settings.");
    }
    if (m_config.ListenerPortPreferenceSource == PortPreferenceSource::WorkspaceDefault) {
        return hasPortWorkspace()
                   ? QStringLiteral("Following workspace defaults. Local changes take effect when you save.")
                   : QStringLiteral("Using automatic ports. A workspace can provide a default after sign-in.");
    }
    return QStringLiteral("Using local port settings. Workspace changes will not replace them.");
}

bool MainWindowViewModel::canSaveSettings() const {
    // Serves both as the save command's condition and as the first check in SaveSettingsAsync. It
    // depends on the port editor and on the startup operation, so NotifyPortEditor and
    // NotifyStartup both have to announce a change of it.
    return canEditPortSettings() && m_startup->Operation() == StartupOperation::Idle;
}

void MainWindowViewModel::NotifyPortEditor() {
    emit portEditorChanged();
    // The command is null until it is first asked for. It does not follow the property signal, so
    // a button bound to it would keep its old enabled state without this call.
    if (m_saveSettingsCommand) {
        m_saveSettingsCommand->RaiseCanExecuteChanged();
    }
    if (m_resetToWorkspacePortDefaultCommand) {
        m_resetToWorkspacePortDefaultCommand->RaiseCanExecuteChanged();
    }
}

void MainWindowViewModel::StageWorkspacePortDefault(const UdpPortPool& pool, const WorkspacePortScope& scope) {
    // The token ties the staged values to this reset. The callback borrows the pool by reference,
    // so Stage has to run it before returning. An empty pool switches the fixed port off.
    const auto token = m_portEditor.BeginReset();
    // Remembers which workspace the ports came from, so that a save can be refused if the account
    // has moved to another one by then.
    m_stagedPortScope = scope;
    m_portEditor.Stage(token, [&] {
        SetUseFixedPort(!pool.IsEmpty());
        SetFixedPortText(ToQString(pool.ToString()));
    });
}

void MainWindowViewModel::ApplyWorkspacePortAccount(const AccountRecord& previous, const AccountRecord& next) {
    const bool scopeChanged = WorkspacePortScope::From(previous) != WorkspacePortScope::From(next);
    // Read before InvalidateReset below, which may change the editor's state.
    const bool wasStaged = m_portEditor.State() == WorkspacePortEditor::EditorState::ResetStaged;
    if (scopeChanged) {
        m_portEditor.InvalidateReset();
        m_stagedPortScope.reset();
    }
    // After a staged reset the fields hold the previous workspace's ports, and the editor does not
    // count as clean. When the workspace changes, these values must be replaced anyway; edits the
    // user typed are left alone.
    const bool forceReload = scopeChanged && wasStaged;
    // Without a store there is nothing to read, so the new default goes straight into the settings
    // in memory and takes effect within this call.
    if (!m_options.PortStore) {
        WorkspacePortPreferencesStore::ApplyDefault(m_config, next);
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

boost::asio::awaitable<void> MainWindowViewModel::ReloadPortDocumentAsync(std::uint64_t read, bool forceReload) {
    QPointer<MainWindowViewModel> self(this);
    AppConfig document = co_await CurrentSettingsAsync();
    // Dropped if any later read or save has raised the counter. ReloadSettingsPageAsync uses the
    // same counter, so opening the page also overtakes this read.
    if (!self || read != m_documentReads) {
        co_return;
    }
    m_config = std::move(document);
    // Records how recent m_config now is. ReloadSettingsPageAsync compares its own number with
    // this one before it replaces the document.
    m_documentApplied = read;
    if (forceReload || m_portEditor.IsClean()) {
        LoadPortConfig();
    }
    NotifyPortEditor();
}

boost::asio::awaitable<AppConfig> MainWindowViewModel::CurrentSettingsAsync() {
    // Three sources in order of preference: the reader given in the options, the copy in memory
    // when there is no store, and otherwise the store, which is read on the blocking pool. A
    // failure reaches the caller as an exception.
    if (m_options.ReadSettings) {
        co_return co_await m_options.ReadSettings();
    }
    if (!m_options.PortStore) {
        co_return m_config;
    }
    auto synchronize = [store = m_options.PortStore] { return store->Synchronize(); };
    co_return co_await RunBlocking(std::move(synchronize));
}

boost::asio::awaitable<AppConfig> MainWindowViewModel::SavePortSettingsAsync(
    AppConfig document, PortSettingsWrite write, std::optional<WorkspacePortScope> stagedScope) {
    if (!m_options.PortStore) {
        co_return SavePortSettingsInMemory(std::move(document), write, stagedScope);
    }
    // The task owns the store pointer, the document and the scope, so it does not depend on this
    // model while it runs. It moves the document out when called, which is why it is mutable and
    // good for one call.
    auto save = [store = m_options.PortStore, document = std::move(document), write,
                 scope = stagedScope.value_or(WorkspacePortScope{})]() mutable {
        return store->SaveSettings(std::move(document), write, scope);
    };
    co_return co_await RunBlocking(std::move(save));
}

AppConfig MainWindowViewModel::SavePortSettingsInMemory(AppConfig document, PortSettingsWrite write,
                                                        const std::optional<WorkspacePortScope>& stagedScope) const {
    switch (write) {
        case PortSettingsWrite::Preserve:
            // SaveSettingsAsync always fills the port members from the text field. When the ports
            // were not edited, the five port members are put back from m_config, so that saving
            // another setting cannot turn a workspace default into a local value.
            document.PortV4 = m_config.PortV4;
            document.UseFixedPort = m_config.UseFixedPort;
            document.ListenerPortRanges = m_config.ListenerPortRanges;
            document.ListenerPortPreferenceSource = m_config.ListenerPortPreferenceSource;
            document.ListenerPortWorkspaceId = m_config.ListenerPortWorkspaceId;
            break;
        case PortSettingsWrite::LocalOverride:
            // Keeps the ports the user entered and drops the workspace they came from, so they
            // count as the user's own.
            document.ListenerPortPreferenceSource = PortPreferenceSource::LocalOverride;
            document.ListenerPortWorkspaceId.reset();
            break;
        case PortSettingsWrite::WorkspaceDefault: {
            UdpPortPool pool;
            // The staged ports count only while the same workspace is signed in and still offers a
            // default. If the scope was staged for workspace A and the account is now in B, this
            // throws, and SaveSettingsAsync shows that the settings were not saved.
            if (!stagedScope || WorkspacePortScope::From(m_accountRecord) != *stagedScope ||
                !WorkspacePortPreferencesStore::TryGetDefault(m_accountRecord, pool)) {
                throw InvalidOperationException("The workspace changed. Reset to workspace default again.");
            }
            document.ListenerPortPreferenceSource = PortPreferenceSource::WorkspaceDefault;
            WorkspacePortPreferencesStore::ApplyDefault(document, m_accountRecord);
            break;
        }
    }
    return document;
}

// ---- Automatic start ----

bool MainWindowViewModel::canEditAutomaticStartup() const {
    return m_startup->Operation() == StartupOperation::Idle && m_startup->Registration().CanChange();
}

QString MainWindowViewModel::automaticStartupDescription() const {
    if (m_startup->Operation() != StartupOperation::Idle) {
        return QStringLiteral("Updating automatic startup…");
    }
    return ToQString(m_startup->Registration().Description);
}

bool MainWindowViewModel::canOpenStartupSettings() const {
    return m_startup->Operation() == StartupOperation::Idle && m_startup->Registration().CanOpenSettings;
}

void MainWindowViewModel::NotifyStartup() {
    emit startupChanged();
    // canSaveSettings also depends on the startup operation, but bindings on the port editor hear
    // of it through this signal.
    emit portEditorChanged();  // CanSaveSettings
    if (m_saveSettingsCommand) {
        m_saveSettingsCommand->RaiseCanExecuteChanged();
    }
    if (m_openStartupSettingsCommand) {
        m_openStartupSettingsCommand->RaiseCanExecuteChanged();
    }
}

boost::asio::awaitable<void> MainWindowViewModel::InitializeAutomaticStartupAsync() {
    QPointer<MainWindowViewModel> self(this);
    const AppConfig current = co_await CurrentSettingsAsync();
    if (!self) {
        co_return;
    }
    const std::optional<bool> remember = co_await m_startup->InitializeAsync(current.StartOnLogin);
    if (!self) {
        co_return;
    }
    // An empty result means there is nothing new to remember, so the stored preference stays as it
    // is.
    if (remember) {
        try {
            auto store = [save = m_storeStartupPreference, enabled = *remember] { save(enabled); };
            co_await RunBlocking(std::move(store));
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[Startup] Could not remember automatic startup initialization.", e);
        }
        if (!self) {
            co_return;
        }
        // The value is taken over in memory even when storing it failed; the failure is logged and
        // the session goes on with the system's answer.
        m_config.StartOnLogin = *remember;
    }
    // On the open settings page the toggle may hold an unsaved choice, which a reload would
    // overwrite.
    if (m_state != AppState::Settings) {
        LoadStartupConfig();
    }
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshAutomaticStartupAsync() {
    // Both values are read before the await, because LoadStartupConfig below overwrites the toggle
    // and the baseline.
    const bool unsaved = m_startAutomatically;
    const bool differed = unsaved != m_startupBaseline;
    QPointer<MainWindowViewModel> self(this);
    const StartupRegistration registration = co_await m_startup->RefreshAsync();
    if (self && m_state == AppState::Settings) {
        LoadStartupConfig();
        // Puts the unsaved choice back. Say the baseline was on and the user switched it off: the
        // reload sets both to the system's state, then the toggle returns to off while the
        // baseline stays, so a save still sees the change. If the system no longer allows a
        // change, its own state stays on display.
        if (differed && registration.CanChange()) {
            SetStartAutomatically(unsaved);
        }
    }
}

// Returns false when the save must stop: the system did not take the requested state, or the model
// is gone. The document is held by reference across the awaits, so the caller has to keep it alive
// until this completes.
boost::asio::awaitable<bool> MainWindowViewModel::ApplyAutomaticStartupAsync(AppConfig& document) {
    if (m_startup->Registration().Status == StartupStatus::Unsupported) {
        co_return true;
    }
    const bool desired = m_startAutomatically;
    const bool changed = desired != m_startupBaseline;
    QPointer<MainWindowViewModel> self(this);
    // Asks the system again before changing anything, since its state may have been changed
    // elsewhere while the page was open.
    StartupRegistration registration = co_await m_startup->RefreshAsync();
    if (self && changed && registration.CanChange()) {
        registration = co_await m_startup->SetEnabledAsync(desired);
    }
    if (!self) {
        co_return false;
    }
    // Judged by the resulting state and not by whether a change was attempted. A switch the system
    // does not allow also ends here, because the state still differs from the one asked for.
    if (changed && (registration.Status == StartupStatus::Failed || registration.IsEnabled() != desired)) {
        ShowToast(QStringLiteral("Automatic startup not changed"), ToQString(registration.Description), 3, 5);
        co_return false;
    }
    // Only a definite answer is written to the document. With an unknown or failed status the
    // stored preference and the baseline are kept.
    if (registration.Status != StartupStatus::Unknown && registration.Status != StartupStatus::Unsupported &&
        registration.Status != StartupStatus::Failed) {
        document.StartOnLogin = registration.IsEnabled();
        m_startupBaseline = registration.IsEnabled();
    }
    co_return true;
}

// ---- Page open, close and save ----

boost::asio::awaitable<bool> MainWindowViewModel::ReloadSettingsPageAsync() {
    QPointer<MainWindowViewModel> self(this);
    const std::uint64_t read = ++m_documentReads;
    AppConfig document = co_await CurrentSettingsAsync();
    if (!self) {
        co_return false;
    }
    // A save or a later read that landed meanwhile holds the newer document.
    if (read > m_documentApplied) {
        m_config = std::move(document);
        m_documentApplied = read;
    }
    LoadConfig();
    co_return true;
}

boost::asio::awaitable<void> MainWindowViewModel::OpenSettingsAsync() {
    // False means the model is gone, so no member may be touched after it. The reload comes before
    // the trigger so that the page opens with stored values.
    const bool reloaded = co_await ReloadSettingsPageAsync();
    if (!reloaded) {
        co_return;
    }
    TryFire(AppTrigger::OpenSettings);
    // Comes after the trigger because RefreshAutomaticStartupAsync updates the toggle only while
    // the state is Settings.
    RefreshAutomaticStartup();
}

boost::asio::awaitable<void> MainWindowViewModel::CloseSettingsAsync() {
    // Closing without a save reloads the stored values, which discards the edits left in the
    // fields.
    const bool reloaded = co_await ReloadSettingsPageAsync();
    if (!reloaded) {
        co_return;
    }
    TryFire(AppTrigger::CloseSettings);
}

std::optional<SpeedLimit::Checked> MainWindowViewModel::CheckSpeedLimits(bool uploadEnabled,
                                                                      const QString& uploadText,
                                                                      bool downloadEnabled,
                                                                      const QString& downloadText) {
    SpeedLimit::Checked checked = SpeedLimit::Check({uploadEnabled, uploadText}, {downloadEnabled, downloadText});
    if (!checked.IsValid()) {
        ShowToast(QStringLiteral("Error"), checked.Error, 3, 5);
        return std::nullopt;
    }
    return checked;
}

boost::asio::awaitable<bool> MainWindowViewModel::ConfirmOverwriteAsync() {
    if (m_options.ConfirmOverwrite) {
        co_return co_await m_options.ConfirmOverwrite();
    }
    IDialogs* dialogs = DialogsFor("the overwrite confirmation");
    // Without a dialog nobody can agree, so the answer is no and the save ends without writing
    // anything.
    if (dialogs == nullptr) {
        co_return false;
    }
    co_return co_await dialogs->ConfirmAsync(ReceivePolicyUi::DangerTitle, ReceivePolicyUi::DangerMessageFor(),
                                             MessageBoxIcon::Warning);
}

boost::asio::awaitable<void> MainWindowViewModel::SaveSettingsAsync() {
    if (!canSaveSettings()) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    // Uses the model through `this`, so each call has to come after a check that the model still
    // exists.
    const auto notSaved = [this] {
        ShowToast(QStringLiteral("Settings not saved"),
                  QStringLiteral("Could not save settings. The workspace may have changed; reset its port default "
                                 "again and retry."),
                  3, 5);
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
    // Compares the page's choice with the stored policy. Going from Rename to Overwrite asks;
    // Overwrite on both sides does not, and neither does leaving Overwrite. One question covers
    // all three policies.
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
        ShowToast(QStringLiteral("Error"), ToQString(portError), 3, 5);
        co_return;
    }
    const auto limits = CheckSpeedLimits(m_uploadEnabled, m_uploadText, m_downloadEnabled, m_downloadText);
    if (!limits) {
        co_return;
    }
    const QString signaling = m_signalingServerText.trimmed();
    if (!signaling.isEmpty() && !StaticUtils::IsValidWebSocketUri(signaling.toStdString())) {
        ShowToast(QStringLiteral("Error"),
                  QStringLiteral("Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that "
                                 "the host and port are correct."),
                  3, 5);
        co_return;
    }

    // Members the page does not show (diagnostics servers, window geometry, ...) keep their stored values.
    AppConfig document = stored;
    // These two are taken from memory and not from the document just read, so the values of this
    // session win over the stored ones.
    document.SenderPath = m_config.SenderPath;
    document.AcceptedEulaHash = m_config.AcceptedEulaHash;
    document.QuickReceivePolicy = PolicyAt(m_quickPolicyIndex);
    document.HubClientReceivePolicy = PolicyAt(m_hubClientPolicyIndex);
    document.HubServerReceivePolicy = PolicyAt(m_hubServerPolicyIndex);
    // An empty pool means automatic ports: the factory port is stored, the fixed port is off even
    // if its box is ticked, and no ranges are kept.
    document.PortV4 = pool.IsEmpty() ? AppConfig::FactoryPort : pool.Ports().front();
    document.UseFixedPort = m_useFixedPort && !pool.IsEmpty();
    document.ListenerPortRanges = pool.IsEmpty() ? std::nullopt : std::optional<std::string>(pool.ToString());
    SpeedLimit::Write(document, *limits, m_uploadEnabled, m_uploadUnit, m_downloadEnabled, m_downloadUnit);
    const QString stun = m_stunServerText.trimmed();
    // A blank field goes back to the built-in server by taking the value of a freshly constructed
    // AppConfig.
    document.StunServer = stun.isEmpty() ? AppConfig().StunServer : std::optional(stun.toStdString());
    document.ReceiverPath = m_autoAcceptReceiverPath.trimmed().isEmpty() ? m_runtime->DefaultFolder()
                                                                         : m_autoAcceptReceiverPath.toStdString();
    document.AutoAcceptTransfers = m_autoAcceptTransfers;
    document.WebhookEnabled = m_webhookEnabled;

    // Comes after all checks of the input because it can change the system's startup setting. A
    // bad port or speed limit has already ended the save by now, with nothing changed.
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
        m_config = std::move(saved);
        // What the store holds after the save: reads still under way began before it and are older.
        m_documentApplied = ++m_documentReads;
    } catch (...) {
        // The failure is kept and handled after the block, where the model is checked before the
        // toast. The log line is written either way.
        refused = std::current_exception();
    }
    if (refused) {
        LogException(spdlog::level::warn, "[WorkspacePorts] Could not save settings.", refused);
        if (self) {
            notSaved();
        }
        co_return;
    }
    // The staged scope has done its work once the save succeeds. After a failure it is left in
    // place, together with the fields.
    m_stagedPortScope.reset();
    LoadConfig();
    // The waiting room's defaults come from m_config, so they are set again from the saved
    // document. This replaces choices the user had made there.
    ResetWaitingRoomDefaults();
    if (m_hub) {
        m_hub->RefreshReceivePolicyDefaults(m_config);
    }
    const StartupRegistration registration = m_startup->Registration();
    // The settings are already saved here. The page stays open, so the user can read what the
    // system still asks for and act on it from there.
    if (registration.Status == StartupStatus::RequiresApproval) {
        ShowToast(QStringLiteral("Approval required"), ToQString(registration.Description), 2, 5);
        co_return;
    }
    TryFire(AppTrigger::CloseSettings);
    ShowToast(QStringLiteral("Success"), QStringLiteral("Settings saved."), 1, 5);
}

CommandBase* MainWindowViewModel::openSettingsCommand() {
    return LazyCommand(m_openSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return OpenSettingsAsync(); }, {}, "open the settings", this);
    });
}

CommandBase* MainWindowViewModel::closeSettingsCommand() {
    return LazyCommand(m_closeSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CloseSettingsAsync(); }, {}, "close the settings", this);
    });
}

CommandBase* MainWindowViewModel::saveSettingsCommand() {
    return LazyCommand(m_saveSettingsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SaveSettingsAsync(); },
            [this](const QVariant&) { return canSaveSettings(); }, "save the settings", this);
    });
}

}  // namespace brevantix
