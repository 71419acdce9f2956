#pragma once
// Lifecycle machines of hub transfers: one transfer row, the single transfer slot of a visitor
// session, the owner's transfer slot for one member session, and the loading of one node of the
// remote file tree.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class HubTransferItemState : std::int32_t {
    Queued = 0,
    Gathering = 1,
    Preparing = 2,
    PreChecking = 3,
    AwaitingApproval = 4,
    Transferring = 5,
    Paused = 6,
    Finalizing = 7,
    PostProcessing = 8,
    Completed = 9,
    CancelledByUser = 10,
    CancelledByOwner = 11,
    Failed = 12,
    Deferring = 13,
    ReadyToResume = 14,
    Cancelling = 15,
    WaitingForReconnect = 16
};
std::string_view EnumName(HubTransferItemState value);

enum class HubTransferItemTrigger : std::int32_t {
    ReconnectRequested = 0,
    StopAutoResume = 1,
    Begin = 2,
    PreCheckBegin = 3,
    Approved = 4,
    Rejected = 5,
    DataStarted = 6,
    Pause = 7,
    Resume = 8,
    DataComplete = 9,
    PostBegin = 10,
    PostEnd = 11,
    CancelByUser = 12,
    CancelByOwner = 13,
    Fail = 14,
    Retry = 15,
    Reset = 16,
    Defer = 17,
    Deferred = 18,
    SessionLost = 19,
    Recover = 20,
    CancelComplete = 21
};
std::string_view EnumName(HubTransferItemTrigger value);

// One hub transfer row or owner-side transfer. The creator gives the initial state (a restored row
// passes ReadyToResume for a transient saved state). No rule leads into Preparing: a machine is there
// only when created there. Callers that expect a refusal test with CanFire first.
class HubTransferItemMachine final : public HubStateMachine<HubTransferItemState, HubTransferItemTrigger> {
public:
    explicit HubTransferItemMachine(HubTransferItemState initial);
};

enum class HubSessionTransferState : std::int32_t { Idle = 0, Busy = 1, Draining = 2 };
std::string_view EnumName(HubSessionTransferState value);

enum class HubSessionTransferTrigger : std::int32_t { Acquire = 0, Drain = 1, Release = 2, Released = 3 };
std::string_view EnumName(HubSessionTransferTrigger value);

// The single transfer slot of a visitor session; only Released ends a drain.
class HubSessionTransferMachine final : public HubStateMachine<HubSessionTransferState, HubSessionTransferTrigger> {
public:
    HubSessionTransferMachine();
};

enum class HubOwnerTransferState : std::int32_t {
    Idle = 0,
    Preparing = 1,
    Accepting = 2,
    Draining = 3,
    Transferring = 4
};
std::string_view EnumName(HubOwnerTransferState value);

enum class HubOwnerTransferTrigger : std::int32_t {
    Begin = 0,
    AcceptOffer = 1,
    DrainPreparation = 2,
    StartStreaming = 3,
    Finish = 4
};
std::string_view EnumName(HubOwnerTransferTrigger value);

// The owner's transfer slot for one member session: at most one transfer in preparation or flight.
class HubOwnerTransferMachine final : public HubStateMachine<HubOwnerTransferState, HubOwnerTransferTrigger> {
public:
    HubOwnerTransferMachine();
};

enum class HubRemoteNodeState : std::int32_t {
    Unloaded = 0,
    Loading = 1,
    Loaded = 2,
    Reloading = 3,
    Failed = 4,
    ReloadQueued = 5,
    Stale = 6
};
std::string_view EnumName(HubRemoteNodeState value);

enum class HubRemoteNodeTrigger : std::int32_t {
    Expand = 0,
    Loaded = 1,
    Reload = 2,
    Failed = 3,
    Retry = 4,
    Reconnect = 5,
    Invalidate = 6
};
std::string_view EnumName(HubRemoteNodeTrigger value);

// Loading the children of one node of the remote file tree. An invalidation while loading queues a
// reload (ReloadQueued), where a further invalidation reenters.
class HubRemoteNodeMachine final : public HubStateMachine<HubRemoteNodeState, HubRemoteNodeTrigger> {
public:
    HubRemoteNodeMachine();
};

}  // namespace brevantix
