// The owner's commands on a member's transfer from the server monitor (pause, resume, stop and save for later),
// each checked against the state the owner saw; and the removal of a saved, pending owner transfer.
#include <spdlog/spdlog.h>

#include "app/services/hub/owner/hub_pending_removal.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

// Carries out the owner's commands on a member's transfer and refuses them when the transfer has
// changed since the owner saw it. ExecuteTransferCommandAsync is the entry point: it sends
// removals of saved transfers down their own path and runs pause, resume and defer one at a time
// per session behind the session's command gate. Deferring marks the session, cancels a running
// gather, informs the member and ends the attempt. Removal works on the stored row under the
// runtime's transfer gate, then cleans up staging data and notifies the member if connected.
constexpr const char* kCommandTag = "[HubActivity]";

HubServerCommandResult CommandFailed(std::string_view text) {
    return HubServerCommandResult::Failed(std::string(text));
}

// The state is passed separately so that a caller can supply the state machine's current value
// instead of the one in info. The two approval states make a transfer deferrable even when its
// item state is not one of the four listed.
bool IsDeferrable(const HubServerTransferInfo& info, HubTransferItemState state) {
    return state == HubTransferItemState::Gathering || state == HubTransferItemState::Preparing ||
           state == HubTransferItemState::Transferring || state == HubTransferItemState::Paused ||
           info.ReceiveApprovalState == ReceiveApprovalState::Inspecting ||
           info.ReceiveApprovalState == ReceiveApprovalState::AwaitingConfirmation;
}

}  // namespace

// Builds the activity entry for a removal from the row alone. The first argument joins project,
// member and transfer, as in "removed/P/M/T", so the same row gives the same text each time;
// without a member it becomes "removed/P//T".
HubActivityEntry HubPendingRemoval::Activity(const HubTransferSessionRecord& row, std::string projectName) {
    const std::string memberRef = row.MemberRef.value_or("");
    auto entry = HubActivityEntry::Create("removed/" + row.ProjectRef + "/" + memberRef + "/" + row.TransferId.ToString(),
                                          Guid::TryParse(row.ProjectRef).value_or(Guid{}),
                                          "Pending transfer removed by creator");
    entry.ProjectName = std::move(projectName);
    entry.TransferId = row.TransferId;
    entry.MemberRef = row.MemberRef;
    entry.Direction = row.Direction;
    entry.Category = HubActivityCategory::Transfer;
    entry.Severity = HubActivitySeverity::Information;
    entry.Detail = row.Payload.Summary;
    entry.VirtualPath = row.Payload.DestinationDisplay;
    return entry;
}

boost::asio::awaitable<void> HubPendingRemoval::DeleteStagingAsync(std::optional<std::string> stagingPath,
                                                                   std::optional<std::string> saveFolder) {
    // An absent path, or one of only spaces, tabs and line breaks, means there is no folder to
    // remove. Other failures are not caught here; the caller decides how to treat them.
    if (!stagingPath || stagingPath->find_first_not_of(" \t\r\n") == std::string::npos) co_return;
    auto remove = [stagingPath, saveFolder] { return HubTransferStore::DeleteSafeStaging(stagingPath, saveFolder); };
    co_await RunBlocking(std::move(remove));
}

