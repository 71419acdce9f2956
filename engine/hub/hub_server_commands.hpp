#pragma once
// Commands of the server monitor (transfer actions, webhook retries, connection diagnostics), their one result
// record and every text that the answering code puts in a result. JSON in the core context: snake_case names,
// every member written in declaration order with absent values as null, enumerations as numbers.
//
// A default-constructed record holds the empty value of every member, except HubDiagnosticsCommand, whose
// SessionId is "" in code and null when a document lacks it. A read result without "succeeded" is a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_activity.hpp"

namespace brevantix {

enum class HubServerCommandKind : std::int32_t {
    Pause = 0,
    Resume = 1,
    Defer = 2,
    RemovePending = 3,
    RetryPostWebhook = 4
};
std::string_view EnumName(HubServerCommandKind value);
// Whether the number names a kind (documents may carry any integer).
bool IsDefined(HubServerCommandKind value);

enum class HubDiagnosticsAction : std::int32_t { Run = 0, Cancel = 1 };
std::string_view EnumName(HubDiagnosticsAction value);
bool IsDefined(HubDiagnosticsAction value);

// An action on one transfer row or on one saved post-transfer webhook. Epoch, ProjectId and TransferId are
// required in a document; a document without "kind" reads as Pause.
struct HubServerCommand {
    Guid Epoch{};
    Guid ProjectId{};
    Guid TransferId{};  // empty for a webhook retry without a transfer
    Guid AttemptId{};
    std::optional<std::string> SessionId{};
    HubServerCommandKind Kind = HubServerCommandKind::Pause;
    std::optional<DateTimeOffset> ExpectedUpdatedAtUtc{};
    std::optional<std::string> ActivityEventKey{};
    bool operator==(const HubServerCommand&) const = default;
};

// An action on one visitor session's connection diagnostics.
struct HubDiagnosticsCommand {
    Guid Epoch{};
    Guid ProjectId{};
    std::optional<std::string> SessionId = std::string();
    HubDiagnosticsAction Action = HubDiagnosticsAction::Run;
    bool operator==(const HubDiagnosticsCommand&) const = default;
};

// The answer to either command. Only webhook retries fill the members after Markdown's.
struct HubServerCommandResult {
    bool Succeeded = false;
    std::optional<std::string> Error{};
    std::optional<std::string> Markdown{};  // at most 16,384 characters
    std::optional<bool> RetryAvailable{};
    std::optional<HubActivitySeverity> WebhookSeverity{};
    std::optional<DateTimeOffset> WebhookLastSuccessfulRetryAtUtc{};
    std::optional<DateTimeOffset> WebhookLastRetriedAtUtc{};
    std::optional<HubActivityKind> WebhookLastRetryKind{};

