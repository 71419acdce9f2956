#pragma once
// The server monitor's records: one row per owner-side hub transfer (live or saved), one row per connected
// visitor session, and the snapshot of all rows of all hosted projects, with their JSON forms in the core
// context (snake_case names, every member written in declaration order, nulls included).
//
// A default-constructed record holds the code defaults ("Unknown client", "Project files", new empty lists, a
// new empty diagnostics snapshot); reading a document starts from the empty value of every member instead, so a
// member the document lacks reads as null, 0, false or the empty GUID. A changed copy is a plain copy with
// members assigned: it shares the lists of its source. Equality compares texts ordinally, times by instant,
// the diagnostics snapshot by value and lists by identity.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/transfer_records.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_transfer_machines.hpp"
#include "engine/hub/hub_transfer_payload.hpp"
#include "engine/net/connection_diagnostics.hpp"
#include "engine/transfer/pause_initiator.hpp"

namespace brevantix {

namespace hub_monitoring_text {
inline constexpr std::string_view UnknownClient = "Unknown client";
inline constexpr std::string_view FormerClient = "Former client";
inline constexpr std::string_view ProjectFiles = "Project files";
inline constexpr std::string_view RelayActive = "Relay active";
inline constexpr std::string_view DirectConnection = "Direct connection";
inline constexpr std::string_view HistoryUnavailable =
    "Could not load server transfer history. Your transfers continue running.";
inline constexpr std::string_view HostReconnecting = "The Hub host is reconnecting.";
}  // namespace hub_monitoring_text

// One owner-side hub transfer: a live attempt or a saved transfer.
struct HubServerTransferInfo {
    using NodeList = std::shared_ptr<const std::vector<HubTransferNodeRef>>;

    Guid ProjectId{};
    std::optional<std::string> ProjectName = std::string();
    Guid TransferId{};
    Guid AttemptId{};                        // empty on saved rows
    std::optional<std::string> SessionId{};  // absent on saved rows
    std::optional<std::string> MemberRef{};
    std::optional<std::string> ClientName = std::string(hub_monitoring_text::UnknownClient);
    HubTransferDirection Direction = HubTransferDirection::Download;  // seen from the member
    HubTransferItemState State = HubTransferItemState::Queued;
    brevantix::PauseInitiator PauseInitiator = brevantix::PauseInitiator::None;  // seen from the owner
    TransferStorageState StorageState = TransferStorageState::Available;
    brevantix::ReceiveApprovalState ReceiveApprovalState = brevantix::ReceiveApprovalState::None;
    std::optional<std::string> Summary = std::string(hub_monitoring_text::ProjectFiles);
    std::optional<std::string> VirtualPath{};
    std::int64_t BytesTransferred = 0;
    std::int64_t TotalBytes = 0;
    std::int32_t FileCount = 0;
    double SpeedBytesPerSecond = 0;  // written as "speed"
    std::optional<double> RemainingSeconds{};
    DateTimeOffset StartedAtUtc{};
    DateTimeOffset UpdatedAtUtc{};  // on saved rows the concurrency token of a pending removal
    std::optional<std::string> DisplayMessage{};
    bool ClientConnected = false;
    NodeList Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>();

    bool operator==(const HubServerTransferInfo&) const = default;
};

// One connected visitor session. PathLabel and Route derive from RelayUsed and never travel in JSON.
struct HubConnectionInfo {
    Guid ProjectId{};
    std::optional<std::string> ProjectName = std::string();
    std::optional<std::string> SessionId = std::string();
    std::optional<std::string> ClientName = std::string(hub_monitoring_text::UnknownClient);
    bool RelayUsed = false;
    std::optional<ConnectionDiagnosticsSnapshot> Diagnostics = ConnectionDiagnosticsSnapshot{};
    std::optional<std::string> RelayActivityEventKey{};  // only when RelayUsed

    // "Relay active" or "Direct connection".
    std::string_view PathLabel() const;
    ConnectionRouteStatus Route() const;
    bool operator==(const HubConnectionInfo&) const = default;
};

// Every row of every hosted project at one moment. Epoch names one tenure of the host; Sequence counts the
// snapshots of that tenure from 1.
struct HubServerMonitoringSnapshot {
    template <class T>
    using List = std::shared_ptr<const std::vector<T>>;

