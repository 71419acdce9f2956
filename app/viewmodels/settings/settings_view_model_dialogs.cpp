// The settings page's windows and pickers, the workspace port reset and the waiting-room choices of a reconnect
// record.
#include <spdlog/spdlog.h>

#include "app/services/shell/startup_coordinator.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/settings/settings_view_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/logging.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

// ---- Speed-limits window and folder pickers ----

boost::asio::awaitable<void> SettingsViewModel::OpenSpeedLimitsAsync() {
    // The live fields are copied before the window opens, so it starts from the page's current
    // values and not from what an earlier edit left behind. Nothing of the model is used after the
    // await, so no liveness check is needed here.
    BeginEditSpeedLimits();
    if (IDialogs* dialogs = m_host.Dialogs("the speed-limits window")) {
        co_await dialogs->ShowSpeedLimitsAsync(this);
    }
}

// Runs the picker starting at the current auto-accept path and changes only that page field.
// Unlike the waiting-room picker below, it does not itself record the folder in the history.
boost::asio::awaitable<void> SettingsViewModel::SelectAutoAcceptFolderAsync() {
    IDialogs* dialogs = m_host.Dialogs("the folder picker");
    if (dialogs == nullptr) {
        co_return;
    }
    // The model can be destroyed while the picker is open. QPointer then turns null, which has to
    // be tested before any member is touched.
    QPointer<SettingsViewModel> self(this);
    std::optional<std::string> chosen;
    try {
        chosen = co_await dialogs->PickFolderAsync("Select default save folder for auto-accept",
                                                   m_autoAcceptReceiverPath.toStdString());
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[SelectAutoAcceptFolder] Failed to pick a folder", e);
        co_return;
    }
    // An empty result means that no folder was chosen, and the path stays as it was.
    if (self && chosen) {
        SetAutoAcceptReceiverPath(ToQString(*chosen));
    }
}

boost::asio::awaitable<void> SettingsViewModel::SelectWaitingFolderAsync() {
    IDialogs* dialogs = m_host.Dialogs("the folder picker");
    if (dialogs == nullptr) {
        co_return;
    }
    QPointer<SettingsViewModel> self(this);
    std::optional<std::string> chosen;
    try {
        chosen = co_await dialogs->PickFolderAsync("Select folder to save files", m_waitingSaveFolder.toStdString());
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[SelectWaitingFolder] Failed to pick a save folder", e);
        co_return;
    }
    if (self && chosen) {
        // The field already holds the new folder when recording it leads to a rebuild of the
        // waiting list.
        SetWaitingSaveFolder(ToQString(*chosen));
        RecordFolderChoice(*chosen);
    }
}

void SettingsViewModel::OpenStartupSettings() {
    // No start-up service of this desktop offers a settings page (CanOpenSettings is false), so the command is
    // never enabled here; there is nothing to open.
    if (!canOpenStartupSettings()) {
        return;
    }
    spdlog::debug("[Startup] The desktop offers no start-up settings page to open.");
}

// ---- Workspace port reset ----

boost::asio::awaitable<void> SettingsViewModel::ResetToWorkspacePortDefaultAsync() {
    // The command has the same condition, but this method is public and can also be called
    // directly.
    if (!canResetWorkspacePorts()) {
        co_return;
    }
    QPointer<SettingsViewModel> self(this);
    // Copied before the first await, because the account can change during the fetch. If the user
    // moves from workspace A to B meanwhile, the comparison below fails and B's default is not
    // staged by a reset begun for A.
    const WorkspacePortScope scope = WorkspacePortScope::From(Account());
    const std::int64_t reset = m_portEditor.BeginReset();
    // An edit, another reset or leaving the page makes this reset stale: it then ends without a word.
    const auto current = [&self, reset] { return self && self->m_portEditor.IsCurrent(reset); };
    const auto unavailable = [this](const char* message) {
        Toast(QStringLiteral("Workspace default unavailable"), QString::fromUtf8(message), ToastKind::Error);
    };
    bool refreshed = false;
    std::exception_ptr failure;
    try {
        refreshed = co_await m_host.RefreshAccountRecord();
    } catch (...) {
        // Catches every exception type, not just std::exception. The failure is logged even when
        // the reset is stale, while the toast needs a current one.
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::warn, "[WorkspacePorts] Could not refresh the workspace default.", failure);
        // This test must come first: the toast lambda holds a plain this pointer, which is valid
        // only while the model lives.
        if (current()) {
            unavailable("Could not fetch the workspace port default. Your port settings were kept.");
            m_portEditor.InvalidateReset();
        }
        co_return;
    }
    // A refresh that returned false does not stop here. The stored record is still reloaded and
    // taken over, and the reset then ends in the error toast at the bottom.
    if (!current()) {
        co_return;
    }
    AccountRecord record = Account();
    try {
        record = co_await m_host.ReloadAccountRecord();
    } catch (const std::exception& e) {
        // The record in memory stands in for the stored one.
        LogException(spdlog::level::warn, "[WorkspacePorts] Could not reload the account record.", e);
    }
    if (!current()) {
        co_return;
    }
    // Account() reads the window's record, so the new one must be handed over before the scope and
    // the default are checked against it.
    m_host.SetAccountRecord(std::move(record));
    UdpPortPool pool;
    if (refreshed && m_portEditor.IsCurrent(reset) && WorkspacePortScope::From(Account()) == scope &&
        WorkspacePortPreferencesStore::TryGetDefault(Account(), pool)) {
        m_stagedPortScope = scope;
        // The fields are set inside Stage, under this reset's number, because an ordinary port
        // edit would make the reset stale. An empty pool turns the fixed port off; any other turns
        // it on with the pool's text. This method does not save the document.
        m_portEditor.Stage(reset, [&] {
            SetUseFixedPort(!pool.IsEmpty());
            SetFixedPortText(ToQString(pool.ToString()));
        });
        co_return;
    }
    unavailable("Could not fetch a valid workspace port default. Your port settings were kept.");
    // Ends only this reset; if a newer one has taken its place, that one is left running.
    if (m_portEditor.IsCurrent(reset)) {
        m_portEditor.InvalidateReset();
    }
}

