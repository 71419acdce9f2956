#pragma once
// QuicPeer: one peer session over one QUIC connection, and the events through which the application follows it.
// The session is thin: its parts each own one job with their own state and lock.
//   PeerTransport (quic_peer_transport.hpp): the certificate, the connection and its three streams, the lifetime
//     source and the readiness of the control and file streams, as the connection set-up hands them over;
//   PeerControlChannel (quic_peer_control_channel.hpp): the outgoing queue, the writer and reader loops, test pings;
//   PeerSessionMachine (quic_peer_machine.hpp): the session machine and the turns of the threads that fire it;
//   PeerStorageCoordination (quic_peer_storage_coordination.hpp): the attempt's storage scope and ids, the storage
//     generation and the open storage-operation scope;
//   PeerAuditContext (quic_peer_audit_context.hpp): the audit identity, the pending-row sink and the audit delay;
//   PeerDiagnostics (quic_peer_diagnostics.hpp): the connection diagnostics session and its settings;
//   PeerBatchSender (quic_peer_batch_sender.hpp): the batch being sent: paths, map, resume offset, scan, limit;
//   PeerBatchReceiver (quic_peer_batch_receiver.hpp): the batch being received: map, save folder, the offer's
//     rejections and finalization result, limit;
//   PeerAuditExchange (quic_peer_audit_exchange.hpp): the batch's ids, intent envelope, signatures and the
//     sender-signature gate.
// The parts, the per-attempt state, the loops (liveness on the timeout stream, adoption of replacement file
// streams), the routing of received texts and the batch flow's handlers sit behind this header in QuicPeerFlow
// (quic_peer_flow.hpp). The connection set-up (PeerConnectionSetUp: the client or the server side) is a part the
// session owns; it hands the session a connected transport (AttachTransport) and the session's stop stops it.
//
// Lifetime: sessions live in a shared_ptr; every loop holds the session while it runs and ends with the lifetime
// token or with the failure of its stream. Dispose releases the transport without waiting for the network.
//
// Events that carry several values carry one named struct (quic_peer_events.hpp). Events are raised synchronously
// on the raising thread, never while a mutex of the session or of its parts is held (OnTransferStateChanged is
// raised from within a machine transition: a thread firing at the same time waits for that firing to end); a
// handler's exception is logged and never ends the raising loop. Cancellation sources are cancelled outside locks.
//
// Thread safety: every public member may be called from any thread; QuicPeerFlow documents the locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/core/ip_endpoint.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guid.hpp"
#include "engine/net/peer_port_leases.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/transfer/quic_peer_receive_policy.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "engine/batch/file_transfer_status.hpp"
#include "engine/transfer/control_queue_limits.hpp"
#include "engine/transfer/pause_initiator.hpp"
#include "engine/transfer/peer_connection_setup.hpp"
#include "engine/transfer/peer_event.hpp"
#include "engine/transfer/quic_peer_events.hpp"
#include "engine/transfer/quic_peer_storage_coordination.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "engine/transfer/peer_state_machine.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/transfer/transfer_protocol_guards.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/audit/audit_log_manager.hpp"
#include "engine/receive/audit/audit_signing.hpp"

namespace brevantix::quic {
class QuicConnection;
class QuicStream;
class SessionCertificate;
class QuicTransportException;
}  // namespace brevantix::quic

namespace brevantix {

struct QuicPeerFlow;
struct PeerInfo;
struct PeerOfferRejection;
struct ReceivePolicyNotice;
class ReceiveConflictException;
struct VirtualBatchMap;
class ITransferStorageCheckpointStore;
class ITransferStorageProbe;
class TransferStorageRecovery;

// The first byte written on each of a session's streams.
enum class PeerStreamType : std::uint8_t { Control = 1, File = 2, Timeout = 3 };

// QUIC application error codes of a session.
inline constexpr std::uint64_t kPauseAbortCode = 16;        // file stream, both directions, on pause
inline constexpr std::uint64_t kAttemptEndAbortCode = 17;   // file stream, both directions, end of an attempt
inline constexpr std::uint64_t kLeaveAbortCode = 18;        // streams, both directions, when leaving
inline constexpr std::uint64_t kLeaveCloseCode = 4608;      // connection close when leaving (0x1200)

class QuicPeer : public std::enable_shared_from_this<QuicPeer> {
public:
    static constexpr std::chrono::seconds QuicIdleTimeout{60};
    static constexpr std::chrono::seconds QuicKeepAliveInterval{2};
    static constexpr std::chrono::seconds AuditResetFallbackDelay{30};
    static constexpr std::chrono::milliseconds LivenessInterval{500};
    static constexpr std::chrono::seconds RelayLatchRequestTimeout{10};
    static constexpr std::chrono::milliseconds RelayPunchInterval{50};
    static constexpr std::int32_t BufferSize = 1'048'576;
    static constexpr std::chrono::milliseconds ProgressReportInterval{50};
    static constexpr std::chrono::seconds SpeedWindow{3};
    static constexpr std::chrono::milliseconds SpeedMinimumSpan{500};
    static constexpr std::chrono::seconds SpeedSmoothing{1};
    static const std::vector<std::string>& ReservedDeviceNames();

