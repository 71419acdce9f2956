#include "engine/hub/hub_ipc_records.hpp"

#include <gtest/gtest.h>

#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_ipc_records_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;
using Status = HubProjectAvailabilityStatus;
using Lifecycle = HubProjectLifecycleState;

const Guid kInstance = Guid::Parse("aaaaaaaa-0000-0000-0000-000000000001");
const Guid kRequest = Guid::Parse("bbbbbbbb-0000-0000-0000-000000000002");
const Guid kProject = Guid::Parse("cccccccc-0000-0000-0000-000000000003");
const Guid kEpochA = Guid::Parse("dddddddd-0000-0000-0000-00000000000a");
const Guid kEpochB = Guid::Parse("dddddddd-0000-0000-0000-00000000000b");
const Guid kEpochC = Guid::Parse("dddddddd-0000-0000-0000-00000000000c");

TEST(HubIpcEnvelope, GoldenLines) {
    HubIpcEnvelope request;
    request.Kind = "nonsense";
    request.RequestId = kRequest;
    request.InstanceId = kInstance;
    request.Payload = "{}";

    struct Case {
        const char* name;
        HubIpcEnvelope envelope;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"hello", HubIpcEnvelope::Hello(kInstance, "c2VjcmV0"),
         R"({"kind":"hello","instance_id":"aaaaaaaa-0000-0000-0000-000000000001","secret":"c2VjcmV0"})"},
        {"error reply", HubIpcEnvelope::ErrorReply(request, hub_ipc_error::UnsupportedMessage),
         R"({"kind":"error","request_id":"bbbbbbbb-0000-0000-0000-000000000002","error":"unsupported_message"})"},
        {"pong", HubIpcEnvelope::ReplyTo(request, hub_ipc_kind::Pong),
         R"({"kind":"pong","request_id":"bbbbbbbb-0000-0000-0000-000000000002"})"},
        {"null kind", HubIpcEnvelope{}, R"({"kind":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Write(c.envelope), c.json) << c.name;
        EXPECT_EQ(Read<HubIpcEnvelope>(c.json), c.envelope) << c.name;
    }

    // ConnectionId lives only inside the primary: never written, never read.
    HubIpcEnvelope tagged = HubIpcEnvelope::ReplyTo(request, hub_ipc_kind::Snapshot);
    tagged.ConnectionId = kProject;
    EXPECT_EQ(Write(tagged), R"({"kind":"snapshot","request_id":"bbbbbbbb-0000-0000-0000-000000000002"})");
    auto read = Read<HubIpcEnvelope>(R"({"Kind":"snapshot","connection_id":"cccccccc-0000-0000-0000-000000000003",)"
                                     R"("ConnectionId":"cccccccc-0000-0000-0000-000000000003","PAYLOAD":"{}"})");
    EXPECT_EQ(read.ConnectionId, std::nullopt);
    EXPECT_EQ(read.Payload, "{}");

    ExpectReadCases<HubIpcEnvelope>({
        {"no kind", R"({"request_id":"bbbbbbbb-0000-0000-0000-000000000002"})", false},
        {"kind null", R"({"kind":null})", true},
        {"request id not a guid", R"({"kind":"pong","request_id":"7"})", false},
    });
}

TEST(HubIpcEnvelope, RequestsKeepTheirIdOrGetANewOne) {
    HubIpcEnvelope snapshotRequest;
    snapshotRequest.Kind = std::string(hub_ipc_kind::SnapshotRequest);
    const auto first = snapshotRequest.AsRequest();
    const auto second = snapshotRequest.AsRequest();
    ASSERT_TRUE(first.RequestId && second.RequestId);
    EXPECT_FALSE(first.RequestId->IsEmpty());
    EXPECT_NE(first.RequestId, second.RequestId);
    EXPECT_EQ(first.AsRequest(), first);
    EXPECT_EQ(HubIpcEnvelope::ReplyTo(first, hub_ipc_kind::Snapshot).RequestId, first.RequestId);
}

