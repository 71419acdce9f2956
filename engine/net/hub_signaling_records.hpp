#pragma once
// The records carried in hub signaling envelopes (join answers, HubInfo), the vocabulary of the hub
// signaling socket (type words, presence words, join reason codes with their texts, registration error
// codes) and the one reader of envelope data that every dispatcher uses.
//
// Logs name an envelope by its type word only: its data can hold a server code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/net/hub_signaling_envelope.hpp"

namespace brevantix {

// Type words of hub signaling envelopes (compared ordinally).
namespace hub_signaling_type {
inline constexpr std::string_view HostReady = "hub_host_ready";
inline constexpr std::string_view ProjectRegister = "hub_project_register";
inline constexpr std::string_view ProjectRegistered = "hub_project_registered";
inline constexpr std::string_view ProjectRejected = "hub_project_rejected";
inline constexpr std::string_view Error = "hub_error";
inline constexpr std::string_view ProjectUnregister = "hub_project_unregister";
inline constexpr std::string_view ProjectUnregistered = "hub_project_unregistered";
inline constexpr std::string_view PeerInfo = "peer_info";
inline constexpr std::string_view JoinAccepted = "hub_join_accepted";
inline constexpr std::string_view JoinRejected = "hub_join_rejected";
inline constexpr std::string_view Offer = "offer";
inline constexpr std::string_view Answer = "answer";
inline constexpr std::string_view SwapRoles = "swap_roles";
inline constexpr std::string_view RelayRequest = "relay_request";
inline constexpr std::string_view RelayInfo = "relay_info";
inline constexpr std::string_view Presence = "presence";
inline constexpr std::string_view SignalingComplete = "hub_signaling_complete";
}  // namespace hub_signaling_type

// The data of an envelope without a body.
inline constexpr std::string_view kHubSignalingEmptyData = "{}";

// Words carried as the data of "presence".
namespace hub_presence_word {
inline constexpr std::string_view Disconnected = "disconnected";
inline constexpr std::string_view Offline = "offline";
inline constexpr std::string_view SignalingComplete = "signaling_complete";
}  // namespace hub_presence_word

// Codes of HubSignalingError that the program tells apart.
namespace hub_signaling_error_code {
// A registration refused with one of these two is tried again after a pause.
inline constexpr std::string_view AlreadyOnline = "hub_already_online";
inline constexpr std::string_view RegistrationFailed = "hub_registration_failed";
// Stands in when an error message carries no readable code.
inline constexpr std::string_view Fallback = "hub_error";
}  // namespace hub_signaling_error_code

// Whether a registration refused with this code may be tried again.
bool IsRetryableHubRegistrationError(const std::optional<std::string>& code);

// Reason codes of HubJoinRejected and their display messages.
namespace hub_join_reason {
inline constexpr std::string_view EmailNotAllowed = "email_not_allowed";
inline constexpr std::string_view EmailNotAllowedMessage =
    "Your email address is not on this project's allowed list. Ask the project's creator to add you to the "
    "project's members.";
inline constexpr std::string_view HostRefreshing = "host_refreshing";
inline constexpr std::string_view HostRefreshingMessage =
    "The project is updating its connection. Please try again shortly.";
inline constexpr std::string_view Rejected = "rejected";
inline constexpr std::string_view RejectedMessage = "The project owner denied this request.";
// Followed by the close status of the member's socket in decimal.
inline constexpr std::string_view ClosePrefix = "close_";
}  // namespace hub_join_reason

// The owner's acceptance of a join. ProjectId is left out of the JSON when none.
struct HubJoinAccepted {
    std::optional<std::string> ProjectName{};
    std::optional<Guid> ProjectId{};

    // The project id as the member keeps it: none for an absent or all-zero id.
    std::optional<Guid> KnownProjectId() const;
    bool operator==(const HubJoinAccepted&) const = default;
};

// The data the owner sends with "hub_join_accepted": "{}" when the name is blank and no id is known, else the
// record's JSON.
std::string FormatHubJoinAcceptedData(const std::optional<std::string>& projectName,
                                      const std::optional<Guid>& projectId);

// A refusal of a join; both members required when read.
struct HubJoinRejected {
    std::optional<std::string> ReasonCode{};
    std::optional<std::string> DisplayMessage{};

    static HubJoinRejected EmailNotAllowed();
    static HubJoinRejected HostRefreshing();
    // What the member makes of a "hub_join_rejected" whose data is JSON null.
    static HubJoinRejected DeniedByOwner();
    // What the member makes of its socket closing with a described status before the join completed.
    static HubJoinRejected ForCloseStatus(int status, std::string description);
    bool operator==(const HubJoinRejected&) const = default;
};

// "HubJoinRejected { ReasonCode = <code>, DisplayMessage = <message> }"; null prints as nothing.
std::string ToString(const HubJoinRejected& value);

// An identifier with an expiry in seconds (the JSON names of the room record).
struct HubInfo {
    std::optional<std::string> Id{};
    std::optional<std::int32_t> ExpiresInSeconds{};
    bool operator==(const HubInfo&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<HubJoinAccepted>) {
    using R = HubJoinAccepted;
    return JsonRecordTable<R>("HubJoinAccepted", JsonField("project_name", &R::ProjectName),
                              JsonField("project_id", &R::ProjectId, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubJoinRejected>) {
    using R = HubJoinRejected;
    return JsonRecordTable<R>("HubJoinRejected", JsonField("reason_code", &R::ReasonCode, JsonRule::Required),
                              JsonField("display_message", &R::DisplayMessage, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<HubInfo>) {
    using R = HubInfo;
    return JsonRecordTable<R>("HubInfo", JsonField("id", &R::Id, JsonRule::Required),
                              JsonField("ex", &R::ExpiresInSeconds));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubJoinAccepted)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubJoinRejected)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubInfo)

namespace detail {
// Logs the warning that a message of this type word was dropped for unreadable data.
void WarnUnreadableHubSignalingData(const std::optional<std::string>& type);
}  // namespace detail

// The data of an envelope read as T, the rule every dispatcher applies:
// - data that reads as T gives it;
// - data that is the JSON null gives `whenNull`, or counts as unreadable when that is none;
// - unreadable data (not JSON, another shape, a required member missing) drops the message with a warning
//   naming the type word, and gives none; except that the error of "hub_project_rejected" and "hub_error"
//   (T = HubSignalingError) is never dropped: unreadable data, or a readable error whose code is null, gives the
//   code "hub_error".
template <class T>
std::optional<T> ReadHubSignalingData(const HubSignalingEnvelope& envelope,
                                      const std::optional<T>& whenNull = std::nullopt) {
    std::optional<T> value;
    bool readable = true;
    try {
        const auto& context = CoreJsonContext::Default();
        if (envelope.Data) value = context.Deserialize<T>(*envelope.Data);
        if (!value) value = whenNull;
        readable = value.has_value();
    } catch (const JsonException&) {
        readable = false;
    }
    if constexpr (std::is_same_v<T, HubSignalingError>) {
        if (envelope.Type == hub_signaling_type::ProjectRejected || envelope.Type == hub_signaling_type::Error) {
            if (!readable) value = HubSignalingError{};
            if (!value->Code) value->Code = std::string(hub_signaling_error_code::Fallback);
            return value;
        }
    }
    if (!readable) detail::WarnUnreadableHubSignalingData(envelope.Type);
    return readable ? value : std::nullopt;
}

}  // namespace brevantix
