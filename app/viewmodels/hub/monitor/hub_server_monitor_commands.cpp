// HubServerMonitorViewModel: the owner's commands on transfer rows and the live connection diagnostics.
#include <spdlog/spdlog.h>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_activity.hpp"

namespace brevantix {

namespace {

// Sends transfer commands to the Hub runtime and builds the source that feeds a connection
// diagnostics dialog. Both paths pin the snapshot epoch, so a request names the host it was meant
// for. A transfer command goes from a row, through a confirmation for removals, to the runtime,
// and its outcome lands in the monitor's error message. Diagnostics start from a connection
// record, which the source looks up again in the latest snapshot on each read. The coroutines hold
// guarded pointers, because the monitor or a row can be destroyed while they are suspended.
constexpr std::string_view kMonitorHostChanged = "The Hub host changed. Reopen connection details.";
constexpr std::string_view kMonitorPeerGone = "This peer is no longer connected.";

// The result carries a message and leaves the other fields at their defaults, so the dialog has
// text to show in place of figures.
ConnectionDiagnosticsSnapshot MonitorDiagnosticsMessage(std::string_view message) {
    ConnectionDiagnosticsSnapshot snapshot;
    snapshot.Message = std::string(message);
    return snapshot;
}

}  // namespace

// Runs one command for one row. Without a snapshot there is no epoch to address, so it reports an
// unavailable host; a row that is already gone ends it silently.
boost::asio::awaitable<void> HubServerMonitorViewModel::ExecuteAsync(QPointer<HubServerTransferItemViewModel> row,
                                                                     HubServerCommandKind kind) {
    QPointer<HubServerMonitorViewModel> self(this);
    if (!m_snapshot) {
        SetErrorMessage(std::string(hub_command_text::HostUnavailable));
        co_return;
    }
    if (!row) {
        co_return;
    }
    // Removal deletes partial files, so this kind alone asks first. The other kinds go straight to
    // the runtime.
    if (kind == HubServerCommandKind::RemovePending) {
        const std::string message = "Remove '" + row->Summary() + "' for " + row->Info().ClientName.value_or("") +
                                    "? Partial transfer files will be deleted from your storage.";
        bool confirmed = false;
        try {
            // A missing dialog port takes the same path as a dialog that throws: the error is
            // logged, confirmed stays false and nothing is removed.
            if (m_dialogs == nullptr) {
                throw InvalidOperationException("No window to ask in.");
            }
            confirmed = co_await m_dialogs->ConfirmAsync("Remove pending transfer?", message, MessageBoxIcon::Warning);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[HubActivity] Failed to ask about removing a pending transfer.", e);
        }
        // The dialog may have been open for a long time, so everything used below is checked
        // again. The monitor comes first because reading m_snapshot needs it alive.
        if (!self || !confirmed || !row || !m_snapshot) {
            co_return;
        }
    }
    // Read after the dialog, since a newer snapshot may have refreshed the row in the meantime.
    // The reference points into the row, so its values are copied into the command before the next
    // suspension.
    const HubServerTransferInfo& info = row->Info();
    HubServerCommand command;
    command.Epoch = m_snapshot->Epoch;
    command.ProjectId = info.ProjectId;
    command.TransferId = info.TransferId;
    command.AttemptId = info.AttemptId;
    command.SessionId = info.SessionId;
    command.Kind = kind;
    // Sends along the update time this row was showing, next to the ids, so the command states
    // which version of the transfer it refers to.
    command.ExpectedUpdatedAtUtc = info.UpdatedAtUtc;
    // This initial failure is what the owner sees when no runtime is bound.
    HubServerCommandResult result = HubServerCommandResult::Failed(std::string(hub_command_text::HostUnavailable));
    if (m_runtime != nullptr) {
        try {
            result = co_await m_runtime->ExecuteServerCommandAsync(std::move(command), CancellationToken{});
        } catch (const std::exception& e) {
            // The host may have done it or not: the next snapshot tells.
            LogException(spdlog::level::warn, "[HubActivity] Server command failed.", e);
            result = HubServerCommandResult::Failed(std::string(hub_command_text::HostNotConfirmed));
        }
    }
    // The monitor may have been destroyed while the runtime worked, so no member may be touched
    // before this check.
    if (!self) {
        co_return;
    }
    // Success clears an earlier error. A failure without its own text falls back to the "not
    // confirmed" wording.
    SetErrorMessage(result.Succeeded ? std::nullopt
                                     : std::optional<std::string>(
                                           result.Error.value_or(std::string(hub_command_text::HostNotConfirmed))));
}

// Builds the reader and the run and cancel operations for one connection. They capture ids by
// value, not the connection record, which the next snapshot replaces.
ConnectionDiagnosticsSource HubServerMonitorViewModel::CreateDiagnosticsSource(const HubConnectionInfo& connection) {
    QPointer<HubServerMonitorViewModel> self(this);
    // The epoch is fixed when the source is created. If there is no snapshot yet, reads return the
    // host-changed message and both operations fail.
    const std::optional<Guid> epoch = m_snapshot ? std::optional<Guid>(m_snapshot->Epoch) : std::nullopt;
    const Guid projectId = connection.ProjectId;
    const std::string sessionId = connection.SessionId.value_or("");
    auto read = [self, epoch, projectId, sessionId]() -> ConnectionDiagnosticsSnapshot {
        // A different epoch means another host now supplies the snapshot, and the same session id
        // there need not be the same peer. Losing sight of the primary ends the readings too.
        if (!self || !epoch || !self->m_snapshot || self->m_snapshot->Epoch != *epoch || !self->SeesPrimary()) {
            return MonitorDiagnosticsMessage(kMonitorHostChanged);
        }
        const auto& connections = self->m_snapshot->Connections;
        if (connections) {
            for (const HubConnectionInfo& entry : *connections) {
                // Project and session id together identify the peer. A missing session id compares
                // as empty text on both sides, as it does where sessionId is captured.
                if (entry.ProjectId == projectId && entry.SessionId.value_or("") == sessionId) {
                    ConnectionDiagnosticsSnapshot diagnostics =
                        entry.Diagnostics.value_or(ConnectionDiagnosticsSnapshot{});
                    // An entry without connection facts still gets a minimal set, so the relay
                    // flag is shown while the transport reads "unknown".
                    if (!diagnostics.Connection) {
                        ConnectionLiveFacts facts;
                        facts.TransportFamily = "unknown";
                        facts.RelayUsed = entry.RelayUsed;
                        diagnostics.Connection = facts;
                    }
                    return diagnostics;
                }
            }
        }
        return MonitorDiagnosticsMessage(kMonitorPeerGone);
    };
    // Turns an action into a callable that starts a new task on each call, which lets Run and
    // Cancel share one implementation.
    const auto operation = [self, epoch, projectId, sessionId](HubDiagnosticsAction action) {
        return [self, epoch, projectId, sessionId, action]() -> Task<void> {
            // This coroutine captures nothing and takes its data as by-value parameters. The
            // closure is gone once the enclosing call returns, while parameters live on in the
            // coroutine frame.
            auto run = [](QPointer<HubServerMonitorViewModel> monitor, std::optional<Guid> epoch, Guid projectId,
                          std::string sessionId, HubDiagnosticsAction action) -> boost::asio::awaitable<void> {
                IHubRuntimeManager* runtime = monitor ? monitor->m_runtime : nullptr;
                if (runtime == nullptr || !epoch) {
                    throw InvalidOperationException(std::string(hub_command_text::HostUnavailable));
                }
                HubDiagnosticsCommand command;
                command.Epoch = *epoch;
                command.ProjectId = projectId;
                command.SessionId = sessionId;
                command.Action = action;
                const HubServerCommandResult result =
                    co_await runtime->ExecuteDiagnosticsAsync(std::move(command), CancellationToken{});
                // The caller gets a plain task, so a refused command has to become an exception
                // for the failure to reach it.
                if (!result.Succeeded) {
                    throw InvalidOperationException(
                        result.Error.value_or(std::string(hub_command_text::HostUnavailable)));
                }
            };
            // With no monitor or no executor there is nowhere to run, so the caller receives a
            // task that has already failed.
            if (!self || !self->m_options.Ui) {
                TaskCompletionSource<void> failed;
                failed.TrySetException(
                    std::make_exception_ptr(InvalidOperationException(std::string(hub_command_text::HostUnavailable))));
                return failed.GetTask();
            }
            return SpawnTask(*self->m_options.Ui, run(self, epoch, projectId, sessionId, action),
                             "run hub connection diagnostics");
        };
    };
    return ConnectionDiagnosticsSource(std::move(read), operation(HubDiagnosticsAction::Run),
                                       operation(HubDiagnosticsAction::Cancel));
}

std::optional<HubConnectionInfo> HubServerMonitorViewModel::FindActivityConnection(
    const HubActivityEntry& entry) const {
    for (const HubConnectionInfo& connection : LiveConnections()) {
        // The key must be present before the comparison, because two empty optionals compare equal
        // and would link unrelated entries.
        if (connection.ProjectId == entry.ProjectId && connection.RelayActivityEventKey &&
            connection.RelayActivityEventKey == entry.EventKey) {
            return connection;
        }
    }
    return std::nullopt;
}

// Takes the connection by value, so the coroutine keeps its own copy while the dialog is open and
// the connection list changes.
boost::asio::awaitable<void> HubServerMonitorViewModel::ShowConnectionDetailsAsync(
    std::optional<HubConnectionInfo> connection) {
    if (!connection || m_dialogs == nullptr) {
        co_return;
    }
    co_await m_dialogs->ShowConnectionDiagnosticsAsync(CreateDiagnosticsSource(*connection));
}

// Accepts either a HubConnectionInfoValue, as the list model's InfoRole supplies, or a row index
// into the shown connections.
CommandBase* HubServerMonitorViewModel::ShowConnectionDetailsCommand() {
    return LazyCommand(m_showConnectionDetails, [this] {
        QPointer<HubServerMonitorViewModel> self(this);
        auto run = [self](QVariant parameter) -> boost::asio::awaitable<void> {
            if (!self) {
                co_return;
            }
            if (parameter.metaType() == QMetaType::fromType<HubConnectionInfoValue>()) {
                co_await self->ShowConnectionDetailsAsync(parameter.value<HubConnectionInfoValue>().Info());
                co_return;
            }
            bool isIndex = false;
            const int index = parameter.toInt(&isIndex);
            const auto& rows = self->m_connections->Rows();
            // Rejects text that is not a number and an index that went stale when the list shrank.
            // With 2 rows, 0 and 1 pass and 2 is ignored.
            if (!isIndex || index < 0 || index >= static_cast<int>(rows.size())) {
                co_return;
            }
            co_await self->ShowConnectionDetailsAsync(rows[static_cast<std::size_t>(index)]);
        };
        return new AsyncCommand(Ui(), std::move(run), {}, "[HubActivity] Failed to open connection details.", this);
    });
}

}  // namespace brevantix
