#pragma once
// HubProjectRuntime: the owner's side of one active hub project. It keeps the project registered through its
// channel, admits members whose e-mail is on the project's member list, connects to each admitted member through
// the connection ladder (server role) and keeps one HubHostSession per member connection.
//
// Locks: the session lock guards only the session table; SyncRoot (per session) guards that session's machines
// and slot and is taken after the session lock, never before it. The monitor lock guards the monitored transfers,
// the pending activity and the history error; it is taken after SyncRoot, never before it. No event or handler
// runs under any of them: the four events are raised after unlocking, and a handler that a lock holder makes run
// only posts. Joins, channel-event work and group closes run as observed tasks on the
// runtime's executor; each session's token is linked to the run's token.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/services/hub/hosting/hub_host_session.hpp"
#include "app/services/hub/owner/hub_runtime_ports.hpp"
#include "app/services/hub/owner/hub_transfer_policy.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_server_commands.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/transfer/control_queue_limits.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

class AuditSigningKey;
class HubProjectRepository;
class HubStorageReader;
class HubTransferStore;
struct HubDownloadRequest;
struct HubDownloadResponse;
struct HubUploadResponse;
struct HubTransferResumeRequest;
struct FileOfferDecision;
class WebhookPhaseRunner;
struct VirtualBatchMap;
struct VirtualSelectionSource;
struct WebhookNotificationResult;
struct WebhookTransferPayload;
struct WebhookTransferContext;
struct TransferFinalizationResult;

// The runtime manager's view.
class IHubProjectRuntime {
public:
    virtual ~IHubProjectRuntime() = default;
    virtual boost::asio::awaitable<void> StartAsync(HubProject project, CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> StopAsync() = 0;
    virtual boost::asio::awaitable<std::optional<HubProject>> GetLiveProjectAsync() = 0;
    virtual boost::asio::awaitable<void> CloseSessionsForEmailAsync(std::string email) = 0;
    virtual boost::asio::awaitable<void> ReconcileMembersAsync() = 0;
    virtual Guid ProjectId() const = 0;
    virtual std::string Name() const = 0;
    virtual int ClientCount() const = 0;
    virtual Event<>& RuntimeChanged() = 0;
};

// The server monitor's view.
class IHubServerProjectRuntime {
public:
    virtual ~IHubServerProjectRuntime() = default;
    virtual Guid ProjectId() const = 0;
    virtual std::string Name() const = 0;
    virtual std::vector<std::shared_ptr<HubHostSession>> Sessions() const = 0;
    virtual std::vector<HubConnectionInfo> Connections() const = 0;
    virtual boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                   CancellationToken token) = 0;
    virtual Event<>& MonitoringChanged() = 0;
    virtual Event<>& PendingChanged() = 0;
    virtual Event<>& ActivityChanged() = 0;
};