TEST(HubIpcEnvelope, TextFormLeavesOutTheSecretAndThePayload) {
    HubIpcEnvelope hello = HubIpcEnvelope::Hello(kInstance, "TOP-SECRET-VALUE");
    const std::string text = ToString(hello);
    EXPECT_EQ(text.find("TOP-SECRET-VALUE"), std::string::npos);
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    EXPECT_EQ(text,
              "HubIpcEnvelope { ConnectionId = , Kind = hello, RequestId = , "
              "InstanceId = aaaaaaaa-0000-0000-0000-000000000001, ProjectId = , EventKind = , Error = , "
              "PayloadLength =  }");

    // A payload is named by its size only.
    HubIpcEnvelope reply = HubIpcEnvelope::ReplyTo(hello, hub_ipc_kind::Snapshot);
    reply.Payload = R"({"projects":[{"name":"Private plans"}]})";
    const std::string replyText = ToString(reply);
    EXPECT_EQ(replyText.find("Private plans"), std::string::npos);
    EXPECT_NE(replyText.find("Kind = snapshot"), std::string::npos) << replyText;
    EXPECT_NE(replyText.find("PayloadLength = 39 }"), std::string::npos) << replyText;
}

TEST(HubIpcHandshake, SecretCheck) {
    const std::string own = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8M=";
    std::string lastByteOff = own;
    lastByteOff.back() = 'N';
    struct Case {
        const char* name;
        std::optional<std::string> kind;
        std::optional<std::string> presented;
        std::optional<std::string> ownSecret;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"equal", "hello", own, own, true},
        {"last byte differs", "hello", lastByteOff, own, false},
        {"first byte differs", "hello", "X" + own.substr(1), own, false},
        {"shorter", "hello", own.substr(0, 43), own, false},
        {"longer", "hello", own + "=", own, false},
        {"none presented", "hello", std::nullopt, own, false},
        {"primary has none", "hello", own, std::nullopt, false},
        {"both empty", "hello", "", "", false},
        {"not hello", "snapshot_request", own, own, false},
        {"hello in another case", "HELLO", own, own, false},
    };
    for (const auto& c : cases) {
        HubIpcEnvelope first;
        first.Kind = c.kind;
        first.Secret = c.presented;
        EXPECT_EQ(AcceptsHubIpcHello(first, c.ownSecret), c.accepted) << c.name;
    }
    // UTF-8 bytes: a precomposed and a decomposed "é" are different secrets.
    EXPECT_FALSE(HubIpcSecretsEqual("\xC3\xA9", "e\xCC\x81"));
    EXPECT_TRUE(HubIpcSecretsEqual("\xC3\xA9", "\xC3\xA9"));
}

HubServerMonitoringSnapshot Monitoring(Guid epoch, std::int64_t sequence) {
    HubServerMonitoringSnapshot m;
    m.Epoch = epoch;
    m.Sequence = sequence;
    return m;
}

HubRuntimeSnapshot Runtime(std::optional<HubServerMonitoringSnapshot> monitoring) {
    return HubRuntimeSnapshot::Create(std::move(monitoring), kInstance,
                                      std::make_shared<const std::vector<HubProjectRuntimeInfo>>());
}

