#pragma once
// The records that application instances of one user exchange over the hub broker pipe, one JSON object per
// line: the envelope with its kind words, the primary's runtime snapshot, project availability and a
// follower's transfer activity (core context, snake_case names, nulls written unless a member is left out when
// null). Also the pure rules both ends apply: the hello secret check, the follower's snapshot ordering, the
// primary's wake-lock reason, the evaluation of a project's availability and the readers of forwarded commands
// and their replies.
//
// Logs name an envelope by its kind word only: never the whole envelope, its payload or the secret.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/connect/hub_project_availability_status.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

// Kind words of HubIpcEnvelope (compared ordinally).
namespace hub_ipc_kind {
inline constexpr std::string_view Hello = "hello";
inline constexpr std::string_view HelloAck = "hello_ack";
inline constexpr std::string_view SnapshotRequest = "snapshot_request";
inline constexpr std::string_view Snapshot = "snapshot";
inline constexpr std::string_view EnsureProjectOnline = "ensure_project_online";
inline constexpr std::string_view ProjectOnlineResult = "project_online_result";
inline constexpr std::string_view DiagnosticsCommand = "diagnostics_command";
inline constexpr std::string_view DiagnosticsCommandResult = "diagnostics_command_result";
inline constexpr std::string_view ServerTransferCommand = "server_transfer_command";
inline constexpr std::string_view ServerTransferCommandResult = "server_transfer_command_result";
inline constexpr std::string_view ClientTransferActivity = "client_transfer_activity";
inline constexpr std::string_view ProjectEvent = "project_event";
inline constexpr std::string_view AccountRescan = "account_rescan";
inline constexpr std::string_view AccountChanged = "account_changed";
inline constexpr std::string_view ActivityChanged = "activity_changed";
inline constexpr std::string_view PrimaryExit = "primary_exit";
inline constexpr std::string_view Pong = "pong";
inline constexpr std::string_view Error = "error";
}  // namespace hub_ipc_kind

// EventKind of "project_event".
namespace hub_ipc_event_kind {
inline constexpr std::string_view ProjectChanged = "project_changed";
inline constexpr std::string_view MemberChanged = "member_changed";
inline constexpr std::string_view ActivationChanged = "activation_changed";
}  // namespace hub_ipc_event_kind

// Error of "error" replies.
namespace hub_ipc_error {
inline constexpr std::string_view HandshakeFailed = "handshake_failed";
inline constexpr std::string_view InvalidProjectId = "invalid_project_id";
inline constexpr std::string_view InvalidTransferActivity = "invalid_transfer_activity";
inline constexpr std::string_view UnsupportedMessage = "unsupported_message";
}  // namespace hub_ipc_error

// Error texts of HubProjectAvailabilityResult.
namespace hub_availability_error {
inline constexpr std::string_view ProjectNotFound = "project_not_found";
inline constexpr std::string_view ProjectInactive = "project_inactive";
inline constexpr std::string_view RuntimeUnavailable = "project_runtime_unavailable";
inline constexpr std::string_view PrimaryUnavailable = "hub_primary_unavailable";
inline constexpr std::string_view InvalidPrimaryResponse = "invalid_primary_response";
inline constexpr std::string_view RegistrationTimeout = "hub_registration_timeout";
inline constexpr std::string_view RegistrationCancelled = "hub_registration_cancelled";
inline constexpr std::string_view HostStopped = "hub_host_stopped";
}  // namespace hub_availability_error

// One line on the broker pipe. Every member but Kind is left out of the JSON when none.
struct HubIpcEnvelope {
    // The follower connection a line came on; set by the primary on the copy its handlers get. Never in JSON.
    std::optional<Guid> ConnectionId{};
    std::optional<std::string> Kind{};
    std::optional<Guid> RequestId{};
    std::optional<Guid> InstanceId{};
    // The whole text of the per-user secret file, only in "hello". A credential: never logged.
    std::optional<std::string> Secret{};
    std::optional<Guid> ProjectId{};
    std::optional<std::string> EventKind{};
    std::optional<std::string> Error{};
    std::optional<std::string> Payload{};  // a record's JSON text

    // The copy a requester sends and waits on: its own RequestId kept, else a new one.
    HubIpcEnvelope AsRequest() const;
    // A follower's first line.
    static HubIpcEnvelope Hello(Guid instanceId, std::string secret);
    // A reply of this kind that carries the request's RequestId.
    static HubIpcEnvelope ReplyTo(const HubIpcEnvelope& request, std::string_view kind);
    // An "error" reply with this code.
    static HubIpcEnvelope ErrorReply(const HubIpcEnvelope& request, std::string_view error);
    bool operator==(const HubIpcEnvelope&) const = default;
};

