// Gathering and the member's transfer actions: the scan's cancellation, "HUB_GATHER_CANCEL:",
// "HUB_TRANSFER_ACTION:" (save for later or cancel), failed rows and staging folders.
#include <spdlog/spdlog.h>

#include <new>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_rules.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

// Handles gathering and the member's save-for-later or cancel requests for a session's transfer.
// The session's fields, guarded by its SyncRoot, link the handlers to the running flow: a handler
// records the requested action, and the flow reads it or is cancelled through the published
// source. When no flow is running, the handlers finish the work themselves on the stored owner row
// and its staging folder. Failures are written to the row first and then shown on the session that
// runs the transfer.
constexpr const char* kActionsTag = "[HubRuntime]";

}  // namespace

// Publishes a cancellation source linked to the caller's token, so that both the caller and
// HandleGatherCancel can stop the scan. EndGather must follow with the same transfer id to
// withdraw it.
CancellationSource HubProjectRuntime::BeginGather(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                                  const CancellationToken& token) {
    CancellationSource gather = CancellationSource::CreateLinked(token);
    if (const auto peer = session->Peer()) {
        peer->SetHubTransferId(transferId);
    }
    bool deferred = false;
    {
        std::lock_guard lock(session->SyncRoot());
        session->GatherTransferId = transferId;
        session->TransferCancellation = gather;
        // A save for later can arrive before any source is published, when DeferOwnerTransferAsync
        // finds nothing to cancel. Publishing the source and reading the request under one lock
        // closes that gap: either the request is seen here, or the later request finds the source.
        deferred = session->RequestedTransferAction == HubTransferActionKind::Defer;
    }
    if (deferred) {
        gather.Cancel();  // outside the lock: cancellation runs its callbacks inline
    }
    return gather;
}

void HubProjectRuntime::EndGather(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                  CancellationSource& gather) {
    (void)gather;  // its registrations go with its last copy
    std::lock_guard lock(session->SyncRoot());
    // The id check keeps a late EndGather from clearing the source of a newer gather. If A ends
    // after B has begun, GatherTransferId holds B and both fields stay.
    if (session->GatherTransferId == transferId) {
        session->GatherTransferId.reset();
        session->TransferCancellation.reset();
    }
}

// Stops a running scan only when the message names that same transfer. Unreadable messages, upload
// directions and ids that no longer match are dropped without a reply.
void HubProjectRuntime::HandleGatherCancel(const std::shared_ptr<HubHostSession>& session,
                                           const std::string& message) {
    std::optional<HubGatherCancel> cancel;
    try {
        cancel = ReadHubControlMessage<HubGatherCancel>(message);
    } catch (const std::exception&) {
        return;
    }
    if (!cancel || cancel->Direction != HubTransferDirection::Download) {
        return;
    }
    std::optional<CancellationSource> running;
    {
        std::lock_guard lock(session->SyncRoot());
        if (session->GatherTransferId == cancel->TransferId && session->TransferCancellation) {
            // The source is copied under the lock and cancelled after it is released, because
            // cancellation callbacks run inline and may need SyncRoot themselves.
            running = session->TransferCancellation;
        }
    }
    if (running) {
        running->Cancel();
    }
}