class HubProjectRuntime final : public IHubProjectRuntime,
                                public IHubServerProjectRuntime,
                                public std::enable_shared_from_this<HubProjectRuntime> {
public:
    struct Dependencies {
        boost::asio::any_io_executor Executor;
        std::shared_ptr<IHubMemberDirectory> Members;
        std::shared_ptr<const HubProjectRepository> Projects;
        // The STUN server setting, handed unchanged to every ladder run.
        std::string StunServer;
        std::shared_ptr<IHubRuntimeChannel> Channel;
        // None: one HubConnectionLadder with default options, shared by all joins.
        std::shared_ptr<IHubConnectionLadder> Ladder;
        // The host's audit signing identity, applied to every member peer.
        std::shared_ptr<AuditSigningKey> SigningKey;
        // Handed to each member catalog; none: the shared reader.
        HubStorageReader* StorageReader = nullptr;
        // Where the settings document is loaded from at each attachment; none: the application database.
        std::optional<std::string> SettingsConnectionString;
        // Now, for monitoring, rows and activity; none: the system clock.
        std::shared_ptr<brevantix::Clock> Clock;
        // The webhook settings of the project's transfers; none: HubTransferPolicy::ForProject on the
        // application database.
        std::function<HubTransferPolicy(const HubProject&)> TransferPolicy;
        // Runs the webhooks of uploads; none: one over a new webhook client.
        std::shared_ptr<WebhookPhaseRunner> Webhooks;
        // Called where a probe of a member's upload destination reads the disk ("resolve", "allowed", "write",
        // "exists"), on the thread that reads it; none: nothing. Tests hold a probe there as a hung share would.
        std::function<void(std::string_view probe)> DestinationProbeHook;
        // The bound of every member peer's outgoing control queue.
        ControlQueueLimits ControlQueue;
    };

    // One monitored owner transfer: what the server monitor shows of it and what its outcome entry is built
    // from. Every member is guarded by the runtime's monitor lock; Info() and Snapshot() take it themselves.
    class OwnerTransfer {
    public:
        OwnerTransfer(std::mutex& monitor, HubServerTransferInfo info, HubTransferItemState initial)
            : Machine(initial), Current(std::move(info)), m_monitor(monitor) {}
        OwnerTransfer(const OwnerTransfer&) = delete;
        OwnerTransfer& operator=(const OwnerTransfer&) = delete;

        HubServerTransferInfo Info() const;
        // Info with the item machine's current state.
        HubServerTransferInfo Snapshot() const;

        struct PeerHandlers {
            std::uint64_t TransferState = 0, Initiation = 0, Storage = 0, Finalizing = 0, Approval = 0, Notice = 0;
        };

        HubTransferItemMachine Machine;
        // Replaced as a whole, never changed in place.
        HubServerTransferInfo Current;
        std::vector<std::string> ItemNames;  // at most 100
        std::optional<std::string> WebhookNote;
        std::optional<ProgressInfo> LastProgress;
        PeerHandlers Handlers;
        std::optional<ReceivePolicyNotice> LastNotice;  // never of kind Overwrite
        std::optional<FileTransferStatus> RecordedOutcome;
        std::optional<HubActivityEntry> CompletionEntry;
        // The data is in and published: only the transfer's own handler settles it from here on.
        bool Published = false;
        int KeyCounter = 0;
        std::optional<brevantix::Clock::TimePoint> LastNotification;

    private:
        std::mutex& m_monitor;
    };

    // A member's control message longer than this is dropped unread.
    static constexpr std::size_t kMaxControlMessageBytes = 64 * 1024;
    // Listing requests of one member answered at once; further ones are dropped until one ends.
    static constexpr int kMaxPendingCatalogRequests = 32;
    // Live sessions of one member e-mail (a newer knock closes the oldest) and of the whole project (a knock
    // beyond is refused as a busy owner).
    static constexpr std::size_t kMaxSessionsPerMember = 2;
    static constexpr std::size_t kMaxLiveSessions = 64;
    // Download requests and transfer actions of one member handled at once (a download holds one while it runs).
    static constexpr int kMaxPendingTransferMessages = 8;

    static constexpr const char* kEmailNotAllowedText =
        "Your email address is not on this project's allowed list. Ask the project's creator to add you to the "
        "project's members.";

    static std::shared_ptr<HubProjectRuntime> Create(Guid projectId, Dependencies dependencies);
    HubProjectRuntime(const HubProjectRuntime&) = delete;
    HubProjectRuntime& operator=(const HubProjectRuntime&) = delete;

    // Subscribes to the channel and activates the project; a second call while started does nothing. When the
    // activation fails the subscriptions are removed and the failure rethrown; the project stays set.
    boost::asio::awaitable<void> StartAsync(HubProject project, CancellationToken token) override;
    // Cancels the run, closes every session with "project_stopped", deactivates the project and unsubscribes,
    // each step even when an earlier one failed; then rethrows the first failure. Returns at once when not started.
    boost::asio::awaitable<void> StopAsync() override;
    // The project row, re-read; the last known project when the row is gone or cannot be read.
    boost::asio::awaitable<std::optional<HubProject>> GetLiveProjectAsync() override;
    // Closes, all at once, the sessions whose normalised e-mail equals the normalised `email`, with
    // "member_removed".
    boost::asio::awaitable<void> CloseSessionsForEmailAsync(std::string email) override;
    // Closes with "member_removed" every session whose e-mail is blank or no longer on the member list.
    boost::asio::awaitable<void> ReconcileMembersAsync() override;

    Guid ProjectId() const override { return m_projectId; }
    const Guid& RunId() const { return m_runId; }
    std::string Name() const override;
    bool IsStarted() const;
    // Sessions in Browsing.
    int ClientCount() const override;
    std::vector<std::shared_ptr<HubHostSession>> Sessions() const override;
    // One entry for every browsing session with a peer.
    std::vector<HubConnectionInfo> Connections() const override;
    // Runs or cancels the connection diagnostics of one browsing member.
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                           CancellationToken token) override;

    Event<>& RuntimeChanged() override { return m_runtimeChanged; }
    Event<>& MonitoringChanged() override { return m_monitoringChanged; }
    Event<>& PendingChanged() override { return m_pendingChanged; }
    Event<>& ActivityChanged() override { return m_activityChanged; }

    // One join, from the member check to Browsing or the session's close.
    boost::asio::awaitable<void> HandleJoinAsync(std::shared_ptr<IHubJoinConnection> connection,
                                                 CancellationToken token);
    void ApplyConnectionPhase(const std::shared_ptr<HubHostSession>& session, HubConnectionPhase phase);
    void OnPresenceChanged(const std::string& connectionId, const std::string& presence);
    void OnSignalingStateChanged(HubProjectLifecycleState state);

    // Closes one session; a session already closing or closed is left alone. A failure to dispose the
    // transport reaches the caller after the close has completed.
    boost::asio::awaitable<void> StopSessionAsync(std::shared_ptr<HubHostSession> session, std::string reason);
    boost::asio::awaitable<void> StopAllSessionsAsync(std::string reason);
    // Closes every session that is not Browsing.
    boost::asio::awaitable<void> FailNegotiatingSessionsAsync(std::string reason);
    // Gives a connected session its catalog, tells the member it is ready and re-sends the removal notices.
    boost::asio::awaitable<void> AttachCatalogAsync(std::shared_ptr<HubHostSession> session, HubProject project,
                                                    CancellationToken token);
    // Answers one "HUB_FS_LIST_REQUEST:" from the member's catalog; a malformed request gets no answer.
    boost::asio::awaitable<void> RespondToCatalogRequestAsync(std::shared_ptr<HubHostSession> session,
                                                              std::string message, CancellationToken token);
    // One "HUB_FS_INVALIDATED:" with the catalog's revision, to a browsing member.
    boost::asio::awaitable<void> InvalidateSessionCatalogAsync(std::shared_ptr<HubHostSession> session,
                                                               std::optional<std::string> parentToken);
    // One "HUB_FS_INVALIDATED:" with `revision` to every browsing member.
    boost::asio::awaitable<void> SendInvalidatedAsync(std::int32_t revision);
    // The "removed_by_owner" notice of one transfer.
    boost::asio::awaitable<void> NotifyRemovedTransferAsync(std::shared_ptr<HubHostSession> session, Guid transferId,
                                                            HubTransferDirection direction);
    // ---- the router of member messages (hub_project_runtime_router.cpp)
    // Routes one control message of the member by its prefix to the handler of its kind.
    void OnHubMessage(const std::shared_ptr<HubHostSession>& session, const std::string& message);
    // A member's request, parsed, with what serving it needs from the session (read by the router).
    template <class Request>
    struct MemberRequest {
        std::shared_ptr<QuicPeer> Peer;
        std::shared_ptr<HubFileCatalogService> Catalog;
        Guid MemberId;
        Request Message;
    };

    // Awaits the send; logs a failure at Debug and swallows it.
    static boost::asio::awaitable<void> SafeSendAsync(boost::asio::awaitable<void> send);

    // ---- monitored owner transfers (hub_project_runtime_monitoring.cpp)
    // Takes the session's slot and starts monitoring the transfer; false when the slot is busy.
    bool TryBeginMonitoredTransfer(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                   HubTransferDirection direction);
    // The session's monitored transfer; none when there is none or (with an id) it is another transfer's.
    std::shared_ptr<OwnerTransfer> FindOwnerTransfer(const std::shared_ptr<HubHostSession>& session,
                                                     std::optional<Guid> transferId = std::nullopt) const;
    // The caller holds the monitor lock.
    bool OwnsTracker(const HubHostSession& session, const std::shared_ptr<OwnerTransfer>& ownerTransfer) const;
    void UpdateOwnerProgress(const std::shared_ptr<HubHostSession>& session,
                             const std::shared_ptr<OwnerTransfer>& ownerTransfer, const ProgressInfo& progress);
    void UpdateOwnerPeerState(const std::shared_ptr<HubHostSession>& session,
                              const std::shared_ptr<OwnerTransfer>& ownerTransfer, const QuicPeer& peer);
    void UpdateOwnerStorage(const std::shared_ptr<HubHostSession>& session,
                            const std::shared_ptr<OwnerTransfer>& ownerTransfer, TransferStorageState state);
    void FireOwnerPhase(const std::shared_ptr<HubHostSession>& session,
                        const std::shared_ptr<OwnerTransfer>& ownerTransfer, HubTransferItemTrigger trigger);
    // deferCheckpoint: HubTransferStore::UpsertDeferringCheckpointAsync in place of UpsertAsync.
    boost::asio::awaitable<void> UpsertOwnerRecordAsync(HubTransferSessionRecord record, CancellationToken token = {},
                                                        bool deferCheckpoint = false);
    // The stored row of record.TransferId already holds the record but for its State and UpdatedAtUtc: only those
    // two are written, then the monitored transfer follows the record as after UpsertOwnerRecordAsync.
    boost::asio::awaitable<void> SetOwnerRecordStateAsync(HubTransferSessionRecord record,
                                                          CancellationToken token = {});
    void FollowOwnerRecord(const HubTransferSessionRecord& record);
    boost::asio::awaitable<void> DeleteOwnerRecordAsync(Guid transferId, HubTransferSide side,
                                                        CancellationToken token = {});
    // Records the monitored transfer's one outcome entry; later calls for the same transfer do nothing.
    void FinishOwnerOutcome(const std::shared_ptr<HubHostSession>& session, Guid transferId, FileTransferStatus status,
                            std::optional<std::string> detail);
    // Ends the monitoring and frees the slot when the slot holds `transferId`; otherwise does nothing.
    void EndMonitoredTransfer(const std::shared_ptr<HubHostSession>& session, Guid transferId);
    // Saves an interrupted transfer's row as resumable or failed; never throws. A published transfer is left to
    // its handler.
    boost::asio::awaitable<void> SaveUnfinishedOwnerAsync(std::shared_ptr<HubHostSession> session, Guid transferId);
    // Marks the session's monitored transfer published (its data is in): a session close no longer settles it.
    void MarkOwnerTransferPublished(const std::shared_ptr<HubHostSession>& session, Guid transferId);
    // Whether the session's monitored transfer of `transferId` is published.
    bool IsOwnerTransferPublished(const std::shared_ptr<HubHostSession>& session, Guid transferId) const;
    static boost::asio::awaitable<void> SendStopAcknowledgementAsync(std::shared_ptr<QuicPeer> peer, Guid transferId,
                                                                     HubTransferDirection direction,
                                                                     std::optional<Guid> actionId);
    // "Stopped by creator", "Stopped by client" or "Interrupted".
    static std::string OwnerStopDetail(const HubHostSession& session);
    // The running monitored transfers, oldest first.
    std::vector<HubServerTransferInfo> ActiveTransfers() const;

    // ---- activity
    HubActivityEntry BuildActivity(const OwnerTransfer& ownerTransfer, std::string_view keyPart,
                                   HubActivityCategory category, HubActivitySeverity severity, std::string summary,
                                   std::optional<std::string> detail, std::optional<std::string> markdown) const;
    void QueueActivity(HubActivityEntry entry);
    boost::asio::awaitable<void> PersistActivityAfterAsync(Task<void> previous);
    // Completes once every entry queued so far had its pass.
    Task<void> FlushMonitoringAsync() const;
    std::optional<std::string> HistoryError() const;
    void RecordPortFallback(const std::shared_ptr<HubHostSession>& session, std::string message);
    // A member connected through the relay: its entry, then one automatic diagnostics run whose reports replace
    // the entry's report.
    void RecordRelayConnection(const std::shared_ptr<HubHostSession>& session, const CancellationToken& token);
    std::string RelayActivityEventKey(const HubHostSession& session) const;
    void RecordOwnerWebhook(const std::shared_ptr<HubHostSession>& session, Guid transferId, std::string keyPart,
                            HubActivitySeverity severity, std::string summary, std::optional<std::string> detail,
                            std::optional<std::string> markdown, std::optional<std::string> note);
    // Stores a post-transfer webhook that was not accepted, with its payload, for a manual retry. Fails only when
    // the transfer is no longer monitored; a store failure shows as HistoryError.
    boost::asio::awaitable<void> RetainPostWebhookFailureAsync(std::shared_ptr<HubHostSession> session,
                                                               Guid transferId, std::string webhookUrl,
                                                               WebhookTransferPayload payload,
                                                               WebhookNotificationResult result);
    // The webhook runner's observer of one upload and its channel to the member (hub_owner_webhooks.hpp).
    class HubOwnerWebhookObserver;
    class HubPeerWebhookChannel;
    // "{bytes} bytes · {seconds} seconds[ · {speed} bytes/s average]", grouped with "," whatever the user's locale.
    static std::string OutcomeStatistics(std::int64_t bytes, double seconds, std::optional<double> averageSpeed);

    // ---- downloads (hub_project_runtime_downloads.cpp)
    // Answers one "HUB_DOWNLOAD_REQUEST:" and, once accepted, streams the batch and settles the owner row.
    boost::asio::awaitable<void> RespondToDownloadRequestAsync(std::shared_ptr<HubHostSession> session,
                                                               MemberRequest<HubDownloadRequest> read,
                                                               CancellationToken token);
    // Builds the row from the saved one (or none); none when it refused.
    using OwnerRecordFactory = std::function<boost::asio::awaitable<std::optional<HubTransferSessionRecord>>(
        std::optional<HubTransferSessionRecord>)>;
    using OwnerReject = std::function<boost::asio::awaitable<void>(std::string code, std::string text)>;
    // The checks and the row shared by downloads, uploads and resumes; none when it refused (through `reject`).
    // They run under the runtime's gate; a factory that probes linked storage (`factoryProbesStorage`) runs
    // outside it, with the slot's batch attached first so that no other session takes the same batch meanwhile.
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> PrepareOwnerBatchAsync(
        std::shared_ptr<HubHostSession> session, Guid transferId, HubTransferDirection direction, std::string batchId,
        OwnerRecordFactory recordFactory, OwnerReject reject, CancellationToken token,
        const HubDownloadRequest* downloadRequest, bool factoryProbesStorage = false);
    boost::asio::awaitable<void> RunOwnerDownloadAsync(std::shared_ptr<HubHostSession> session,
                                                       HubTransferSessionRecord row,
                                                       std::shared_ptr<const VirtualBatchMap> batchMap,
                                                       std::vector<std::string> sourcePaths,
                                                       std::optional<std::string> expectedBatchId,
                                                       CancellationToken token, bool rowStored = false);
    static boost::asio::awaitable<bool> SafeSendDownloadResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                      HubDownloadResponse response);
    // Sends one transfer response; false (with a Debug line naming `what`) when the peer is gone or closing.
    static boost::asio::awaitable<bool> SafeSendTransferResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                      std::string message, std::string_view what);
    // "Project files", the one source's path with "/" separators, or "{count} selected items".
    static std::string DescribeSources(const std::vector<VirtualSelectionSource>& sources);
    bool IsAuthorizedRecord(const std::optional<HubTransferSessionRecord>& row, const HubHostSession& session) const;
    // Whether another session's slot holds the transfer (as its active or requested id).
    bool IsTransferActiveElsewhere(const std::shared_ptr<HubHostSession>& session, Guid transferId) const;

    // ---- uploads (hub_project_runtime_uploads.cpp)
    // An accepted upload whose batch offer has not come by then frees the slot.
    static constexpr std::chrono::seconds kUploadOfferWait{60};
    // Answers one "HUB_UPLOAD_REQUEST:"; once accepted the slot waits for the member's batch offer.
    boost::asio::awaitable<void> RespondToUploadRequestAsync(std::shared_ptr<HubHostSession> session,
                                                             MemberRequest<HubUploadRequest> read,
                                                             CancellationToken token);
    // Lets go of the session's pending upload after its peer refused the offer as it arrived.
    boost::asio::awaitable<void> ReleaseRefusedUploadOfferAsync(std::shared_ptr<HubHostSession> session);
    boost::asio::awaitable<void> WatchForStalledUploadOfferAsync(std::shared_ptr<HubHostSession> session,
                                                                 Guid transferId, CancellationToken token);
    // Decides the member's batch offer through `decision` (or a rejection), receives and settles the row.
    boost::asio::awaitable<void> AcceptPendingUploadAsync(std::shared_ptr<HubHostSession> session, std::string batchId,
                                                          std::int32_t fileCount, std::int64_t totalBytes,
                                                          std::string manifestJson,
                                                          TaskCompletionSource<FileOfferDecision> decision,
                                                          CancellationToken token);
    static boost::asio::awaitable<bool> SafeSendUploadResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                    HubUploadResponse response);
    // What the offer's guard undoes once the offer has ended, however it ended.
    struct UploadOfferCleanup {
        std::uint64_t FinalizedHandler = 0;
        bool Done = false;
    };
    // The offer's checks, webhook, receive and settling; throws what it does not handle itself.
    boost::asio::awaitable<void> DecideUploadOfferAsync(std::shared_ptr<HubHostSession> session,
                                                        std::shared_ptr<QuicPeer> peer, PendingHubUpload pending,
                                                        std::string batchId, std::int32_t fileCount,
                                                        std::int64_t totalBytes, std::string manifestJson,
                                                        TaskCompletionSource<FileOfferDecision>& decision,
                                                        CancellationToken token, UploadOfferCleanup& cleanup);
    // Removes the offer's peer hooks, saves an unfinished row and frees the slot; once.
    boost::asio::awaitable<void> CleanUpUploadOfferAsync(std::shared_ptr<HubHostSession> session,
                                                         std::shared_ptr<QuicPeer> peer, Guid transferId,
                                                         UploadOfferCleanup& cleanup);
    // A completed upload's result, post-transfer webhook, outcome and catalog refresh, without the session's
    // cancellation; only `runToken` ends the webhook call and the refresh early.
    boost::asio::awaitable<void> SettlePublishedUploadAsync(std::shared_ptr<HubHostSession> session,
                                                            std::shared_ptr<QuicPeer> peer, Guid transferId,
                                                            HubTransferSessionRecord row,
                                                            std::optional<WebhookTransferContext> context,
                                                            std::optional<TransferFinalizationResult> finalization,
                                                            CancellationToken runToken);

    // ---- resumes (hub_project_runtime_resume.cpp)
    // Answers one "HUB_TRANSFER_RESUME:": restarts a saved download, or re-arms a saved upload for its offer.
    boost::asio::awaitable<void> RespondToTransferResumeAsync(std::shared_ptr<HubHostSession> session,
                                                              MemberRequest<HubTransferResumeRequest> read,
                                                              CancellationToken token);
    boost::asio::awaitable<void> ResumeOwnerDownloadAsync(std::shared_ptr<HubHostSession> session,
                                                          HubTransferResumeRequest request, HubTransferSessionRecord row,
                                                          std::vector<VirtualSelectionSource> sources,
                                                          std::optional<std::string> lease, OwnerReject reject,
                                                          CancellationToken token);
    static boost::asio::awaitable<void> SendResumeRejectionAsync(std::shared_ptr<QuicPeer> peer,
                                                                 HubTransferResumeRequest request, std::string code,
                                                                 std::string text);

    // ---- owner commands (hub_project_runtime_commands.cpp)
    // Pause, Resume or Defer of the member's running transfer, or the removal of a pending one; a command that no
    // longer matches what the owner saw is refused with a "Refresh and try again" text.
    boost::asio::awaitable<HubServerCommandResult> ExecuteTransferCommandAsync(HubServerCommand command,
                                                                               CancellationToken token);
    // The removal of a saved, pending owner row, checked against its update time to the tick.
    boost::asio::awaitable<HubServerCommandResult> RemovePendingOwnerTransferAsync(HubServerCommand command,
                                                                                   CancellationToken token);

    // ---- gathering and member actions (hub_project_runtime_actions.cpp)
    CancellationSource BeginGather(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                   const CancellationToken& token);
    void EndGather(const std::shared_ptr<HubHostSession>& session, Guid transferId, CancellationSource& gather);
    // A "HUB_GATHER_CANCEL:" of the member; malformed ones are ignored.
    void HandleGatherCancel(const std::shared_ptr<HubHostSession>& session, const std::string& message);
    // A "HUB_TRANSFER_ACTION:" of the member (save for later or cancel).
    boost::asio::awaitable<void> HandleTransferActionAsync(std::shared_ptr<HubHostSession> session,
                                                           std::string message, CancellationToken token);
    boost::asio::awaitable<void> SaveOwnerFailureAsync(Guid transferId, std::string code, std::string detail,
                                                       CancellationToken token, FileTransferStatus fallbackStatus);
    // Deletes a ".bx_part_" staging folder inside `saveFolder` (its links removed, never followed); never throws.
    static void DeleteStagingFolder(const std::optional<std::string>& path,
                                    const std::optional<std::string>& saveFolder);
    static bool IsAuthorizationLeaseValid(const std::optional<std::string>& presented,
                                          const std::optional<std::string>& stored);
    HubTransferPolicy TransferPolicyFor(const HubProject& project) const { return m_deps.TransferPolicy(project); }

