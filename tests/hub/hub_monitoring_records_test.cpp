#include "engine/hub/hub_monitoring_records.hpp"

#include <gtest/gtest.h>

#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_monitoring_records_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

const Guid kProject = Guid::Parse("11111111-0000-0000-0000-000000000001");
const Guid kTransfer = Guid::Parse("22222222-0000-0000-0000-000000000002");
const Guid kNode = Guid::Parse("33333333-0000-0000-0000-000000000003");
const Guid kEpoch = Guid::Parse("44444444-0000-0000-0000-000000000004");
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// Member names of a written object, in order.
std::vector<std::string> Keys(const std::string& json) {
    std::vector<std::string> keys;
    const JsonValue doc = ParseJsonDocument(json);
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    return keys;
}

std::string Ids() {
    return std::string(R"({"project_id":"11111111-0000-0000-0000-000000000001",)") +
           R"("transfer_id":"22222222-0000-0000-0000-000000000002")";
}

TEST(HubServerTransferInfo, CodeDefaultsAndTheirJson) {
    const HubServerTransferInfo row;
    EXPECT_EQ(row.ClientName, "Unknown client");
    EXPECT_EQ(row.Summary, "Project files");
    EXPECT_EQ(row.ProjectName, "");
    ASSERT_TRUE(row.Nodes);
    EXPECT_TRUE(row.Nodes->empty());
    EXPECT_NE(HubServerTransferInfo().Nodes, row.Nodes);  // each row gets its own list
    EXPECT_EQ(FormatIsoDateTimeOffset(row.StartedAtUtc), "0001-01-01T00:00:00+00:00");

    EXPECT_EQ(Write(row),
              std::string(R"({"project_id":")") + kZero + R"(","project_name":"","transfer_id":")" + kZero +
                  R"(","attempt_id":")" + kZero +
                  R"(","session_id":null,"member_ref":null,"client_name":"Unknown client","direction":0,"state":0,)"
                  R"("pause_initiator":0,"storage_state":0,"receive_approval_state":0,"summary":"Project files",)"
                  R"("virtual_path":null,"bytes_transferred":0,"total_bytes":0,"file_count":0,"speed":0,)"
                  R"("remaining_seconds":null,"started_at_utc":"0001-01-01T00:00:00+00:00",)"
                  R"("updated_at_utc":"0001-01-01T00:00:00+00:00","display_message":null,"client_connected":false,)"
                  R"("nodes":[]})");
    EXPECT_EQ(Keys(Write(row)), (std::vector<std::string>{
                                    "project_id",     "project_name",    "transfer_id",       "attempt_id",
                                    "session_id",     "member_ref",      "client_name",       "direction",
                                    "state",          "pause_initiator", "storage_state",     "receive_approval_state",
                                    "summary",        "virtual_path",    "bytes_transferred", "total_bytes",
                                    "file_count",     "speed",           "remaining_seconds", "started_at_utc",
                                    "updated_at_utc", "display_message", "client_connected",  "nodes"}));
}

TEST(HubServerTransferInfo, LiveRowRoundTrips) {
    HubServerTransferInfo row;
    row.ProjectId = kProject;
    row.TransferId = kTransfer;
    row.AttemptId = kEpoch;
    row.SessionId = "session-1";
    row.MemberRef = "55555555-0000-0000-0000-000000000005";
    row.Direction = HubTransferDirection::Upload;
    row.State = HubTransferItemState::Paused;
    row.PauseInitiator = PauseInitiator::Both;
    row.StorageState = TransferStorageState::WaitingForPeer;
    row.ReceiveApprovalState = ReceiveApprovalState::AwaitingConfirmation;
    row.BytesTransferred = 5'000'000'000;
    row.TotalBytes = 9'000'000'000;
    row.FileCount = 12;
    row.SpeedBytesPerSecond = 1234567.25;
    row.RemainingSeconds = 0.1;
    row.StartedAtUtc = DateTimeOffset{*ParseRoundTrip("2026-03-01T10:00:00.1234567Z"), 0};
    row.UpdatedAtUtc = DateTimeOffset{*ParseRoundTrip("2026-03-01T10:05:00Z"), 0};
    row.ClientConnected = true;
    row.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(
        std::vector<HubTransferNodeRef>{{kNode, "a/b.txt"}, {kNode, std::nullopt}});

    const std::string json = Write(row);
    EXPECT_NE(json.find(R"("speed":1234567.25,"remaining_seconds":0.1,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("started_at_utc":"2026-03-01T10:00:00.1234567+00:00")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("nodes":[{"node_id":"33333333-0000-0000-0000-000000000003","relative_path":"a/b.txt"},)"
                        R"({"node_id":"33333333-0000-0000-0000-000000000003","relative_path":null}])"),
              std::string::npos)
        << json;

    HubServerTransferInfo read = Read<HubServerTransferInfo>(json);
    ASSERT_TRUE(read.Nodes);
    EXPECT_EQ(*read.Nodes, *row.Nodes);
    read.Nodes = row.Nodes;  // lists compare by identity
    EXPECT_EQ(read, row);
}