// Marks the running transfer first, then looks up its stored row and decides who finishes the
// request: the running flow, or this handler when the transfer is only saved or its upload offer
// is still pending.
boost::asio::awaitable<void> HubProjectRuntime::HandleTransferActionAsync(std::shared_ptr<HubHostSession> session,
                                                                          std::string message,
                                                                          CancellationToken token) {
    auto self = shared_from_this();
    if (!CurrentProject()) {
        co_return;
    }
    std::optional<HubTransferAction> action;
    try {
        action = ReadHubControlMessage<HubTransferAction>(message);
    } catch (const std::exception&) {
        co_return;
    }
    if (!action) {
        co_return;
    }
    // Marks the session's running transfer as the member asked; whether `id` is the running one.
    const auto request = [&](Guid id) {
        std::lock_guard lock(session->SyncRoot());
        if (session->ActiveTransferId != id) return false;
        // These three fields change together under the lock, so a flow that reads the request also
        // sees who made it and which action id to acknowledge. This member path stores 2 in
        // StopRequestedBy, while the owner's DeferOwnerTransferAsync stores 1.
        session->RequestedTransferAction = action->Action;
        session->StopRequestedBy = 2;
        session->PendingStopActionId = action->ActionId;
        return true;
    };
    Guid target = action->TransferId;
    {
        std::lock_guard lock(session->SyncRoot());
        // The member may still name the transfer by the id it requested while the session runs it
        // under another. With RequestedTransferId A and ActiveTransferId B, an action for A is
        // redirected to B.
        if (session->RequestedTransferId == action->TransferId && session->ActiveTransferId) {
            target = *session->ActiveTransferId;
        }
    }
    // The mark is set before the store is awaited, so the running flow can see it even if no row
    // is found. The result is ignored because the active transfer may change during the await; it
    // is asked again below.
    request(target);

    auto row = co_await m_store->GetAsync(target, HubTransferSide::Owner, token);
    // A cancelled upload may be unknown by its transfer id, so a non-empty batch id serves as a
    // second key. The lookup is limited to this project and this session's member, so it cannot
    // return another member's row.
    if (!row && action->Action == HubTransferActionKind::Cancel && action->BatchId && !action->BatchId->empty() &&
        action->Direction == HubTransferDirection::Upload) {
        Guid memberId;
        {
            std::lock_guard lock(session->SyncRoot());
            memberId = session->MemberId;
        }
        row = co_await m_store->QueryFirstOrDefaultAsync<HubTransferSessionRecord>(
            HubTransferStore::BatchLookupSql, &HubTransferStore::Read,
            m_store->BatchParameters(HubTransferSide::Owner, ProjectRef(), HubTransferDirection::Upload,
                                     *action->BatchId, memberId.ToString()),
            token);
    }
    if (!row) {
        bool idle = false;
        {
            std::lock_guard lock(session->SyncRoot());
            idle = session->TransferMachine.State() == HubOwnerTransferState::Idle;
        }
        // With no row and an idle session there is nothing to save, so a save for later is simply
        // acknowledged, with Download assumed when no direction was sent. Other requests without a
        // row end silently.
        if (action->Action == HubTransferActionKind::Defer && idle && action->ActionId) {
            co_await SendStopAcknowledgementAsync(session->Peer(), action->TransferId,
                                                  action->Direction.value_or(HubTransferDirection::Download),
                                                  action->ActionId);
        }
        co_return;
    }
    if (!IsAuthorizedRecord(row, *session) || IsTransferActiveElsewhere(session, row->TransferId)) {
        co_return;
    }
    // Repeated with the row's own id, which differs from the target when the row was found by
    // batch.
    const bool active = request(row->TransferId);
    if (action->Action == HubTransferActionKind::Defer) {
        if (active) {
            // True means a pending upload was drained here, so no flow will save it and this
            // handler must do so before ending the monitored transfer. On false, the running flow
            // handles the request.
            if (session->TryDrainPendingUpload()) {
                co_await SaveUnfinishedOwnerAsync(session, row->TransferId);
                EndMonitoredTransfer(session, row->TransferId);
            }
        } else if (action->ActionId) {
            // The row is already saved and nothing is running, so only the acknowledgement is left
            // to send.
            co_await SendStopAcknowledgementAsync(session->Peer(), row->TransferId, row->Direction, action->ActionId);
        }
        co_return;
    }
    if (active) {
        // An accepted upload whose batch was not offered yet has no flow to read the Cancel: it is drained here.
        if (!session->TryDrainPendingUpload()) {
            co_return;  // the running flow reads the requested Cancel
        }
        EndMonitoredTransfer(session, row->TransferId);
    }
    const auto staging = row->Payload.StagingPath;
    const auto saveFolder = row->Payload.DestinationPath;
    auto removeStaging = [staging, saveFolder] { DeleteStagingFolder(staging, saveFolder); };
    // The folder goes before the row, because the row holds the only path to it used here.
    // DeleteStagingFolder logs ordinary failures instead of throwing them, so a folder that cannot
    // be removed does not keep the row alive.
    co_await RunBlocking(std::move(removeStaging));
    co_await m_store->DeleteAsync(row->TransferId, HubTransferSide::Owner, token);
    m_pendingChanged.Raise();
}

// Stores the failure on the existing row, keeping its other fields, and then ends the transfer on
// the session where it is active. Without a row nothing happens, not even on the session.
boost::asio::awaitable<void> HubProjectRuntime::SaveOwnerFailureAsync(Guid transferId, std::string code,
                                                                      std::string detail, CancellationToken token,
                                                                      FileTransferStatus fallbackStatus) {
    auto self = shared_from_this();
    const auto row = co_await m_store->GetAsync(transferId, HubTransferSide::Owner, token);
    if (!row) {
        co_return;
    }
    auto failed = *row;
    failed.State = HubTransferLifecycle::Failed;
    failed.ErrorCode = code;
    failed.ErrorDetail = detail;
    failed.UpdatedAtUtc = UtcNow();
    co_await UpsertOwnerRecordAsync(std::move(failed), token);
    for (const auto& session : Sessions()) {
        bool running = false;
        {
            std::lock_guard lock(session->SyncRoot());
            running = session->ActiveTransferId == transferId;
        }
        if (running) {
            // The code decides the status shown; fallbackStatus is used only when the code has no
            // mapping.
            const auto status = TransferStatusMessages::StatusForRejectionCode(code).value_or(fallbackStatus);
            FinishOwnerOutcome(session, transferId, status, detail);
            break;
        }
    }
}

void HubProjectRuntime::DeleteStagingFolder(const std::optional<std::string>& path,
                                            const std::optional<std::string>& saveFolder) {
    try {
        HubTransferStore::DeleteSafeStaging(path, saveFolder);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on; other standard exceptions are only logged, since a
        // leftover folder must not stop the cancel.
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("{} Could not remove cancelled upload staging folder {}.\n{}", kActionsTag, path.value_or(""),
                      DescribeException(e));
    }
}

bool HubProjectRuntime::IsAuthorizationLeaseValid(const std::optional<std::string>& presented,
                                                  const std::optional<std::string>& stored) {
    return HubAuthorizationLease::IsValid(presented, stored);
}

}  // namespace brevantix