private:
    HubProjectRuntime(Guid projectId, Dependencies dependencies);

    void OnJoinRequested(const std::shared_ptr<IHubJoinConnection>& connection);
    void Subscribe();
    void Unsubscribe();
    std::optional<HubProject> CurrentProject() const;
    CancellationToken RunToken() const;
    // Takes the session's place in the table; returns the session it replaced.
    // Stores the session unless the table holds kMaxLiveSessions others already; `replaced` gets a session of the
    // same id it replaced.
    bool TryStoreSession(const std::shared_ptr<HubHostSession>& session, std::shared_ptr<HubHostSession>& replaced);
    // The other sessions of the session's member e-mail beyond kMaxSessionsPerMember - 1, oldest first.
    std::vector<std::shared_ptr<HubHostSession>> SurplusMemberSessions(const std::shared_ptr<HubHostSession>& session) const;
    // Removes the table entry when it is this session (disposing its catalog); false when it was not there.
    bool RemoveSession(const std::shared_ptr<HubHostSession>& session);
    bool IsInTable(const std::shared_ptr<HubHostSession>& session) const;
    void RaiseSessionChanged();
    void AttachPeerEvents(const std::shared_ptr<HubHostSession>& session);
    static void DetachPeerEvents(HubHostSession& session);
    boost::asio::awaitable<void> NotifyRemovedTransfersAsync(std::shared_ptr<HubHostSession> session,
                                                             CancellationToken token);
    boost::asio::awaitable<void> StopEachAsync(std::vector<std::shared_ptr<HubHostSession>> sessions,
                                               std::string reason);
    // One handler of a member's transfer message, run with the session's token.
    using TransferMessageHandler = boost::asio::awaitable<void> (HubProjectRuntime::*)(
        std::shared_ptr<HubHostSession> session, std::string message, CancellationToken token);
    // Answers a listing request unless kMaxPendingCatalogRequests of the session's are in progress.
    void RouteCatalogRequest(const std::shared_ptr<HubHostSession>& session, const std::string& message);
    // Runs `handler` as a transfer handler unless kMaxPendingTransferMessages of the session's are in progress.
    void RouteTransferMessage(const std::shared_ptr<HubHostSession>& session, const std::string& message,
                              std::string_view prefix, TransferMessageHandler handler);
    // The preamble of the member's download, upload and resume requests: `message` parsed as a `Request` with the
    // session's peer, catalog and member. None, and no answer, when the peer or the catalog is gone, the project
    // can no longer be read, or the member garbled the message (its own time-out ends the request).
    template <class Request>
    boost::asio::awaitable<std::optional<MemberRequest<Request>>> ReadMemberRequestAsync(
        std::shared_ptr<HubHostSession> session, std::string message);
    template <class Request>
    using MemberRequestHandler = boost::asio::awaitable<void> (HubProjectRuntime::*)(
        std::shared_ptr<HubHostSession> session, MemberRequest<Request> read, CancellationToken token);
    // Reads the request (ReadMemberRequestAsync) and hands it to `Handler`; a TransferMessageHandler.
    template <class Request, MemberRequestHandler<Request> Handler>
    boost::asio::awaitable<void> ServeMemberRequestAsync(std::shared_ptr<HubHostSession> session, std::string message,
                                                         CancellationToken token);
    // Starts one transfer handler of a session (a request or an offer); StopAsync waits for the running ones.
    void SpawnTransferHandler(boost::asio::awaitable<void> handler, std::string description);
    // Completes once every transfer handler started so far has ended.
    boost::asio::awaitable<void> WaitForTransferHandlersAsync();

    DateTimeOffset UtcNow() const { return m_deps.Clock->UtcNow(); }
    std::string ProjectRef() const;
    void RaiseMonitoring() { m_monitoringChanged.Raise(); }
    void QueueActivityLocked(HubActivityEntry entry);
    // The caller holds the session's SyncRoot.
    void StartRelayDiagnosticsLocked(const std::shared_ptr<HubHostSession>& session, const CancellationToken& token);
    // FinishOwnerOutcome with the session's action fields read by the caller (who may hold SyncRoot).
    void FinishOwnerOutcomeFor(const HubHostSession& session, Guid transferId, FileTransferStatus status,
                               std::optional<std::string> detail, std::optional<HubTransferActionKind> action,
                               int stopRequestedBy, const std::shared_ptr<QuicPeer>& peer);
    void SubscribeOwnerTransfer(const std::shared_ptr<HubHostSession>& session,
                                const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                const std::shared_ptr<QuicPeer>& peer);
    // The owner's Defer of a checked transfer; the caller holds the session's command gate.
    boost::asio::awaitable<HubServerCommandResult> DeferOwnerTransferAsync(std::shared_ptr<HubHostSession> session,
                                                                           std::shared_ptr<OwnerTransfer> monitored,
                                                                           std::shared_ptr<QuicPeer> peer,
                                                                           HubServerCommand command);
    // The member-facing refusal of a download request.
    boost::asio::awaitable<void> RefuseDownloadAsync(std::shared_ptr<HubHostSession> session,
                                                     std::shared_ptr<QuicPeer> peer, const HubDownloadRequest& request,
                                                     Guid transferId, std::shared_ptr<OwnerTransfer> monitored,
                                                     std::string code, std::string text);
    boost::asio::awaitable<void> RespondToDownloadCoreAsync(std::shared_ptr<HubHostSession> session,
                                                            std::shared_ptr<QuicPeer> peer,
                                                            std::shared_ptr<HubFileCatalogService> catalog,
                                                            HubDownloadRequest request, Guid transferId,
                                                            std::shared_ptr<OwnerTransfer> monitored,
                                                            CancellationToken token);

    const Guid m_projectId;
    const Guid m_runId;
    Dependencies m_deps;

    std::shared_ptr<HubTransferStore> m_store;
    // The one-slot gate of the owner-row checks and of batch preparation.
    AsyncSemaphore m_transferGate{1};

    mutable std::mutex m_monitorMutex;  // monitor lock
    std::unordered_map<std::string, std::shared_ptr<OwnerTransfer>> m_ownerTransfers;  // by session id
    std::map<std::string, HubActivityEntry> m_pendingActivity;                         // by event key
    Task<void> m_activityChain;  // invalid until the first pass: nothing to wait for
    std::optional<std::string> m_historyError;

    mutable std::mutex m_stateMutex;  // guards the project, the run's source and the subscriptions
    std::optional<HubProject> m_project;
    std::optional<CancellationSource> m_run;
    uint64_t m_stateHandler = 0;
    uint64_t m_joinHandler = 0;
    uint64_t m_presenceHandler = 0;

    mutable std::mutex m_sessionMutex;  // session lock
    std::unordered_map<std::string, std::shared_ptr<HubHostSession>> m_sessions;

    std::mutex m_handlerMutex;                   // guards m_transferHandlers
    std::vector<Task<void>> m_transferHandlers;  // the running ones, and ended ones not yet pruned

    Event<> m_runtimeChanged;
    Event<> m_monitoringChanged;
    Event<> m_pendingChanged;
    Event<> m_activityChanged;
};

// The member's text for a project source that could not be read: a locked file by its project path,
// a vanished source by its own text, anything else as changed files.
std::string SanitizeOwnerSourceFailure(const std::exception_ptr& failure,
                                       const std::shared_ptr<const std::vector<HubTransferSourceDescriptor>>& sources);

}  // namespace brevantix
