#pragma once
// HubRuntimeManager: hub hosting for one user inside one application instance. The host election makes one
// instance of the user primary; while this instance is, the manager keeps one project runtime per active project
// of the signed-in owner, hosts the broker and answers the other instances. While it is a follower it keeps a
// guest link to the primary, mirrors the primary's snapshot and forwards events, commands and diagnostics.
//
// Locks: the gate lock (a plain mutex) guards the runtime table, the monitoring state, the mirrored snapshot and
// the member-side transfer directions (this window's and, on the primary, each follower's); it is held only for
// copies and look-ups, never across a wait. The client-activity semaphore keeps one report to the primary in
// flight. The sync semaphore serialises account changes,
// synchronisations and pending removals; it may be held while the gate lock is taken, never the reverse. No event
// is raised under either. Events are raised on the thread of the code that causes them.
//
// Lifetime: made with Create; background work holds the manager. StopAsync ends hosting; after it only the
// read-only members answer.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/hub/hosting/hub_managed_runtime.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_ipc_records.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

class HubActivityStore;
class HubHostElection;
class HubIpcBroker;
class HubMemberRepository;
class HubPostWebhookRetryService;
class HubProjectRepository;
class HubTransferStore;
class WebhookNotifier;

class HubRuntimeManager final : public IHubRuntimeManager, public std::enable_shared_from_this<HubRuntimeManager> {
public:
    struct Options {
        std::chrono::milliseconds ReconcileInterval{30'000};
        // Whether an account is signed in at construction.
        bool SignedIn = false;
        // The sender of manual webhook retries; none: one over a new webhook client.
        std::shared_ptr<WebhookNotifier> Webhooks;
        std::shared_ptr<Clock> Time;  // none: the system clock
    };

    static constexpr auto kDefaultOnlineLimit = std::chrono::seconds(15);
    static constexpr auto kFollowerConnectLimit = std::chrono::milliseconds(500);
    static constexpr auto kSnapshotRequestLimit = std::chrono::seconds(2);
    static constexpr auto kAvailabilityConnectRetry = std::chrono::milliseconds(100);
    static constexpr auto kCommandReplyLimit = std::chrono::seconds(30);
    static constexpr auto kDiagnosticsReplyLimit = std::chrono::seconds(12);
    static constexpr auto kPruneInterval = std::chrono::minutes(1);

    // `projects` opens the database that the stores the manager makes open too.
    static std::shared_ptr<HubRuntimeManager> Create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<HubHostElection> election,
                                                     std::shared_ptr<HubIpcBroker> broker,
                                                     std::shared_ptr<const HubProjectRepository> projects,
                                                     HubRuntimeFactory factory, Options options);
    ~HubRuntimeManager() override;
    HubRuntimeManager(const HubRuntimeManager&) = delete;
    HubRuntimeManager& operator=(const HubRuntimeManager&) = delete;

    // ---- lifecycle and role
    // The election's first decision, Primary or Follower.
    boost::asio::awaitable<HubHostElectionState> StartAsync(CancellationToken token);
    boost::asio::awaitable<void> StopAsync() override;
    boost::asio::awaitable<void> DisposeAsync() { return StopAsync(); }
    HubHostElectionState ElectionState() const override;
    const Guid& InstanceId() const;

    // ---- account, projects and members
    // An empty or white-space e-mail signs out. With force, every runtime restarts even when nothing changed.
    boost::asio::awaitable<void> SetAccountAsync(std::optional<std::string> email, bool force) override;
    boost::asio::awaitable<void> SynchronizeAsync(CancellationToken token = {});
    boost::asio::awaitable<void> NotifyProjectChangedAsync(Guid projectId, std::string eventKind,
                                                           CancellationToken token = {});
    // Limit none: 15 s.
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(
        Guid projectId, std::optional<std::chrono::milliseconds> limit = std::nullopt, CancellationToken token = {});
    // `email` already trimmed and lower-cased.
    boost::asio::awaitable<void> MemberRemovedAsync(Guid projectId, std::string email);
    // This instance's runtimes, in table order; empty on a follower.
    std::vector<HubProjectRuntimeInfo> HostedRuntimes() const;
    HubRuntimeSnapshot GetSnapshot() override;
    // The latest snapshot accepted from the primary (followers only).
    std::optional<HubRuntimeSnapshot> MirroredSnapshot() const override;

