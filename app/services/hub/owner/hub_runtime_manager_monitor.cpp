// The server monitor's snapshot, its publication to followers, the pending owner work and the creator's commands
// in both roles.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "app/services/hub/owner/hub_pending_removal.hpp"
#include "app/services/hub/owner/hub_post_webhook_retry_service.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "app/services/ipc/ipc_frame.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_store.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// Call it from inside a catch block: it examines the exception being handled, and there is none
// elsewhere.
bool IsCancellationFailure() {
    return detail::IsCancellation(std::current_exception());
}

// Failed is not finished here: a failed transfer stays in the pending list and can be resumed or
// removed.
bool IsFinished(HubTransferLifecycle state) {
    return state == HubTransferLifecycle::Completed || state == HubTransferLifecycle::CancelledByUser ||
           state == HubTransferLifecycle::CancelledByOwner;
}

// Turns a stored owner transfer into a monitor row. A row without a member, or whose member is no
// longer in the project's list, keeps the FormerClient name.
HubServerTransferInfo PendingRow(const HubProject& project, const HubTransferSessionRecord& row,
                                 const std::vector<HubMember>& members, bool clientConnected) {
    HubServerTransferInfo info;
    info.ProjectId = project.ProjectId;
    info.ProjectName = project.Name.value_or("");
    info.TransferId = row.TransferId;
    info.MemberRef = row.MemberRef;
    info.ClientName = std::string(hub_monitoring_text::FormerClient);
    for (const auto& member : members) {
        if (row.MemberRef && member.MemberId.ToString() == *row.MemberRef) {
            info.ClientName = member.EnteredEmail;
            break;
        }
    }
    info.Direction = row.Direction;
    // Failed rows are shown as ready to resume too; their stored error text travels in
    // DisplayMessage.
    info.State = HubTransferItemState::ReadyToResume;
    info.Summary = row.Payload.Summary;
    info.VirtualPath = row.Payload.DestinationDisplay;
    info.TotalBytes = row.TotalBytes;
    info.BytesTransferred = row.BytesTransferred;
    info.FileCount = row.FileCount;
    info.StartedAtUtc = row.CreatedAtUtc;
    info.UpdatedAtUtc = row.UpdatedAtUtc;
    info.DisplayMessage = row.ErrorDetail;
    info.ClientConnected = clientConnected;
    return info;
}

}  // namespace

// Identifies the ownership period a snapshot was made in. Commands carry it back, and the primary
// refuses those with another epoch.
Guid HubRuntimeManager::MonitoringEpoch() const {
    std::lock_guard lock(m_gate);
    return m_epoch;
}

// Merges the live state of the runtimes with the stored pending rows into one snapshot with its
// own sequence number.
HubServerMonitoringSnapshot HubRuntimeManager::GetServerSnapshot() {
    // The runtimes are asked outside the gate lock (their own locks come first); the sequence and the pending
    // list are taken under it.
    auto active = std::make_shared<std::vector<HubServerTransferInfo>>();
    auto connections = std::make_shared<std::vector<HubConnectionInfo>>();
    // Holds project and transfer id of each running transfer, so that one which is also in
    // m_pending shows up once, as active. If m_pending has transfers 1 and 2 of a project and 1 is
    // running, Pending gets 2 alone.
    std::set<std::pair<Guid, Guid>> live;
    std::optional<std::string> runtimeError;
    const auto runtimes = Runtimes();
    for (const auto& runtime : runtimes) {
        for (auto& transfer : runtime->ActiveTransfers()) {
            live.emplace(transfer.ProjectId, transfer.TransferId);
            active->push_back(std::move(transfer));
        }
    }
    for (const auto& runtime : runtimes) {
        for (auto& connection : runtime->Connections()) connections->push_back(std::move(connection));
        // The first runtime error found is kept, and it is shown if the manager has no history
        // error of its own.
        if (!runtimeError) runtimeError = runtime->HistoryError();
    }
    HubServerMonitoringSnapshot snapshot;
    auto pending = std::make_shared<std::vector<HubServerTransferInfo>>();
    {
        std::lock_guard lock(m_gate);
        snapshot.Epoch = m_epoch;
        // Each call uses up a number, also when the snapshot merely answers a request, so two
        // snapshots of one epoch never share a sequence.
        snapshot.Sequence = ++m_sequence;
        for (const auto& row : m_pending) {
            if (!live.contains({row.ProjectId, row.TransferId})) pending->push_back(row);
        }
        snapshot.HistoryError = m_historyError ? m_historyError : runtimeError;
    }
    snapshot.Active = std::move(active);
    snapshot.Connections = std::move(connections);
    snapshot.Pending = std::move(pending);
    return snapshot;
}

