/*
 * Builds and reads the messages that a primary and its followers exchange, and holds the decisions
 * both take on them. Requests, replies and snapshots are made by small factories, with a RequestId
 * tying a reply to its request. On the receiving side a payload passes through one tolerant JSON
 * reader and then a check specific to its type, so bad input ends as none or as a failed result.
 * The functions keep no state between calls except the snapshot ordering, which remembers the
 * epochs it has left behind.
 */
#include "engine/hub/hub_ipc_records.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "engine/connect/signaling_rejection.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

namespace {

// The payload read as T; none when absent, the JSON null or unreadable.
template <class T>
std::optional<T> ReadPayload(const HubIpcEnvelope& envelope) {
    if (!envelope.Payload) return std::nullopt;
    // Only JsonException becomes none; any other exception reaches the caller.
    try {
        return CoreJsonContext::Default().Deserialize<T>(*envelope.Payload);
    } catch (const JsonException&) {
        return std::nullopt;
    }
}

// The reply's kind is not looked at. An answer made by ErrorReply has no payload, so it ends as
// the noReply text and its error code is not passed on.
HubServerCommandResult ReadCommandReply(const std::optional<HubIpcEnvelope>& reply, std::string_view noReply) {
    if (!reply || !reply->Payload) return HubServerCommandResult::Failed(std::string(noReply));
    auto result = ReadPayload<HubServerCommandResult>(*reply);
    if (!result) return HubServerCommandResult::Failed(std::string(hub_command_text::HostInvalidResponse));
    return *result;
}

}  // namespace

HubIpcEnvelope HubIpcEnvelope::AsRequest() const {
    HubIpcEnvelope request = *this;
    if (!request.RequestId) request.RequestId = Guid::NewGuid();
    return request;
}

HubIpcEnvelope HubIpcEnvelope::Hello(Guid instanceId, std::string secret) {
    HubIpcEnvelope hello;
    hello.Kind = std::string(hub_ipc_kind::Hello);
    hello.InstanceId = instanceId;
    hello.Secret = std::move(secret);
    return hello;
}

// Nothing but the RequestId is taken from the request, so its Secret, ConnectionId and payload do
// not travel back. A request without an id gives a reply without one.
HubIpcEnvelope HubIpcEnvelope::ReplyTo(const HubIpcEnvelope& request, std::string_view kind) {
    HubIpcEnvelope reply;
    reply.Kind = std::string(kind);
    reply.RequestId = request.RequestId;
    return reply;
}

HubIpcEnvelope HubIpcEnvelope::ErrorReply(const HubIpcEnvelope& request, std::string_view error) {
    HubIpcEnvelope reply = ReplyTo(request, hub_ipc_kind::Error);
    reply.Error = std::string(error);
    return reply;
}

std::string ToString(const HubIpcEnvelope& v) {
    return hub_format::RecordText("HubIpcEnvelope")
        .Add("ConnectionId", v.ConnectionId)
        .Add("Kind", v.Kind)
        .Add("RequestId", v.RequestId)
        .Add("InstanceId", v.InstanceId)
        .Add("ProjectId", v.ProjectId)
        .Add("EventKind", v.EventKind)
        .Add("Error", v.Error)
        .Add("PayloadLength", v.Payload ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.Payload->size()))
                                        : std::nullopt)
        .Finish();
}

HubProjectRuntimeInfo HubProjectRuntimeInfo::Create(Guid projectId, std::optional<std::string> name,
                                                    HubProjectLifecycleState state, std::int32_t clientCount) {
    return HubProjectRuntimeInfo{projectId, std::move(name), std::string(EnumName(state)), clientCount, true};
}

HubRuntimeSnapshot HubRuntimeSnapshot::Create(std::optional<HubServerMonitoringSnapshot> monitoring, Guid instanceId,
                                              ProjectList projects) {
    // Summed in 64 bits because the 32-bit counts can overflow together: two projects of
    // 2,000,000,000 clients give 4,000,000,000, which is clamped to 2,147,483,647. A null list
    // counts as 0 and stays null in the snapshot.
    std::int64_t clients = 0;
    if (projects) {
        for (const auto& project : *projects) clients += project.ClientCount;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const auto hosted = static_cast<std::int32_t>(std::clamp<std::int64_t>(clients, 0, kMax));
    return HubRuntimeSnapshot{std::move(monitoring), instanceId, std::move(projects), hosted};
}

HubRuntimeSnapshot HubRuntimeSnapshot::ReconnectingCopy() const {
    HubRuntimeSnapshot copy = *this;
    if (copy.ServerMonitoring) copy.ServerMonitoring = copy.ServerMonitoring->ReconnectingCopy();
    return copy;
}

HubProjectAvailabilityResult HubProjectAvailabilityResult::Online() {
    return {};
}

HubProjectAvailabilityResult HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus status,
                                                                  std::optional<std::string> error) {
    return {status, std::move(error)};
}

bool HubIpcSecretsEqual(std::string_view presented, std::string_view own) {
    // CRYPTO_memcmp reads own.size() bytes from both texts, so the lengths must match before it is
    // called.
    if (presented.size() != own.size()) return false;
    return CRYPTO_memcmp(presented.data(), own.data(), own.size()) == 0;
}

bool AcceptsHubIpcHello(const HubIpcEnvelope& first, const std::optional<std::string>& ownSecret) {
    // An empty own secret must be refused here: a hello without a secret is compared as empty text
    // below and would otherwise match it.
    if (first.Kind != hub_ipc_kind::Hello || !ownSecret || ownSecret->empty()) return false;
    return HubIpcSecretsEqual(first.Secret ? std::string_view(*first.Secret) : std::string_view(), *ownSecret);
}