TEST(HubServerTransferInfo, ReadingGivesEmptyValuesNotCodeDefaults) {
    const HubServerTransferInfo read = Read<HubServerTransferInfo>(Ids() + "}");
    EXPECT_EQ(read.ProjectId, kProject);
    EXPECT_EQ(read.TransferId, kTransfer);
    EXPECT_EQ(read.ClientName, std::nullopt);
    EXPECT_EQ(read.Summary, std::nullopt);
    EXPECT_EQ(read.ProjectName, std::nullopt);
    EXPECT_EQ(read.Nodes, nullptr);
    EXPECT_EQ(read.AttemptId, Guid());
    EXPECT_EQ(read.StartedAtUtc, DateTimeOffset{});

    // Null in a plain text or list reads as absent; names match in any letter case.
    const auto nulls = Read<HubServerTransferInfo>(
        R"({"PROJECT_ID":"11111111-0000-0000-0000-000000000001","Transfer_Id":"22222222-0000-0000-0000-000000000002",)"
        R"("client_name":null,"summary":null,"nodes":null,"speed":2})");
    EXPECT_EQ(nulls.ProjectId, kProject);
    EXPECT_EQ(nulls.ClientName, std::nullopt);
    EXPECT_EQ(nulls.Nodes, nullptr);
    EXPECT_EQ(nulls.SpeedBytesPerSecond, 2.0);
    EXPECT_TRUE(Write(nulls).ends_with(R"("client_connected":false,"nodes":null})"));

    ExpectReadCases<HubServerTransferInfo>({
        {"no transfer_id", R"({"project_id":"11111111-0000-0000-0000-000000000001"})", false},
        {"no project_id", R"({"transfer_id":"22222222-0000-0000-0000-000000000002"})", false},
        {"speed under its member name", Ids() + R"(,"speed_bytes_per_second":"x"})", true},
        {"state as a name", Ids() + R"(,"state":"Paused"})", false},
        {"node without an object", Ids() + R"(,"nodes":[1]})", false},
    });
}

TEST(HubConnectionInfo, DerivedMembersAndJson) {
    HubConnectionInfo direct;
    EXPECT_EQ(direct.PathLabel(), "Direct connection");
    EXPECT_EQ(direct.Route(), ConnectionRouteStatus::Direct);
    HubConnectionInfo relay = direct;
    relay.RelayUsed = true;
    relay.RelayActivityEventKey = "relay/1";
    EXPECT_EQ(relay.PathLabel(), "Relay active");
    EXPECT_EQ(relay.Route(), ConnectionRouteStatus::Relay);

    EXPECT_EQ(Write(direct),
              std::string(R"({"project_id":")") + kZero +
                  R"(","project_name":"","session_id":"","client_name":"Unknown client","relay_used":false,)"
                  R"("diagnostics":{"connection":null,"run_started_at_utc":null,"state":0,"can_run":false,)"
                  R"("message":null,"stop_reason":0,"local":null,"remote":null},"relay_activity_event_key":null})");
    EXPECT_EQ(Read<HubConnectionInfo>(Write(relay)), relay);

    // The derived members are neither written nor read.
    const auto read = Read<HubConnectionInfo>(R"({"relay_used":false,"PathLabel":"Relay active","route":2})");
    EXPECT_EQ(read.PathLabel(), "Direct connection");
    EXPECT_EQ(read.ClientName, std::nullopt);
    EXPECT_EQ(read.SessionId, std::nullopt);
    EXPECT_EQ(read.Diagnostics, std::nullopt);

    EXPECT_EQ(ToString(relay), std::string("HubConnectionInfo { ProjectId = ") + kZero +
                                   ", ProjectName = , SessionId = , ClientName = Unknown client, RelayUsed = True, "
                                   "Diagnostics = ConnectionDiagnosticsSnapshot, RelayActivityEventKey = relay/1, "
                                   "PathLabel = Relay active, Route = Relay }");
}

TEST(HubMonitoringRecords, EqualityByValueTimesByInstantListsByIdentity) {
    HubServerTransferInfo row;
    row.TransferId = kTransfer;
    row.StartedAtUtc = DateTimeOffset{*ParseRoundTrip("2026-03-01T10:00:00Z"), 0};

    HubServerTransferInfo copy = row;
    EXPECT_EQ(copy, row);  // a copy shares the list
    copy.StartedAtUtc = DateTimeOffset{row.StartedAtUtc.Ticks + 60LL * 60 * kTicksPerSecond, 60};
    EXPECT_EQ(copy, row);  // the same instant at another offset

    HubServerTransferInfo distinctList = row;
    distinctList.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(*row.Nodes);
    EXPECT_NE(distinctList, row);

    HubServerTransferInfo renamed = row;
    renamed.ClientName = "unknown client";
    EXPECT_NE(renamed, row);

    HubConnectionInfo a;
    HubConnectionInfo b = a;
    EXPECT_EQ(a, b);
    b.Diagnostics->CanRun = true;
    EXPECT_NE(a, b);
    HubConnectionInfo c = a;
    c.ClientName = "UNKNOWN CLIENT";
    EXPECT_NE(a, c);
}