    static constexpr const char* PeerLeftMessage = "Your peer has left the session.";
    static constexpr const char* DisconnectedMessage = "You got disconnected from your peer.";

    // `executor` runs the session's loops and background work (the worker pool). No probe: the shared storage
    // probe; no checkpoint store: the default one; no retry delay: the recovery's timer (tests pass a clock).
    QuicPeer(std::shared_ptr<const quic::SessionCertificate> certificate, boost::asio::any_io_executor executor,
             std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
             std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr,
             TransferStorageRecovery::DelayFunction storageRetryDelay = {});
    virtual ~QuicPeer();
    QuicPeer(const QuicPeer&) = delete;
    QuicPeer& operator=(const QuicPeer&) = delete;

    virtual bool TestPingEnabled() const { return false; }
    // Cancels the lifetime token when not yet cancelled, stops the diagnostics and the connection set-up, closes the
    // connection, waits for the transfer loops to end (TransferLoopsEndedAsync) and releases the port leases. One
    // stop at a time; a stop may run any number of times.
    virtual boost::asio::awaitable<void> StopAsync();

    const boost::asio::any_io_executor& Executor() const;

    // --- Events, in declaration order ---
    PeerEvent<PeerDisconnectedEvent> OnDisconnected{"OnDisconnected"};
    PeerEvent<std::string> OnReceiveCompleted{"OnReceiveCompleted"};
    PeerEvent<> OnFinalizing{"OnFinalizing"};
    PeerEvent<std::string> OnMarkdownReceived{"OnMarkdownReceived"};
    PeerEvent<PeerWebhookMessage> OnWebhookStateReceived{"OnWebhookStateReceived"};
    PeerEvent<std::string> OnHubControlMessage{"OnHubControlMessage"};
    PeerEvent<BatchOfferedEvent> OnBatchOffered{"OnBatchOffered"};
    // An offer refused as it arrived (too large for the owner's limits, or a manifest that did not read): no
    // OnBatchOffered follows for it.
    PeerEvent<> OnBatchOfferRefused{"OnBatchOfferRefused"};
    PeerEvent<> OnTransferInitiationStateChanged{"OnTransferInitiationStateChanged"};
    PeerEvent<> OnTransferStateChanged{"OnTransferStateChanged"};
    PeerEvent<FileTransferStatus> OnTransferRejected{"OnTransferRejected"};
    PeerEvent<BatchScannedEvent> OnBatchScanned{"OnBatchScanned"};
    PeerEvent<ReceiveApprovalState> OnReceiveApprovalStateChanged{"OnReceiveApprovalStateChanged"};
    PeerEvent<ReceivePolicyNotice> OnReceivePolicyNotice{"OnReceivePolicyNotice"};
    PeerEvent<TransferFinalizationResult> OnReceiveFinalized{"OnReceiveFinalized"};
    PeerEvent<TransferStorageState> OnStorageStateChanged{"OnStorageStateChanged"};
    // Every completed transition of the session machine, raised on the firing thread after it.
    PeerEvent<PeerStateMachine::Transition> OnSessionTransitioned{"OnSessionTransitioned"};

