#pragma once
// The owner instance's single WebSocket to the hub signaling service (role server). It registers every active
// project under its Hub code, routes the members' join traffic to the right project channel and member
// connection, reconnects with backoff (1 s doubling to 15 s, plus 0-499 ms of jitter), waits for the service's
// ready signal, and recycles the socket for a credential refresh once no member connection remains.
//
// Locks, in the order they may be taken: the project lock (activation, deactivation, disposal) > the loop lock
// (the loop task, its cancellation source, the current session) > the state lock (every machine transition of
// the host and of all project channels, both maps, the refresh and connection generations, the refresh signal
// and the last close status). StateChanged of the owner and of every channel is raised while the state lock is
// held: subscribers only read (through the ...Locked forms) and post.
//
// Secrets: a project's server code travels only as the data of "hub_project_register"; the credentials only in
// the connect query. Logs name envelopes by type and projects only by HubLogRef.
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
#include <unordered_map>

#include "app/utils/random_source.hpp"
#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_ipc_records.hpp"
#include "engine/net/hub_signaling_records.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

// The credentials of the owner connection; blank values are left out of the connect query.
struct HubOwnerCredentials {
    std::string Token;
    std::string PublicKey;
    std::string HardwareHash;
    bool operator==(const HubOwnerCredentials&) const = default;
};

// How one socket session ended.
enum class HostSocketOutcome { Disconnected = 0, Refresh = 1 };

class HubOwnerSignaling : public std::enable_shared_from_this<HubOwnerSignaling> {
public:
    class ProjectChannel;
    class OwnerConnection;

    // A member connection's key: (Hub code, connection id), compared ordinally.
    struct ConnectionKey {
        std::string HubCode;
        std::string ConnectionId;
        auto operator<=>(const ConnectionKey&) const = default;
    };
    struct ConnectionKeyHash {
        std::size_t operator()(const ConnectionKey& key) const noexcept;
    };

    // None: nobody is signed in.
    using CredentialsProvider =
        std::function<boost::asio::awaitable<std::optional<HubOwnerCredentials>>(CancellationToken)>;
    using SocketFactory = std::function<std::shared_ptr<IHubSignalingSocket>()>;

    struct Options {
        std::shared_ptr<Clock> Time;      // none: the system clock
        std::shared_ptr<IRandom> Random;  // none: a MersenneRandom seeded from the system
        SocketFactory Sockets;            // none: a HubSignalingSocket on the base URL
    };

    static constexpr std::chrono::seconds kInitialBackoff{1};
    static constexpr std::chrono::seconds kMaximumBackoff{15};
    static constexpr int kJitterMilliseconds = 500;
    static constexpr std::chrono::seconds kReadyWait{15};
    static constexpr std::chrono::seconds kSignedOutPoll{2};
    static constexpr std::chrono::seconds kRegistrationRetry{1};
    static constexpr std::chrono::seconds kUnregisterWait{3};
    static constexpr std::chrono::milliseconds kRecyclePoll{100};

    static std::shared_ptr<HubOwnerSignaling> Create(boost::asio::any_io_executor executor,
                                                     std::string signalingBaseUrl, CredentialsProvider credentials,
                                                     std::function<void()> tokenRejected, Options options = {});
    ~HubOwnerSignaling();
    HubOwnerSignaling(const HubOwnerSignaling&) = delete;
    HubOwnerSignaling& operator=(const HubOwnerSignaling&) = delete;

    // Online or RefreshPending, with a current socket that is open.
    bool IsConnected() const;
    HubHostConnectionState State() const;
    // Raised under the state lock after every host transition.
    Event<HubHostConnectionState>& StateChanged() { return m_stateChanged; }

    // Adds the project to the shared connection and registers it when the service is ready. InvalidOperation
    // "This Hub project is already active in the owner connection." for a second channel with the same code.
    boost::asio::awaitable<void> ActivateProjectAsync(std::shared_ptr<ProjectChannel> channel,
                                                      CancellationToken token = {});
    // Unregisters (waiting at most 3 s for the acknowledgement) and removes the project; its members' waits fail
    // with "project_stopped". Not cancellable.
    boost::asio::awaitable<void> DeactivateProjectAsync(std::shared_ptr<ProjectChannel> channel);
    // Asks for a credential refresh: the socket is recycled once no member connection remains.
    void RequestCredentialRefresh();
    // Forgets one member connection and fails its waits with "connection_closed".
    void RemoveConnection(const std::string& hubCode, const std::string& connectionId);
    // Sends one envelope for the project; "signaling_disconnected" unless the channel is Online and the owner
    // connected.
    boost::asio::awaitable<void> SendProjectMessageAsync(const ProjectChannel& channel, std::string type,
                                                         std::string data,
                                                         std::optional<std::string> connectionId = std::nullopt);
    // Stops everything; member waits fail with "host_stopped". No unregister message is sent.
    boost::asio::awaitable<void> DisposeAsync();

