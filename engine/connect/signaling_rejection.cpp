#include "engine/connect/signaling_rejection.hpp"

namespace brevantix {

bool SignalingRejection::TryDescribe(std::optional<int> status, std::string& title, std::string& message) {
    title.clear();
    message.clear();
    if (!status) return false;
    switch (*status) {
    case SignalingCloseStatus::SessionExpired:
        title = "Authentication Error";
        message = "Your session has expired. Please sign in again.";
        return true;
    case SignalingCloseStatus::DeviceNotAuthorized:
        title = "Device Not Authorized";
        message = "This device could not be authorized. Try signing in again.";
        return true;
    case SignalingCloseStatus::RemoteRequiresSignIn:
        title = "Authentication Required";
        message = "The other user's workspace requires you to sign in before connecting.";
        return true;
    case SignalingCloseStatus::RemoteInternalOnly:
        title = "Access Denied";
        message =
            "The other user's workspace has Internal Only enabled. Sign in with an account in that workspace to connect.";
        return true;
    case SignalingCloseStatus::LocalInternalOnly:
        title = "Access Denied";
        message = "Your workspace has Internal Only enabled. You can only connect to users in the same workspace.";
        return true;
    case SignalingCloseStatus::LocalBlocksAnonymous:
        title = "Authentication Required";
        message = "Your workspace blocks anonymous users. The other user must sign in before you can connect.";
        return true;
    default:
        return false;
    }
}

bool SignalingRejection::IsWorkspacePolicyRejection(std::optional<int> status) {
    if (!status) return false;
    return *status == SignalingCloseStatus::RemoteRequiresSignIn || *status == SignalingCloseStatus::RemoteInternalOnly ||
           *status == SignalingCloseStatus::LocalInternalOnly || *status == SignalingCloseStatus::LocalBlocksAnonymous;
}

std::optional<HubProjectAvailabilityStatus> SignalingRejection::ToAvailabilityStatus(std::optional<int> status) {
    if (!status) return std::nullopt;
    switch (*status) {
    case SignalingCloseStatus::SessionExpired:
        return HubProjectAvailabilityStatus::AuthenticationRequired;
    case SignalingCloseStatus::DeviceNotAuthorized:
        return HubProjectAvailabilityStatus::HardwareHashRequired;
    case SignalingCloseStatus::RemoteRequiresSignIn:
    case SignalingCloseStatus::LocalBlocksAnonymous:
        return HubProjectAvailabilityStatus::AnonymousBlocked;
    case SignalingCloseStatus::RemoteInternalOnly:
    case SignalingCloseStatus::LocalInternalOnly:
        return HubProjectAvailabilityStatus::WorkspaceMismatch;
    default:
        return std::nullopt;
    }
}

}  // namespace brevantix