std::size_t HubRuntimeManager::MaxFollowerFrameBytes() {
    return IpcFrame::MaxTextBytes;
}

// Shrinks the snapshot in stages until it fits: first the transfer nodes go, then as many of the
// oldest pending rows as needed. Active rows and connections are kept. A snapshot without
// monitoring data has nothing to drop and is returned whole.
HubIpcEnvelope HubRuntimeManager::BuildSnapshotEnvelope(const HubRuntimeSnapshot& snapshot, const Guid& instanceId,
                                                        std::size_t maxBytes, std::string* omitted) {
    HubIpcEnvelope envelope;
    envelope.Kind = std::string(hub_ipc_kind::Snapshot);
    envelope.InstanceId = instanceId;
    // This check also writes the candidate into envelope.Payload, so the envelope always carries
    // the candidate tested last. Every path below depends on that.
    const auto fits = [&](const HubRuntimeSnapshot& candidate) {
        envelope.Payload = HubIpcBroker::SerializeSnapshot(candidate);
        // The request id of a reply is not known here: room is kept for it.
        return CoreJsonContext::Default().Serialize(envelope).size() + 64 <= maxBytes;
    };
    if (fits(snapshot) || !snapshot.ServerMonitoring) return envelope;
    // The copy still shares its row lists with the caller's snapshot, so the steps below replace
    // lists and never change rows in place.
    auto trimmed = snapshot;
    auto& monitoring = *trimmed.ServerMonitoring;
    const auto withoutNodes = [](const HubServerMonitoringSnapshot::List<HubServerTransferInfo>& rows) {
        auto copy = std::make_shared<std::vector<HubServerTransferInfo>>(*rows);
        // An empty list instead of a null pointer lets readers go through Nodes without a check.
        for (auto& row : *copy) row.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>();
        return copy;
    };
    monitoring.Active = withoutNodes(monitoring.Active);
    monitoring.Pending = withoutNodes(monitoring.Pending);
    std::string what = "transfer nodes";
    if (!fits(trimmed)) {
        auto pending = std::make_shared<std::vector<HubServerTransferInfo>>(*monitoring.Pending);
        // Oldest first out.
        std::stable_sort(pending->begin(), pending->end(), [](const auto& a, const auto& b) {
            return a.UpdatedAtUtc.UtcTicks() > b.UpdatedAtUtc.UtcTicks();
        });
        const std::size_t all = pending->size();
        std::size_t low = 0;
        std::size_t high = all;  // the largest count that fits lies in [low, high]
        while (low < high) {
            // Rounding up is needed: with low 0 and high 1, rounding down would test 0, set low to
            // 0 again and never end. If 3 of 5 rows fit, the loop tests 3 (low becomes 3), then 4
            // (high becomes 3) and stops.
            const std::size_t middle = (low + high + 1) / 2;
            auto candidate = trimmed;
            candidate.ServerMonitoring->Pending =
                std::make_shared<const std::vector<HubServerTransferInfo>>(pending->begin(), pending->begin() + middle);
            if (fits(candidate)) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        monitoring.Pending =
            std::make_shared<const std::vector<HubServerTransferInfo>>(pending->begin(), pending->begin() + low);
        // The last probe may have been a count that did not fit, so this call is made for its side
        // effect: it puts the chosen rows into the envelope. Its result is not needed.
        fits(trimmed);
        // With 5 rows of which 3 fit, the text names 2 oldest pending transfers.
        what += " and " + std::to_string(all - low) + " oldest pending transfers";
    }
    // Written only when something was left out; FollowerEnvelope takes an untouched string as a
    // complete snapshot.
    if (omitted) *omitted = what;
    return envelope;
}

// Builds the envelope for other windows and warns when the omission differs from the last one, so
// that frequent broadcasts do not repeat the same line.
HubIpcEnvelope HubRuntimeManager::FollowerEnvelope(const HubRuntimeSnapshot& snapshot) {
    std::string omitted;
    auto envelope = BuildSnapshotEnvelope(snapshot, InstanceId(), MaxFollowerFrameBytes(), &omitted);
    bool report = false;
    {
        std::lock_guard lock(m_gate);
        report = !omitted.empty() && omitted != m_lastOmitted;
        // Stored also when nothing was omitted, so an omission that returns after a complete
        // snapshot is logged again.
        m_lastOmitted = omitted;
    }
    if (report) {
        spdlog::warn("[HubRuntime] The snapshot sent to other windows leaves out {} to stay within the pipe's limit.",
                     omitted);
    }
    return envelope;
}

asio::awaitable<void> HubRuntimeManager::BroadcastSnapshotAsync(CancellationToken token) {
    // The snapshot is built after the wait and sent while the slot is held, so a broadcast that
    // had to queue carries current data and not the state from when it was requested.
    auto slot = co_await m_broadcastGate.WaitAsync(token);
    const auto snapshot = GetSnapshot();
    co_await m_broker->BroadcastAsync(FollowerEnvelope(snapshot), token);
    // The primary's own listeners get the untrimmed snapshot. If the broadcast throws, this event
    // is not raised.
    SnapshotChanged.Raise(snapshot);
}

asio::awaitable<void> HubRuntimeManager::BroadcastSnapshotSafelyAsync() {
    try {
        co_await BroadcastSnapshotAsync(LifetimeToken());
    } catch (const IOException&) {
        spdlog::debug("[HubRuntime] Runtime snapshot could not be broadcast.");
    } catch (const std::exception&) {
        // Lost pipes and cancellation are expected while windows close; other exceptions go on to
        // the background task's owner.
        if (!IsCancellationFailure()) throw;
        spdlog::debug("[HubRuntime] Runtime snapshot could not be broadcast.");
    }
}

void HubRuntimeManager::BroadcastSnapshotSafely() {
    if (m_stopped) return;
    Background(BroadcastSnapshotSafelyAsync(), "broadcast the hub runtime snapshot");
}

void HubRuntimeManager::PublishActivityChanged() {
    if (m_stopped) return;
    // Listeners in this window hear of it at once, while the followers are told in the background.
    ActivityChanged.Raise();
    auto self = shared_from_this();
    // The manager is passed as a parameter and not captured. A coroutine copies its parameters
    // into its frame, whereas captures stay in the lambda object, which is gone once this
    // statement ends. The shared pointer also keeps the manager alive until the notice is sent.
    Background(
        [](std::shared_ptr<HubRuntimeManager> manager) -> asio::awaitable<void> {
            try {
                HubIpcEnvelope notice;
                notice.Kind = std::string(hub_ipc_kind::ActivityChanged);
                co_await manager->m_broker->BroadcastAsync(std::move(notice), manager->LifetimeToken());
            } catch (const std::exception&) {
                spdlog::debug("[HubActivity] Could not notify follower windows.");
            }
        }(self),
        "notify follower windows of activity");
}

void HubRuntimeManager::StartPendingRefresh() {
    if (m_stopped) return;
    // Passing false leaves unfinished rows in their stored state; rewriting them is reserved for
    // the startup pass.
    Background(RefreshServerPendingSafelyAsync(false), "refresh pending hub transfers");
}

// Runs one refresh at a time and then publishes the outcome, also after a failure, so that
// followers see the history error.
asio::awaitable<void> HubRuntimeManager::RefreshServerPendingSafelyAsync(bool startup) {
    {
        auto slot = co_await m_pendingGate.WaitAsync();
        // The role may have changed during the wait, so it is checked here and once more before
        // the broadcast, which runs after the slot is released.
        if (!IsPrimary()) co_return;
        try {
            co_await RefreshServerPendingCoreAsync(startup);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(m_gate);
                // The pending rows of the last successful refresh stay in place; the error text is
                // added beside them.
                m_historyError = std::string(hub_monitoring_text::HistoryUnavailable);
            }
            LogException(spdlog::level::debug, "[HubActivity] Could not refresh pending server work.", e);
        }
    }
    if (IsPrimary()) co_await BroadcastSnapshotSafelyAsync();
}

