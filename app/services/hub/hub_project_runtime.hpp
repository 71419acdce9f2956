#pragma once
// HubProjectRuntime: the owner's side of one active hub project. It keeps the project registered through its
// channel, admits members whose e-mail is on the project's member list, connects to each admitted member through
// the connection ladder (server role) and keeps one HubHostSession per member connection.
//
// Locks: the session lock guards only the session table; SyncRoot (per session) guards that session's machines
// and slot and is taken after the session lock, never before it. No event or handler runs under either: the four
// events are raised after unlocking. Joins, channel-event work and group closes run as observed tasks on the
// runtime's executor; each session's token is linked to the run's token.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/services/hub/hub_host_session.hpp"
#include "app/services/hub/hub_runtime_ports.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class AuditSigningKey;
class HubProjectRepository;
class HubStorageReader;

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
    };

    // A member's control message longer than this is dropped unread.
    static constexpr std::size_t kMaxControlMessageBytes = 64 * 1024;
    // Listing requests of one member answered at once; further ones are dropped until one ends.
    static constexpr int kMaxPendingCatalogRequests = 32;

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
    // Routes one control message of the member by its prefix.
    void OnHubMessage(const std::shared_ptr<HubHostSession>& session, const std::string& message);

    // Awaits the send; logs a failure at Debug and swallows it.
    static boost::asio::awaitable<void> SafeSendAsync(boost::asio::awaitable<void> send);

private:
    HubProjectRuntime(Guid projectId, Dependencies dependencies);

    void OnJoinRequested(const std::shared_ptr<IHubJoinConnection>& connection);
    void Subscribe();
    void Unsubscribe();
    std::optional<HubProject> CurrentProject() const;
    CancellationToken RunToken() const;
    // Takes the session's place in the table; returns the session it replaced.
    std::shared_ptr<HubHostSession> StoreSession(const std::shared_ptr<HubHostSession>& session);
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

    const Guid m_projectId;
    const Guid m_runId;
    Dependencies m_deps;

    mutable std::mutex m_stateMutex;  // guards the project, the run's source and the subscriptions
    std::optional<HubProject> m_project;
    std::optional<CancellationSource> m_run;
    uint64_t m_stateHandler = 0;
    uint64_t m_joinHandler = 0;
    uint64_t m_presenceHandler = 0;

    mutable std::mutex m_sessionMutex;  // session lock
    std::unordered_map<std::string, std::shared_ptr<HubHostSession>> m_sessions;

    Event<> m_runtimeChanged;
    Event<> m_monitoringChanged;
    Event<> m_pendingChanged;
    Event<> m_activityChanged;
};

}  // namespace brevantix
