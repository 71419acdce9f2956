#pragma once
// HubVisitorSession: the member side of one joined Hub. While selected it runs a join loop on a worker task:
// a signaling token, a member signaling connection with the Hub code, the owner's decision, the connection
// ladder to a QUIC peer, browsing through the catalog client, and reconnection with backoff when the peer is
// lost. Over the connected peer it runs one download at a time (the run frame: gate, time-out, registration,
// owner responses, finish), accepts the owner's offer by itself under the member's receive policy, and carries
// the member's transfer actions and the owner's stops.
//
// Threading: events are raised synchronously on the thread that causes them (the loop task, the peer's event
// threads, the signaling receive loop); subscribers hold the session weakly and post to the UI thread. One lock
// guards the session's fields; no event is raised and no cancellation source is cancelled under it. Every wait
// (the owner's decision, backoff, the stop acknowledgement, the run time-out) goes through the clock.
//
// Logs name the Hub only by HubRef(code); no outcome text carries a URL, token or lease.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/hub/visitor/hub_client_signaling.hpp"
#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_member_transfer_rules.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "engine/transfer/pause_initiator.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "engine/transfer/peer_state_machine.hpp"
#include "engine/transfer/quic_peer_events.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

class AuditSigningKey;
class HubFileCatalogClient;
class IRandom;
class JoinedHubRepository;
class QuicPeer;
struct VirtualBatchMap;