// "HubIpcEnvelope { ConnectionId = …, Kind = …, … }" without Secret.
std::string ToString(const HubIpcEnvelope& value);

// One hosted project in the primary's snapshot.
struct HubProjectRuntimeInfo {
    Guid ProjectId{};
    std::optional<std::string> Name{};   // left out of the JSON when none
    std::optional<std::string> State{};  // a HubProjectLifecycleState member name
    std::int32_t ClientCount = 0;
    bool PersistedActive = false;

    // The entry the primary builds for a running project runtime (PersistedActive true).
    static HubProjectRuntimeInfo Create(Guid projectId, std::optional<std::string> name, HubProjectLifecycleState state,
                                        std::int32_t clientCount);
    bool operator==(const HubProjectRuntimeInfo&) const = default;
};

// The primary's hosting state. ServerMonitoring is left out of the JSON when none; "projects" is required.
struct HubRuntimeSnapshot {
    using ProjectList = std::shared_ptr<const std::vector<HubProjectRuntimeInfo>>;

    std::optional<HubServerMonitoringSnapshot> ServerMonitoring{};
    Guid InstanceId{};
    ProjectList Projects{};
    std::int32_t HostedClientCount = 0;

    // The primary's snapshot: HostedClientCount is the sum of the projects' client counts.
    static HubRuntimeSnapshot Create(std::optional<HubServerMonitoringSnapshot> monitoring, Guid instanceId,
                                     ProjectList projects);
    // What a follower publishes once more when it loses its primary: the monitoring part (if any) replaced by
    // its reconnecting copy, everything else shared.
    HubRuntimeSnapshot ReconnectingCopy() const;
    bool operator==(const HubRuntimeSnapshot&) const = default;
};

// Whether a project is online, or why not. IsOnline is derived and never in JSON.
struct HubProjectAvailabilityResult {
    HubProjectAvailabilityStatus Status = HubProjectAvailabilityStatus::Online;
    std::optional<std::string> Error{};  // left out of the JSON when none

    bool IsOnline() const { return Status == HubProjectAvailabilityStatus::Online; }
    static HubProjectAvailabilityResult Online();
    static HubProjectAvailabilityResult Failed(HubProjectAvailabilityStatus status, std::optional<std::string> error);
    bool operator==(const HubProjectAvailabilityResult&) const = default;
};

// A follower's member-side hub transfer; Direction none when none runs (written as null).
struct HubClientTransferActivity {
    std::optional<HubTransferDirection> Direction{};
    bool operator==(const HubClientTransferActivity&) const = default;
};

// The primary's check of a follower's first line: the kind is "hello", the primary has a non-empty secret,
// and the UTF-8 bytes of Secret (empty when none) equal the primary's.
bool AcceptsHubIpcHello(const HubIpcEnvelope& first, const std::optional<std::string>& ownSecret);
// Byte equality whose time does not depend on where the texts differ (texts of different length differ).
bool HubIpcSecretsEqual(std::string_view presented, std::string_view own);

// A follower's ordering of the runtime snapshots it receives. Not thread-safe: the follower calls it under the
// lock that guards its cached snapshot.
class HubSnapshotOrdering {
public:
    // Whether `incoming` replaces `cached` (null when nothing is cached). When both carry a monitoring part, an
    // incoming epoch that was retired is refused, another epoch retires the cached one and is accepted, and the
    // same epoch is accepted only with a higher sequence. Anything else is accepted.
    bool Accept(const HubRuntimeSnapshot* cached, const HubRuntimeSnapshot& incoming);
    bool IsRetired(const Guid& epoch) const { return m_retired.contains(epoch); }

private:
    std::unordered_set<Guid> m_retired;
};

inline constexpr std::string_view kHubDownloadWakeLockReason = "Hub download";
inline constexpr std::string_view kHubUploadWakeLockReason = "Hub upload";

// The primary's wake-lock reason for the directions its followers report: the distinct directions in ascending
// order, "Hub download" and "Hub upload" joined by " + "; none without a direction.
std::optional<std::string> HubRemoteTransferWakeLockReason(std::span<const HubTransferDirection> directions);

// What the owner's wait for a project to come online looks at.
struct HubAvailabilityFacts {
    HubProjectLifecycleState Lifecycle = HubProjectLifecycleState::Inactive;
    std::optional<std::string> RegistrationError{};
    bool CredentialsRequired = false;      // the host connection needs new credentials
    std::optional<int> LastCloseStatus{};  // of the host socket
    bool HostStopped = false;              // the host connection is stopped or stopping
};