    // The first 12 upper-case hex digits of the SHA-256 of the Hub code: what logs name a project by.
    static std::string HubLogRef(const std::string& hubCode);
    static std::chrono::seconds NextBackoff(std::chrono::seconds backoff);

    // Readers for StateChanged subscribers, which run under the state lock.
    HubHostConnectionState StateLocked() const;
    std::optional<int> LastCloseStatusLocked() const { return m_lastCloseStatus; }

private:
    struct Session;
    struct Snapshot {
        Task<void> Refresh;
        std::int64_t Generation = 0;
    };

    HubOwnerSignaling(boost::asio::any_io_executor executor, std::string signalingBaseUrl,
                      CredentialsProvider credentials, std::function<void()> tokenRejected, Options options);

    void EnsureHostLoopStarted();
    boost::asio::awaitable<void> StopHostLoopAsync();
    boost::asio::awaitable<void> RunHostLoopAsync(CancellationToken token);
    boost::asio::awaitable<HostSocketOutcome> RunSessionAsync(const std::shared_ptr<Session>& session,
                                                              const HubOwnerCredentials& credentials,
                                                              Snapshot pass, std::chrono::seconds& backoff,
                                                              CancellationToken token);
    boost::asio::awaitable<bool> WaitForReconnectAsync(std::chrono::seconds backoff, Task<void> refresh,
                                                       CancellationToken token);
    boost::asio::awaitable<HostSocketOutcome> WaitForDisconnectionOrCredentialRefreshAsync(Task<void> disconnected,
                                                                                         std::int64_t generation,
                                                                                         CancellationToken token);
    boost::asio::awaitable<void> RegisterProjectAsync(std::shared_ptr<ProjectChannel> channel, CancellationToken token);
    boost::asio::awaitable<void> RetryRegistrationAsync(std::shared_ptr<ProjectChannel> channel,
                                                        CancellationToken token);
    void StartRetryRegistration(const std::shared_ptr<ProjectChannel>& channel, CancellationToken token);
    void HandleEnvelope(const std::shared_ptr<Session>& session, const HubSignalingEnvelope& envelope);
    void HandleMemberEnvelope(const std::shared_ptr<Session>& session, const std::shared_ptr<ProjectChannel>& channel,
                              const HubSignalingEnvelope& envelope);
    void HandleDisconnected(const std::shared_ptr<Session>& session, std::optional<int> closeStatus);
    void HandleProjectRegistrationError(const std::shared_ptr<ProjectChannel>& channel, const std::string& code);
    static std::string ParseErrorCode(const HubSignalingEnvelope& envelope);
    void FailProjectConnections(const std::string& hubCode, const std::string& reason);
    void FailAllPending(const std::string& reason);
    void MarkProjectsHostLost();
    boost::asio::awaitable<bool> DelayAsync(Clock::Duration delay, CancellationToken token);
    bool FireHost(HubHostConnectionTrigger trigger);
    bool FireHostLocked(HubHostConnectionTrigger trigger);
    Snapshot CredentialRefreshSnapshot();
    void RequestCredentialRefreshCore();
    void ResetConnectionRejection();
    bool IsCurrent(const std::shared_ptr<Session>& session) const;
    bool IsConnectedLocked(const std::shared_ptr<Session>& session) const;
    bool RefreshPendingLocked() const { return m_refreshGeneration != m_connectionGeneration; }
    bool ProjectMapEmpty() const;

    boost::asio::any_io_executor m_executor;
    std::string m_baseUrl;
    CredentialsProvider m_credentials;
    std::function<void()> m_tokenRejected;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<IRandom> m_random;
    SocketFactory m_sockets;

    AsyncSemaphore m_projectLock;

    mutable std::mutex m_loopMutex;  // loop lock
    Task<void> m_loopTask;
    std::optional<CancellationSource> m_loopSource;
    std::shared_ptr<Session> m_current;

    mutable std::mutex m_stateMutex;  // state lock
    HubHostConnectionMachine m_host;
    std::map<std::string, std::shared_ptr<ProjectChannel>> m_projects;  // by Hub code, in ordinal order
    std::unordered_map<ConnectionKey, std::shared_ptr<OwnerConnection>, ConnectionKeyHash> m_connections;
    TaskCompletionSource<void> m_refreshSignal{"hub credential refresh"};
    std::int64_t m_refreshGeneration = 0;
    std::int64_t m_connectionGeneration = -1;
    std::optional<int> m_lastCloseStatus;

    Event<HubHostConnectionState> m_stateChanged;
};

// One project's registration on the shared connection: its lifecycle machine, its codes, its last error, the
// events its runtime listens to and the wait for it to come online. StateChanged is raised under the owner's
// state lock; JoinRequested and PresenceChanged on the socket's receive loop.
class HubOwnerSignaling::ProjectChannel : public std::enable_shared_from_this<ProjectChannel> {
public:
    // ArgumentException "A valid Hub server code is required." (parameter "serverCode") for an invalid code.
    ProjectChannel(std::shared_ptr<HubOwnerSignaling> owner, std::string serverCode);
    ProjectChannel(const ProjectChannel&) = delete;
    ProjectChannel& operator=(const ProjectChannel&) = delete;