    // ---- server monitor
    // Each call takes the next sequence number of the epoch.
    HubServerMonitoringSnapshot GetServerSnapshot();
    boost::asio::awaitable<HubServerCommandResult> ExecuteServerCommandAsync(HubServerCommand command,
                                                                             CancellationToken token = {}) override;
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                           CancellationToken token = {}) override;
    Guid MonitoringEpoch() const;

    // ---- the broker's handlers (public for the exchange tests)
    boost::asio::awaitable<std::optional<HubIpcEnvelope>> HandleGuestMessageAsync(HubIpcEnvelope envelope,
                                                                                  CancellationToken token);
    void OnBrokerEvent(const HubIpcEnvelope& envelope);
    boost::asio::awaitable<void> ConnectFollowerAsync(CancellationToken token = {});
    void ApplyPrimarySnapshot(HubRuntimeSnapshot snapshot);
    // A pending refresh; the start-up flag makes unfinished rows resumable first.
    boost::asio::awaitable<void> RefreshServerPendingSafelyAsync(bool startup);

    // ---- the window's forms
    boost::asio::awaitable<void> StartAsync() override;
    boost::asio::awaitable<void> NotifyAccountChangedAsync() override;
    boost::asio::awaitable<void> NotifyProjectChangedAsync(std::string projectId, std::int64_t revision,
                                                           std::string reason) override;
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(std::string projectId,
                                                                                  std::int64_t revision) override;
    boost::asio::awaitable<void> MemberRemovedAsync(std::string projectId, std::int64_t revision,
                                                    std::string email) override;
    boost::asio::awaitable<void> NotifyClientTransferActivityAsync(
        std::optional<HubTransferDirection> direction) override;
    std::vector<HostedProjectInfo> HostedProjects() const override;
    std::optional<std::string> RemoteClientTransferWakeReason() const override;

    // The largest "snapshot" line a follower can read.
    static std::size_t MaxFollowerFrameBytes();
    // The copy sent to followers: transfer nodes left out first, then the oldest pending rows, until its
    // envelope fits `maxBytes`; `omitted` says what was left out.
    static HubIpcEnvelope BuildSnapshotEnvelope(const HubRuntimeSnapshot& snapshot, const Guid& instanceId,
                                                std::size_t maxBytes, std::string* omitted = nullptr);