    // --- Connection set-up: port leases and relay ---
    // The claims on local UDP ports the session holds; the connection set-up attaches them.
    PeerPortLeases& PortLeases();
    // Disposes every port claim except the one of `keep`.
    void ReleasePortLeases(std::optional<std::int32_t> keep = std::nullopt);
    bool IsRelayed() const;
    void SetIsRelayed(bool relayed);
    // Why the last relay start of this session failed; never cleared.
    std::optional<std::string> RelayFailureReason() const;
    // Sets the reason unless one is set already; `overwrite` sets it in any case.
    void SetRelayFailureReason(std::string reason, bool overwrite = false);
    // "exception: " + the failure's type name + ": " + its message.
    static std::string DescribeRelayFailure(const std::exception_ptr& failure);

    // The relay latch (quic_peer_relay.cpp): punches from `localPort` towards the relay while the sync request
    // runs, then calls ready. Completes when both succeeded; fails with the first error otherwise (a request
    // that exceeds its time limit fails as a cancellation). The punching socket is closed before it returns.
    static boost::asio::awaitable<void> RunRelayCoordinationAsync(std::string relayUrlBase, std::string sessionId,
                                                                  std::string role, std::string relayHost,
                                                                  std::int32_t relayPort, std::string latchToken,
                                                                  std::int32_t localPort, CancellationToken cancellation);
    // Sends the decoded latch token from `localPort` to the relay every RelayPunchInterval until cancelled.
    static boost::asio::awaitable<void> SendRelayHolePunchingPacketsUntilCancelledAsync(
        std::string relayHost, std::int32_t relayPort, std::string latchToken, std::int32_t localPort,
        CancellationToken cancellation);

    // --- Session machine ---
    const PeerStateMachine& Machine() const;
    PeerState State() const;
    bool CanFire(PeerTrigger trigger) const;
    // Throws InvalidOperationException when the current state has no rule for the trigger.
    void Fire(PeerTrigger trigger);
    // Fires only when the current state has a rule for it; false otherwise.
    bool FireIfPermitted(PeerTrigger trigger);
    bool IsTransferInitiated() const { return State() == PeerState::Negotiating; }

    // --- Connection set-up ---
    // The part that connects this session; none for a session whose transport is handed over directly.
    PeerConnectionSetUp* ConnectionSetUp() const;
    // Set once, before the session starts.
    void SetConnectionSetUp(std::unique_ptr<PeerConnectionSetUp> setUp);
    // Takes over a connected transport: its connection and streams become the session's, Connect is fired,
    // GotConnectedToPeer completes with true and the control, liveness and stream-accept loops start.
    void AttachTransport(ConnectedTransport transport);

    // --- Transport, handed over by the connection set-up ---
    bool OwnsCertificate() const;
    void SetOwnsCertificate(bool owns);
    std::shared_ptr<const quic::SessionCertificate> Certificate() const;
    std::shared_ptr<quic::QuicConnection> Connection() const;
    std::shared_ptr<quic::QuicStream> ControlStream() const;
    std::shared_ptr<quic::QuicStream> FileStream() const;
    std::shared_ptr<quic::QuicStream> TimeoutStream() const;
    void SetConnection(std::shared_ptr<quic::QuicConnection> connection);
    void SetControlStream(std::shared_ptr<quic::QuicStream> stream);
    void SetFileStream(std::shared_ptr<quic::QuicStream> stream);
    void SetTimeoutStream(std::shared_ptr<quic::QuicStream> stream);
    void SetControlReady();
    void SetFileReady();

    // The lifetime source is created by the connection set-up when the session starts, before any loop starts:
    // the control channel's token is linked to it when the first loop asks for it.
    void SetLifetimeSource(CancellationSource source);
    std::optional<CancellationSource> LifetimeSource() const;
    CancellationToken LifetimeToken() const;

    // Completed with true once all three streams exist and Connect was fired; false when the set-up failed.
    TaskCompletionSource<bool> GotConnectedToPeer{"GotConnectedToPeer"};
    // Completes when both the control stream and the current file stream are in place.
    Task<void> FileStreamReady() const;
    void CompleteIfBothStreamsReady();
    void ResetFileStreamState();

    // Starts the three long-running loops on the executor (each holds the session while it runs).
    void StartControlLoop();
    void StartLivenessLoop();
    void StartStreamAcceptLoop();