TEST(HubSnapshotOrdering, FollowerAcceptanceWithRetiredEpochs) {
    HubSnapshotOrdering ordering;
    std::optional<HubRuntimeSnapshot> cached;
    // Offers each snapshot in turn and keeps what is accepted.
    struct Step {
        const char* name;
        std::optional<HubServerMonitoringSnapshot> monitoring;
        bool accepted;
    };
    const std::vector<Step> steps = {
        {"first, nothing cached", Monitoring(kEpochA, 5), true},
        {"same epoch, lower sequence", Monitoring(kEpochA, 4), false},
        {"same epoch, same sequence", Monitoring(kEpochA, 5), false},
        {"same epoch, higher sequence", Monitoring(kEpochA, 6), true},
        {"new epoch retires A", Monitoring(kEpochB, 1), true},
        {"retired epoch A, even with a higher sequence", Monitoring(kEpochA, 500), false},
        {"no monitoring part", std::nullopt, true},
        {"retired A while the cache has no monitoring part", Monitoring(kEpochA, 1), true},
        {"back to B", Monitoring(kEpochB, 2), true},
        {"third epoch retires B", Monitoring(kEpochC, 1), true},
        {"B now retired", Monitoring(kEpochB, 3), false},
    };
    for (const auto& s : steps) {
        HubRuntimeSnapshot incoming = Runtime(s.monitoring);
        const bool accepted = ordering.Accept(cached ? &*cached : nullptr, incoming);
        EXPECT_EQ(accepted, s.accepted) << s.name;
        if (accepted) cached = incoming;
    }
    EXPECT_TRUE(ordering.IsRetired(kEpochA));
    EXPECT_TRUE(ordering.IsRetired(kEpochB));
    EXPECT_FALSE(ordering.IsRetired(kEpochC));
}

TEST(HubRemoteTransferWakeLock, ReasonNamesDistinctDirectionsInOrder) {
    using D = HubTransferDirection;
    struct Case {
        std::vector<D> directions;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{D::Download}, "Hub download"},
        {{D::Upload, D::Upload}, "Hub upload"},
        {{D::Upload, D::Download, D::Upload}, "Hub download + Hub upload"},
        {{static_cast<D>(7)}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubRemoteTransferWakeLockReason(c.directions), c.reason) << c.directions.size();
    }
}

TEST(HubProjectAvailability, EvaluationOrder) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        HubAvailabilityFacts facts;
        std::optional<HubProjectAvailabilityResult> result;
    };
    const auto failed = [](Status s, std::optional<std::string> e) {
        return HubProjectAvailabilityResult::Failed(s, e);
    };
    const std::string expired = "Your session has expired. Please sign in again.";
    const std::vector<Case> cases = {
        {"inactive before everything", {Lifecycle::Inactive, "x", true, 4000, true}, failed(Status::Inactive, none)},
        {"online before credentials",
         {Lifecycle::Online, none, true, 4003, true},
         HubProjectAvailabilityResult::Online()},
        {"rejected with its error",
         {Lifecycle::RegistrationRejected, "hub_not_allowed", true, 4000, true},
         failed(Status::RegistrationRejected, "hub_not_allowed")},
        {"credentials before close status",
         {Lifecycle::Registering, none, true, 4003, true},
         failed(Status::AuthenticationRequired, none)},
        {"close 4000 with its description",
         {Lifecycle::WaitingForHost, none, false, 4000, true},
         failed(Status::AuthenticationRequired, expired)},
        {"close 4014",
         {Lifecycle::Registering, none, false, 4014, false},
         failed(Status::AnonymousBlocked,
                "Your workspace blocks anonymous users. The other user must sign in before you can connect.")},
        {"close 4013",
         {Lifecycle::Registering, none, false, 4013, false},
         failed(Status::WorkspaceMismatch,
                "Your workspace has Internal Only enabled. You can only connect to users in the same workspace.")},
        {"close 4002",
         {Lifecycle::Registering, none, false, 4002, false},
         failed(Status::HardwareHashRequired, "This device could not be authorized. Try signing in again.")},
        {"unmapped close status, stopped",
         {Lifecycle::Registering, none, false, 1006, true},
         failed(Status::Stopped, none)},
        {"keep waiting", {Lifecycle::RegistrationRetryDelay, none, false, 1000, false}, std::nullopt},
        {"unregistering keeps waiting", {Lifecycle::Unregistering, none, false, std::nullopt, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EvaluateHubProjectAvailability(c.facts), c.result) << c.name;
    }
}