// Rebuilds m_pending from the stored owner rows of all projects. On the way it completes the
// activity of finished transfers, and at startup it turns interrupted ones into resumable ones.
asio::awaitable<void> HubRuntimeManager::RefreshServerPendingCoreAsync(bool startup) {
    const CancellationToken token = LifetimeToken();
    if (startup) co_await m_activity->EndInterruptedRelayDiagnosticsAsync(token);
    const auto projects = co_await m_projects->ListProjectsAsync(token);
    std::vector<HubServerTransferInfo> pending;
    for (const auto& project : projects) {
        const auto members = co_await m_members->ListForProjectAsync(project.ProjectId, token);
        const auto rows =
            co_await m_transfers->LoadProjectAsync(HubTransferSide::Owner, project.ProjectId.ToString(), token);
        const auto runtime = FindRuntime(project.ProjectId);
        std::set<Guid> live;
        if (runtime) {
            for (const auto& transfer : runtime->ActiveTransfers()) live.insert(transfer.TransferId);
        }
        for (auto row : rows) {
            // A finished row that still carries a completion activity has its history entry
            // completed here. The followers are notified when FinishOwnerAsync reports that it did
            // so.
            if (IsFinished(row.State) && row.Payload.CompletionActivity) {
                const bool finished =
                    co_await m_activity->FinishOwnerAsync(row, *row.Payload.CompletionActivity, token);
                if (finished && IsPrimary()) PublishActivityChanged();
                continue;
            }
            // Running transfers come from the runtime in GetServerSnapshot, so they are left out
            // here, as are finished rows without a completion activity.
            if (live.contains(row.TransferId) || IsFinished(row.State)) continue;
            const auto now = m_options.Time->UtcNow();
            // A lease that ends later than now means that a runner still claims the row. With a
            // lease until 12:05 and a clock at 12:00, the startup pass leaves the row alone; at
            // 12:05 or later it may be reset.
            const bool leased = row.RunnerLeaseUntilUtc && row.RunnerLeaseUntilUtc->UtcTicks() > now.UtcTicks();
            // After a restart, a row in some other unfinished state has no runner behind it unless
            // its lease is still valid, so it is stored as ready to resume and then listed below.
            if (startup && row.State != HubTransferLifecycle::ReadyToResume &&
                row.State != HubTransferLifecycle::Failed && !leased) {
                row.State = HubTransferLifecycle::ReadyToResume;
                row.UpdatedAtUtc = now;
                co_await m_transfers->UpsertAsync(row, token);
            }
            if (row.State == HubTransferLifecycle::Failed || row.State == HubTransferLifecycle::ReadyToResume) {
                // Without a member reference or a runtime for the project, the client counts as
                // not connected.
                const bool connected = row.MemberRef && runtime && runtime->IsMemberBrowsing(*row.MemberRef);
                pending.push_back(PendingRow(project, row, members, connected));
            }
        }
    }
    {
        std::lock_guard lock(m_gate);
        // The list is replaced in one step after all projects were read, so a snapshot never shows
        // half a refresh, and an earlier exception leaves the old list.
        m_pending = std::move(pending);
        m_historyError.reset();
    }
    const auto now = m_options.Time->UtcNow();
    bool prune = false;
    {
        std::lock_guard lock(m_gate);
        // m_gate is released before PruneAsync, because a mutex must not stay locked while the
        // coroutine is suspended.
        prune = now.UtcTicks() >= m_nextPrune.UtcTicks();
    }
    if (prune) {
        co_await m_activity->PruneAsync(now, token);
        std::lock_guard lock(m_gate);
        // The next pruning is due 60 seconds after this one. The time is moved on only after
        // PruneAsync succeeded, so a failed pruning is tried again at the next refresh.
        m_nextPrune = DateTimeOffset{now.UtcTicks() + kTicksPerSecond * 60, 0};
    }
}