// Validates the command in stages, from project to session to the exact attempt, and turns
// expected failures into a result text for the owner.
boost::asio::awaitable<HubServerCommandResult> HubProjectRuntime::ExecuteTransferCommandAsync(HubServerCommand command,
                                                                                            CancellationToken token) {
    auto self = shared_from_this();
    if (command.ProjectId != m_projectId) {
        co_return CommandFailed(hub_command_text::TransferNoLongerActive);
    }
    // Handled before the session checks, because a saved transfer can be removed while its member
    // is not connected.
    if (command.Kind == HubServerCommandKind::RemovePending) {
        co_return co_await RemovePendingOwnerTransferAsync(command, token);
    }
    if (!command.SessionId) {
        co_return CommandFailed(hub_command_text::TransferNoLongerActive);
    }
    std::shared_ptr<HubHostSession> session;
    {
        std::lock_guard lock(m_sessionMutex);
        const auto found = m_sessions.find(*command.SessionId);
        if (found != m_sessions.end()) session = found->second;
    }
    if (!session) {
        co_return CommandFailed(hub_command_text::ClientNoLongerConnected);
    }
    // Later commands for the same session wait here. The state is read only after the gate is
    // obtained, so a command that waited is judged by what the previous one left behind.
    auto gate = co_await session->CommandGate().WaitAsync(token);
    HubServerCommandResult result;
    bool interrupted = false;
    try {
        const auto monitored = FindOwnerTransfer(session, command.TransferId);
        const auto peer = session->Peer();
        std::optional<Guid> active;
        {
            std::lock_guard lock(session->SyncRoot());
            active = session->ActiveTransferId;
        }
        const auto info = monitored ? std::optional(monitored->Snapshot()) : std::nullopt;
        // The order matters: info is empty when monitored is null, so the null test must come
        // before info is read. A command made for attempt 1 is refused once the transfer is
        // running as attempt 2, even though the transfer id is the same.
        if (!monitored || !peer || info->AttemptId != command.AttemptId || active != command.TransferId) {
            result = CommandFailed(hub_command_text::TransferChanged);
        } else if (command.Kind == HubServerCommandKind::Pause) {
            // The monitored state and the peer's own state must agree, since either can move on
            // before the other.
            if (info->State == HubTransferItemState::Transferring && peer->State() == PeerState::Transferring) {
                co_await peer->PauseTransfer();
                result = HubServerCommandResult::Success();
            } else {
                result = CommandFailed(hub_command_text::ActionUnavailableInPhase);
            }
        } else if (command.Kind == HubServerCommandKind::Resume) {
            const PauseInitiator initiator = peer->CurrentPauseInitiator();
            // The owner can lift only a pause it takes part in. If the member alone paused, the
            // initiator is neither Local nor Both and the command is refused.
            if (info->State == HubTransferItemState::Paused && peer->State() == PeerState::Paused &&
                (initiator == PauseInitiator::Local || initiator == PauseInitiator::Both)) {
                co_await peer->ResumeTransfer();
                result = HubServerCommandResult::Success();
            } else {
                result = CommandFailed(hub_command_text::OnlyPausingPeerCanResume);
            }
        } else if (command.Kind == HubServerCommandKind::Defer) {
            result = co_await DeferOwnerTransferAsync(session, monitored, peer, command);
        } else {
            result = CommandFailed(hub_command_text::ActionUnavailableInPhase);
        }
    } catch (const IOException&) {
        // Connection loss, a closed channel and cancellation are all reported as one outcome after
        // the gate is released; other exceptions pass through.
        interrupted = true;
    } catch (const InvalidOperationException&) {
        interrupted = true;
    } catch (const OperationCanceledException&) {
        interrupted = true;
    }
    gate.Release();
    if (interrupted) {
        spdlog::debug("{} Creator transfer action could not complete.", kCommandTag);
        co_return CommandFailed(hub_command_text::TransferChangedOrClientDisconnected);
    }
    co_return result;
}

// Saves a running transfer for later on the owner's request. It runs under the command gate, and
// its send failures are caught by ExecuteTransferCommandAsync.
boost::asio::awaitable<HubServerCommandResult> HubProjectRuntime::DeferOwnerTransferAsync(
    std::shared_ptr<HubHostSession> session, std::shared_ptr<OwnerTransfer> monitored, std::shared_ptr<QuicPeer> peer,
    HubServerCommand command) {
    // A quick refusal from snapshots, without the locks. The answer that counts is the repeated
    // check below, made under both locks.
    if (!IsDeferrable(monitored->Snapshot(), monitored->Snapshot().State)) {
        co_return CommandFailed(hub_command_text::ActionUnavailableInPhase);
    }
    HubTransferDirection direction = HubTransferDirection::Download;
    {
        // SyncRoot is taken before m_monitorMutex; taking them in the opposite order elsewhere
        // could deadlock.
        std::lock_guard syncLock(session->SyncRoot());
        std::lock_guard lock(m_monitorMutex);
        const auto state = monitored->Machine.State();
        // Between the first check and this one the transfer may have finished or the session may
        // have moved to another tracker, so ownership and the machine's live state are tested
        // again.
        if (!OwnsTracker(*session, monitored) || !IsDeferrable(monitored->Current, state)) {
            co_return CommandFailed(hub_command_text::TransferFinalizing);
        }
        // Defer is preferred, and Recover is tried when the machine's current state does not
        // accept it. If neither can fire, the transfer is already finishing and is left alone.
        const HubTransferItemTrigger trigger = monitored->Machine.CanFire(HubTransferItemTrigger::Defer)
                                                   ? HubTransferItemTrigger::Defer
                                                   : HubTransferItemTrigger::Recover;
        if (!monitored->Machine.CanFire(trigger)) {
            co_return CommandFailed(hub_command_text::TransferFinalizing);
        }
        // The request is recorded under the same locks as the state change, before anything is
        // cancelled, so a flow that is stopped finds the reason already set.
        session->RequestedTransferAction = HubTransferActionKind::Defer;
        session->StopRequestedBy = 1;
        monitored->Machine.TryFire(trigger);
        direction = monitored->Current.Direction;
    }
    RaiseMonitoring();
    std::optional<CancellationSource> running;
    {
        std::lock_guard lock(session->SyncRoot());
        running = session->TransferCancellation;
    }
    // Stops a gather that has published its source. If none has yet, BeginGather sees the Defer
    // request and cancels itself.
    if (running) running->Cancel();

    HubTransferState state;
    state.TransferId = command.TransferId;
    state.Direction = direction;
    state.State = HubTransferLifecycle::ReadyToResume;
    state.ErrorCode = std::string(hub_command_text::DeferredByOwnerReason);
    state.DisplayMessage = std::string(hub_command_text::DeferredByOwnerMessage);
    // The member is told that the transfer is ready to resume before the attempt ends, so the
    // reason reaches it ahead of the stop.
    co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(state)).WaitAsync();
    co_await peer->EndTransferAttemptAsync("CANCELLED:HUB_DEFERRED", FileTransferStatus::Deferred);
    // An upload still waiting for its batch offer has no running flow to save it, so its
    // unfinished state is saved and its monitoring ended here.
    if (session->TryDrainPendingUpload()) {
        co_await SaveUnfinishedOwnerAsync(session, command.TransferId);
        EndMonitoredTransfer(session, command.TransferId);
    }
    co_return HubServerCommandResult::Success();
}