TEST(HubProjectAvailabilityResult, JsonAndDerivedOnlineFlag) {
    EXPECT_EQ(Write(HubProjectAvailabilityResult::Failed(Status::TimedOut, std::nullopt)), R"({"status":6})");
    EXPECT_EQ(Write(HubProjectAvailabilityResult::Failed(Status::HostUnavailable, "hub_primary_unavailable")),
              R"({"status":5,"error":"hub_primary_unavailable"})");
    EXPECT_EQ(Write(HubProjectAvailabilityResult::Online()), R"({"status":0})");
    EXPECT_EQ(Read<HubProjectAvailabilityResult>(R"({"STATUS":12,"is_online":true})"),
              HubProjectAvailabilityResult::Failed(Status::HardwareHashRequired, std::nullopt));
    for (int n = 0; n <= 13; ++n) {
        const auto status = static_cast<Status>(n);
        EXPECT_EQ(HubProjectAvailabilityResult::Failed(status, std::nullopt).IsOnline(), n == 0) << n;
        EXPECT_EQ(IsDefined(status), n <= 7 || n == 9 || n == 10 || n == 12) << n;
    }
    ExpectReadCases<HubProjectAvailabilityResult>({
        {"no status", R"({"error":"x"})", false},
        {"status as text", R"({"status":"Online"})", false},
    });
}

TEST(HubProjectAvailabilityResult, ProjectOnlineReply) {
    HubIpcEnvelope request;
    request.RequestId = kRequest;
    const auto reply = [&](std::string_view kind, std::optional<std::string> payload,
                           std::optional<std::string> error) {
        HubIpcEnvelope r = HubIpcEnvelope::ReplyTo(request, kind);
        r.Payload = std::move(payload);
        r.Error = std::move(error);
        return r;
    };
    const auto unavailable = [](std::string error) {
        return HubProjectAvailabilityResult::Failed(Status::HostUnavailable, std::move(error));
    };
    struct Case {
        const char* name;
        HubIpcEnvelope reply;
        HubProjectAvailabilityResult result;
    };
    const std::vector<Case> cases = {
        {"online", reply("project_online_result", R"({"status":0})", std::nullopt),
         HubProjectAvailabilityResult::Online()},
        {"timed out",
         reply("project_online_result", R"({"status":6,"error":"hub_registration_timeout"})", std::nullopt),
         HubProjectAvailabilityResult::Failed(Status::TimedOut, "hub_registration_timeout")},
        {"error reply", reply("error", std::nullopt, "invalid_project_id"), unavailable("invalid_project_id")},
        {"no payload", reply("project_online_result", std::nullopt, std::nullopt),
         unavailable("invalid_primary_response")},
        {"status gap 8", reply("project_online_result", R"({"status":8})", std::nullopt),
         unavailable("invalid_primary_response")},
        {"status gap 11", reply("project_online_result", R"({"status":11})", "e"), unavailable("e")},
        {"unreadable payload", reply("project_online_result", "{", std::nullopt),
         unavailable("invalid_primary_response")},
        {"payload of another kind", reply("pong", R"({"status":0})", std::nullopt),
         unavailable("invalid_primary_response")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadHubProjectOnlineReply(c.reply), c.result) << c.name;
    }
}

