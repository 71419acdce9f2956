/*
 * Keeps one joined client's state on the owner's side: the client's own state machine, at most one
 * running transfer, and the cancellation of the session's work. A transfer is claimed by
 * TryBeginTransfer, moves on through the offer, drain and streaming steps, and is cleared by
 * EndTransfer, after which the next can begin. Client and transfer state is guarded by m_syncRoot,
 * the cancellation source by its own mutex, and no method here takes both. Methods ending in
 * Locked expect the caller to hold m_syncRoot already.
 */
#include "app/services/hub/hosting/hub_host_session.hpp"

#include <algorithm>
#include <atomic>

#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {
// Shared by all sessions of the process; fetch_add returns the old value, so the first session
// gets 0 and the next 1, even when they are constructed on different threads.
std::atomic<std::uint64_t> g_nextJoinOrder{0};
}  // namespace

HubHostSession::HubHostSession(std::string sessionId, PeerInfo client)
    : m_joinOrder(g_nextJoinOrder.fetch_add(1)), m_sessionId(std::move(sessionId)), m_client(std::move(client)) {}

HubOwnerClientState HubHostSession::ClientState() const {
    std::lock_guard lock(m_syncRoot);
    return ClientMachine.State();
}

bool HubHostSession::FireClient(HubOwnerClientTrigger trigger) {
    std::lock_guard lock(m_syncRoot);
    return ClientMachine.TryFire(trigger);
}

std::shared_ptr<QuicPeer> HubHostSession::Peer() const {
    std::lock_guard lock(m_syncRoot);
    return Transport ? Transport->Peer() : nullptr;
}

std::optional<HubTransferActionKind> HubHostSession::RequestedAction() const {
    std::lock_guard lock(m_syncRoot);
    return RequestedTransferAction;
}

// Check and claim happen under one lock, so of two concurrent calls only one gets true. A refused
// call leaves the running transfer's fields untouched.
bool HubHostSession::TryBeginTransfer(Guid transferId, HubTransferDirection direction, DateTimeOffset now) {
    std::lock_guard lock(m_syncRoot);
    if (TransferMachine.State() != HubOwnerTransferState::Idle ||
        !TransferMachine.TryFire(HubOwnerTransferTrigger::Begin)) {
        return false;
    }
    MirrorTransferStateLocked();
    ActiveTransferId = transferId;
    RequestedTransferId = transferId;
    TransferDirection = direction;
    TransferStartedAtUtc = now;
    RequestedTransferAction.reset();
    StopRequestedBy = 0;
    PendingStopActionId.reset();
    PendingUpload.reset();
    return true;
}

void HubHostSession::MarkTransferStreaming() {
    std::lock_guard lock(m_syncRoot);
    if (TransferMachine.CanFire(HubOwnerTransferTrigger::StartStreaming)) {
        TransferMachine.TryFire(HubOwnerTransferTrigger::StartStreaming);
    }
    MirrorTransferStateLocked();
}

std::optional<PendingHubUpload> HubHostSession::TryBeginUploadOffer() {
    std::lock_guard lock(m_syncRoot);
    // PendingUpload is tested first, so without one the machine does not move.
    if (!PendingUpload || !TransferMachine.CanFire(HubOwnerTransferTrigger::AcceptOffer) ||
        !TransferMachine.TryFire(HubOwnerTransferTrigger::AcceptOffer)) {
        return std::nullopt;
    }
    MirrorTransferStateLocked();
    return PendingUpload;
}

std::size_t HubHostSession::OfferAdmissionBytes() const {
    std::lock_guard lock(m_syncRoot);
    if (!PendingUpload || !TransferMachine.CanFire(HubOwnerTransferTrigger::AcceptOffer)) {
        return 0;
    }
    // A negative FileCount is raised to 0 before the cast, which would otherwise turn -1 into a
    // huge size; 0 files still need the margin, 3 files the margin plus three times the per-file
    // share.
    return kOfferMarginBytes + static_cast<std::size_t>(std::max(PendingUpload->FileCount, 0)) * kOfferBytesPerFile;
}

bool HubHostSession::TryDrainPendingUpload() {
    std::lock_guard lock(m_syncRoot);
    const bool drained = PendingUpload && TransferMachine.TryFire(HubOwnerTransferTrigger::DrainPreparation);
    MirrorTransferStateLocked();
    return drained;
}

void HubHostSession::AttachBatch(std::string batchId) {
    std::lock_guard lock(m_syncRoot);
    // TryBeginTransfer does not clear BatchId, so an id stored while idle would pass to the next
    // transfer.
    if (TransferMachine.State() != HubOwnerTransferState::Idle) {
        BatchId = std::move(batchId);
    }
}

bool HubHostSession::BindSavedTransfer(Guid expectedId, Guid savedId) {
    std::lock_guard lock(m_syncRoot);
    if (TransferMachine.State() != HubOwnerTransferState::Preparing || ActiveTransferId != expectedId) {
        return false;
    }
    // RequestedTransferId keeps the id given at the start. From here EndTransfer must be given
    // savedId; expectedId no longer matches.
    ActiveTransferId = savedId;
    return true;
}

void HubHostSession::EndTransfer(Guid transferId) {
    std::lock_guard lock(m_syncRoot);
    EndTransferLocked(transferId);
}

void HubHostSession::EndTransferLocked(Guid transferId) {
    // A late end for an earlier transfer must not clear the one now running.
    if (ActiveTransferId == transferId) {
        ForceEndTransferLocked();
    }
}

// The fields are cleared even when the machine refuses Finish.
void HubHostSession::ForceEndTransferLocked() {
    if (TransferMachine.CanFire(HubOwnerTransferTrigger::Finish)) {
        TransferMachine.TryFire(HubOwnerTransferTrigger::Finish);
    }
    MirrorTransferStateLocked();
    ActiveTransferId.reset();
    RequestedTransferId.reset();
    TransferDirection.reset();
    RequestedTransferAction.reset();
    StopRequestedBy = 0;
    BatchId.reset();
    PendingUpload.reset();
    PendingStopActionId.reset();
    TransferStartedAtUtc.reset();
    GatherTransferId.reset();
    TransferCancellation.reset();
}

// Must follow every step of TransferMachine, before the lock is released, or m_transferIdle goes
// stale.
void HubHostSession::MirrorTransferStateLocked() {
    m_transferIdle.store(TransferMachine.State() == HubOwnerTransferState::Idle, std::memory_order_release);
}

CancellationToken HubHostSession::CreateCancellation(const CancellationToken& runToken) {
    std::lock_guard lock(m_cancellationMutex);
    // Replaces any earlier source, so Cancel no longer reaches tokens handed out before;
    // cancelling runToken also cancels the new one.
    m_cancellation = CancellationSource::CreateLinked(runToken);
    return m_cancellation->Token();
}

CancellationToken HubHostSession::Token() const {
    std::lock_guard lock(m_cancellationMutex);
    return m_cancellation ? m_cancellation->Token() : CancellationToken();
}

void HubHostSession::Cancel() {
    std::optional<CancellationSource> source;
    {
        std::lock_guard lock(m_cancellationMutex);
        // The copy stays usable if DisposeCancellation clears the member meanwhile.
        source = m_cancellation;
    }
    // Outside the mutex: cancellation runs the token's callbacks inline.
    if (source) {
        source->Cancel();
    }
}

void HubHostSession::DisposeCancellation() {
    std::lock_guard lock(m_cancellationMutex);
    m_cancellation.reset();
}

}  // namespace brevantix
