#include "engine/hub/hub_hosting_machines.hpp"

#include <gtest/gtest.h>

#include "tests/testkit/machine_table.hpp"

namespace brevantix::hub_hosting_machines_test {
namespace {

TEST(HubMachineTables, HubHostElectionMachine) {
    testkit::CheckMachineTable<HubHostElectionMachine>({
        .ClassName = "HubHostElectionMachine",
        .States = "Electing 0, Primary 1, Follower 2, Stopping 3, Stopped 4",
        .Triggers = "Won 0, Lost 1, PrimaryExited 2, Stop 3, StopCompleted 4, Restart 5",
        .Initial = "Electing",
        .Rules =
            {
                {"Electing", "Won → Primary; Lost → Follower; Stop → Stopping"},
                {"Primary", "Won ignored; Lost → Electing; Stop → Stopping"},
                {"Follower", "Lost ignored; PrimaryExited → Electing; Stop → Stopping"},
                {"Stopping", "StopCompleted → Stopped"},
                {"Stopped", "Restart → Electing"},
            },
        .Permits = 9,
        .Ignores = 2,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubProjectLifecycleMachine) {
    testkit::CheckMachineTable<HubProjectLifecycleMachine>({
        .ClassName = "HubProjectLifecycleMachine",
        .States = "Inactive 0, WaitingForHost 1, Registering 2, Online 3, RegistrationRetryDelay 4, "
                  "RegistrationRejected 5, Unregistering 6",
        .Triggers = "Activate 0, HostAvailable 1, Registered 2, RetryableFailure 3, RetryDelayElapsed 4, "
                    "RegistrationRejected 5, HostLost 6, Deactivate 7, Unregistered 8",
        .Initial = "Inactive",
        .Rules =
            {
                {"Inactive", "Activate → WaitingForHost"},
                {"WaitingForHost", "HostAvailable → Registering; Deactivate → Inactive"},
                {"Registering",
                 "Registered → Online; RetryableFailure → RegistrationRetryDelay; RegistrationRejected → "
                 "RegistrationRejected; HostLost → WaitingForHost; Deactivate → Unregistering"},
                {"Online", "HostLost → WaitingForHost; Deactivate → Unregistering"},
                {"RegistrationRetryDelay",
                 "RetryDelayElapsed → Registering; HostLost → WaitingForHost; Deactivate → Unregistering"},
                {"RegistrationRejected", "HostLost → WaitingForHost; Deactivate → Unregistering"},
                {"Unregistering", "HostLost → Inactive; Unregistered → Inactive"},
            },
        .Permits = 17,
        .Ignores = 0,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubHostConnectionMachine) {
    testkit::CheckMachineTable<HubHostConnectionMachine>({
        .ClassName = "HubHostConnectionMachine",
        .States = "Stopped 0, Connecting 1, AwaitingReady 2, Online 3, ReconnectDelay 4, AuthenticationRequired 5, "
                  "Stopping 7, RefreshPending 8",
        .Triggers =
            "ProjectsAvailable 0, SocketOpened 1, Ready 2, ConnectionLost 3, RetryDelayElapsed 4, CredentialsMissing "
            "5, CredentialsAvailable 6, Stop 8, StopCompleted 9, RefreshRequested 10, RefreshCompleted 11",
        .Initial = "Stopped",
        .Rules =
            {
                {"Stopped", "ProjectsAvailable → Connecting"},
                {"Connecting",
                 "SocketOpened → AwaitingReady; ConnectionLost → ReconnectDelay; CredentialsMissing → "
                 "AuthenticationRequired; Stop → Stopping"},
                {"AwaitingReady",
                 "Ready → Online; ConnectionLost → ReconnectDelay; Stop → Stopping; RefreshRequested → RefreshPending"},
                {"Online", "ConnectionLost → ReconnectDelay; Stop → Stopping; RefreshRequested → RefreshPending"},
                {"ReconnectDelay", "RetryDelayElapsed → Connecting; Stop → Stopping; RefreshCompleted → Connecting"},
                {"AuthenticationRequired", "CredentialsAvailable → Connecting; Stop → Stopping"},
                {"Stopping", "StopCompleted → Stopped"},
                {"RefreshPending", "ConnectionLost → ReconnectDelay; Stop → Stopping; RefreshCompleted → Connecting"},
            },
        .Permits = 21,
        .Ignores = 0,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubOwnerClientMachine) {
    testkit::CheckMachineTable<HubOwnerClientMachine>({
        .ClassName = "HubOwnerClientMachine",
        .States = "PendingAuthorization 0, Rejected 1, DirectNegotiation 2, RoleSwapNegotiation 3, RelayNegotiation 4, "
                  "Browsing 5, Closing 6, Closed 7, Failed 8",
        .Triggers =
            "Allow 0, Deny 1, DirectFailed 2, SwapFailed 3, Connected 4, Removal 5, Stop 6, Fail 7, CloseCompleted 8",
        .Initial = "PendingAuthorization",
        .Rules =
            {
                {"PendingAuthorization", "Allow → DirectNegotiation; Deny → Rejected; Stop → Closing; Fail → Failed"},
                {"Rejected", "Stop → Closing; CloseCompleted → Closed"},
                {"DirectNegotiation",
                 "DirectFailed → RoleSwapNegotiation; Connected → Browsing; Removal → Closing; Stop → Closing; Fail → "
                 "Failed"},
                {"RoleSwapNegotiation",
                 "SwapFailed → RelayNegotiation; Connected → Browsing; Removal → Closing; Stop → Closing; Fail → "
                 "Failed"},
                {"RelayNegotiation", "Connected → Browsing; Removal → Closing; Stop → Closing; Fail → Failed"},
                {"Browsing", "Removal → Closing; Stop → Closing; Fail → Failed"},
                {"Closing", "CloseCompleted → Closed"},
                {"Closed", "none"},
                {"Failed", "Stop → Closing"},
            },
        .Permits = 25,
        .Ignores = 0,
        .Reentries = 0,
    });
}

TEST(HubMachineTables, HubVisitorMachine) {
    testkit::CheckMachineTable<HubVisitorMachine>({
        .ClassName = "HubVisitorMachine",
        .States = "Disconnected 0, OpeningSignaling 1, AwaitingAuthorization 2, AccessDenied 3, DirectNegotiation 4, "
                  "RoleSwapNegotiation 5, RelayNegotiation 6, Browsing 7, ReconnectDelay 8, Reconnecting 9, Offline "
                  "10, AuthenticationRequired 11, Disconnecting 12, Failed 13",
        .Triggers = "Select 0, Retry 1, SocketOpened 2, Accepted 3, Denied 4, WentOffline 5, Revoked 6, DirectFailed "
                    "7, SwapFailed 8, Connected 9, ConnectionLost 10, RetryDelayElapsed 11, ReconnectAttemptFailed 12, "
                    "Deselect 13, MissingCredentials 14, CredentialsAvailable 15, Fail 16, DisconnectionCompleted 17",
        .Initial = "Disconnected",
        .Rules =
            {
                {"Disconnected", "Select → OpeningSignaling"},
                {"OpeningSignaling",
                 "SocketOpened → AwaitingAuthorization; WentOffline → Offline; Deselect → Disconnecting; "
                 "MissingCredentials → AuthenticationRequired; Fail → Failed"},
                {"AwaitingAuthorization",
                 "Accepted → DirectNegotiation; Denied → AccessDenied; WentOffline → Offline; Deselect → "
                 "Disconnecting; MissingCredentials → AuthenticationRequired; Fail → Failed"},
                {"AccessDenied", "Retry → OpeningSignaling; Deselect → Disconnecting"},
                {"DirectNegotiation",
                 "DirectFailed → RoleSwapNegotiation; Connected → Browsing; Deselect → Disconnecting; Fail → Failed"},
                {"RoleSwapNegotiation",
                 "SwapFailed → RelayNegotiation; Connected → Browsing; Deselect → Disconnecting; Fail → Failed"},
                {"RelayNegotiation", "Connected → Browsing; Deselect → Disconnecting; Fail → Failed"},
                {"Browsing",
                 "Revoked → AccessDenied; ConnectionLost → ReconnectDelay; Deselect → Disconnecting; Fail → Failed"},
                {"ReconnectDelay", "RetryDelayElapsed → Reconnecting; Deselect → Disconnecting; Fail → Failed"},
                {"Reconnecting",
                 "Denied → AccessDenied; Connected → Browsing; ReconnectAttemptFailed → ReconnectDelay; Deselect → "
                 "Disconnecting; MissingCredentials → AuthenticationRequired; Fail → Failed"},
                {"Offline", "Select → OpeningSignaling; Retry → OpeningSignaling; Deselect → Disconnecting"},
                {"AuthenticationRequired", "Deselect → Disconnecting; CredentialsAvailable → OpeningSignaling"},
                {"Disconnecting", "DisconnectionCompleted → Disconnected"},
                {"Failed",
                 "Retry → OpeningSignaling; Deselect → Disconnecting; MissingCredentials → AuthenticationRequired"},
            },
        .Permits = 47,
        .Ignores = 0,
        .Reentries = 0,
    });
}

}  // namespace
}  // namespace brevantix::hub_hosting_machines_test