    // Succeeded and nothing else.
    static HubServerCommandResult Success();
    // Not succeeded, with the error text and every other member absent.
    static HubServerCommandResult Failed(std::string error);
    bool operator==(const HubServerCommandResult&) const = default;
};

// Text forms for logs: the type name and every member as "Name = value" in declaration order.
std::string ToString(const HubServerCommand& value);
std::string ToString(const HubDiagnosticsCommand& value);
std::string ToString(const HubServerCommandResult& value);

// The error texts of command results, and the texts that go with them to members.
namespace hub_command_text {
// Monitor and follower, before anything is sent.
inline constexpr std::string_view HostUnavailable = "The Hub host is unavailable.";
inline constexpr std::string_view HostUnavailableWaitReconnect =
    "The Hub host is unavailable. Wait for it to reconnect.";
// Follower, a forwarded server command.
inline constexpr std::string_view HostNotConfirmed =
    "The host could not confirm this action. Refresh before trying again.";
inline constexpr std::string_view HostInvalidResponse = "The host returned an invalid response.";
inline constexpr std::string_view HostDisconnectedBeforeConfirming =
    "The host disconnected before confirming the action. Refresh and try again.";
// Primary, a server command.
inline constexpr std::string_view InvalidTransferCommand = "Invalid transfer command.";
inline constexpr std::string_view OwnershipChanged = "Hub ownership changed. Refresh and try again.";
inline constexpr std::string_view WebhookOrProjectUnavailable = "The saved webhook or its project is unavailable.";
inline constexpr std::string_view WebhookRetryFailed =
    "The webhook could not be retried. Its payload is kept until it expires.";
inline constexpr std::string_view ProjectNoLongerHostingTransfer = "This project is no longer hosting this transfer.";
// Project runtime, a transfer action.
inline constexpr std::string_view TransferNoLongerActive = "This transfer is no longer active.";
inline constexpr std::string_view ClientNoLongerConnected = "This client is no longer connected.";
inline constexpr std::string_view TransferChanged = "This transfer changed. Refresh and try again.";
inline constexpr std::string_view TransferFinalizing = "This transfer has started finalizing. Refresh and try again.";
inline constexpr std::string_view ActionUnavailableInPhase =
    "This action is unavailable during the current transfer phase.";
inline constexpr std::string_view OnlyPausingPeerCanResume = "Only the peer that paused this transfer can resume it.";
inline constexpr std::string_view TransferChangedOrClientDisconnected =
    "The transfer changed or the client disconnected. Refresh and try again.";
// Pending removal.
inline constexpr std::string_view TransferActiveStopFirst = "This transfer is active. Stop it before removing it.";
inline constexpr std::string_view PendingTransferChanged = "This pending transfer changed. Refresh and try again.";
// Webhook retry service.
inline constexpr std::string_view WebhookAlreadyRetrying =
    "This webhook is already being retried or its saved request is no longer available.";
inline constexpr std::string_view WebhookNotDelivered =
    "The webhook could not be delivered. You can retry it again within the retention period.";
inline constexpr std::string_view WebhookChangedBeforeRecorded =
    "The saved webhook changed before its result could be recorded.";
// Follower, a forwarded diagnostics command.
inline constexpr std::string_view HostDidNotRespond = "The host did not respond.";
inline constexpr std::string_view HostDisconnectedOrNoResponse = "The host disconnected or did not respond. Try again.";
// Primary and runtime, a diagnostics command.
inline constexpr std::string_view InvalidDiagnosticsCommand = "Invalid connection diagnostics command.";
inline constexpr std::string_view OwnershipChangedReopenDetails = "Hub ownership changed. Reopen connection details.";
inline constexpr std::string_view ProjectNoLongerHostingConnection =
    "This project is no longer hosting this connection.";
inline constexpr std::string_view DiagnosticsBusy = "Pause the transfer or wait until this connection is idle.";
// HUB_TRANSFER_STATE reasons and texts sent to members with a deferral or a pending removal.
inline constexpr std::string_view DeferredByOwnerReason = "deferred_by_owner";
inline constexpr std::string_view DeferredByOwnerMessage =
    "The project owner stopped this transfer and saved it for later.";
inline constexpr std::string_view RemovedByOwnerReason = "removed_by_owner";
inline constexpr std::string_view RemovedByOwnerMessage = "The project owner removed this pending transfer.";
}  // namespace hub_command_text

constexpr auto JsonRecordTableOf(std::type_identity<HubServerCommand>) {
    using R = HubServerCommand;
    return JsonRecordTable<R>("HubServerCommand", JsonField("epoch", &R::Epoch, JsonRule::Required),
                              JsonField("project_id", &R::ProjectId, JsonRule::Required),
                              JsonField("transfer_id", &R::TransferId, JsonRule::Required),
                              JsonField("attempt_id", &R::AttemptId), JsonField("session_id", &R::SessionId),
                              JsonField("kind", &R::Kind),
                              JsonField("expected_updated_at_utc", &R::ExpectedUpdatedAtUtc),
                              JsonField("activity_event_key", &R::ActivityEventKey));
}

HubDiagnosticsCommand JsonRecordEmptyOf(std::type_identity<HubDiagnosticsCommand>);

constexpr auto JsonRecordTableOf(std::type_identity<HubDiagnosticsCommand>) {
    using R = HubDiagnosticsCommand;
    return JsonRecordTable<R>("HubDiagnosticsCommand", JsonField("epoch", &R::Epoch),
                              JsonField("project_id", &R::ProjectId), JsonField("session_id", &R::SessionId),
                              JsonField("action", &R::Action));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubServerCommandResult>) {
    using R = HubServerCommandResult;
    return JsonRecordTable<R>("HubServerCommandResult", JsonField("succeeded", &R::Succeeded),
                              JsonField("error", &R::Error), JsonField("markdown", &R::Markdown),
                              JsonField("retry_available", &R::RetryAvailable),
                              JsonField("webhook_severity", &R::WebhookSeverity),
                              JsonField("webhook_last_successful_retry_at_utc", &R::WebhookLastSuccessfulRetryAtUtc),
                              JsonField("webhook_last_retried_at_utc", &R::WebhookLastRetriedAtUtc),
                              JsonField("webhook_last_retry_kind", &R::WebhookLastRetryKind));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubServerCommandKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubDiagnosticsAction)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubServerCommand)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubDiagnosticsCommand)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubServerCommandResult)

}  // namespace brevantix
