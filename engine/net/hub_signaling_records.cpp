/*
 * Builds the join answers of hub signaling, sorts registration refusals into retryable and final,
 * and logs dropped envelopes. The functions share no state and need no call order. An acceptance
 * is written by FormatHubJoinAcceptedData, and KnownProjectId later filters the id that was read.
 */
#include "engine/net/hub_signaling_records.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/text/white_space.hpp"

namespace brevantix {

bool IsRetryableHubRegistrationError(const std::optional<std::string>& code) {
    // An absent code equals neither word, so a refusal without a code is not retried.
    return code == hub_signaling_error_code::AlreadyOnline || code == hub_signaling_error_code::RegistrationFailed;
}

std::optional<Guid> HubJoinAccepted::KnownProjectId() const {
    if (!ProjectId || ProjectId->IsEmpty()) return std::nullopt;
    return ProjectId;
}

std::string FormatHubJoinAcceptedData(const std::optional<std::string>& projectName,
                                      const std::optional<Guid>& projectId) {
    // Only an absent id counts as none here: a blank name with an all-zero id still yields the
    // record's JSON, and KnownProjectId discards that id afterwards.
    if (IsBlank(projectName) && !projectId) return std::string(kHubSignalingEmptyData);
    return CoreJsonContext::Default().Serialize(HubJoinAccepted{projectName, projectId});
}

HubJoinRejected HubJoinRejected::EmailNotAllowed() {
    return {std::string(hub_join_reason::EmailNotAllowed), std::string(hub_join_reason::EmailNotAllowedMessage)};
}

HubJoinRejected HubJoinRejected::HostRefreshing() {
    return {std::string(hub_join_reason::HostRefreshing), std::string(hub_join_reason::HostRefreshingMessage)};
}

HubJoinRejected HubJoinRejected::DeniedByOwner() {
    return {std::string(hub_join_reason::Rejected), std::string(hub_join_reason::RejectedMessage)};
}

HubJoinRejected HubJoinRejected::ForCloseStatus(int status, std::string description) {
    // Status 1008 gives the reason code "close_1008"; the description becomes the display message
    // unchanged.
    return {std::string(hub_join_reason::ClosePrefix) + std::to_string(status), std::move(description)};
}

std::string ToString(const HubJoinRejected& value) {
    return "HubJoinRejected { ReasonCode = " + value.ReasonCode.value_or("") +
           ", DisplayMessage = " + value.DisplayMessage.value_or("") + " }";
}

namespace detail {
void WarnUnreadableHubSignalingData(const std::optional<std::string>& type) {
    spdlog::warn("[HubSignaling] Dropped a \"{}\" message whose data could not be read.", type.value_or(""));
}
}  // namespace detail

}  // namespace brevantix