TEST(HubRuntimeSnapshot, JsonForm) {
    auto projects = std::make_shared<const std::vector<HubProjectRuntimeInfo>>(std::vector<HubProjectRuntimeInfo>{
        HubProjectRuntimeInfo::Create(kProject, std::nullopt, Lifecycle::RegistrationRetryDelay, 2),
        HubProjectRuntimeInfo::Create(kEpochA, "Films", Lifecycle::Online, 3),
    });
    const HubRuntimeSnapshot snapshot = HubRuntimeSnapshot::Create(std::nullopt, kInstance, projects);
    EXPECT_EQ(snapshot.HostedClientCount, 5);
    EXPECT_EQ(Write(snapshot),
              R"({"instance_id":"aaaaaaaa-0000-0000-0000-000000000001","projects":[)"
              R"({"project_id":"cccccccc-0000-0000-0000-000000000003","state":"RegistrationRetryDelay",)"
              R"("client_count":2,"persisted_active":true},)"
              R"({"project_id":"dddddddd-0000-0000-0000-00000000000a","name":"Films","state":"Online",)"
              R"("client_count":3,"persisted_active":true}],"hosted_client_count":5})");
    const auto read = Read<HubRuntimeSnapshot>(Write(snapshot));
    ASSERT_TRUE(read.Projects);
    EXPECT_EQ(*read.Projects, *projects);
    EXPECT_EQ(read.ServerMonitoring, std::nullopt);

    const auto monitored = HubRuntimeSnapshot::Create(Monitoring(kEpochA, 3), kInstance, projects);
    EXPECT_TRUE(Write(monitored).starts_with(R"({"server_monitoring":{"connections":[],"epoch":)"));
    EXPECT_EQ(Read<HubRuntimeSnapshot>(Write(monitored)).ServerMonitoring->Sequence, 3);

    ExpectReadCases<HubRuntimeSnapshot>({
        {"no projects", R"({"instance_id":"aaaaaaaa-0000-0000-0000-000000000001","hosted_client_count":0})", false},
        {"null projects",
         R"({"instance_id":"aaaaaaaa-0000-0000-0000-000000000001","projects":null,"hosted_client_count":0})", true},
        {"no instance", R"({"projects":[],"hosted_client_count":0})", false},
        {"no count", R"({"instance_id":"aaaaaaaa-0000-0000-0000-000000000001","projects":[]})", false},
        {"monitoring without epoch",
         R"({"server_monitoring":{},"instance_id":"aaaaaaaa-0000-0000-0000-000000000001","projects":[],"hosted_client_count":0})",
         false},
    });
    ExpectReadCases<HubProjectRuntimeInfo>({
        {"complete",
         R"({"project_id":"cccccccc-0000-0000-0000-000000000003","state":null,"client_count":0,"persisted_active":false})",
         true},
        {"no state",
         R"({"project_id":"cccccccc-0000-0000-0000-000000000003","client_count":0,"persisted_active":false})", false},
        {"no persisted_active",
         R"({"project_id":"cccccccc-0000-0000-0000-000000000003","state":"Online","client_count":0})", false},
    });
}

TEST(HubRuntimeSnapshot, ReconnectingCopyReplacesOnlyTheMonitoringPart) {
    HubServerMonitoringSnapshot monitoring = Monitoring(kEpochA, 41);
    const auto original =
        HubRuntimeSnapshot::Create(monitoring, kInstance, std::make_shared<const std::vector<HubProjectRuntimeInfo>>());
    const auto copy = original.ReconnectingCopy();
    EXPECT_EQ(copy.Projects, original.Projects);
    EXPECT_EQ(copy.InstanceId, kInstance);
    ASSERT_TRUE(copy.ServerMonitoring);
    EXPECT_EQ(copy.ServerMonitoring->Sequence, 42);
    EXPECT_EQ(copy.ServerMonitoring->HistoryError, "The Hub host is reconnecting.");
    const auto unmonitored = Runtime(std::nullopt);
    EXPECT_EQ(unmonitored.ReconnectingCopy(), unmonitored);
}

TEST(HubClientTransferActivity, DirectionNullWhenNoneAndUndefinedNumbersRefused) {
    EXPECT_EQ(Write(HubClientTransferActivity{}), R"({"direction":null})");
    EXPECT_EQ(Write(HubClientTransferActivity{HubTransferDirection::Upload}), R"({"direction":1})");

    struct Case {
        const char* name;
        std::optional<std::string> payload;
        std::optional<HubClientTransferActivity> activity;
    };
    const std::vector<Case> cases = {
        {"download", R"({"direction":0})", HubClientTransferActivity{HubTransferDirection::Download}},
        {"none runs", R"({"direction":null})", HubClientTransferActivity{}},
        {"empty object", "{}", HubClientTransferActivity{}},
        {"direction 7", R"({"direction":7})", std::nullopt},
        {"direction -1", R"({"direction":-1})", std::nullopt},
        {"no payload", std::nullopt, std::nullopt},
        {"payload null", "null", std::nullopt},
        {"not JSON", "download", std::nullopt},
    };
    for (const auto& c : cases) {
        HubIpcEnvelope notice;
        notice.Kind = "client_transfer_activity";
        notice.Payload = c.payload;
        EXPECT_EQ(ReadHubClientTransferActivity(notice), c.activity) << c.name;
    }
}

