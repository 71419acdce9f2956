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

// Whether the number names a status (8 and 11 name none).
constexpr bool IsDefined(HubProjectAvailabilityStatus value) {
    switch (value) {
        case HubProjectAvailabilityStatus::Online:
        case HubProjectAvailabilityStatus::ProjectNotFound:
        case HubProjectAvailabilityStatus::Inactive:
        case HubProjectAvailabilityStatus::RegistrationRejected:
        case HubProjectAvailabilityStatus::AuthenticationRequired:
        case HubProjectAvailabilityStatus::HostUnavailable:
        case HubProjectAvailabilityStatus::TimedOut:
        case HubProjectAvailabilityStatus::Stopped:
        case HubProjectAvailabilityStatus::AnonymousBlocked:
        case HubProjectAvailabilityStatus::WorkspaceMismatch:
        case HubProjectAvailabilityStatus::HardwareHashRequired: return true;
    }
    return false;
}

}  // namespace brevantix