// ---- commands

asio::awaitable<HubServerCommandResult> HubRuntimeManager::ExecuteServerCommandAsync(HubServerCommand command,
                                                                                     CancellationToken token) {
    // The primary runs the command itself; a follower forwards it and waits for the reply. Callers
    // get a result in both roles and need not know which one applies.
    if (IsPrimary()) co_return co_await ExecutePrimaryServerCommandAsync(std::move(command), std::move(token));
    if (!m_broker->IsGuestConnected()) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::HostUnavailableWaitReconnect));
    }
    HubIpcEnvelope request;
    request.Kind = std::string(hub_ipc_kind::ServerTransferCommand);
    request.InstanceId = InstanceId();
    request.ProjectId = command.ProjectId;
    request.Payload = CoreJsonContext::Default().Serialize(command);
    // A webhook retry waits for its reply: the primary's delivery is bounded and a lost link ends the wait.
    const auto limit = command.Kind == HubServerCommandKind::RetryPostWebhook
                           ? std::chrono::milliseconds(std::chrono::hours(24 * 365))
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kCommandReplyLimit);
    try {
        const auto reply = co_await m_broker->RequestAsync(std::move(request), limit, token);
        co_return ReadHubServerCommandReply(reply);
    } catch (const IOException&) {
        // reported below
    } catch (const std::exception&) {
        // A cancelled or timed-out wait ends in the same failure as a lost link. It says that no
        // confirmation came, not that the primary did nothing: the command may have been carried
        // out.
        if (!IsCancellationFailure()) throw;
    }
    co_return HubServerCommandResult::Failed(std::string(hub_command_text::HostDisconnectedBeforeConfirming));
}