    // --- Control channel ---
    // Completes once the text is queued: at once while the outgoing queue has room, otherwise once the writer has
    // made room (ControlQueueLimits). Canceled, queueing nothing, when the lifetime token is.
    Task<void> QueueControlMessage(std::string message);
    // Bounds the outgoing queue and sets how long texts may wait for a peer that reads nothing before the session
    // ends.
    void SetControlQueueLimits(ControlQueueLimits limits);
    // Queues a hub control message; throws InvalidOperationException on a session that is not a hub session.
    Task<void> SendHubControlMessageAsync(std::string message);
    // Replaces the file stream with a new one opened by this side (marker byte 2).
    boost::asio::awaitable<void> OpenNewFileStreamAsync();
    static std::string ExtractControlCommand(std::string_view message);

    // --- End of the session ---
    void CallOnDisconnected(const std::string& message, bool peerLeft);
    void CancelPendingTasks();
    static bool IsRoomExitAbort(const quic::QuicTransportException& error);
    static bool IsTransferStreamAbort(const quic::QuicTransportException& error);
    // Never throws: a failure of a step is logged and the remaining steps still run.
    void Dispose() noexcept;
    bool IsDisposed() const;
    boost::asio::awaitable<void> StopAndDisposeAsync();
    void DisposeManagedResources() noexcept;
    // Waits until every receive and send loop started so far has ended. Once the lifetime is cancelled they end
    // on their own, after closing their staging and source files and saving the last checkpoint; StopAsync
    // implementations await this so that a new session on the same batch never races the old one's files.
    boost::asio::awaitable<void> TransferLoopsEndedAsync();
    // Runs `work` in the background; a failure is logged "[Peer] Ignored exception in {Resource} background task."
    static void ObserveValueTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
                                 std::string resource);

    // --- Per-attempt state ---
    std::optional<TaskCompletionSource<FileTransferStatus>> FileTransferCompleted() const;
    void SetFileTransferCompleted(std::optional<TaskCompletionSource<FileTransferStatus>> source);
    TaskCompletionSource<FileOfferDecision> FileOfferDecisionTcs() const;
    void SetFileOfferDecisionTcs(TaskCompletionSource<FileOfferDecision> source);
    bool IsSending() const;
    void SetIsSending(bool sending);
    PauseInitiator CurrentPauseInitiator() const;
    void SetCurrentPauseInitiator(PauseInitiator initiator);
    std::optional<std::string> LastSenderFailureDetail() const;
    void SetLastSenderFailureDetail(std::optional<std::string> detail);
    std::optional<std::string> LastTransferFailureDetail() const;
    void SetLastTransferFailureDetail(std::optional<std::string> detail);
    void SetLocalPostWebhookRequired(bool required);
    bool ConnectionLost() const;
    void SetConnectionLost(bool lost);
    bool IsRoomExitInProgress() const;
    void SetRoomExitInProgress(bool inProgress);

    // --- Identity, audit context and hub capability ---
    // The session id of the audit identity; empty when it has none.
    std::string SessionId() const;
    void SetSessionId(std::string id);
    // Read-only views of the audit identity (quic_peer_audit.cpp).
    std::optional<std::int32_t> LocalUserId() const;
    std::optional<std::int32_t> RemoteUserId() const;
    std::optional<std::int32_t> LocalWorkspaceId() const;
    std::optional<std::int32_t> RemoteWorkspaceId() const;
    std::optional<Guid> HubProjectId() const;
    std::optional<std::int32_t> HubProjectOwnerId() const;
    std::optional<std::string> RemotePublicKeyBase64() const;
    std::int32_t HubCapabilities() const;
    void SetHubCapabilities(std::int32_t mask);
    void AddHubCapabilities(std::int32_t bits);
    bool IsHubPeer() const { return HubCapabilities() != 0; }
    bool CanTransferFiles() const { return (HubCapabilities() & 6) != 0; }

    // The largest batch offer text (prefix and ids included) this side takes now; 0 while no offer is expected.
    using BatchOfferAdmission = std::function<std::size_t()>;
    // Bounds what the peer may send to a hub owner, before it is decoded: a text of a small kind (hub messages,
    // test pings, pause, ready, cancel and refusal words, and unknown words) beyond kMaxSmallControlText is
    // dropped undecoded, and a batch offer beyond what `admission` allows is refused before its manifest is read.
    void SetHubOwnerReceiveLimits(BatchOfferAdmission admission);
    static constexpr std::size_t kMaxSmallControlText = 64 * 1024;
    // The decompressed limit of a received text whose first bytes are `head` (SIZE_MAX: the default limits).
    std::size_t ControlTextLimit(std::string_view head) const;