bool HubSnapshotOrdering::Accept(const HubRuntimeSnapshot* cached, const HubRuntimeSnapshot& incoming) {
    if (!cached || !cached->ServerMonitoring || !incoming.ServerMonitoring) return true;
    const auto& held = *cached->ServerMonitoring;
    const auto& next = *incoming.ServerMonitoring;
    // Must come before the epoch comparison, or a late snapshot of a retired epoch would count as
    // a new one and replace the current. With A/5 cached, B/1 is accepted and retires A; a later
    // A/6 is refused here, and a repeated B/1 fails the sequence test.
    if (m_retired.contains(next.Epoch)) return false;
    if (next.Epoch != held.Epoch) {
        m_retired.insert(held.Epoch);
        return true;
    }
    return next.Sequence > held.Sequence;
}

// Two searches rather than a walk over the input make order and repeats irrelevant: Upload,
// Download, Upload gives "Hub download + Hub upload".
std::optional<std::string> HubRemoteTransferWakeLockReason(std::span<const HubTransferDirection> directions) {
    const bool download = std::ranges::find(directions, HubTransferDirection::Download) != directions.end();
    const bool upload = std::ranges::find(directions, HubTransferDirection::Upload) != directions.end();
    if (!download && !upload) return std::nullopt;
    std::string reason;
    if (download) reason = kHubDownloadWakeLockReason;
    if (download && upload) reason += " + ";
    if (upload) reason += kHubUploadWakeLockReason;
    return reason;
}

std::optional<HubProjectAvailabilityResult> EvaluateHubProjectAvailability(const HubAvailabilityFacts& facts) {
    using Status = HubProjectAvailabilityStatus;
    // The project's own state is judged first, so an Online project stays online whatever the
    // connection facts say.
    switch (facts.Lifecycle) {
        case HubProjectLifecycleState::Inactive:
            return HubProjectAvailabilityResult::Failed(Status::Inactive, {});
        case HubProjectLifecycleState::Online:
            return HubProjectAvailabilityResult::Online();
        case HubProjectLifecycleState::RegistrationRejected:
            return HubProjectAvailabilityResult::Failed(Status::RegistrationRejected, facts.RegistrationError);
        // Waiting, registering, retrying and unregistering settle nothing by themselves; the
        // shared connection decides.
        default:
            break;
    }
    if (facts.CredentialsRequired) return HubProjectAvailabilityResult::Failed(Status::AuthenticationRequired, {});
    if (auto closed = SignalingRejection::ToAvailabilityStatus(facts.LastCloseStatus)) {
        std::string title;
        std::string message;
        std::optional<std::string> description;
        // The title is dropped. A status without a description is still reported, with no error
        // text.
        if (SignalingRejection::TryDescribe(facts.LastCloseStatus, title, message)) description = std::move(message);
        return HubProjectAvailabilityResult::Failed(*closed, std::move(description));
    }
    if (facts.HostStopped) return HubProjectAvailabilityResult::Failed(Status::Stopped, {});
    return std::nullopt;
}

std::optional<HubClientTransferActivity> ReadHubClientTransferActivity(const HubIpcEnvelope& notice) {
    auto activity = ReadPayload<HubClientTransferActivity>(notice);
    // No direction is valid and means that nothing runs; only a present but undefined number is
    // refused.
    if (!activity || (activity->Direction && !IsDefined(*activity->Direction))) return std::nullopt;
    return activity;
}

HubProjectAvailabilityResult ReadHubProjectOnlineReply(const HubIpcEnvelope& reply) {
    if (reply.Kind == hub_ipc_kind::ProjectOnlineResult) {
        auto result = ReadPayload<HubProjectAvailabilityResult>(reply);
        if (result && IsDefined(result->Status)) return *result;
    }
    // Reached by another kind, an unreadable payload or an undefined status. An "error" reply with
    // "invalid_project_id" therefore gives HostUnavailable with that text.
    return HubProjectAvailabilityResult::Failed(
        HubProjectAvailabilityStatus::HostUnavailable,
        reply.Error ? *reply.Error : std::string(hub_availability_error::InvalidPrimaryResponse));
}

std::optional<HubServerCommand> ReadForwardedHubServerCommand(const HubIpcEnvelope& request) {
    auto command = ReadPayload<HubServerCommand>(request);
    // The project is named in both envelope and payload; a mismatch is refused, so a command
    // cannot act on a project other than the one its envelope names.
    if (!command || request.ProjectId != command->ProjectId || !IsDefined(command->Kind)) return std::nullopt;
    return command;
}

std::optional<HubDiagnosticsCommand> ReadForwardedHubDiagnosticsCommand(const HubIpcEnvelope& request) {
    auto command = ReadPayload<HubDiagnosticsCommand>(request);
    if (!command || request.ProjectId != command->ProjectId || IsBlank(command->SessionId)) return std::nullopt;
    return command;
}

HubServerCommandResult ReadHubServerCommandReply(const std::optional<HubIpcEnvelope>& reply) {
    // Without a reply the command's outcome is unknown here, hence a text that asks for a refresh
    // before another try.
    return ReadCommandReply(reply, hub_command_text::HostNotConfirmed);
}

HubServerCommandResult ReadHubDiagnosticsCommandReply(const std::optional<HubIpcEnvelope>& reply) {
    return ReadCommandReply(reply, hub_command_text::HostDidNotRespond);
}

}  // namespace brevantix