asio::awaitable<HubIpcEnvelope> HubRuntimeManager::HandleServerCommandAsync(HubIpcEnvelope request,
                                                                            CancellationToken token) {
    const auto command = ReadForwardedHubServerCommand(request);
    // Stays the answer when the payload cannot be read, so the follower gets a command result in
    // that case too.
    auto result = HubServerCommandResult::Failed(std::string(hub_command_text::InvalidTransferCommand));
    if (command) result = co_await ExecutePrimaryServerCommandAsync(*command, token);
    auto reply = HubIpcEnvelope::ReplyTo(request, hub_ipc_kind::ServerTransferCommandResult);
    reply.ProjectId = request.ProjectId;
    reply.Payload = CoreJsonContext::Default().Serialize(result);
    co_return reply;
}

asio::awaitable<HubServerCommandResult> HubRuntimeManager::ExecutePrimaryServerCommandAsync(HubServerCommand command,
                                                                                            CancellationToken token) {
    // The command refers to rows of the snapshot its sender saw. If ownership changed since then,
    // the epochs differ and the command is refused before it touches anything.
    if (!IsPrimary() || command.Epoch != MonitoringEpoch()) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::OwnershipChanged));
    }
    if (command.Kind == HubServerCommandKind::RetryPostWebhook) {
        const auto unavailable = [] {
            auto result = HubServerCommandResult::Failed(std::string(hub_command_text::WebhookOrProjectUnavailable));
            // Tells the caller that another try is pointless, unlike the plain failure at the end
            // of this branch.
            result.RetryAvailable = false;
            return result;
        };
        // A key made up of spaces, tabs or line breaks counts as missing.
        const bool blank =
            !command.ActivityEventKey || command.ActivityEventKey->find_first_not_of(" \t\r\n") == std::string::npos;
        if (blank) co_return unavailable();
        std::optional<HubProject> project;
        try {
            project = co_await m_projects->GetProjectAsync(command.ProjectId, token);
        } catch (const std::exception&) {
            // A project that cannot be read is treated like one that does not exist; cancellation
            // is passed on.
            if (IsCancellationFailure()) throw;
        }
        if (!project) co_return unavailable();
        // The retry stops with the caller's token or with the manager's lifetime, whichever ends
        // first.
        auto linked = CancellationSource::CreateLinked(token, LifetimeToken());
        const std::weak_ptr<HubRuntimeManager> weak = weak_from_this();
        const Guid epoch = command.Epoch;
        // Lets the retry service ask whether the work is still wanted. The weak pointer keeps this
        // callback from prolonging the manager's life; once the manager is gone, has lost the
        // primary role or has a new epoch, the answer is false.
        std::function<bool()> keepGoing = [weak, epoch] {
            auto self = weak.lock();
            return self && self->IsPrimary() && self->MonitoringEpoch() == epoch;
        };
        try {
            co_return co_await m_webhookRetry->RetryAsync(command.ProjectId, *command.ActivityEventKey, linked.Token(),
                                                          std::move(keepGoing));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // Cancellation lands here as well and gives the same failed result, in contrast to the
            // project lookup above.
            LogException(spdlog::level::warn, "[HubWebhook] Could not complete a manual retry.", e);
        }
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::WebhookRetryFailed));
    }
    const auto runtime = FindRuntime(command.ProjectId);
    // A running project handles its own transfers. Without a runtime, removing a pending row is
    // the one command left that can still be carried out, since it needs stored data alone.
    if (runtime) co_return co_await runtime->ExecuteTransferCommandAsync(std::move(command), std::move(token));
    if (command.Kind == HubServerCommandKind::RemovePending) {
        co_return co_await RemovePendingWithoutRuntimeAsync(std::move(command), std::move(token));
    }
    co_return HubServerCommandResult::Failed(std::string(hub_command_text::ProjectNoLongerHostingTransfer));
}

