/*
 * Decides which monitoring snapshot replaces another and which history error is shown, and
 * supplies the JSON starting values and log texts of the records. Supersedes answers whether an
 * incoming snapshot is taken; NextShownHistoryError works out the error that follows from the
 * exchange. ReconnectingCopy is built to fit both: its higher sequence gets it accepted and its
 * error is then shown. The functions keep no state of their own.
 */
#include "engine/hub/hub_monitoring_records.hpp"

#include <array>
#include <cmath>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

namespace {

// Enumerations of other layers that have no EnumName of their own; their names in numeric order.
constexpr std::array<std::string_view, 2> kDirectionNames = {"Download", "Upload"};
constexpr std::array<std::string_view, 4> kPauseInitiatorNames = {"None", "Local", "Remote", "Both"};
constexpr std::array<std::string_view, 4> kStorageStateNames = {"Available", "WaitingForLocal", "WaitingForPeer",
                                                                "WaitingForBoth"};
constexpr std::array<std::string_view, 4> kApprovalStateNames = {"None", "Inspecting", "AwaitingConfirmation", "Ready"};
constexpr std::array<std::string_view, 3> kRouteNames = {"Unknown", "Direct", "Relay"};

// Shortest round-trip form; a value JSON cannot hold (never stored by producers) still prints.
std::string DoubleText(double value) {
    return std::isfinite(value) ? FormatJsonDouble(value) : std::to_string(value);
}

}  // namespace

std::string_view HubConnectionInfo::PathLabel() const {
    return RelayUsed ? hub_monitoring_text::RelayActive : hub_monitoring_text::DirectConnection;
}

// Never yields Unknown, although kRouteNames has a name for it: a connection without relay counts
// as direct.
ConnectionRouteStatus HubConnectionInfo::Route() const {
    return RelayUsed ? ConnectionRouteStatus::Relay : ConnectionRouteStatus::Direct;
}

bool HubServerMonitoringSnapshot::Supersedes(const HubServerMonitoringSnapshot& held,
                                             const HubServerMonitoringSnapshot& incoming) {
    // Epochs have no order, so a difference is enough: epoch A at 9 gives way to epoch B at 1,
    // while a second 9 or a late 8 of epoch A is refused.
    return incoming.Epoch != held.Epoch || incoming.Sequence > held.Sequence;
}

std::optional<std::string> HubServerMonitoringSnapshot::NextShownHistoryError(
    const std::optional<std::string>& shown, const HubServerMonitoringSnapshot* previous,
    const HubServerMonitoringSnapshot& next) {
    if (next.HistoryError) return next.HistoryError;
    // An error from elsewhere stays: with "X" shown and "Y" in previous, a next without error
    // keeps "X"; with "Y" shown, it clears. A null previous clears nothing.
    if (previous && previous->HistoryError && shown == previous->HistoryError) return std::nullopt;
    return shown;
}

HubServerMonitoringSnapshot HubServerMonitoringSnapshot::ReconnectingCopy() const {
    HubServerMonitoringSnapshot copy = *this;
    // The copy shares its lists with the source and their vectors are const, so the two live lists
    // are replaced rather than emptied.
    copy.Connections = std::make_shared<const std::vector<HubConnectionInfo>>();
    copy.Active = std::make_shared<const std::vector<HubServerTransferInfo>>();
    // The epoch stays the same, so without this step Supersedes would refuse the copy: 12 becomes
    // 13.
    copy.Sequence = Sequence + 1;
    copy.HistoryError = std::string(hub_monitoring_text::HostReconnecting);
    return copy;
}

// The resets cover the members whose code default is not already empty. A new member with such a
// default needs a reset here too, or a document lacking it would read as that default. Nodes
// becomes a null list, not an empty one.
HubServerTransferInfo JsonRecordEmptyOf(std::type_identity<HubServerTransferInfo>) {
    HubServerTransferInfo empty;
    empty.ProjectName.reset();
    empty.ClientName.reset();
    empty.Summary.reset();
    empty.Nodes.reset();
    return empty;
}

