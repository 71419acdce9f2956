#pragma once

namespace brevantix {

// A hub project's availability; written in JSON as its number.
enum class HubProjectAvailabilityStatus {
    Online = 0,
    ProjectNotFound = 1,
    Inactive = 2,
    RegistrationRejected = 3,
    AuthenticationRequired = 4,
    HostUnavailable = 5,
    TimedOut = 6,
    Stopped = 7,
    AnonymousBlocked = 9,
    WorkspaceMismatch = 10,
    HardwareHashRequired = 12,
};

}  // namespace brevantix
