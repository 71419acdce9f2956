#pragma once
// Close statuses with which the signaling service ends or refuses a room or hub connection,
// and their user texts.
#include "engine/connect/hub_project_availability_status.hpp"

#include <optional>
#include <string>

namespace brevantix {

namespace SignalingCloseStatus {
inline constexpr int NormalClosure = 1000;
inline constexpr int WaitingExpired = 1001;
inline constexpr int InternalError = 1011;
inline constexpr int SessionExpired = 4000;
inline constexpr int DeviceNotAuthorized = 4002;
inline constexpr int RemoteRequiresSignIn = 4003;
inline constexpr int RemoteInternalOnly = 4004;
inline constexpr int RoomNotFound = 4010;
inline constexpr int TransferInProgress = 4011;
inline constexpr int LocalInternalOnly = 4013;
inline constexpr int LocalBlocksAnonymous = 4014;
}  // namespace SignalingCloseStatus

class SignalingRejection {
public:
    // True with the title and message for the statuses that have user texts; otherwise false and two empty texts.
    static bool TryDescribe(std::optional<int> status, std::string& title, std::string& message);
    // 4003, 4004, 4013 or 4014.
    static bool IsWorkspacePolicyRejection(std::optional<int> status);
    static std::optional<HubProjectAvailabilityStatus> ToAvailabilityStatus(std::optional<int> status);
};

}  // namespace brevantix