// SessionId needs a reset here, unlike in HubServerTransferInfo, because its default is an empty
// text rather than an absent one.
HubConnectionInfo JsonRecordEmptyOf(std::type_identity<HubConnectionInfo>) {
    HubConnectionInfo empty;
    empty.ProjectName.reset();
    empty.SessionId.reset();
    empty.ClientName.reset();
    empty.Diagnostics.reset();
    return empty;
}

// HistoryError is absent by default and needs no reset.
HubServerMonitoringSnapshot JsonRecordEmptyOf(std::type_identity<HubServerMonitoringSnapshot>) {
    HubServerMonitoringSnapshot empty;
    empty.Connections.reset();
    empty.Active.reset();
    empty.Pending.reset();
    return empty;
}

std::string ToString(const HubServerTransferInfo& v) {
    // Held in locals because Add gets views of them; both outlive the chain below. An absent
    // RemainingSeconds prints as empty text.
    const std::string speed = DoubleText(v.SpeedBytesPerSecond);
    const std::string remaining = v.RemainingSeconds ? DoubleText(*v.RemainingSeconds) : std::string();
    return hub_format::RecordText("HubServerTransferInfo")
        .Add("ProjectId", v.ProjectId)
        .Add("ProjectName", v.ProjectName)
        .Add("TransferId", v.TransferId)
        .Add("AttemptId", v.AttemptId)
        .Add("SessionId", v.SessionId)
        .Add("MemberRef", v.MemberRef)
        .Add("ClientName", v.ClientName)
        .AddNamed("Direction", v.Direction, kDirectionNames)
        .Add("State", v.State)
        .AddNamed("PauseInitiator", v.PauseInitiator, kPauseInitiatorNames)
        .AddNamed("StorageState", v.StorageState, kStorageStateNames)
        .AddNamed("ReceiveApprovalState", v.ReceiveApprovalState, kApprovalStateNames)
        .Add("Summary", v.Summary)
        .Add("VirtualPath", v.VirtualPath)
        .Add("BytesTransferred", v.BytesTransferred)
        .Add("TotalBytes", v.TotalBytes)
        .Add("FileCount", std::int64_t{v.FileCount})
        .Add("SpeedBytesPerSecond", std::string_view(speed))
        .Add("RemainingSeconds", std::string_view(remaining))
        .Add("StartedAtUtc", v.StartedAtUtc)
        .Add("UpdatedAtUtc", v.UpdatedAtUtc)
        .Add("DisplayMessage", v.DisplayMessage)
        .Add("ClientConnected", v.ClientConnected)
        .AddList("Nodes", "HubTransferNodeRef", v.Nodes)
        .Finish();
}

// Diagnostics appears as a type name or as nothing; its values stay out of the text. PathLabel and
// Route are computed at the call, so they agree with RelayUsed.
std::string ToString(const HubConnectionInfo& v) {
    return hub_format::RecordText("HubConnectionInfo")
        .Add("ProjectId", v.ProjectId)
        .Add("ProjectName", v.ProjectName)
        .Add("SessionId", v.SessionId)
        .Add("ClientName", v.ClientName)
        .Add("RelayUsed", v.RelayUsed)
        .Add("Diagnostics", std::string_view(v.Diagnostics ? "ConnectionDiagnosticsSnapshot" : ""))
        .Add("RelayActivityEventKey", v.RelayActivityEventKey)
        .Add("PathLabel", v.PathLabel())
        .AddNamed("Route", v.Route(), kRouteNames)
        .Finish();
}

std::string ToString(const HubServerMonitoringSnapshot& v) {
    return hub_format::RecordText("HubServerMonitoringSnapshot")
        .AddList("Connections", "HubConnectionInfo", v.Connections)
        .Add("Epoch", v.Epoch)
        .Add("Sequence", v.Sequence)
        .AddList("Active", "HubServerTransferInfo", v.Active)
        .AddList("Pending", "HubServerTransferInfo", v.Pending)
        .Add("HistoryError", v.HistoryError)
        .Finish();
}

}  // namespace brevantix