    const std::string& HubCode() const { return m_hubCode; }
    HubOwnerSignaling& Owner() const { return *m_owner; }
    HubProjectLifecycleState State() const;
    std::optional<std::string> LastError() const;

    Event<HubProjectLifecycleState>& StateChanged() { return m_stateChanged; }
    Event<std::shared_ptr<OwnerConnection>>& JoinRequested() { return m_joinRequested; }
    Event<std::string, std::string>& PresenceChanged() { return m_presenceChanged; }  // (connection id, presence)

    // Completes with the first availability the channel and the owner reach; no time limit of its own.
    boost::asio::awaitable<HubProjectAvailabilityResult> WaitForOnlineAsync(CancellationToken token);
    // The online wait's evaluation; none: keep waiting. The caller holds the owner's state lock.
    std::optional<HubProjectAvailabilityResult> EvaluateOnlineLocked() const;
    HubProjectLifecycleState StateLocked() const { return m_machine.State(); }
    std::optional<std::string> LastErrorLocked() const { return m_lastError; }

private:
    friend class HubOwnerSignaling;

    // The steps the owner takes; the ...Locked ones with its state lock held.
    bool FireProjectLocked(HubProjectLifecycleTrigger trigger);
    bool FireProject(HubProjectLifecycleTrigger trigger);
    bool TryBeginRegistrationLocked();
    bool RegistrationRetryableFailureLocked(const std::string& code);
    void HostLostLocked();
    bool BeginDeactivation();
    void Unregistered();
    void CompleteDeactivation();
    Task<void> NewUnregisterAcknowledgementLocked();

    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::string m_serverCode;
    std::string m_hubCode;
    // Under the owner's state lock.
    HubProjectLifecycleMachine m_machine;
    std::optional<std::string> m_lastError;
    std::optional<TaskCompletionSource<void>> m_unregisterAck;

    Event<HubProjectLifecycleState> m_stateChanged;
    Event<std::shared_ptr<OwnerConnection>> m_joinRequested;
    Event<std::string, std::string> m_presenceChanged;
};

// One member's join on one project, identified by the connection id the service assigns: the accept or reject
// answer and the owner's side of the connection ladder's signaling. Every send goes through the owner's
// SendProjectMessageAsync.
class HubOwnerSignaling::OwnerConnection final : public IHubLadderSignaling {
public:
    OwnerConnection(std::shared_ptr<ProjectChannel> channel, std::string connectionId);

    const std::shared_ptr<ProjectChannel>& Channel() const { return m_channel; }
    const std::string& ConnectionId() const { return m_connectionId; }
    // The member's peer info from its first readable "peer_info".
    std::shared_ptr<const PeerInfo> MemberPeerInfo() const;
    // The last code of a "hub_error" for this connection.
    std::optional<std::string> ErrorCode() const;

    boost::asio::awaitable<void> SendAcceptAsync(std::optional<std::string> projectName,
                                                 std::optional<Guid> projectId);
    boost::asio::awaitable<void> SendRejectAsync(std::string reasonCode, std::string displayMessage);
    // Fails every open wait with HubSignalingClosedException(reason); failed waits are observed.
    void FailPending(const std::string& reason);

    // IHubLadderSignaling
    Task<std::string> OfferTask() const override { return m_offer.GetTask(); }
    Task<std::string> AnswerTask() const override { return m_answer.GetTask(); }
    Task<std::string> SwapRolesTask() const override { return m_swap.GetTask(); }
    Task<RelayInfo> RelayInfoTask() const override { return m_relay.GetTask(); }
    boost::asio::awaitable<void> SendOfferAsync(std::string offerJson) override;
    boost::asio::awaitable<void> SendAnswerAsync(std::string answerJson) override;
    boost::asio::awaitable<void> SendSwapRolesAsync(SwapRolesRequest request) override;
    boost::asio::awaitable<void> RequestRelayAsync() override;
    bool IsSignalingConnected() const override;

private:
    friend class HubOwnerSignaling;

    // True when this was the first readable peer info.
    bool TrySetPeerInfo(PeerInfo info);
    void SetErrorCode(std::string code);

    std::shared_ptr<ProjectChannel> m_channel;
    std::string m_connectionId;
    mutable std::mutex m_mutex;  // guards the two below
    std::shared_ptr<const PeerInfo> m_peerInfo;
    std::optional<std::string> m_errorCode;
    TaskCompletionSource<std::string> m_offer{"hub owner offer"};
    TaskCompletionSource<std::string> m_answer{"hub owner answer"};
    TaskCompletionSource<std::string> m_swap{"hub owner swap_roles"};
    TaskCompletionSource<RelayInfo> m_relay{"hub owner relay_info"};
};

}  // namespace brevantix