private:
    struct Entry {
        std::shared_ptr<IHubManagedRuntime> Runtime;
        std::uint64_t Changed = 0, Monitoring = 0, Pending = 0, Activity = 0;
    };

    HubRuntimeManager(boost::asio::any_io_executor executor, std::shared_ptr<HubHostElection> election,
                      std::shared_ptr<HubIpcBroker> broker, std::shared_ptr<const HubProjectRepository> projects,
                      HubRuntimeFactory factory, Options options);
    void Wire();

    bool IsPrimary() const;
    CancellationToken LifetimeToken() const;
    boost::asio::awaitable<void> OnBecamePrimaryAsync();
    boost::asio::awaitable<void> OnLosingPrimaryAsync();
    // The projects whose runtime was started or stopped, for PublishActivationChangesAsync once the sync semaphore
    // is released.
    boost::asio::awaitable<std::vector<Guid>> SynchronizeCoreAsync(CancellationToken token);
    boost::asio::awaitable<void> PublishActivationChangesAsync(std::vector<Guid> projectIds);
    boost::asio::awaitable<void> StartRuntimeAsync(HubProject project, CancellationToken token);
    boost::asio::awaitable<void> StopAllRuntimesAsync();
    static boost::asio::awaitable<void> SafeStopAsync(std::shared_ptr<IHubManagedRuntime> runtime);
    boost::asio::awaitable<void> ReconcileLoopAsync(CancellationToken token);
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsurePrimaryProjectOnlineAsync(Guid projectId,
                                                                                         CancellationToken token);
    boost::asio::awaitable<void> WaitForHostingRoleAsync(CancellationToken token);
    boost::asio::awaitable<void> ConnectFollowerForAvailabilityAsync(CancellationToken token);
    std::shared_ptr<IHubManagedRuntime> FindRuntime(const Guid& projectId) const;
    // The runtime table's runtimes, in table order (a copy).
    std::vector<std::shared_ptr<IHubManagedRuntime>> Runtimes() const;
    boost::asio::awaitable<void> PublishProjectEventAsync(Guid projectId, std::string eventKind);
    boost::asio::awaitable<void> ApplyProjectEventAsync(Guid projectId, std::string eventKind, CancellationToken token);
    boost::asio::awaitable<void> NotifyPrimaryAccountChangedAsync();
    void OnRuntimeChanged();
    void Attach(Entry& entry);
    static void Detach(Entry& entry);
    void RaiseReconnecting(const HubRuntimeSnapshot& mirrored);
    boost::asio::awaitable<std::optional<HubIpcEnvelope>> HandleEnsureOnlineRequestAsync(HubIpcEnvelope request,
                                                                                         CancellationToken token);

    // ---- monitor
    // The snapshot as followers get it; a Warning names what was left out, once until that changes.
    HubIpcEnvelope FollowerEnvelope(const HubRuntimeSnapshot& snapshot);
    boost::asio::awaitable<void> BroadcastSnapshotAsync(CancellationToken token = {});
    void BroadcastSnapshotSafely();
    boost::asio::awaitable<void> BroadcastSnapshotSafelyAsync();
    void PublishActivityChanged();
    void StartPendingRefresh();
    boost::asio::awaitable<void> RefreshServerPendingCoreAsync(bool startup);
    boost::asio::awaitable<HubServerCommandResult> ExecutePrimaryServerCommandAsync(HubServerCommand command,
                                                                                    CancellationToken token);
    boost::asio::awaitable<HubServerCommandResult> RemovePendingWithoutRuntimeAsync(HubServerCommand command,
                                                                                    CancellationToken token);
    boost::asio::awaitable<HubServerCommandResult> ExecutePrimaryDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                  CancellationToken token);
    boost::asio::awaitable<HubIpcEnvelope> HandleServerCommandAsync(HubIpcEnvelope request, CancellationToken token);
    boost::asio::awaitable<HubIpcEnvelope> HandleDiagnosticsCommandAsync(HubIpcEnvelope request,
                                                                         CancellationToken token);

    // ---- member-side transfers of the followers
    // Reports this window's direction to the primary (nothing on the primary or without a link); failures are
    // logged at Debug and dropped.
    boost::asio::awaitable<void> PublishClientTransferActivitySafelyAsync(CancellationToken token);
    HubIpcEnvelope HandleClientTransferActivity(const HubIpcEnvelope& envelope);
    void OnGuestDisconnected(const Guid& connectionId);
    void ClearRemoteClientTransfers();
    // The activity entry of a pending removal, and the removal of its upload staging folder (never throws).
    static std::optional<HubActivityEntry> RemovalActivity(const HubTransferSessionRecord& row,
                                                           const std::string& projectName);
    static boost::asio::awaitable<void> DeleteRemovedStagingAsync(std::optional<std::string> stagingPath,
                                                                  std::optional<std::string> saveFolder);
    // Starts `operation` on the executor, holding the manager until it ends.
    void Background(boost::asio::awaitable<void> operation, std::string description);

    const boost::asio::any_io_executor m_executor;
    const std::shared_ptr<HubHostElection> m_election;
    const std::shared_ptr<HubIpcBroker> m_broker;
    const std::shared_ptr<const HubProjectRepository> m_projects;
    const HubRuntimeFactory m_factory;
    Options m_options;
    std::shared_ptr<HubTransferStore> m_transfers;
    std::shared_ptr<HubActivityStore> m_activity;
    std::shared_ptr<HubMemberRepository> m_members;
    std::shared_ptr<HubPostWebhookRetryService> m_webhookRetry;

    AsyncSemaphore m_sync{1};
    AsyncSemaphore m_pendingGate{1};
    AsyncSemaphore m_broadcastGate{1};
    AsyncSemaphore m_clientActivity{1};

    mutable std::mutex m_gate;  // gate lock
    std::vector<Entry> m_runtimes;
    std::optional<CancellationSource> m_lifetime;
    Task<void> m_reconcile;
    std::optional<std::string> m_accountEmail;
    bool m_signedIn = false;
    int m_announcedActive = -1;
    Guid m_epoch;
    std::int64_t m_sequence = 0;
    std::vector<HubServerTransferInfo> m_pending;
    std::optional<std::string> m_historyError;
    DateTimeOffset m_nextPrune{};
    std::optional<HubRuntimeSnapshot> m_mirrored;
    HubSnapshotOrdering m_ordering;
    std::string m_lastOmitted;
    std::atomic<bool> m_stopped{false};
    std::optional<HubTransferDirection> m_ownDirection;
    std::map<Guid, HubTransferDirection> m_remoteTransfers;  // guest connection id -> direction (primary only)
    bool m_hosting = false;                                  // between the broker's start and stop of hosting

    std::uint64_t m_electionHandler = 0;
    std::uint64_t m_brokerHandler = 0;
    std::uint64_t m_webhookHandler = 0;
    std::uint64_t m_guestHandler = 0;
};

}  // namespace brevantix
