#pragma once
// QuicPeerFlow: everything of a session behind its public surface. It holds the session's parts (see
// quic_peer.hpp), the per-attempt state, the locks of the batch flow, the three long-running loops, the routing of
// received texts and the handlers of the batch flow (offer, READY, sending, receiving, pause and cancel, audit).
// Only the session's own sources include it.
//
// Lifetime: owned by its QuicPeer and destroyed with it; every loop keeps the session (and so this) alive while
// it runs. Members reach the session's public surface and its protected seams through m_peer.
// Thread safety: as described in quic_peer.hpp; m_mutex guards the per-attempt completion sources and failure
// texts, the flags named in the comments are atomics.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

class PeerAuditContext;
class PeerAuditExchange;
class PeerBatchReceiver;
class PeerBatchSender;
class PeerControlChannel;
class PeerDiagnostics;
class PeerSessionMachine;
class PeerTransport;

struct QuicPeerFlow {
    QuicPeerFlow(QuicPeer& peer, std::shared_ptr<const quic::SessionCertificate> certificate,
                 boost::asio::any_io_executor executor, std::shared_ptr<ITransferStorageProbe> storageProbe,
                 std::shared_ptr<ITransferStorageCheckpointStore> checkpoints,
                 TransferStorageRecovery::DelayFunction storageRetryDelay);
    ~QuicPeerFlow();
    QuicPeerFlow(const QuicPeerFlow&) = delete;
    QuicPeerFlow& operator=(const QuicPeerFlow&) = delete;

    using AuditDelayFunction = QuicPeer::AuditDelayFunction;
    using ResumeTarget = QuicPeer::ResumeTarget;

    QuicPeer& m_peer;

    // Port leases the session holds for the life of its connection (own lock).
    PeerPortLeases m_portLeases;

    AsyncSemaphore m_receiveLock{1};
    // The ends of the transfer loops not yet known to have ended; guarded by m_transferLoopsMutex.
    std::mutex m_transferLoopsMutex;
    std::vector<Task<void>> m_transferLoops;
    AsyncSemaphore m_sendLock{1};
    AsyncSemaphore m_receiveInspectionLock{1};
    AsyncSemaphore m_storageControlLock{1};
    // One stop at a time.
    AsyncSemaphore m_stopLock{1};
    // Set before the session starts; destroyed first (QuicPeer's destructor), while the parts still exist.
    std::unique_ptr<PeerConnectionSetUp> m_connectionSetUp;

    // The loops the Start members spawn: the control channel with the outcome of its end, the liveness writes on
    // the timeout stream, and the adoption of file streams the peer opens.
    boost::asio::awaitable<void> ControlLoopAsync();
    boost::asio::awaitable<void> TimeoutCheckLoopAsync();
    boost::asio::awaitable<void> RunStreamAcceptLoopAsync();
    // Routes one received text: diagnostics, receive policy, storage state and the storage-control path first,
    // everything else to HandleControlMessageCoreAsync.
    boost::asio::awaitable<void> HandleControlMessageAsync(std::string message);
    void HandleStorageState(const std::string& message);
    void HandleControlLoopOutcome(const std::exception_ptr& failure);
    // The token of the control loop: cancelled when the reader ends, so the writer and liveness loops stop with it.
    CancellationToken ChannelToken();
    void RaiseTransferStateChanged();
    // Queues this side's storage state for the peer; none when the attempt has neither a batch nor a hub transfer.
    std::optional<Task<void>> QueueStorageState(bool retryRequested);