class HubVisitorSession final : public IHubVisitorSession,
                                public IHubVisitorTransfers,
                                public std::enable_shared_from_this<HubVisitorSession> {
public:
    using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>(CancellationToken)>;
    using CatalogClientFactory = std::function<std::shared_ptr<HubFileCatalogClient>(std::shared_ptr<QuicPeer>)>;
    using ReceivePolicyResolver = std::function<ReceiveStoragePolicy(const std::string& hubCode)>;
    using CheckpointCallback = HubCheckpointCallback;
    using BatchResolver = HubBatchResolver;

    struct Dependencies {
        std::string SignalingBaseUrl;
        std::string StunServer;
        std::shared_ptr<const JoinedHubRepository> JoinedHubs;
        TokenProvider Tokens;
        std::string PublicKey;
        // None: a HubConnectionLadder with the default timings.
        std::shared_ptr<IHubConnectionLadder> Ladder;
        // None: a HubSignalingSocket over SignalingBaseUrl.
        HubClientSignaling::SocketFactory SocketFactory;
        // None: a HubFileCatalogClient over the peer.
        CatalogClientFactory CatalogFactory;
        // Called when signaling closes with 4000, so that the host drops its cached token.
        std::function<void()> TokenInvalidated;
        std::shared_ptr<AuditSigningKey> SigningKey;
        // None: the Hub's override from HubDownloadPolicyStore, else the global HubClientReceivePolicy.
        ReceivePolicyResolver ReceivePolicy;

        boost::asio::any_io_executor Executor;
        // None: the system clock.
        std::shared_ptr<Clock> TimeSource;
        // Makes the jitter source of one loop run; none: a seeded Mersenne twister per run.
        std::function<std::unique_ptr<IRandom>()> RandomFactory;
        // The diagnostics probe settings given to each connected peer; none: read from the stored settings.
        std::function<DiagnosticsProbeSettings()> ProbeSettings;
        // Where the settings and the download-policy overrides are read; none: the application database.
        std::optional<std::string> SettingsConnectionString;
    };

    // The owner's confirmation of one stop the member asked for.
    struct PendingOwnerStop {
        Guid ActionId;
        TaskCompletionSource<void> Ready{"owner stop acknowledgement"};
        bool operator==(const PendingOwnerStop& other) const {
            return ActionId == other.ActionId && Ready.GetTask() == other.Ready.GetTask();
        }
    };

    static constexpr std::chrono::seconds kDecisionTimeout{30};
    static constexpr std::chrono::seconds kFirstBackoff{1};
    static constexpr std::chrono::seconds kMaximumBackoff{15};
    static constexpr int kJitterMilliseconds = 500;
    static constexpr std::chrono::seconds kOwnerStopTimeout{10};

    static std::shared_ptr<HubVisitorSession> Create(Dependencies dependencies);
    ~HubVisitorSession() override;
    HubVisitorSession(const HubVisitorSession&) = delete;
    HubVisitorSession& operator=(const HubVisitorSession&) = delete;

    // Starts the join loop for the hub's code unless one runs; refused (nothing happens) outside Disconnected
    // and Offline. Returns at once.
    void Select(const JoinedHub& hub);
    boost::asio::awaitable<void> SelectAsync(JoinedHub hub) override;
    // Stops the loop, closes the signaling and the peer, and ends in Disconnected.
    boost::asio::awaitable<void> DeselectAsync() override;
    boost::asio::awaitable<void> DisposeAsync() override;

    HubVisitorState State() const override;
    bool IsRelayActive() const override;
    std::string JoinedCode() const override;
    std::shared_ptr<const PeerInfo> AcceptedOwner() const override;
    std::optional<HubJoinOutcome> LastJoinOutcome() const;
    std::optional<std::string> RefusalMessage() const override;
    std::optional<std::string> ProjectName() const override;
    std::optional<Guid> ProjectId() const override;
    std::shared_ptr<HubFileCatalogClient> CatalogClient() const;
    std::shared_ptr<IHubCatalogListing> CatalogListing() const override;
    std::shared_ptr<QuicPeer> CurrentPeer() const override;
    std::optional<PeerState> ActiveTransferState() const override;
    bool PeerCanTransferFiles() const override;
    IHubVisitorTransfers* Transfers() override { return this; }

    // The first 12 characters of the upper-case hexadecimal SHA-256 of the code's UTF-8 bytes.
    static std::string HubRef(const std::string& code);

    // --- Transfer runs ---
    using DownloadRequest = HubDownloadRun;
    boost::asio::awaitable<HubTransferRunOutcome> RunDownloadAsync(DownloadRequest request) override;

    using UploadRequest = HubUploadRun;
    boost::asio::awaitable<HubTransferRunOutcome> RunUploadAsync(UploadRequest request) override;

    void BindActiveItem(Guid itemId) override;
    HubTransferRunOutcome WithWebhookState(HubTransferRunOutcome outcome) const;
    static HubTransferRunOutcome BuildOutcome(FileTransferStatus status, std::optional<std::string> batchId,
                                              std::int32_t fileCount, std::int64_t totalBytes,
                                              const std::optional<std::string>& detail, const std::string& kind,
                                              std::optional<std::string> completedPath);
    static bool ShouldCancelOwner(const HubTransferRunOutcome& outcome);
    static std::optional<NetworkManifest> DeserializeManifest(const std::optional<std::string>& text);
    // Files of a manifest without the markers of empty folders.
    static std::int32_t CountFiles(const NetworkManifest& manifest);
    bool MatchesActiveTransfer(const Guid& transferId) const;
    void HandleTransferControlMessage(const std::string& text);

    // --- Transfer actions ---
    boost::asio::awaitable<void> PauseTransferAsync() override;
    boost::asio::awaitable<void> ResumeTransferAsync() override;
    boost::asio::awaitable<void> RetryStorageAsync() override;
    boost::asio::awaitable<void> DeferTransferAsync(Guid transferId) override;
    boost::asio::awaitable<void> CancelGatherAsync(Guid transferId, HubTransferDirection direction) override;
    static boost::asio::awaitable<void> SendTransferActionAsync(std::shared_ptr<QuicPeer> peer, Guid transferId,
                                                                HubTransferActionKind action,
                                                                std::optional<std::string> batchId,
                                                                std::optional<HubTransferDirection> direction,
                                                                std::optional<Guid> actionId);
    boost::asio::awaitable<void> WaitForOwnerStopAsync(std::optional<PendingOwnerStop> stop);
    std::optional<PendingOwnerStop> CurrentPendingOwnerStop() const;

    boost::asio::awaitable<void> SendTransferActionAsync(Guid transferId, HubTransferActionKind action,
                                                         std::optional<std::string> batchId,
                                                         std::optional<HubTransferDirection> direction) override;

    // The ladder's phase reports.
    void ApplyConnectionPhase(HubConnectionPhase phase);

private:
    explicit HubVisitorSession(Dependencies dependencies);

    struct RunTimeout;
    struct DownloadContext;
    struct UploadContext;
    // What a stop of the bound transfer works on, taken under the lock.
    struct StopTarget {
        std::shared_ptr<QuicPeer> Peer;
        std::optional<CancellationSource> Operation;
        Guid TransferId;
        std::optional<HubTransferDirection> Direction;
        std::optional<PendingOwnerStop> Stop;
    };
    // None when `transferId` is not the bound transfer; otherwise sets the save-for-later override.
    std::optional<StopTarget> BeginStop(const Guid& transferId);

    bool Fire(HubVisitorTrigger trigger);
    void RaiseState();
    bool FireAndRaise(HubVisitorTrigger trigger);
    boost::asio::awaitable<void> RunAsync(std::string code, CancellationToken run);
    boost::asio::awaitable<void> JoinLoopAsync(std::string code, CancellationToken run);
    boost::asio::awaitable<bool> DelayAsync(std::chrono::milliseconds delay, CancellationToken run);
    std::chrono::milliseconds Jitter(std::chrono::seconds delay, IRandom& random) const;
    boost::asio::awaitable<bool> WaitForNextAttemptAsync(bool reconnecting, std::chrono::seconds delay,
                                                         std::shared_ptr<IRandom> random, CancellationToken run);
    void PrepareConnectedPeer(const std::shared_ptr<QuicPeer>& peer, DiagnosticsProbeSettings settings);
    boost::asio::awaitable<void> WaitForPeerLossAsync(std::shared_ptr<IHubLadderTransport> transport,
                                                      CancellationToken run);
    boost::asio::awaitable<void> CleanupTransportAsync();
    boost::asio::awaitable<void> CleanupSignalingAsync();
    CancellationToken RunToken() const;

    void AttachTransferEvents(const std::shared_ptr<QuicPeer>& peer);
    void DetachTransferEvents();
    void OnApprovalState(ReceiveApprovalState state);
    void OnStorageState(TransferStorageState state);
    void HandleResponse(const std::string& text);
    void HandleTransferState(const std::string& text);
    // Clears what every run sets up (operation, time-out, ids, direction); m_mutex held.
    void ClearRunLocked();
    boost::asio::awaitable<void> FinishPeerAttemptAsync(std::shared_ptr<QuicPeer> peer,
                                                        HubTransferRunOutcome outcome);
    boost::asio::awaitable<void> AutoAcceptIncomingOfferAsync(std::shared_ptr<QuicPeer> peer,
                                                              TaskCompletionSource<FileOfferDecision> decision,
                                                              BatchOfferedEvent offer);
    HubTransferRunOutcome MapFailure(std::exception_ptr failure, const CancellationToken& callerToken,
                                     const CancellationSource& operation, const Guid& transferId,
                                     const std::string& kind, std::optional<std::string> batchId);
    static void CancelOperation(std::optional<CancellationSource> source);
    // Offers one batch of the upload run; the outcome of the request and the transfer.
    boost::asio::awaitable<HubTransferRunOutcome> SendUploadAsync(std::shared_ptr<UploadContext> context,
                                                                  std::shared_ptr<QuicPeer> peer,
                                                                  std::shared_ptr<const VirtualBatchMap> map,
                                                                  std::string offeredBatchId);
    // The peer's accepted-batch hook: the batch that will actually be sent, counted and checkpointed.
    boost::asio::awaitable<void> CaptureAcceptedMap(std::shared_ptr<UploadContext> context, VirtualBatchMap map);
    boost::asio::awaitable<ReceiveStoragePolicy> ResolvePolicyAsync(std::string code) const;

    Dependencies m_deps;
    std::shared_ptr<IHubConnectionLadder> m_ladder;
    std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_machineMutex;  // the machine's steps
    HubVisitorMachine m_machine;

    mutable std::mutex m_mutex;  // every field below
    std::optional<CancellationSource> m_run;
    Task<void> m_loop;
    std::string m_code;
    std::shared_ptr<HubClientSignaling> m_signaling;
    std::optional<HubJoinOutcome> m_lastOutcome;
    std::shared_ptr<const PeerInfo> m_owner;
    std::optional<std::string> m_projectName;
    std::optional<Guid> m_projectId;
    std::shared_ptr<IHubLadderTransport> m_transport;
    std::optional<HubLadderResult> m_ladderResult;
    std::shared_ptr<HubFileCatalogClient> m_catalog;

    AsyncSemaphore m_gate{1};
    std::shared_ptr<QuicPeer> m_peer;
    std::vector<std::function<void()>> m_detachers;
    std::optional<CancellationSource> m_operation;
    std::shared_ptr<RunTimeout> m_timeout;
    std::optional<Guid> m_activeTransferId;
    std::optional<HubTransferDirection> m_direction;
    bool m_active = false;
    std::optional<Guid> m_boundItemId;
    std::optional<Guid> m_requestId;
    std::optional<FileTransferStatus> m_statusOverride;
    std::atomic<bool> m_transportClosed{false};
    HubStopAcknowledgementSupport m_stopSupport;
    std::optional<PendingOwnerStop> m_pendingStop;
    std::optional<TaskCompletionSource<HubDownloadResponse>> m_downloadResponse;
    std::optional<HubDownloadResponse> m_receivedDownloadResponse;
    std::optional<TaskCompletionSource<bool>> m_offerAccepted;
    std::optional<PeerWebhookMessage> m_lastWebhook;
    std::optional<TransferFinalizationResult> m_finalization;
    std::optional<std::string> m_completedPath;
    std::optional<std::string> m_errorDetail;
    std::shared_ptr<DownloadContext> m_download;
    std::optional<TaskCompletionSource<HubUploadResponse>> m_uploadResponse;
};

}  // namespace brevantix
