#include "engine/hub/hub_server_commands.hpp"

#include <array>

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

namespace {

constexpr std::array<std::string_view, 4> kSeverityNames = {"Information", "Success", "Warning", "Error"};
constexpr std::array<std::string_view, 15> kActivityKindNames = {
    "Unspecified",     "TransferCompleted",        "TransferFailed",        "TransferStopped",  "TransferPaused",
    "WebhookRejected", "WebhookPartiallyApproved", "WebhookDeliveryFailed", "WebhookAccepted",  "HostingStatus",
    "StorageWarning",  "RelayConnection",          "PortFallback",          "WebhookDelivered", "TransferBlocked"};

std::string_view FlagText(const std::optional<bool>& flag) {
    if (!flag) return {};
    return *flag ? "True" : "False";
}

}  // namespace

std::string_view EnumName(HubServerCommandKind value) {
    switch (value) {
        case HubServerCommandKind::Pause:
            return "Pause";
        case HubServerCommandKind::Resume:
            return "Resume";
        case HubServerCommandKind::Defer:
            return "Defer";
        case HubServerCommandKind::RemovePending:
            return "RemovePending";
        case HubServerCommandKind::RetryPostWebhook:
            return "RetryPostWebhook";
    }
    return {};
}

bool IsDefined(HubServerCommandKind value) {
    return !EnumName(value).empty();
}

std::string_view EnumName(HubDiagnosticsAction value) {
    switch (value) {
        case HubDiagnosticsAction::Run:
            return "Run";
        case HubDiagnosticsAction::Cancel:
            return "Cancel";
    }
    return {};
}

bool IsDefined(HubDiagnosticsAction value) {
    return !EnumName(value).empty();
}

HubServerCommandResult HubServerCommandResult::Success() {
    HubServerCommandResult result;
    result.Succeeded = true;
    return result;
}

HubServerCommandResult HubServerCommandResult::Failed(std::string error) {
    HubServerCommandResult result;
    result.Error = std::move(error);
    return result;
}

HubDiagnosticsCommand JsonRecordEmptyOf(std::type_identity<HubDiagnosticsCommand>) {
    HubDiagnosticsCommand empty;
    empty.SessionId.reset();
    return empty;
}

std::string ToString(const HubServerCommand& v) {
    return hub_format::RecordText("HubServerCommand")
        .Add("Epoch", v.Epoch)
        .Add("ProjectId", v.ProjectId)
        .Add("TransferId", v.TransferId)
        .Add("AttemptId", v.AttemptId)
        .Add("SessionId", v.SessionId)
        .Add("Kind", v.Kind)
        .Add("ExpectedUpdatedAtUtc", v.ExpectedUpdatedAtUtc)
        .Add("ActivityEventKey", v.ActivityEventKey)
        .Finish();
}

std::string ToString(const HubDiagnosticsCommand& v) {
    return hub_format::RecordText("HubDiagnosticsCommand")
        .Add("Epoch", v.Epoch)
        .Add("ProjectId", v.ProjectId)
        .Add("SessionId", v.SessionId)
        .Add("Action", v.Action)
        .Finish();
}

std::string ToString(const HubServerCommandResult& v) {
    hub_format::RecordText text("HubServerCommandResult");
    text.Add("Succeeded", v.Succeeded)
        .Add("Error", v.Error)
        .Add("Markdown", v.Markdown)
        .Add("RetryAvailable", FlagText(v.RetryAvailable));
    if (v.WebhookSeverity) {
        text.AddNamed("WebhookSeverity", *v.WebhookSeverity, kSeverityNames);
    } else {
        text.Add("WebhookSeverity", std::string_view());
    }
    text.Add("WebhookLastSuccessfulRetryAtUtc", v.WebhookLastSuccessfulRetryAtUtc)
        .Add("WebhookLastRetriedAtUtc", v.WebhookLastRetriedAtUtc);
    if (v.WebhookLastRetryKind) {
        text.AddNamed("WebhookLastRetryKind", *v.WebhookLastRetryKind, kActivityKindNames);
    } else {
        text.Add("WebhookLastRetryKind", std::string_view());
    }
    return text.Finish();
}

}  // namespace brevantix
