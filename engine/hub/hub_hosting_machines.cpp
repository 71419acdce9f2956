#include "engine/hub/hub_hosting_machines.hpp"

namespace brevantix {

std::string_view EnumName(HubHostElectionState value) {
    switch (value) {
        case HubHostElectionState::Electing:
            return "Electing";
        case HubHostElectionState::Primary:
            return "Primary";
        case HubHostElectionState::Follower:
            return "Follower";
        case HubHostElectionState::Stopping:
            return "Stopping";
        case HubHostElectionState::Stopped:
            return "Stopped";
    }
    return {};
}

std::string_view EnumName(HubHostElectionTrigger value) {
    switch (value) {
        case HubHostElectionTrigger::Won:
            return "Won";
        case HubHostElectionTrigger::Lost:
            return "Lost";
        case HubHostElectionTrigger::PrimaryExited:
            return "PrimaryExited";
        case HubHostElectionTrigger::Stop:
            return "Stop";
        case HubHostElectionTrigger::StopCompleted:
            return "StopCompleted";
        case HubHostElectionTrigger::Restart:
            return "Restart";
    }
    return {};
}

HubHostElectionMachine::HubHostElectionMachine()
    : HubStateMachine("HubHostElectionMachine", HubHostElectionState::Electing) {
    using S = HubHostElectionState;
    using T = HubHostElectionTrigger;
    Configure(S::Electing).Permit(T::Won, S::Primary).Permit(T::Lost, S::Follower).Permit(T::Stop, S::Stopping);
    Configure(S::Primary).Ignore(T::Won).Permit(T::Lost, S::Electing).Permit(T::Stop, S::Stopping);
    Configure(S::Follower).Ignore(T::Lost).Permit(T::PrimaryExited, S::Electing).Permit(T::Stop, S::Stopping);
    Configure(S::Stopping).Permit(T::StopCompleted, S::Stopped);
    Configure(S::Stopped).Permit(T::Restart, S::Electing);
}

std::string_view EnumName(HubProjectLifecycleState value) {
    switch (value) {
        case HubProjectLifecycleState::Inactive:
            return "Inactive";
        case HubProjectLifecycleState::WaitingForHost:
            return "WaitingForHost";
        case HubProjectLifecycleState::Registering:
            return "Registering";
        case HubProjectLifecycleState::Online:
            return "Online";
        case HubProjectLifecycleState::RegistrationRetryDelay:
            return "RegistrationRetryDelay";
        case HubProjectLifecycleState::RegistrationRejected:
            return "RegistrationRejected";
        case HubProjectLifecycleState::Unregistering:
            return "Unregistering";
    }
    return {};
}

std::string_view EnumName(HubProjectLifecycleTrigger value) {
    switch (value) {
        case HubProjectLifecycleTrigger::Activate:
            return "Activate";
        case HubProjectLifecycleTrigger::HostAvailable:
            return "HostAvailable";
        case HubProjectLifecycleTrigger::Registered:
            return "Registered";
        case HubProjectLifecycleTrigger::RetryableFailure:
            return "RetryableFailure";
        case HubProjectLifecycleTrigger::RetryDelayElapsed:
            return "RetryDelayElapsed";
        case HubProjectLifecycleTrigger::RegistrationRejected:
            return "RegistrationRejected";
        case HubProjectLifecycleTrigger::HostLost:
            return "HostLost";
        case HubProjectLifecycleTrigger::Deactivate:
            return "Deactivate";
        case HubProjectLifecycleTrigger::Unregistered:
            return "Unregistered";
    }
    return {};
}

HubProjectLifecycleMachine::HubProjectLifecycleMachine()
    : HubStateMachine("HubProjectLifecycleMachine", HubProjectLifecycleState::Inactive) {
    using S = HubProjectLifecycleState;
    using T = HubProjectLifecycleTrigger;
    Configure(S::Inactive).Permit(T::Activate, S::WaitingForHost);
    Configure(S::WaitingForHost).Permit(T::HostAvailable, S::Registering).Permit(T::Deactivate, S::Inactive);
    Configure(S::Registering)
        .Permit(T::Registered, S::Online)
        .Permit(T::RetryableFailure, S::RegistrationRetryDelay)
        .Permit(T::RegistrationRejected, S::RegistrationRejected)
        .Permit(T::HostLost, S::WaitingForHost)
        .Permit(T::Deactivate, S::Unregistering);
    Configure(S::Online).Permit(T::HostLost, S::WaitingForHost).Permit(T::Deactivate, S::Unregistering);
    Configure(S::RegistrationRetryDelay)
        .Permit(T::RetryDelayElapsed, S::Registering)
        .Permit(T::HostLost, S::WaitingForHost)
        .Permit(T::Deactivate, S::Unregistering);
    Configure(S::RegistrationRejected).Permit(T::HostLost, S::WaitingForHost).Permit(T::Deactivate, S::Unregistering);
    Configure(S::Unregistering).Permit(T::HostLost, S::Inactive).Permit(T::Unregistered, S::Inactive);
}

std::string_view EnumName(HubHostConnectionState value) {
    switch (value) {
        case HubHostConnectionState::Stopped:
            return "Stopped";
        case HubHostConnectionState::Connecting:
            return "Connecting";
        case HubHostConnectionState::AwaitingReady:
            return "AwaitingReady";
        case HubHostConnectionState::Online:
            return "Online";
        case HubHostConnectionState::ReconnectDelay:
            return "ReconnectDelay";
        case HubHostConnectionState::AuthenticationRequired:
            return "AuthenticationRequired";
        case HubHostConnectionState::Stopping:
            return "Stopping";
        case HubHostConnectionState::RefreshPending:
            return "RefreshPending";
    }
    return {};
}

std::string_view EnumName(HubHostConnectionTrigger value) {
    switch (value) {
        case HubHostConnectionTrigger::ProjectsAvailable:
            return "ProjectsAvailable";
        case HubHostConnectionTrigger::SocketOpened:
            return "SocketOpened";
        case HubHostConnectionTrigger::Ready:
            return "Ready";
        case HubHostConnectionTrigger::ConnectionLost:
            return "ConnectionLost";
        case HubHostConnectionTrigger::RetryDelayElapsed:
            return "RetryDelayElapsed";
        case HubHostConnectionTrigger::CredentialsMissing:
            return "CredentialsMissing";
        case HubHostConnectionTrigger::CredentialsAvailable:
            return "CredentialsAvailable";
        case HubHostConnectionTrigger::Stop:
            return "Stop";
        case HubHostConnectionTrigger::StopCompleted:
            return "StopCompleted";
        case HubHostConnectionTrigger::RefreshRequested:
            return "RefreshRequested";
        case HubHostConnectionTrigger::RefreshCompleted:
            return "RefreshCompleted";
    }
    return {};
}

HubHostConnectionMachine::HubHostConnectionMachine()
    : HubStateMachine("HubHostConnectionMachine", HubHostConnectionState::Stopped) {
    using S = HubHostConnectionState;
    using T = HubHostConnectionTrigger;
    Configure(S::Stopped).Permit(T::ProjectsAvailable, S::Connecting);
    Configure(S::Connecting)
        .Permit(T::SocketOpened, S::AwaitingReady)
        .Permit(T::ConnectionLost, S::ReconnectDelay)
        .Permit(T::CredentialsMissing, S::AuthenticationRequired)
        .Permit(T::Stop, S::Stopping);
    Configure(S::AwaitingReady)
        .Permit(T::Ready, S::Online)
        .Permit(T::ConnectionLost, S::ReconnectDelay)
        .Permit(T::Stop, S::Stopping)
        .Permit(T::RefreshRequested, S::RefreshPending);
    Configure(S::Online)
        .Permit(T::ConnectionLost, S::ReconnectDelay)
        .Permit(T::Stop, S::Stopping)
        .Permit(T::RefreshRequested, S::RefreshPending);
    Configure(S::ReconnectDelay)
        .Permit(T::RetryDelayElapsed, S::Connecting)
        .Permit(T::Stop, S::Stopping)
        .Permit(T::RefreshCompleted, S::Connecting);
    Configure(S::AuthenticationRequired).Permit(T::CredentialsAvailable, S::Connecting).Permit(T::Stop, S::Stopping);
    Configure(S::Stopping).Permit(T::StopCompleted, S::Stopped);
    Configure(S::RefreshPending)
        .Permit(T::ConnectionLost, S::ReconnectDelay)
        .Permit(T::Stop, S::Stopping)
        .Permit(T::RefreshCompleted, S::Connecting);
}

std::string_view EnumName(HubOwnerClientState value) {
    switch (value) {
        case HubOwnerClientState::PendingAuthorization:
            return "PendingAuthorization";
        case HubOwnerClientState::Rejected:
            return "Rejected";
        case HubOwnerClientState::DirectNegotiation:
            return "DirectNegotiation";
        case HubOwnerClientState::RoleSwapNegotiation:
            return "RoleSwapNegotiation";
        case HubOwnerClientState::RelayNegotiation:
            return "RelayNegotiation";
        case HubOwnerClientState::Browsing:
            return "Browsing";
        case HubOwnerClientState::Closing:
            return "Closing";
        case HubOwnerClientState::Closed:
            return "Closed";
        case HubOwnerClientState::Failed:
            return "Failed";
    }
    return {};
}

std::string_view EnumName(HubOwnerClientTrigger value) {
    switch (value) {
        case HubOwnerClientTrigger::Allow:
            return "Allow";
        case HubOwnerClientTrigger::Deny:
            return "Deny";
        case HubOwnerClientTrigger::DirectFailed:
            return "DirectFailed";
        case HubOwnerClientTrigger::SwapFailed:
            return "SwapFailed";
        case HubOwnerClientTrigger::Connected:
            return "Connected";
        case HubOwnerClientTrigger::Removal:
            return "Removal";
        case HubOwnerClientTrigger::Stop:
            return "Stop";
        case HubOwnerClientTrigger::Fail:
            return "Fail";
        case HubOwnerClientTrigger::CloseCompleted:
            return "CloseCompleted";
    }
    return {};
}

HubOwnerClientMachine::HubOwnerClientMachine()
    : HubStateMachine("HubOwnerClientMachine", HubOwnerClientState::PendingAuthorization) {
    using S = HubOwnerClientState;
    using T = HubOwnerClientTrigger;
    Configure(S::PendingAuthorization)
        .Permit(T::Allow, S::DirectNegotiation)
        .Permit(T::Deny, S::Rejected)
        .Permit(T::Stop, S::Closing)
        .Permit(T::Fail, S::Failed);
    Configure(S::Rejected).Permit(T::Stop, S::Closing).Permit(T::CloseCompleted, S::Closed);
    Configure(S::DirectNegotiation)
        .Permit(T::DirectFailed, S::RoleSwapNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Removal, S::Closing)
        .Permit(T::Stop, S::Closing)
        .Permit(T::Fail, S::Failed);
    Configure(S::RoleSwapNegotiation)
        .Permit(T::SwapFailed, S::RelayNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Removal, S::Closing)
        .Permit(T::Stop, S::Closing)
        .Permit(T::Fail, S::Failed);
    Configure(S::RelayNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Removal, S::Closing)
        .Permit(T::Stop, S::Closing)
        .Permit(T::Fail, S::Failed);
    Configure(S::Browsing).Permit(T::Removal, S::Closing).Permit(T::Stop, S::Closing).Permit(T::Fail, S::Failed);
    Configure(S::Closing).Permit(T::CloseCompleted, S::Closed);
    // Closed: none
    Configure(S::Failed).Permit(T::Stop, S::Closing);
}

std::string_view EnumName(HubVisitorState value) {
    switch (value) {
        case HubVisitorState::Disconnected:
            return "Disconnected";
        case HubVisitorState::OpeningSignaling:
            return "OpeningSignaling";
        case HubVisitorState::AwaitingAuthorization:
            return "AwaitingAuthorization";
        case HubVisitorState::AccessDenied:
            return "AccessDenied";
        case HubVisitorState::DirectNegotiation:
            return "DirectNegotiation";
        case HubVisitorState::RoleSwapNegotiation:
            return "RoleSwapNegotiation";
        case HubVisitorState::RelayNegotiation:
            return "RelayNegotiation";
        case HubVisitorState::Browsing:
            return "Browsing";
        case HubVisitorState::ReconnectDelay:
            return "ReconnectDelay";
        case HubVisitorState::Reconnecting:
            return "Reconnecting";
        case HubVisitorState::Offline:
            return "Offline";
        case HubVisitorState::AuthenticationRequired:
            return "AuthenticationRequired";
        case HubVisitorState::Disconnecting:
            return "Disconnecting";
        case HubVisitorState::Failed:
            return "Failed";
    }
    return {};
}

std::string_view EnumName(HubVisitorTrigger value) {
    switch (value) {
        case HubVisitorTrigger::Select:
            return "Select";
        case HubVisitorTrigger::Retry:
            return "Retry";
        case HubVisitorTrigger::SocketOpened:
            return "SocketOpened";
        case HubVisitorTrigger::Accepted:
            return "Accepted";
        case HubVisitorTrigger::Denied:
            return "Denied";
        case HubVisitorTrigger::WentOffline:
            return "WentOffline";
        case HubVisitorTrigger::Revoked:
            return "Revoked";
        case HubVisitorTrigger::DirectFailed:
            return "DirectFailed";
        case HubVisitorTrigger::SwapFailed:
            return "SwapFailed";
        case HubVisitorTrigger::Connected:
            return "Connected";
        case HubVisitorTrigger::ConnectionLost:
            return "ConnectionLost";
        case HubVisitorTrigger::RetryDelayElapsed:
            return "RetryDelayElapsed";
        case HubVisitorTrigger::ReconnectAttemptFailed:
            return "ReconnectAttemptFailed";
        case HubVisitorTrigger::Deselect:
            return "Deselect";
        case HubVisitorTrigger::MissingCredentials:
            return "MissingCredentials";
        case HubVisitorTrigger::CredentialsAvailable:
            return "CredentialsAvailable";
        case HubVisitorTrigger::Fail:
            return "Fail";
        case HubVisitorTrigger::DisconnectionCompleted:
            return "DisconnectionCompleted";
    }
    return {};
}

HubVisitorMachine::HubVisitorMachine() : HubStateMachine("HubVisitorMachine", HubVisitorState::Disconnected) {
    using S = HubVisitorState;
    using T = HubVisitorTrigger;
    Configure(S::Disconnected).Permit(T::Select, S::OpeningSignaling);
    Configure(S::OpeningSignaling)
        .Permit(T::SocketOpened, S::AwaitingAuthorization)
        .Permit(T::WentOffline, S::Offline)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::MissingCredentials, S::AuthenticationRequired)
        .Permit(T::Fail, S::Failed);
    Configure(S::AwaitingAuthorization)
        .Permit(T::Accepted, S::DirectNegotiation)
        .Permit(T::Denied, S::AccessDenied)
        .Permit(T::WentOffline, S::Offline)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::MissingCredentials, S::AuthenticationRequired)
        .Permit(T::Fail, S::Failed);
    Configure(S::AccessDenied).Permit(T::Retry, S::OpeningSignaling).Permit(T::Deselect, S::Disconnecting);
    Configure(S::DirectNegotiation)
        .Permit(T::DirectFailed, S::RoleSwapNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::Fail, S::Failed);
    Configure(S::RoleSwapNegotiation)
        .Permit(T::SwapFailed, S::RelayNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::Fail, S::Failed);
    Configure(S::RelayNegotiation)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::Fail, S::Failed);
    Configure(S::Browsing)
        .Permit(T::Revoked, S::AccessDenied)
        .Permit(T::ConnectionLost, S::ReconnectDelay)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::Fail, S::Failed);
    Configure(S::ReconnectDelay)
        .Permit(T::RetryDelayElapsed, S::Reconnecting)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::Fail, S::Failed);
    Configure(S::Reconnecting)
        .Permit(T::Denied, S::AccessDenied)
        .Permit(T::Connected, S::Browsing)
        .Permit(T::ReconnectAttemptFailed, S::ReconnectDelay)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::MissingCredentials, S::AuthenticationRequired)
        .Permit(T::Fail, S::Failed);
    Configure(S::Offline)
        .Permit(T::Select, S::OpeningSignaling)
        .Permit(T::Retry, S::OpeningSignaling)
        .Permit(T::Deselect, S::Disconnecting);
    Configure(S::AuthenticationRequired)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::CredentialsAvailable, S::OpeningSignaling);
    Configure(S::Disconnecting).Permit(T::DisconnectionCompleted, S::Disconnected);
    Configure(S::Failed)
        .Permit(T::Retry, S::OpeningSignaling)
        .Permit(T::Deselect, S::Disconnecting)
        .Permit(T::MissingCredentials, S::AuthenticationRequired);
}

}  // namespace brevantix