    boost::asio::any_io_executor m_executor;
    // The session's parts, each with its own state and lock.
    std::unique_ptr<PeerTransport> m_transport;
    std::unique_ptr<PeerControlChannel> m_control;
    std::unique_ptr<PeerSessionMachine> m_machine;
    std::unique_ptr<PeerStorageCoordination> m_storage;
    std::unique_ptr<PeerAuditContext> m_audit;
    std::unique_ptr<PeerDiagnostics> m_diagnostics;
    std::unique_ptr<PeerBatchSender> m_sender;
    std::unique_ptr<PeerBatchReceiver> m_receiver;
    std::unique_ptr<PeerAuditExchange> m_auditExchange;
    std::atomic<bool> m_ownsCertificate{true};
    std::atomic<bool> m_isRelayed{false};
    mutable std::mutex m_relayMutex;
    std::optional<std::string> m_relayFailureReason;  // under m_relayMutex
    std::atomic<int> m_disposed{0};
    std::atomic<int> m_roomExitInProgress{0};
    std::atomic<bool> m_connectionLost{false};
    std::atomic<bool> m_isSending{false};
    std::atomic<bool> m_localPostWebhookRequired{false};
    std::atomic<PauseInitiator> m_pauseInitiator{PauseInitiator::None};
    std::atomic<std::int32_t> m_hubCapabilities{0};
    // Set by the hub owner; read by the control reader. Guarded by m_admissionMutex.
    mutable std::mutex m_admissionMutex;
    std::shared_ptr<const QuicPeer::BatchOfferAdmission> m_offerAdmission;
    std::shared_ptr<const QuicPeer::BatchOfferAdmission> OfferAdmission() const {
        std::lock_guard lock(m_admissionMutex);
        return m_offerAdmission;
    }

    // m_mutex: the per-attempt completion sources and failure texts.
    mutable std::mutex m_mutex;
    std::optional<TaskCompletionSource<FileTransferStatus>> m_fileTransferCompleted;
    TaskCompletionSource<FileOfferDecision> m_fileOfferDecision{"file offer decision"};
    std::optional<std::string> m_lastSenderFailureDetail;
    std::optional<std::string> m_lastTransferFailureDetail;

    std::shared_ptr<ITransferStorageProbe> m_storageProbe;  // none: the shared probe
    std::unique_ptr<TransferStorageRecovery> m_storageRecovery;
    std::shared_ptr<ITransferStorageCheckpointStore> m_checkpoints;  // none: the default store

    QuicPeerReceivePolicyState m_receivePolicy;
    boost::asio::awaitable<void> RunReceiveStorageAsync(std::function<boost::asio::awaitable<void>()> work,
                                                        std::string path, CancellationToken cancellation);
    boost::asio::awaitable<void> AnswerReceivePolicyRequestAsync(PeerReceivePolicyMessage request);
    // The batch flow's side of the receive policy, installed by the constructor.
    ReceivePolicyBatchAccess SessionReceivePolicyBatchAccess();
    std::optional<std::string> ReceivePolicyAttemptId() const;
    // Counts a handed-on "RECEIVE_POLICY:" handler as running until it ends or is dropped unrun.
    boost::asio::awaitable<void> TrackReceivePolicyHandler(boost::asio::awaitable<void> handler);
    // Completes once every handler handed on so far has ended, so a refusal or cancellation that follows a
    // notice on the wire reads what the notice recorded.
    boost::asio::awaitable<void> WaitForReceivePolicyHandlersAsync();

