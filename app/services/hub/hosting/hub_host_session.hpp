#pragma once
// HubHostSession: one member connection on the owner side: the member's identity, the owner's view of the
// connection (ClientMachine), the single transfer slot (TransferMachine and its fields), the transport whose peer
// the member speaks over, the member's catalog and the session's cancellation.
//
// Thread safety: SyncRoot guards both machines and every slot field; the slot operations take it themselves,
// except the …Locked ones, whose caller holds it. Transport, Catalog and CloseReason are also read and
// written under SyncRoot. Cancel and DisposeCancellation guard the source with their own mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_transfer_machines.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

class HubFileCatalogService;
class QuicPeer;

// An accepted upload that waits for the member's batch offer.
struct PendingHubUpload {
    Guid TransferId;
    std::string BatchId;
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::string DestinationPath;
    std::string DestinationDisplay;
    bool operator==(const PendingHubUpload&) const = default;
};

class HubHostSession {
public:
    HubHostSession(std::string sessionId, PeerInfo client);
    HubHostSession(const HubHostSession&) = delete;
    HubHostSession& operator=(const HubHostSession&) = delete;

    const std::string& SessionId() const { return m_sessionId; }
    // Increases with every session made: a smaller number is an older session.
    std::uint64_t JoinOrder() const { return m_joinOrder; }
    const PeerInfo& Client() const { return m_client; }
    // The member's e-mail, or the empty text.
    std::string RemoteEmail() const { return m_client.remote_email.value_or(std::string()); }

    std::mutex& SyncRoot() const { return m_syncRoot; }
    AsyncSemaphore& CommandGate() { return m_commandGate; }

    // Under SyncRoot.
    HubOwnerClientMachine ClientMachine;
    HubOwnerTransferMachine TransferMachine;
    std::shared_ptr<IHubLadderTransport> Transport;
    std::shared_ptr<HubFileCatalogService> Catalog;
    std::optional<std::string> CloseReason;
    Guid MemberId;
    std::optional<Guid> ActiveTransferId;
    std::optional<Guid> RequestedTransferId;
    std::optional<HubTransferDirection> TransferDirection;
    std::optional<HubTransferActionKind> RequestedTransferAction;
    // 0: nobody; 1: the owner; any other value: the member.
    int StopRequestedBy = 0;
    std::optional<DateTimeOffset> TransferStartedAtUtc;
    std::optional<std::string> BatchId;
    std::optional<PendingHubUpload> PendingUpload;
    std::optional<Guid> PendingStopActionId;
    // The download whose sources are being scanned, and meanwhile the scan's cancellation.
    std::optional<Guid> GatherTransferId;
    std::optional<CancellationSource> TransferCancellation;
    // The peer subscriptions (0: none): disconnection, diagnostics changes, control messages, batch offers.
    std::uint64_t DisconnectedHandler = 0;
    std::uint64_t DiagnosticsHandler = 0;
    std::uint64_t HubMessageHandler = 0;
    std::uint64_t BatchOfferHandler = 0;
    std::uint64_t OfferRefusedHandler = 0;
    // Listing requests of the member being answered now; bounded by the runtime.
    std::atomic<int> PendingCatalogRequests{0};
    // Download requests and transfer actions of the member being handled now; bounded by the runtime.
    std::atomic<int> PendingTransferMessages{0};
    // The one-shot relay diagnostics; none (an invalid task) until one starts.
    Task<void> RelayDiagnosticsTask;

    // The client state, read under SyncRoot.
    HubOwnerClientState ClientState() const;
    // Whether the slot is Idle, read without SyncRoot (a mirror written under it by the slot operations): for
    // callers that must not wait for the lock, such as the peer's diagnostics gate.
    bool IsTransferIdle() const { return m_transferIdle.load(std::memory_order_acquire); }
    // Fires a client trigger under SyncRoot; true when it was accepted.
    bool FireClient(HubOwnerClientTrigger trigger);
    // The peer of the transport, or null.
    std::shared_ptr<QuicPeer> Peer() const;
    std::optional<HubTransferActionKind> RequestedAction() const;

    // The transfer slot.
    bool TryBeginTransfer(Guid transferId, HubTransferDirection direction, DateTimeOffset now);
    void MarkTransferStreaming();
    std::optional<PendingHubUpload> TryBeginUploadOffer();
    bool TryDrainPendingUpload();
    // The largest batch offer text the member may send now: 0 unless a pending upload waits for its offer, else
    // room for the files it announced.
    std::size_t OfferAdmissionBytes() const;
    static constexpr std::size_t kOfferBytesPerFile = 4352;  // a path of PATH_MAX and the entry's other fields
    static constexpr std::size_t kOfferMarginBytes = 1024 * 1024;
    void AttachBatch(std::string batchId);
    bool BindSavedTransfer(Guid expectedId, Guid savedId);
    void EndTransfer(Guid transferId);
    // The caller holds SyncRoot.
    void EndTransferLocked(Guid transferId);
    void ForceEndTransferLocked();

    // The session's own source, linked to `runToken`; replaces an earlier one.
    CancellationToken CreateCancellation(const CancellationToken& runToken);
    // The token of the session's source; a token never cancelled when there is none.
    CancellationToken Token() const;
    void Cancel();
    void DisposeCancellation();

private:
    std::uint64_t m_joinOrder;
    std::string m_sessionId;
    PeerInfo m_client;
    // The caller holds SyncRoot.
    void MirrorTransferStateLocked();

    mutable std::mutex m_syncRoot;
    std::atomic<bool> m_transferIdle{true};
    AsyncSemaphore m_commandGate{1};
    mutable std::mutex m_cancellationMutex;  // guards m_cancellation
    std::optional<CancellationSource> m_cancellation;
};

}  // namespace brevantix