// ---- Waiting room ----

void SettingsViewModel::RestoreWaitingPrefsFromRecord(const ReconnectHistoryEntry& record) {
    // Marks the two setter calls below as made by code, not by the user. The changed-by-user flag
    // is then cleared, so restored choices do not count as the user's own.
    m_settingWaitingByCode = true;
    SetWaitingAutoAccept(record.AutoAccept);
    // A missing folder and one of only spaces both count as blank and give the configured receiver
    // path. Trimming serves this test only: any other folder is passed on exactly as recorded.
    const bool blank = !record.SaveFolder || ToQString(*record.SaveFolder).trimmed().isEmpty();
    SetWaitingSaveFolder(ToQString(blank ? Config().ReceiverPath : *record.SaveFolder));
    m_settingWaitingByCode = false;
    m_waitingChangedByUser = false;
    RebuildWaitingFolders();
}

void SettingsViewModel::SetEffectiveWaitingWebhookEnabled(bool value) {
    if (HasWebhookUrl()) {
        SetWaitingWebhookEnabled(value);
    }
}

// Without a webhook address the write is dropped and the stored switch survives. With
// m_webhookEnabled true and no address, the page shows false; writing false changes nothing, and
// the switch shows true again once an address exists.
void SettingsViewModel::SetEffectiveWebhookEnabled(bool value) {
    if (HasWebhookUrl() && m_webhookEnabled != value) {
        m_webhookEnabled = value;
        emit settingsChanged();
    }
}

// ---- Commands ----

CommandBase* SettingsViewModel::openSpeedLimitsCommand() {
    // The member is a QPointer and owns nothing; the command gets this model as its parent.
    return LazyCommand(m_openSpeedLimitsCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return OpenSpeedLimitsAsync(); }, {}, "open the speed limits", this);
    });
}

CommandBase* SettingsViewModel::selectAutoAcceptFolderCommand() {
    return LazyCommand(m_selectAutoAcceptFolderCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SelectAutoAcceptFolderAsync(); }, {},
            "choose the auto-accept folder", this);
    });
}

CommandBase* SettingsViewModel::selectWaitingFolderCommand() {
    return LazyCommand(m_selectWaitingFolderCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SelectWaitingFolderAsync(); }, {}, "choose the save folder", this);
    });
}

CommandBase* SettingsViewModel::openStartupSettingsCommand() {
    return LazyCommand(m_openStartupSettingsCommand, [this] {
        return new RelayCommand([this](const QVariant&) { OpenStartupSettings(); },
                                [this](const QVariant&) { return canOpenStartupSettings(); }, this);
    });
}

CommandBase* SettingsViewModel::resetToWorkspacePortDefaultCommand() {
    return LazyCommand(m_resetToWorkspacePortDefaultCommand, [this] {
        // The condition is checked when the command is asked to run, and the method checks it
        // again itself.
        return new AsyncCommand(
            m_executor, [this](QVariant) { return ResetToWorkspacePortDefaultAsync(); },
            [this](const QVariant&) { return canResetWorkspacePorts(); }, "reset the ports to the workspace default",
            this);
    });
}

}  // namespace brevantix
