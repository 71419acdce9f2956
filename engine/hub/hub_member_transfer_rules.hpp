#pragma once
// How a member relates the owner's transfer replies and pushed states to its running transfer. Pure rules:
// the visitor session holds the values and acts on the outcomes.
#include <optional>

#include "engine/core/guid.hpp"
#include "engine/hub/hub_transfer_records.hpp"

namespace brevantix {

// The ids by which the member knows its running transfer. An all-zero id stands for none.
struct HubMemberRunningTransfer {
    Guid TransferId{};
    Guid RequestTransferId{};               // the transfer id of the request in flight
    std::optional<Guid> SavedTransferId{};  // from the accepted download response
    std::optional<HubTransferDirection> Direction{};  // none while the member does not know it
    std::optional<Guid> AwaitedActionId{};            // the Defer whose acknowledgement the member waits for

    // Whether a transfer id is about this transfer: it equals the running id, the request's id or the saved
    // id. The all-zero id matches nothing.
    bool Matches(const Guid& transferId) const;
    // Whether a download or upload response answers the request in flight: its id is all zero (the owner
    // answers the request at hand) or equals the running transfer's id.
    bool IsAnsweredBy(const Guid& responseTransferId) const;
};

// What the member knows of the owner's stop acknowledgements.
class HubStopAcknowledgementSupport {
public:
    enum class Value { Unknown, Supported, NotSupported };

    Value Get() const { return m_value; }
    // A download or upload response: true means supported; false means not supported, but only while unknown.
    void ObserveResponse(bool supportsStopAcknowledgement);
    // A pushed transfer state: true means supported; false changes nothing.
    void ObserveState(bool supportsStopAcknowledgement);
    // Whether to wait for the acknowledgement of a Defer: not when support is known to be absent.
    bool WaitsForAcknowledgement() const { return m_value != Value::NotSupported; }

private:
    Value m_value = Value::Unknown;
};

enum class HubTransferStateEffect {
    None,
    StopAcknowledged,  // the awaited stop acknowledgement arrived: the wait completes
    RemovedByOwner,    // the owner removed a pending transfer other than the running one: raise the notice
    DeferredByOwner,   // the owner stopped the running transfer: the attempt stops as Deferring and is cancelled
};

struct HubTransferStateOutcome {
    bool SupportsStopAcknowledgement = false;  // record support (apply to HubStopAcknowledgementSupport)
    HubTransferStateEffect Effect = HubTransferStateEffect::None;
    bool operator==(const HubTransferStateOutcome&) const = default;
};

// The member's rules for a received HubTransferState, in order; `running` is none without a running transfer.
//  1. SupportsStopAcknowledgement true is recorded whatever else holds.
//  2. ReadyToResume with an ActionId is an acknowledgement: it completes the wait only when the transfer
//     matches, its Direction equals the running transfer's known one and the ActionId is the awaited one;
//     otherwise it is ignored.
//  3. CancelledByOwner with the error code exactly "removed_by_owner" about a transfer other than the running
//     one raises the removal notice.
//  4. ReadyToResume with "deferred_by_owner" about the running transfer defers it.
HubTransferStateOutcome ApplyHubTransferState(const HubTransferState& state,
                                              const std::optional<HubMemberRunningTransfer>& running);

}  // namespace brevantix