    List<HubConnectionInfo> Connections = std::make_shared<const std::vector<HubConnectionInfo>>();
    Guid Epoch{};
    std::int64_t Sequence = 0;
    List<HubServerTransferInfo> Active = std::make_shared<const std::vector<HubServerTransferInfo>>();
    List<HubServerTransferInfo> Pending = std::make_shared<const std::vector<HubServerTransferInfo>>();
    std::optional<std::string> HistoryError{};

    // Whether a monitor holding `held` takes `incoming`: another epoch always, the same epoch only with a
    // higher sequence.
    static bool Supersedes(const HubServerMonitoringSnapshot& held, const HubServerMonitoringSnapshot& incoming);
    // The history error a monitor shows after replacing `previous` by `next`: next's error when it has one,
    // otherwise none when the shown error was previous's, otherwise the shown error.
    static std::optional<std::string> NextShownHistoryError(const std::optional<std::string>& shown,
                                                            const HubServerMonitoringSnapshot* previous,
                                                            const HubServerMonitoringSnapshot& next);
    // What a follower publishes once more when its primary goes away: no connections and no active rows (new
    // empty lists), the pending rows kept, the sequence one higher and the error "The Hub host is reconnecting.".
    HubServerMonitoringSnapshot ReconnectingCopy() const;
    bool operator==(const HubServerMonitoringSnapshot&) const = default;
};

// Text forms for logs: the type name and every member as "Name = value" in declaration order.
std::string ToString(const HubServerTransferInfo& value);
std::string ToString(const HubConnectionInfo& value);
std::string ToString(const HubServerMonitoringSnapshot& value);

HubServerTransferInfo JsonRecordEmptyOf(std::type_identity<HubServerTransferInfo>);
HubConnectionInfo JsonRecordEmptyOf(std::type_identity<HubConnectionInfo>);
HubServerMonitoringSnapshot JsonRecordEmptyOf(std::type_identity<HubServerMonitoringSnapshot>);

constexpr auto JsonRecordTableOf(std::type_identity<HubServerTransferInfo>) {
    using R = HubServerTransferInfo;
    return JsonRecordTable<R>(
        "HubServerTransferInfo", JsonField("project_id", &R::ProjectId, JsonRule::Required),
        JsonField("project_name", &R::ProjectName), JsonField("transfer_id", &R::TransferId, JsonRule::Required),
        JsonField("attempt_id", &R::AttemptId), JsonField("session_id", &R::SessionId),
        JsonField("member_ref", &R::MemberRef), JsonField("client_name", &R::ClientName),
        JsonField("direction", &R::Direction), JsonField("state", &R::State),
        JsonField("pause_initiator", &R::PauseInitiator), JsonField("storage_state", &R::StorageState),
        JsonField("receive_approval_state", &R::ReceiveApprovalState), JsonField("summary", &R::Summary),
        JsonField("virtual_path", &R::VirtualPath), JsonField("bytes_transferred", &R::BytesTransferred),
        JsonField("total_bytes", &R::TotalBytes), JsonField("file_count", &R::FileCount),
        JsonField("speed", &R::SpeedBytesPerSecond), JsonField("remaining_seconds", &R::RemainingSeconds),
        JsonField("started_at_utc", &R::StartedAtUtc), JsonField("updated_at_utc", &R::UpdatedAtUtc),
        JsonField("display_message", &R::DisplayMessage), JsonField("client_connected", &R::ClientConnected),
        JsonField("nodes", &R::Nodes));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubConnectionInfo>) {
    using R = HubConnectionInfo;
    return JsonRecordTable<R>("HubConnectionInfo", JsonField("project_id", &R::ProjectId),
                              JsonField("project_name", &R::ProjectName), JsonField("session_id", &R::SessionId),
                              JsonField("client_name", &R::ClientName), JsonField("relay_used", &R::RelayUsed),
                              JsonField("diagnostics", &R::Diagnostics),
                              JsonField("relay_activity_event_key", &R::RelayActivityEventKey));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubServerMonitoringSnapshot>) {
    using R = HubServerMonitoringSnapshot;
    return JsonRecordTable<R>("HubServerMonitoringSnapshot", JsonField("connections", &R::Connections),
                              JsonField("epoch", &R::Epoch, JsonRule::Required), JsonField("sequence", &R::Sequence),
                              JsonField("active", &R::Active), JsonField("pending", &R::Pending),
                              JsonField("history_error", &R::HistoryError));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubServerTransferInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubConnectionInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubServerMonitoringSnapshot)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubServerTransferInfo>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<HubConnectionInfo>)

}  // namespace brevantix