HubServerMonitoringSnapshot Snapshot(Guid epoch, std::int64_t sequence) {
    HubServerMonitoringSnapshot s;
    s.Epoch = epoch;
    s.Sequence = sequence;
    return s;
}

TEST(HubServerMonitoringSnapshot, JsonForm) {
    const HubServerMonitoringSnapshot empty = Snapshot(kEpoch, 1);
    const std::string json = Write(empty);
    EXPECT_EQ(json, R"({"connections":[],"epoch":"44444444-0000-0000-0000-000000000004","sequence":1,"active":[],)"
                    R"("pending":[],"history_error":null})");
    const auto read = Read<HubServerMonitoringSnapshot>(json);
    ASSERT_TRUE(read.Connections && read.Active && read.Pending);
    EXPECT_TRUE(read.Connections->empty() && read.Active->empty() && read.Pending->empty());
    EXPECT_EQ(read.HistoryError, std::nullopt);

    const auto bare = Read<HubServerMonitoringSnapshot>(R"({"EPOCH":"44444444-0000-0000-0000-000000000004"})");
    EXPECT_EQ(bare.Connections, nullptr);
    EXPECT_EQ(bare.Pending, nullptr);
    ExpectReadCases<HubServerMonitoringSnapshot>({
        {"no epoch", R"({"sequence":3})", false},
        {"row without transfer_id",
         R"({"epoch":"44444444-0000-0000-0000-000000000004","active":[{"project_id":"11111111-0000-0000-0000-000000000001"}]})",
         false},
    });
    // Lists of rows travel on their own too.
    const std::vector<HubConnectionInfo> connections(2);
    EXPECT_EQ(Read<std::vector<HubConnectionInfo>>(Write(connections)).size(), 2u);
}

TEST(HubServerMonitoringSnapshot, MonitorOrderingAndShownError) {
    const Guid other = Guid::Parse("55555555-0000-0000-0000-000000000005");
    struct Case {
        HubServerMonitoringSnapshot held;
        HubServerMonitoringSnapshot incoming;
        bool replaces;
    };
    const std::vector<Case> cases = {
        {Snapshot(kEpoch, 5), Snapshot(kEpoch, 5), false},
        {Snapshot(kEpoch, 5), Snapshot(kEpoch, 4), false},
        {Snapshot(kEpoch, 5), Snapshot(kEpoch, 6), true},
        {Snapshot(kEpoch, 500), Snapshot(other, 1), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubServerMonitoringSnapshot::Supersedes(c.held, c.incoming), c.replaces)
            << c.held.Sequence << " -> " << c.incoming.Sequence;
    }

    auto failing = Snapshot(kEpoch, 1);
    failing.HistoryError = "history failed";
    const auto fine = Snapshot(kEpoch, 2);
    const auto shown = [](std::optional<std::string> s, const HubServerMonitoringSnapshot* previous,
                          const HubServerMonitoringSnapshot& next) {
        return HubServerMonitoringSnapshot::NextShownHistoryError(s, previous, next);
    };
    EXPECT_EQ(shown(std::nullopt, nullptr, failing), "history failed");
    EXPECT_EQ(shown("history failed", &failing, fine), std::nullopt);
    EXPECT_EQ(shown("a command failed", &failing, fine), "a command failed");
    EXPECT_EQ(shown("a command failed", nullptr, fine), "a command failed");
}

TEST(HubServerMonitoringSnapshot, ReconnectingCopy) {
    HubServerMonitoringSnapshot held = Snapshot(kEpoch, 7);
    HubServerTransferInfo row;
    row.TransferId = kTransfer;
    held.Connections = std::make_shared<const std::vector<HubConnectionInfo>>(1);
    held.Active = std::make_shared<const std::vector<HubServerTransferInfo>>(1, row);
    held.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>(2, row);
    held.HistoryError = "history failed";

    const auto copy = held.ReconnectingCopy();
    ASSERT_TRUE(copy.Connections && copy.Active);
    EXPECT_TRUE(copy.Connections->empty());
    EXPECT_TRUE(copy.Active->empty());
    EXPECT_EQ(copy.Pending, held.Pending);
    EXPECT_EQ(copy.Epoch, kEpoch);
    EXPECT_EQ(copy.Sequence, 8);
    EXPECT_EQ(copy.HistoryError, "The Hub host is reconnecting.");
    EXPECT_EQ(held.Connections->size(), 1u);  // the source is untouched
    EXPECT_TRUE(HubServerMonitoringSnapshot::Supersedes(held, copy));
}

}  // namespace
}  // namespace brevantix::hub_monitoring_records_test