    // --- Receive policy (quic_peer_receive_policy.cpp) ---
    // What the policy reads and changes of the batch; the constructor installs the session's own.
    void SetReceivePolicyBatchAccess(ReceivePolicyBatchAccess access);
    // Applies the save mode to the accepted offer before it is answered; returns the top-level names skipped.
    boost::asio::awaitable<std::vector<std::string>> PrepareReceivePolicyAsync(std::string destination,
                                                                              ReceiveStoragePolicy policy,
                                                                              CancellationToken cancellation);
    // The re-check before publication: the destination inspected again with the final manifest.
    boost::asio::awaitable<void> AuthorizePublicationAsync(NetworkManifest manifest, CancellationToken cancellation);
    boost::asio::awaitable<void> AuthorizeInspectionAsync(ReceiveInspection inspection, CancellationToken cancellation);
    boost::asio::awaitable<ReceiveInspection> InspectReceiveDestinationAsync(std::string destination,
                                                                             ReceiveStoragePolicy policy,
                                                                             CancellationToken cancellation);
    // Local notice, then the message.
    boost::asio::awaitable<void> NotifyReceiveItemsAsync(std::string kind, NetworkManifest manifest,
                                                         std::vector<std::string> items, std::string detail,
                                                         std::vector<ReceiveCollision> collisions,
                                                         CancellationToken cancellation,
                                                         std::optional<FileTransferStatus> rejectionStatus = {});
    // The message only; completes once queued. Nothing is sent without a current attempt id.
    Task<void> QueueReceiveItemsNotice(std::string kind, const NetworkManifest& manifest,
                                       std::vector<std::string> items, std::string detail,
                                       std::vector<ReceiveCollision> collisions,
                                       std::optional<FileTransferStatus> rejectionStatus = {});
    // The local notice only; raised on the calling thread.
    void PublishReceiveNotice(std::string_view kind, const NetworkManifest& manifest,
                              const std::vector<std::string>& items, std::string detail,
                              const std::vector<ReceiveCollision>& collisions,
                              std::optional<ReceivePolicyNoticeStage> stage = std::nullopt,
                              std::optional<FileTransferStatus> rejectionStatus = std::nullopt);
    // The local "rejected" notice of a refused offer, over all top-level names of the offer being negotiated.
    void PublishOfferRejectionNotice(std::string detail, const std::vector<ReceiveCollision>& collisions,
                                     FileTransferStatus status);
    ReceivePolicyNoticeStage CurrentReceiveNoticeStage() const;
    // Clears the destination, the approved overwrites and the save mode, and resets the approval machine.
    void ClearReceivePolicyState();
    std::vector<ApprovedReceiveOverwrite> ApprovedOverwrites() const;
    void RestoreApprovedOverwrites(const std::optional<std::vector<ApprovedReceiveOverwrite>>& list);
    ValidateReceivePathsHook ValidateReceivePathsAsync() const;
    void SetValidateReceivePathsAsync(ValidateReceivePathsHook hook);
    std::optional<ReceivePolicyNotice> LastReceivePolicyNotice() const;
    void ClearLastReceivePolicyNotice();
    std::optional<std::string> ReceiveDestination() const;
    ReceiveStoragePolicy ReceiveSaveMode() const;
    ReceiveApprovalState ReceiveApproval() const;
    // Raises OnReceiveApprovalStateChanged, outside the machine's lock, when the state changed.
    void FireReceiveApproval(ReceiveApprovalTrigger trigger);