TEST(HubForwardedCommands, PrimaryChecksPayloadProjectAndKind) {
    HubServerCommand command;
    command.Epoch = kEpochA;
    command.ProjectId = kProject;
    command.TransferId = kRequest;
    command.Kind = HubServerCommandKind::RemovePending;

    const auto forwarded = [](std::optional<Guid> projectId, std::optional<std::string> payload) {
        HubIpcEnvelope e;
        e.Kind = "server_transfer_command";
        e.ProjectId = projectId;
        e.Payload = std::move(payload);
        return e;
    };
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(kProject, Write(command))), command);
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(kEpochA, Write(command))), std::nullopt);
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(std::nullopt, Write(command))), std::nullopt);
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(kProject, std::nullopt)), std::nullopt);
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(kProject, "{}")), std::nullopt);
    command.Kind = static_cast<HubServerCommandKind>(5);
    EXPECT_EQ(ReadForwardedHubServerCommand(forwarded(kProject, Write(command))), std::nullopt);

    HubDiagnosticsCommand diagnostics;
    diagnostics.ProjectId = kProject;
    diagnostics.SessionId = "s-1";
    diagnostics.Action = static_cast<HubDiagnosticsAction>(9);  // refused later, as an ownership change
    EXPECT_EQ(ReadForwardedHubDiagnosticsCommand(forwarded(kProject, Write(diagnostics))), diagnostics);
    EXPECT_EQ(ReadForwardedHubDiagnosticsCommand(forwarded(kEpochA, Write(diagnostics))), std::nullopt);
    for (std::optional<std::string> blank :
         {std::optional<std::string>(""), std::optional<std::string>(" "), std::optional<std::string>()}) {
        diagnostics.SessionId = blank;
        EXPECT_EQ(ReadForwardedHubDiagnosticsCommand(forwarded(kProject, Write(diagnostics))), std::nullopt);
    }
}

TEST(HubForwardedCommands, FollowerResultFromTheReply) {
    const auto reply = [](std::optional<std::string> payload) {
        HubIpcEnvelope e;
        e.Kind = "server_transfer_command_result";
        e.Payload = std::move(payload);
        return std::optional(e);
    };
    const auto failed = [](std::string_view text) { return HubServerCommandResult::Failed(std::string(text)); };
    struct Case {
        const char* name;
        std::optional<HubIpcEnvelope> reply;
        HubServerCommandResult server;
        HubServerCommandResult diagnostics;
    };
    const std::vector<Case> cases = {
        {"success", reply(R"({"succeeded":true})"), HubServerCommandResult::Success(),
         HubServerCommandResult::Success()},
        {"refusal passes through", reply(Write(failed("This client is no longer connected."))),
         failed("This client is no longer connected."), failed("This client is no longer connected.")},
        {"no succeeded member", reply("{}"), HubServerCommandResult{}, HubServerCommandResult{}},
        {"no reply", std::nullopt, failed(hub_command_text::HostNotConfirmed),
         failed(hub_command_text::HostDidNotRespond)},
        {"no payload", reply(std::nullopt), failed(hub_command_text::HostNotConfirmed),
         failed(hub_command_text::HostDidNotRespond)},
        {"payload not a result", reply("[true]"), failed(hub_command_text::HostInvalidResponse),
         failed(hub_command_text::HostInvalidResponse)},
        {"payload null", reply("null"), failed(hub_command_text::HostInvalidResponse),
         failed(hub_command_text::HostInvalidResponse)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadHubServerCommandReply(c.reply), c.server) << c.name;
        EXPECT_EQ(ReadHubDiagnosticsCommandReply(c.reply), c.diagnostics) << c.name;
    }
    EXPECT_FALSE(ReadHubServerCommandReply(reply("{}")).Succeeded);
}

}  // namespace
}  // namespace brevantix::hub_ipc_records_test