    // ===== Batch flow =====
    // Takes the send time of test ping `sequence` (monotonic nanoseconds); false when none is recorded.
    bool TryTakePing(std::int32_t sequence, std::int64_t& sentAtNanoseconds);
    // Waits for the application's decision on the offer being negotiated and answers the peer.
    boost::asio::awaitable<void> HandleIncomingOfferDecisionAsync();
    // The send and receive loops of one attempt, started by StartSendLoop and StartReceiveLoop.
    boost::asio::awaitable<void> SendBatchAsync(CancellationToken cancellation,
                                                std::optional<TaskCompletionSource<FileTransferStatus>> attempt);
    boost::asio::awaitable<void> ReceiveBatchAsync(std::int64_t startOffset, std::optional<std::string> stagingPath,
                                                   std::shared_ptr<const VirtualBatchMap> map,
                                                   CancellationToken cancellation,
                                                   std::optional<TaskCompletionSource<FileTransferStatus>> attempt);
    bool AuditOn() const { return m_peer.LocalAuditEnabled() || m_peer.RemoteAuditEnabled(); }
    void LocalRejectionEnding(FileTransferStatus status);
    void SetAttemptResult(FileTransferStatus status);
    // `oversize`: the text went beyond its kind's limit and holds only its first bytes; it is refused unread.
    boost::asio::awaitable<void> HandleBatchOfferAsync(std::string message, bool oversize = false);
    boost::asio::awaitable<void> HandleOversizeControlMessageAsync(std::string head);
    boost::asio::awaitable<void> HandleCancelledAsync(std::string message);
    boost::asio::awaitable<void> HandleRejectedAsync(std::string message);
    boost::asio::awaitable<void> HandleReceivedBatchAsync(std::string message);
    boost::asio::awaitable<void> HandleWebhookNoticeAsync(const std::string& message);
    boost::asio::awaitable<void> HandleReadyAsync(std::string message, bool checkGeneration, std::uint64_t generation);
    boost::asio::awaitable<void> HandleRemotePauseAsync();
    boost::asio::awaitable<void> HandlePauseReleaseAsync();
    boost::asio::awaitable<void> HandleResumeRequestAsync(bool checkGeneration, std::uint64_t generation);
    boost::asio::awaitable<void> HandleSenderFileFailureAsync(const std::exception_ptr& failure);
    void StartReceiveLoop(std::int64_t offset, std::optional<std::string> stagingPath,
                          std::shared_ptr<const VirtualBatchMap> map, CancellationToken scope);
    void StartSendLoop(CancellationToken scope);
    // Spawns a receive or send loop and tracks its end for TransferLoopsEndedAsync.
    void SpawnTransferLoop(boost::asio::awaitable<void> loop, std::string description);
    boost::asio::awaitable<void> HandleStorageControlFailureAsync(
        std::exception_ptr failure, std::optional<TaskCompletionSource<FileTransferStatus>> attempt);
    void CallOnReceiveFinalized(const TransferFinalizationResult& result);
    // Audit steps; each answers false when it ended the attempt.
    boost::asio::awaitable<bool> CheckDeterministicIdAsync(const std::optional<std::string>& offered);
    boost::asio::awaitable<bool> SignReceiverIntentAsync(std::int64_t offset, std::optional<std::string>& signature);
    AuditEnvelope BuildReceiverIntentEnvelope(const VirtualBatchMap& map, std::int64_t offset);
    AuditEnvelope BuildSenderEnvelope(const VirtualBatchMap& map, std::int64_t offset, bool completed);
    boost::asio::awaitable<bool> CheckReadyAuditAsync(std::int64_t offset, const std::optional<std::string>& signature);
    // The signature field of a resume READY; none when audit is off or signing failed (the sender then refuses).
    std::optional<std::string> SignResumeReady(std::int64_t offset);
    boost::asio::awaitable<void> HandleSenderSignatureAsync(std::string message);
    // The receive flow, before it accepts bytes: waits for "SENDER_SIG:" when a gate was armed for this READY.
    boost::asio::awaitable<void> WaitForSenderSignatureAsync(CancellationToken token);
    boost::asio::awaitable<void> CloseAuditOnSenderAsync(const std::optional<std::string>& receiverSignature);
    void HandleAuditClosure(const std::string& message);
    std::function<void(const PendingAuditLog&)> AuditLogWriter() const;
    QuicPeer::AuditDelayFunction AuditDelay() const;
    // Writes the manifest's CSV, then hands the row with the file's path to the writer; a failure drops the row.
    void StartAuditRowTask(PendingAuditLog row, NetworkManifest manifest, std::string recordedLine,
                           std::string failureLine);
    void StartAuditCsvWrite(NetworkManifest manifest, std::optional<std::int64_t> resumeOffset);
    // "RECEIVED_BATCH:OK", with the signed completed envelope when audit is on.
    std::string BuildReceivedBatchReply(const VirtualBatchMap& map);

    std::atomic<bool> m_peerPostWebhookHold{false};

    // Connection diagnostics (quic_peer_diagnostics.cpp).
    std::shared_ptr<ConnectionDiagnosticsSession> CreateDiagnosticsSession();
    void OnDiagnosticsTransition(PeerState destination);

    std::mutex m_progressMutex;  // the streaming loop and a reset
    TransferProgress m_progress;
};

}  // namespace brevantix