    // --- Storage generation and scope ---
    // Read with acquire semantics; every interruption advances it.
    std::uint64_t StorageGeneration() const;
    // Advances the storage generation and cancels the open storage-operation scope.
    void InterruptStorageOperations();
    // The token of the open storage-operation scope (cancelled by the next interruption), else the lifetime token.
    CancellationToken StorageOperationToken() const;
    // Forgets the open storage-operation scope (on disposal).
    void DisposeStorageOperations();
    // The hub transfer id of the session, set by the hub runtime for a hub transfer; none in quick transfers.
    std::optional<Guid> HubTransferId() const;
    void SetHubTransferId(std::optional<Guid> id);
    void SetStorageScope(std::optional<PeerStorageScope> scope);
    std::optional<PeerStorageScope> StorageScope() const;
    std::optional<Guid> AttemptId() const;
    void SetAttemptId(std::optional<Guid> id);
    // --- Storage recovery ---
    // The session's recovery: its state changes are raised as OnStorageStateChanged and sent to the peer as
    // "STORAGE_STATE:" (when the attempt has a batch or a hub transfer id); the peer's states drive its peer side.
    TransferStorageRecovery& StorageRecovery() const;
    ITransferStorageCheckpointStore& Checkpoints() const;
    // Wakes the local retry wait and asks the peer to retry too; completes once the request is queued.
    boost::asio::awaitable<void> RetryStorageAsync();
    // The source paths of the files of `map` whose virtual range overlaps [offset, offset + count), in batch order.
    static std::vector<std::string> SourcePathsForRange(const VirtualBatchMap& map, std::int64_t offset,
                                                        std::int64_t count);

    // True when a peer storage state belongs to the running attempt: by the attempt scope (same batch, the other
    // role, a transfer state, agreeing attempt and transfer ids) or, on a hub session, by the hub transfer id of a
    // message without a batch.
    static bool StorageStateMatches(const PeerStorageMessage& message, const std::optional<PeerStorageScope>& scope,
                                    PeerState state, const std::optional<Guid>& hubTransferId, bool isHubPeer);

    // ===== Batch flow: dispatch, offer decision, pause and cancel, sending, receiving, audit =====
    // The maps are shared immutable snapshots, so a loop keeps the one it started with while a reset clears the
    // session's.

    // --- Control messages (dispatch) ---
    static std::string BuildCancelledControlMessage(const std::optional<std::string>& code,
                                                    const std::optional<std::string>& detail);
    // (code, detail); never fails.
    static std::pair<std::string, std::optional<std::string>> ParseCancelledControlMessage(std::string_view message);
    // The status a "REJECTED" / "REJECTED:" + code text ends the attempt with: the code's own rejection, else
    // `recorded` (this side's receive rejection), else RejectedUnwanted; never fails.
    static FileTransferStatus ParseRejectedControlMessage(std::string_view message,
                                                          std::optional<FileTransferStatus> recorded);
    std::optional<FileTransferStatus> LastReceiveRejection() const;
    void SetLastReceiveRejection(std::optional<FileTransferStatus> status);
    std::optional<TransferFinalizationResult> ReceivedFinalizationResult() const;

    // --- Offer decision and READY ---
    // The record that a refusal by the receive policy leaves for the decision it answers.
    using OfferRejection = PeerOfferRejection;
    std::string BuildReadyMessage(std::int64_t offset);
    // The owner's hook that records an accepted batch before any byte is sent.
    using PersistAcceptedBatch = std::function<boost::asio::awaitable<void>(const VirtualBatchMap&, CancellationToken)>;
    void SetPersistAcceptedBatchAsync(PersistAcceptedBatch hook);
    void RejectIncomingOffer(FileTransferStatus status, std::string detail, std::vector<std::string> items = {},
                             std::vector<ReceiveCollision> collisions = {});
    void RejectIncomingOffer(const ReceiveConflictException& conflict);
    void RejectReceiverTopLevelItems(const std::vector<std::string>& names);
    void ResetReceivePolicy();

    // --- Pause, resume, cancel and leave ---
    boost::asio::awaitable<void> PauseTransfer();
    boost::asio::awaitable<void> ResumeTransfer();
    boost::asio::awaitable<void> EndTransferAttemptAsync(std::string message, FileTransferStatus status);
    boost::asio::awaitable<void> CancelTransfer(std::optional<std::string> code = std::nullopt,
                                                std::optional<std::string> detail = std::nullopt);
    boost::asio::awaitable<void> CancelBatchOffer();
    boost::asio::awaitable<void> NotifyTransferFailureAsync(std::string code, std::optional<std::string> detail);
    void ResetTransferState();
    boost::asio::awaitable<void> LeaveRoomAsync();
    static std::optional<std::string> GetSafeRemoteSenderFailureDetail(const std::exception_ptr& failure);
    static std::string GetTransferFailureDetail(const std::exception_ptr& failure);
    boost::asio::awaitable<void> SendWebhookStateAsync(PeerWebhookState state, std::optional<std::string> message);