// The first that applies of: lifecycle Inactive, Online, RegistrationRejected (with the registration error);
// credentials required; a close status that maps to a status (with the status's description); host stopped.
// None: keep waiting.
std::optional<HubProjectAvailabilityResult> EvaluateHubProjectAvailability(const HubAvailabilityFacts& facts);

// The activity of a "client_transfer_activity" notice; none, to be answered "invalid_transfer_activity", for a
// missing or unreadable payload or a direction number that names no direction.
std::optional<HubClientTransferActivity> ReadHubClientTransferActivity(const HubIpcEnvelope& notice);
// The answer carried by the primary's reply to "ensure_project_online": the payload's result when the reply is
// "project_online_result" with a payload that reads as a result of a defined status; otherwise HostUnavailable
// with the reply's Error, or "invalid_primary_response".
HubProjectAvailabilityResult ReadHubProjectOnlineReply(const HubIpcEnvelope& reply);

// The command of a forwarded "server_transfer_command": none, to be answered "Invalid transfer command.",
// unless the payload reads as a command for the envelope's project with a defined kind.
std::optional<HubServerCommand> ReadForwardedHubServerCommand(const HubIpcEnvelope& request);
// The command of a forwarded "diagnostics_command": none, to be answered "Invalid connection diagnostics
// command.", unless the payload reads as a command for the envelope's project with a session id that is not blank.
std::optional<HubDiagnosticsCommand> ReadForwardedHubDiagnosticsCommand(const HubIpcEnvelope& request);
// A follower's result from the primary's reply to a forwarded command (none: no reply came in time). No reply or
// no payload: "The host could not confirm this action. Refresh before trying again." (server commands) or "The
// host did not respond." (diagnostics); a payload that is not a result: "The host returned an invalid response.".
HubServerCommandResult ReadHubServerCommandReply(const std::optional<HubIpcEnvelope>& reply);
HubServerCommandResult ReadHubDiagnosticsCommandReply(const std::optional<HubIpcEnvelope>& reply);

constexpr auto JsonRecordTableOf(std::type_identity<HubIpcEnvelope>) {
    using R = HubIpcEnvelope;
    return JsonRecordTable<R>("HubIpcEnvelope", JsonField("kind", &R::Kind, JsonRule::Required),
                              JsonField("request_id", &R::RequestId, JsonRule::OmitWhenNull),
                              JsonField("instance_id", &R::InstanceId, JsonRule::OmitWhenNull),
                              JsonField("secret", &R::Secret, JsonRule::OmitWhenNull),
                              JsonField("project_id", &R::ProjectId, JsonRule::OmitWhenNull),
                              JsonField("event_kind", &R::EventKind, JsonRule::OmitWhenNull),
                              JsonField("error", &R::Error, JsonRule::OmitWhenNull),
                              JsonField("payload", &R::Payload, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubProjectRuntimeInfo>) {
    using R = HubProjectRuntimeInfo;
    return JsonRecordTable<R>("HubProjectRuntimeInfo", JsonField("project_id", &R::ProjectId, JsonRule::Required),
                              JsonField("name", &R::Name, JsonRule::OmitWhenNull),
                              JsonField("state", &R::State, JsonRule::Required),
                              JsonField("client_count", &R::ClientCount, JsonRule::Required),
                              JsonField("persisted_active", &R::PersistedActive, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubRuntimeSnapshot>) {
    using R = HubRuntimeSnapshot;
    return JsonRecordTable<R>("HubRuntimeSnapshot",
                              JsonField("server_monitoring", &R::ServerMonitoring, JsonRule::OmitWhenNull),
                              JsonField("instance_id", &R::InstanceId, JsonRule::Required),
                              JsonField("projects", &R::Projects, JsonRule::Required),
                              JsonField("hosted_client_count", &R::HostedClientCount, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubProjectAvailabilityResult>) {
    using R = HubProjectAvailabilityResult;
    return JsonRecordTable<R>("HubProjectAvailabilityResult", JsonField("status", &R::Status, JsonRule::Required),
                              JsonField("error", &R::Error, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubClientTransferActivity>) {
    using R = HubClientTransferActivity;
    return JsonRecordTable<R>("HubClientTransferActivity", JsonField("direction", &R::Direction));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubIpcEnvelope)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubProjectRuntimeInfo)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubRuntimeSnapshot)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubProjectAvailabilityResult)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubClientTransferActivity)

}  // namespace brevantix