// Removes a stored pending transfer of a project that has no runtime. The record goes first and
// the staging data after it, outside the m_sync slot.
asio::awaitable<HubServerCommandResult> HubRuntimeManager::RemovePendingWithoutRuntimeAsync(HubServerCommand command,
                                                                                            CancellationToken token) {
    const auto changed = [] {
        return HubServerCommandResult::Failed(std::string(hub_command_text::PendingTransferChanged));
    };
    std::optional<std::string> staging;
    std::optional<std::string> saveFolder;
    {
        auto slot = co_await m_sync.WaitAsync(token);
        // A runtime may have appeared while this call waited for m_sync, so the lookup is repeated
        // and the command handed over if there is one.
        const auto runtime = FindRuntime(command.ProjectId);
        if (runtime) co_return co_await runtime->ExecuteTransferCommandAsync(std::move(command), std::move(token));
        const auto row = co_await m_transfers->GetAsync(command.TransferId, HubTransferSide::Owner, token);
        // The row must belong to the named project and must still have the update time the sender
        // saw, to the tick. A command without that time is refused, so a transfer that moved on in
        // the meantime is not removed on the strength of an outdated view.
        if (!row || row->ProjectRef != command.ProjectId.ToString() || !command.ExpectedUpdatedAtUtc ||
            command.ExpectedUpdatedAtUtc->UtcTicks() != row->UpdatedAtUtc.UtcTicks()) {
            co_return changed();
        }
        std::optional<HubProject> project;
        try {
            project = co_await m_projects->GetProjectAsync(command.ProjectId, token);
        } catch (const std::exception&) {
            if (IsCancellationFailure()) throw;
        }
        // The project is needed for its name alone. If it is gone, unreadable or unnamed, the
        // entry says "Project" and the removal goes on.
        auto entry = RemovalActivity(*row, project && project->Name ? *project->Name : std::string("Project"));
        const bool removed = co_await m_activity->RemovePendingAsync(*row, token, std::move(entry));
        // The row can still change between the check above and the removal; that case gives the
        // same answer.
        if (!removed) co_return changed();
        // Both paths are copied out because the row does not outlive this block.
        staging = row->Payload.StagingPath;
        saveFolder = row->Payload.DestinationPath;
    }
    // Deleting after the record is gone means that a failure leaves stray files behind, not a
    // resumable transfer without its data.
    co_await DeleteRemovedStagingAsync(staging, saveFolder);
    StartPendingRefresh();
    if (IsPrimary()) PublishActivityChanged();
    co_return HubServerCommandResult::Success();
}

