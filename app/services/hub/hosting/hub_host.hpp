#pragma once
// What the main window's view model uses of hub hosting: the host and its runtime manager. HubHost
// (hub_hosting.hpp) implements these.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_ipc_records.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_server_commands.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {

class IHubCatalogListing;
struct PeerInfo;
class QuicPeer;
class IHubVisitorTransfers;
struct ReceivePolicyNotice;

// One project this instance hosts (or mirrors from the primary instance).
struct HostedProjectInfo {
    std::string ProjectId;
    std::string Name;
    int ClientCount = 0;
};

// Thread-safety: every member may be called from any thread; events may be raised on worker threads.
class IHubRuntimeManager {
public:
    virtual ~IHubRuntimeManager() = default;

    virtual boost::asio::awaitable<void> StartAsync() = 0;
    virtual boost::asio::awaitable<void> StopAsync() = 0;
    // Sets the signed-in account (none when signed out); rescan re-reads the projects.
    virtual boost::asio::awaitable<void> SetAccountAsync(std::optional<std::string> email, bool rescan) = 0;
    // Tells the primary instance that the signed-in account changed.
    virtual boost::asio::awaitable<void> NotifyAccountChangedAsync() = 0;
    virtual boost::asio::awaitable<void> NotifyProjectChangedAsync(std::string projectId, std::int64_t revision,
                                                                   std::string reason) = 0;
    virtual boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(std::string projectId,
                                                                                        std::int64_t revision) = 0;
    virtual boost::asio::awaitable<void> MemberRemovedAsync(std::string projectId, std::int64_t revision,
                                                            std::string email) = 0;
    virtual boost::asio::awaitable<void> NotifyClientTransferActivityAsync(
        std::optional<HubTransferDirection> direction) = 0;

    virtual std::vector<HostedProjectInfo> HostedProjects() const = 0;
    virtual HubHostElectionState ElectionState() const = 0;
    // Why member transfers of other instances keep the computer awake; none when there are none.
    virtual std::optional<std::string> RemoteClientTransferWakeReason() const = 0;

    // The server monitor: this instance's snapshot (the primary's own state; empty lists on a follower), the
    // primary's snapshot as a follower last accepted it, and the commands, which a follower forwards.
    virtual HubRuntimeSnapshot GetSnapshot() = 0;
    virtual std::optional<HubRuntimeSnapshot> MirroredSnapshot() const = 0;
    virtual boost::asio::awaitable<HubServerCommandResult> ExecuteServerCommandAsync(HubServerCommand command,
                                                                                     CancellationToken token) = 0;
    virtual boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                   CancellationToken token) = 0;

    Event<HubHostElectionState> ElectionStateChanged;
    Event<> HostedProjectsChanged;
    Event<int> ActiveProjectsChanged;
    Event<HubRuntimeSnapshot> SnapshotChanged;
    Event<bool> AccountRefreshRequested;
    Event<> ActivityChanged;
    Event<> RemoteClientTransfersChanged;
};

// A member's session with a joined hub of another instance: the join loop, its state, what the owner's
// acceptance told, and the events of the connection. Events may be raised on worker threads, except the state
// that SelectAsync reports on the calling thread.
class IHubVisitorSession {
public:
    virtual ~IHubVisitorSession() = default;

    // Starts joining the hub unless a join loop runs; reports the new state at once and returns.
    virtual boost::asio::awaitable<void> SelectAsync(JoinedHub hub) = 0;
    // Stops joining, closes signaling and the peer, and ends in Disconnected.
    virtual boost::asio::awaitable<void> DeselectAsync() = 0;
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;

    virtual HubVisitorState State() const = 0;
    // True only while browsing over the relay.
    virtual bool IsRelayActive() const = 0;
    // The normalised code of the hub being joined; empty before the first selection.
    virtual std::string JoinedCode() const = 0;
    // What the owner's acceptance told: the owner's peer information (none before an accepted join), the
    // project's name and id.
    virtual std::shared_ptr<const PeerInfo> AcceptedOwner() const = 0;
    virtual std::optional<std::string> ProjectName() const = 0;
    virtual std::optional<Guid> ProjectId() const = 0;
    // The owner's reason of the last refusal; none when the last join was not refused or gave no reason.
    virtual std::optional<std::string> RefusalMessage() const = 0;
    // The catalog of the current connection (a new one per connection); none while not connected.
    virtual std::shared_ptr<IHubCatalogListing> CatalogListing() const = 0;
    // The live peer connection; none while there is none.
    virtual std::shared_ptr<QuicPeer> CurrentPeer() const = 0;
    // The transfer half of the session; none where the session runs no transfers.
    virtual IHubVisitorTransfers* Transfers() { return nullptr; }

    Event<HubVisitorState> StateChanged;
    // A notice about the UDP port in use, once a connection is established.
    Event<std::string> ConnectionNotice;
    // The owner removed a saved transfer of this hub that is not the running one.
    Event<Guid> PendingTransferRemoved;
    Event<ReceivePolicyNotice> ReceivePolicyNoticeReceived;
    Event<std::optional<Guid>, PeerWebhookMessage> WebhookStateChanged;
};

struct AccountRecord;

// What the hub host compares of the account record: the e-mail and the workspace facts its tokens carry.
struct HubAccountSnapshot {
    std::optional<std::string> Email;  // trimmed and lower-case; none when blank
    bool HasWorkspace = false;
    std::optional<std::int32_t> WorkspaceId;
    std::optional<bool> IsActive;
    std::optional<bool> InternalOnly;
    std::optional<bool> BlockAnonymous;
    std::optional<bool> AuditLogging;
    std::optional<std::string> PublicName;
    std::optional<std::string> LogoUrl;

    static HubAccountSnapshot From(const AccountRecord& record);
    bool operator==(const HubAccountSnapshot&) const = default;
};

class IHubHost {
public:
    virtual ~IHubHost() = default;

    virtual IHubRuntimeManager& Runtime() = 0;
    virtual boost::asio::awaitable<void> StopAsync() = 0;
    // A new, not yet started session; each call makes an independent one. Shared: the session's own work holds it.
    virtual std::shared_ptr<IHubVisitorSession> CreateVisitorSession() = 0;
    // The application's account record was refreshed. True when the snapshot differs from the last one: the
    // cached token is then dropped and the owner connection asked to renew its credentials.
    virtual bool ApplyAccountChange(const HubAccountSnapshot& snapshot) = 0;
};

}  // namespace brevantix