    // --- Sending ---
    std::optional<std::vector<std::string>> SendPaths() const;
    void SetSendPaths(std::optional<std::vector<std::string>> paths);
    std::shared_ptr<const VirtualBatchMap> SenderMap() const;
    void SetSenderMap(std::shared_ptr<const VirtualBatchMap> map);
    std::optional<std::string> TransferId() const;
    std::optional<std::string> DeterministicId() const;
    std::int64_t SenderResumeOffset() const;
    // Bytes per second; none or 0 means no limit. Read once per chunk.
    void SetUploadLimitBytesPerSecond(std::optional<std::int64_t> limit);
    void SetDownloadLimitBytesPerSecond(std::optional<std::int64_t> limit);
    // The limits in force; none when unlimited.
    std::optional<std::int64_t> UploadLimitBytesPerSecond() const;
    std::optional<std::int64_t> DownloadLimitBytesPerSecond() const;
    boost::asio::awaitable<void> GatherFilesAsync(CancellationToken cancellation);
    void CancelScanning();
    boost::asio::awaitable<void> StartSending(std::optional<std::string> expectedBatchId = std::nullopt);
    static bool IsFileLockedException(const std::exception_ptr& failure);

    // --- Receiving ---
    bool IsCurrentReceiverBatch(const VirtualBatchMap& map) const;
    std::shared_ptr<const VirtualBatchMap> GetReceiverMap() const;
    // Takes over the receiver-side batch of a peer this one replaces (same session, other connection role).
    void SetReceiverMap(std::shared_ptr<const VirtualBatchMap> map);
    std::optional<std::string> OfferedBatchId() const;
    std::optional<std::string> SaveFolder() const;
    void SetReceiverStagingFolderPathOverride(std::optional<std::string> path);
    void ResetAfterFileTransferCompleted();
    // Receives the progress reports of a streaming batch; set by the application.
    virtual void SetProgressReporter(TransferProgress::Sink sink);

    // --- Storage scope (receive-side services the flow uses) ---
    CancellationToken BeginStorageOperations(bool checkGeneration, std::uint64_t generation);
    void InterruptTransferOperations(std::uint64_t code);
    boost::asio::awaitable<void> DrainTransferAsync();
    PeerStorageScope CaptureStorageScope();
    boost::asio::awaitable<std::exception_ptr> VerifyBatchWithStorageAsync(CancellationToken scope);
    boost::asio::awaitable<std::pair<std::optional<std::string>, std::int64_t>> CalculateResumeWithStorageAsync(
        CancellationToken scope);
    std::pair<std::optional<std::string>, std::int64_t> CalculateResumeState();
    // The receiving batch's map, id and staging folder, read together; none until the offer has set all three.
    struct ResumeTarget {
        std::shared_ptr<const VirtualBatchMap> Map;
        std::string BatchId;
        std::string Staging;
    };
    std::optional<ResumeTarget> CurrentResumeTarget();

    // --- Connection diagnostics (quic_peer_diagnostics.cpp) ---
    // The session, created on first use (concurrent first calls share one).
    std::shared_ptr<ConnectionDiagnosticsSession> Diagnostics();
    UdpPortPool DiagnosticsListenerPorts() const;
    void SetDiagnosticsListenerPorts(UdpPortPool pool);
    DiagnosticsProbeSettings ProbeSettings() const;
    void SetProbeSettings(DiagnosticsProbeSettings settings);
    // The owner's extra eligibility test (none: no extra condition).
    void SetDiagnosticsEligibilityTest(std::function<bool()> test);
    // The warning shown when a configured port could not be used; none otherwise.
    std::optional<std::string> PortFallbackMessage() const;
    void SetPortFallbackMessage(std::optional<std::string> message);
    // Local and remote endpoints of the live connection (IPv4-mapped addresses unmapped); none without one.
    std::pair<std::optional<IpEndpoint>, std::optional<IpEndpoint>> DiagnosticsConnectionEndpoints() const;
    std::optional<ConnectionLiveFacts> ReadLiveConnection() const;
    bool CanRunDiagnostics() const;
    // Cancels a running test and resets the session (when one exists).
    boost::asio::awaitable<void> StopDiagnosticsAsync();
    // Keeps diagnostics suspended for a transfer operation until the reservation is disposed.
    boost::asio::awaitable<ConnectionDiagnosticsSession::Reservation> SuspendDiagnosticsAsync();

