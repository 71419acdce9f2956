#pragma once
// Lifecycle machines of hub hosting and of the owner-member connection: the per-user host
// election, one owned project's registration, the owner's signaling connection, the owner's view
// of one member, and the member's side of one joined hub. Each is driven by its owner under the
// owner's lock (see HubStateMachine).
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class HubHostElectionState : std::int32_t { Electing = 0, Primary = 1, Follower = 2, Stopping = 3, Stopped = 4 };
std::string_view EnumName(HubHostElectionState value);

enum class HubHostElectionTrigger : std::int32_t {
    Won = 0,
    Lost = 1,
    PrimaryExited = 2,
    Stop = 3,
    StopCompleted = 4,
    Restart = 5
};
std::string_view EnumName(HubHostElectionTrigger value);

// Which application instance of the user hosts the hubs. Won: the per-user election lock was taken;
// Lost: another instance holds it (ignored while following); PrimaryExited: the followed instance went
// away. A second Won while Primary is ignored.
class HubHostElectionMachine final : public HubStateMachine<HubHostElectionState, HubHostElectionTrigger> {
public:
    HubHostElectionMachine();
};

enum class HubProjectLifecycleState : std::int32_t {
    Inactive = 0,
    WaitingForHost = 1,
    Registering = 2,
    Online = 3,
    RegistrationRetryDelay = 4,
    RegistrationRejected = 5,
    Unregistering = 6
};
std::string_view EnumName(HubProjectLifecycleState value);

enum class HubProjectLifecycleTrigger : std::int32_t {
    Activate = 0,
    HostAvailable = 1,
    Registered = 2,
    RetryableFailure = 3,
    RetryDelayElapsed = 4,
    RegistrationRejected = 5,
    HostLost = 6,
    Deactivate = 7,
    Unregistered = 8
};
std::string_view EnumName(HubProjectLifecycleTrigger value);

// The registration of one owned project on the owner's signaling connection.
class HubProjectLifecycleMachine final : public HubStateMachine<HubProjectLifecycleState, HubProjectLifecycleTrigger> {
public:
    HubProjectLifecycleMachine();
};

enum class HubHostConnectionState : std::int32_t {
    Stopped = 0,
    Connecting = 1,
    AwaitingReady = 2,
    Online = 3,
    ReconnectDelay = 4,
    AuthenticationRequired = 5,
    Stopping = 7,
    RefreshPending = 8
};
std::string_view EnumName(HubHostConnectionState value);

enum class HubHostConnectionTrigger : std::int32_t {
    ProjectsAvailable = 0,
    SocketOpened = 1,
    Ready = 2,
    ConnectionLost = 3,
    RetryDelayElapsed = 4,
    CredentialsMissing = 5,
    CredentialsAvailable = 6,
    Stop = 8,
    StopCompleted = 9,
    RefreshRequested = 10,
    RefreshCompleted = 11
};
std::string_view EnumName(HubHostConnectionTrigger value);

// The owner's signaling connection, shared by all hosted projects.
class HubHostConnectionMachine final : public HubStateMachine<HubHostConnectionState, HubHostConnectionTrigger> {
public:
    HubHostConnectionMachine();
};

enum class HubOwnerClientState : std::int32_t {
    PendingAuthorization = 0,
    Rejected = 1,
    DirectNegotiation = 2,
    RoleSwapNegotiation = 3,
    RelayNegotiation = 4,
    Browsing = 5,
    Closing = 6,
    Closed = 7,
    Failed = 8
};
std::string_view EnumName(HubOwnerClientState value);

enum class HubOwnerClientTrigger : std::int32_t {
    Allow = 0,
    Deny = 1,
    DirectFailed = 2,
    SwapFailed = 3,
    Connected = 4,
    Removal = 5,
    Stop = 6,
    Fail = 7,
    CloseCompleted = 8
};
std::string_view EnumName(HubOwnerClientTrigger value);

// The owner's view of one member's connection, from the join request to the close. DirectFailed and
// SwapFailed move down the connection ladder: direct, then swapped roles, then relay.
class HubOwnerClientMachine final : public HubStateMachine<HubOwnerClientState, HubOwnerClientTrigger> {
public:
    HubOwnerClientMachine();
};

enum class HubVisitorState : std::int32_t {
    Disconnected = 0,
    OpeningSignaling = 1,
    AwaitingAuthorization = 2,
    AccessDenied = 3,
    DirectNegotiation = 4,
    RoleSwapNegotiation = 5,
    RelayNegotiation = 6,
    Browsing = 7,
    ReconnectDelay = 8,
    Reconnecting = 9,
    Offline = 10,
    AuthenticationRequired = 11,
    Disconnecting = 12,
    Failed = 13
};
std::string_view EnumName(HubVisitorState value);

enum class HubVisitorTrigger : std::int32_t {
    Select = 0,
    Retry = 1,
    SocketOpened = 2,
    Accepted = 3,
    Denied = 4,
    WentOffline = 5,
    Revoked = 6,
    DirectFailed = 7,
    SwapFailed = 8,
    Connected = 9,
    ConnectionLost = 10,
    RetryDelayElapsed = 11,
    ReconnectAttemptFailed = 12,
    Deselect = 13,
    MissingCredentials = 14,
    CredentialsAvailable = 15,
    Fail = 16,
    DisconnectionCompleted = 17
};
std::string_view EnumName(HubVisitorTrigger value);

// The member's side of one joined hub: selection, authorisation, the connection ladder (as on the
// owner's side), browsing, reconnecting and leaving.
class HubVisitorMachine final : public HubStateMachine<HubVisitorState, HubVisitorTrigger> {
public:
    HubVisitorMachine();
};

}  // namespace brevantix