std::optional<HubActivityEntry> HubRuntimeManager::RemovalActivity(const HubTransferSessionRecord& row,
                                                                   const std::string& projectName) {
    return HubPendingRemoval::Activity(row, projectName);
}

// File and access errors are logged and swallowed, because the transfer itself has been removed by
// then and the command should still report success.
asio::awaitable<void> HubRuntimeManager::DeleteRemovedStagingAsync(std::optional<std::string> stagingPath,
                                                                   std::optional<std::string> saveFolder) {
    try {
        co_await HubPendingRemoval::DeleteStagingAsync(std::move(stagingPath), std::move(saveFolder));
    } catch (const IOException&) {
        spdlog::warn("[HubActivity] Could not remove pending upload staging data.");
    } catch (const UnauthorizedAccessException&) {
        spdlog::warn("[HubActivity] Could not remove pending upload staging data.");
    }
}

// ---- diagnostics

asio::awaitable<HubServerCommandResult> HubRuntimeManager::ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                   CancellationToken token) {
    // Same division as for transfer commands: run here on the primary, forward from a follower.
    // The reply is awaited for kDiagnosticsReplyLimit at most.
    if (IsPrimary()) co_return co_await ExecutePrimaryDiagnosticsAsync(std::move(command), std::move(token));
    if (!m_broker->IsGuestConnected()) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::HostUnavailable));
    }
    HubIpcEnvelope request;
    request.Kind = std::string(hub_ipc_kind::DiagnosticsCommand);
    request.InstanceId = InstanceId();
    request.ProjectId = command.ProjectId;
    request.Payload = CoreJsonContext::Default().Serialize(command);
    try {
        const auto reply = co_await m_broker->RequestAsync(
            std::move(request), std::chrono::duration_cast<std::chrono::milliseconds>(kDiagnosticsReplyLimit), token);
        co_return ReadHubDiagnosticsCommandReply(reply);
    } catch (const IOException&) {
        // reported below
    } catch (const std::exception&) {
        // As with transfer commands, cancellation becomes the failure result below, and other
        // exceptions go to the caller.
        if (!IsCancellationFailure()) throw;
    }
    co_return HubServerCommandResult::Failed(std::string(hub_command_text::HostDisconnectedOrNoResponse));
}

asio::awaitable<HubIpcEnvelope> HubRuntimeManager::HandleDiagnosticsCommandAsync(HubIpcEnvelope request,
                                                                                 CancellationToken token) {
    const auto command = ReadForwardedHubDiagnosticsCommand(request);
    auto result = HubServerCommandResult::Failed(std::string(hub_command_text::InvalidDiagnosticsCommand));
    // An unreadable command keeps the preset failure, and the follower still gets a reply of the
    // expected kind.
    if (command) result = co_await ExecutePrimaryDiagnosticsAsync(*command, token);
    auto reply = HubIpcEnvelope::ReplyTo(request, hub_ipc_kind::DiagnosticsCommandResult);
    reply.ProjectId = request.ProjectId;
    reply.Payload = CoreJsonContext::Default().Serialize(result);
    co_return reply;
}

asio::awaitable<HubServerCommandResult> HubRuntimeManager::ExecutePrimaryDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                          CancellationToken token) {
    // The action may come from a forwarded message, so a value outside the enumeration is refused
    // here together with a stale epoch.
    if (!IsPrimary() || command.Epoch != MonitoringEpoch() || !IsDefined(command.Action)) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::OwnershipChangedReopenDetails));
    }
    const auto runtime = FindRuntime(command.ProjectId);
    // Diagnostics concern a live connection, so unlike the removal of a pending transfer there is
    // no way to serve them without a runtime.
    if (!runtime) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::ProjectNoLongerHostingConnection));
    }
    co_return co_await runtime->ExecuteDiagnosticsAsync(std::move(command), std::move(token));
}

}  // namespace brevantix