    // --- Audit (quic_peer_audit.cpp) ---
    // The session holds one audit identity for its whole life: set when the session is set up, before any batch,
    // and read by every batch. Applying replaces it; ApplyHubAuditContext changes only its hub project.
    void ApplyAuditIdentity(AuditIdentity identity);
    // Copies the identities from the signaling peer information and keeps the key (AuditIdentity::Apply).
    void ApplyAuditIdentity(const PeerInfo& info, std::shared_ptr<AuditSigningKey> signingKey,
                            std::optional<std::string> fallbackSessionId,
                            std::optional<std::string> fallbackRemotePublicKey);
    void ApplyHubAuditContext(const Guid& projectId, std::optional<std::int32_t> ownerId);
    AuditIdentity GetAuditIdentity() const;
    bool LocalAuditEnabled() const;
    bool RemoteAuditEnabled() const;
    std::optional<std::string> SignCsv(std::string_view text) const;
    static bool VerifyCsvSignature(std::string_view text, std::string_view signature,
                                   const std::optional<std::string>& publicKeyBase64);
    // Where pending audit rows go; the pending audit table by default.
    void SetAuditRowSink(std::function<void(const PendingAuditLog&)> sink);
    // How the wait for the sender's signature and the completion watchdog let time pass; Delay by default.
    using AuditDelayFunction =
        std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration, CancellationToken)>;
    static constexpr std::chrono::seconds SenderSignatureTimeout{15};
    void SetAuditDelayFunction(AuditDelayFunction delay);
    // The completion watchdog: after every AuditResetFallbackDelay, while `transferId` still names the batch and
    // the batch is settled (storage available, not paused, completion reported), forces the per-batch reset.
    void ScheduleAuditResetFallback(std::string transferId);
    bool AuditClosurePending() const;

protected:
    // The dispatcher of the transfer vocabulary: every routed text that no earlier route took arrives here, one at
    // a time in arrival order (READY and RESUME_REQUEST through the storage-control path).
    virtual boost::asio::awaitable<void> HandleControlMessageCoreAsync(std::string message, bool checkGeneration,
                                                                       std::uint64_t generation);
    // Seam of the diagnostics session; the default ignores the message.
    virtual boost::asio::awaitable<void> HandleDiagnosticsMessageAsync(std::string message);
    // A "RECEIVE_POLICY:" text, handed on without waiting; never throws for bad input (drops it silently).
    virtual boost::asio::awaitable<void> HandleReceivePolicyMessageAsync(std::string message);
    // A peer storage state that matched the attempt and advanced the sequence: waiting means the peer lost its
    // storage (PeerLost, else PeerReady on the recovery); retryRequested ends the current retry wait.
    virtual void OnPeerStorageState(bool waiting, bool retryRequested);
    // READY and RESUME_REQUEST: one at a time under the storage-control lock, dropped when the attempt or the
    // storage generation changed since the text was read.
    virtual boost::asio::awaitable<void> ContinueStorageControlAsync(
        std::string message, std::optional<TaskCompletionSource<FileTransferStatus>> attempt, std::uint64_t generation);

    // The next text queued for the peer, taken off the queue; none when it is empty. For sessions whose writer
    // loop does not run (test doubles without a connection).
    std::optional<std::string> TryTakeQueuedControlMessage();
    // Hands one text to the router as the reader loop does, for sessions whose reader loop does not run.
    boost::asio::awaitable<void> DeliverControlMessageAsync(std::string message);
    // Takes the receive-inspection gate when it is free, as a concurrent authorisation of the session would.
    std::optional<AsyncSemaphore::Releaser> TryHoldReceiveInspectionGate();

private:
    friend struct QuicPeerFlow;
    // The session's state, its parts, its loops and the batch flow's handlers (quic_peer_flow.hpp).
    std::unique_ptr<QuicPeerFlow> m_flow;
};

}  // namespace brevantix