// Removes a saved transfer only if it is not active and its row is still the one the owner saw,
// then cleans up and tells the member.
boost::asio::awaitable<HubServerCommandResult> HubProjectRuntime::RemovePendingOwnerTransferAsync(
    HubServerCommand command, CancellationToken token) {
    auto self = shared_from_this();
    // Taken before the active check and held until the row and staging folder have been dealt
    // with, so the check and the removal form one step for other holders of this gate.
    auto gate = co_await m_transferGate.WaitAsync(token);
    for (const auto& info : ActiveTransfers()) {
        if (info.TransferId == command.TransferId) {
            co_return CommandFailed(hub_command_text::TransferActiveStopFirst);
        }
    }
    const auto row = co_await m_store->GetAsync(command.TransferId, HubTransferSide::Owner, token);
    // Both times went through the store's round-trip text: equal to the tick.
    if (!row || row->ProjectRef != ProjectRef() || !command.ExpectedUpdatedAtUtc ||
        command.ExpectedUpdatedAtUtc->UtcTicks() != row->UpdatedAtUtc.UtcTicks()) {
        // The update time acts as a version: if the owner saw tick 100 and the row now has tick
        // 105, the command is refused. A command without an expected time is refused too.
        co_return CommandFailed(hub_command_text::PendingTransferChanged);
    }
    HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
    // The activity entry is handed over with the row, and false means the row was not removed,
    // which the owner sees as a changed transfer.
    const bool removed = co_await activity.RemovePendingAsync(*row, token, HubPendingRemoval::Activity(*row, Name()));
    if (!removed) {
        co_return CommandFailed(hub_command_text::PendingTransferChanged);
    }
    m_activityChanged.Raise();
    try {
        // The row is already gone by now, so a storage failure is only logged and the removal
        // still counts as successful.
        co_await HubPendingRemoval::DeleteStagingAsync(row->Payload.StagingPath, row->Payload.DestinationPath);
    } catch (const IOException&) {
        spdlog::warn("{} Could not remove pending upload staging data.", kCommandTag);
    } catch (const UnauthorizedAccessException&) {
        spdlog::warn("{} Could not remove pending upload staging data.", kCommandTag);
    }
    m_pendingChanged.Raise();
    // Released before the notices are sent, so a slow member does not hold up other work waiting
    // for the gate.
    gate.Release();
    for (const auto& session : Sessions()) {
        Guid memberId;
        {
            std::lock_guard lock(session->SyncRoot());
            memberId = session->MemberId;
        }
        // Only browsing sessions of the row's member are told now. A member who is away learns of
        // it through NotifyRemovedTransfersAsync when its catalog is next attached.
        if (session->ClientState() == HubOwnerClientState::Browsing && row->MemberRef &&
            memberId.ToString() == *row->MemberRef) {
            co_await NotifyRemovedTransferAsync(session, row->TransferId, row->Direction);
        }
    }
    co_return HubServerCommandResult::Success();
}

}  // namespace brevantix
