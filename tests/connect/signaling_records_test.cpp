#include "engine/net/signaling_records.hpp"
#include "engine/connect/signaling_rejection.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/net/hub_signaling_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace brevantix {
namespace {

// One read case: the document, and whether it reads; `check` looks at the result when it does.
struct ReadCase {
    const char* name;
    std::string json;
    bool reads;
    std::function<void(const std::string&)> check = {};
};

void RunTable(const std::vector<ReadCase>& cases, const std::function<void(const std::string&)>& read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reads) {
            ASSERT_NO_THROW(read(c.json));
            if (c.check) c.check(c.json);
        } else {
            EXPECT_THROW(read(c.json), JsonException);
        }
    }
}

TEST(SignalingRecords, SignalingMessageReadRules) {
    RunTable(
        {
            {"presence word", R"({"type":"presence","data":"offline"})", true,
             [](const std::string& j) {
                 EXPECT_EQ(ReadSignalingMessage(j), (SignalingMessage{"presence", "offline"}));
             }},
            {"data as JSON text string", R"({"type":"offer","data":"{\"a\":1}"})", true,
             [](const std::string& j) { EXPECT_EQ(ReadSignalingMessage(j)->Data, R"({"a":1})"); }},
            {"data as nested object", R"({"type":"offer","data":{"a":1}})", false},
            {"names in any case, unknown skipped", R"({"TYPE":"answer","Data":"x","extra":[1,2]})", true,
             [](const std::string& j) { EXPECT_EQ(ReadSignalingMessage(j), (SignalingMessage{"answer", "x"})); }},
            {"missing data", R"({"type":"presence"})", false},
            {"null data reads as empty", R"({"type":"presence","data":null})", true,
             [](const std::string& j) { EXPECT_EQ(ReadSignalingMessage(j), (SignalingMessage{"presence", ""})); }},
            {"not JSON", "hello", false},
            {"array", "[1]", false},
            {"literal null reads as nothing", "null", true,
             [](const std::string& j) { EXPECT_FALSE(ReadSignalingMessage(j).has_value()); }},
            {"too deep", std::string(70, '[') + std::string(70, ']'), false},
        },
        [](const std::string& j) { ReadSignalingMessage(j); });
}

TEST(SignalingRecords, OfferAndAnswerReadRules) {
    RunTable(
        {
            {"offer without reconnect code", R"({"client_ips":["10.0.0.1"],"client_ports":[5000],"client_thumbprint":"AB"})",
             true,
             [](const std::string& j) {
                 auto offer = ReadOffer(j);
                 EXPECT_EQ(offer, (Offer{{"10.0.0.1"}, {5000}, "AB", std::nullopt}));
             }},
            {"offer without ports", R"({"client_ips":[],"client_thumbprint":"AB"})", false},
            {"offer port as string", R"({"client_ips":[],"client_ports":["5000"],"client_thumbprint":"AB"})", false},
            {"offer port out of int32", R"({"client_ips":[],"client_ports":[2147483648],"client_thumbprint":"AB"})",
             false},
            {"offer port with fraction", R"({"client_ips":[],"client_ports":[5.0],"client_thumbprint":"AB"})", false},
        },
        [](const std::string& j) { ReadOffer(j); });
    RunTable(
        {
            {"answer", R"({"candidates":["1.2.3.4:5"],"server_thumbprint":"CD"})", true,
             [](const std::string& j) { EXPECT_EQ(ReadAnswer(j), (Answer{{"1.2.3.4:5"}, "CD"})); }},
            {"answer without thumbprint", R"({"candidates":[]})", false},
        },
        [](const std::string& j) { ReadAnswer(j); });
}

TEST(SignalingRecords, RoomRelayAndPeerReadRules) {
    RunTable(
        {
            {"room info", R"({"id":"AB12","ex":300})", true,
             [](const std::string& j) { EXPECT_EQ(ReadRoomInfo(j), (RoomInfo{"AB12", 300})); }},
            {"room info without ex", R"({"id":"AB12"})", false},
        },
        [](const std::string& j) { ReadRoomInfo(j); });
    RunTable(
        {
            {"relay_available absent is null, not false", R"({"relay_host":"127.0.0.1","port":3478})", true,
             [](const std::string& j) {
                 auto info = ReadRelayInfo(j);
                 EXPECT_FALSE(info->relay_available.has_value());
                 EXPECT_EQ(info->port, 3478);
             }},
            {"relay_available false", R"({"relay_available":false})", true,
             [](const std::string& j) { EXPECT_EQ(ReadRelayInfo(j)->relay_available, std::optional<bool>(false)); }},
            {"relay port as string", R"({"port":"3478"})", false},
        },
        [](const std::string& j) { ReadRelayInfo(j); });
    RunTable(
        {
            {"integers as digit strings", R"({"remote_user_id":"42","local_workspace_id":" 7"})", false},
            {"integer as digit string", R"({"remote_user_id":"42","local_user_id":-3,"remote_workspace_id":"+9"})",
             true,
             [](const std::string& j) {
                 auto info = ReadPeerInfo(j);
                 EXPECT_EQ(info->remote_user_id, 42);
                 EXPECT_EQ(info->local_user_id, -3);
                 EXPECT_EQ(info->remote_workspace_id, 9);
             }},
            {"absent integer and flag", R"({})", true,
             [](const std::string& j) {
                 auto info = ReadPeerInfo(j);
                 EXPECT_FALSE(info->remote_user_id.has_value());
                 EXPECT_FALSE(info->same_workspace);
             }},
            {"string that is not a number", R"({"remote_user_id":"4x2"})", false},
            {"sign alone", R"({"remote_user_id":"-"})", false},
            {"two signs", R"({"remote_user_id":"+-5"})", false},
            {"digit string out of int32", R"({"local_user_id":"2147483648"})", false},
            {"number with fraction", R"({"local_user_id":4.5})", false},
            {"flag as string", R"({"same_workspace":"true"})", false},
        },
        [](const std::string& j) { ReadPeerInfo(j); });
}

TEST(SignalingRecords, WritesMembersInOrderWithNulls) {
    EXPECT_EQ(WriteJson(Offer{{"10.0.0.1", "fe80::1"}, {5000, 5001}, "AB", std::nullopt}),
              R"({"client_ips":["10.0.0.1","fe80::1"],"client_ports":[5000,5001],"client_thumbprint":"AB","reconnect_code":null})");
    EXPECT_EQ(WriteJson(Answer{{"1.2.3.4:5"}, "CD"}), R"({"candidates":["1.2.3.4:5"],"server_thumbprint":"CD"})");
    // The payload travels as a JSON string: its quotation marks are escaped like every other reserved mark.
    EXPECT_EQ(WriteJson(SignalingMessage{"offer", R"({"a":1})"}), R"({"type":"offer","data":"{\u0022a\u0022:1}"})");
    EXPECT_EQ(WriteJson(SignalingMessage{"presence", "<a & 'b'+`c`> \\ \n\xC3\xA9\xF0\x9F\x98\x80"}),
              R"({"type":"presence","data":"\u003Ca \u0026 \u0027b\u0027\u002B\u0060c\u0060\u003E \\ \n\u00E9\uD83D\uDE00"})");
    EXPECT_EQ(ReadSignalingMessage(WriteJson(SignalingMessage{"offer", "<\xC3\xA9>"}))->Data, "<\xC3\xA9>");
    EXPECT_EQ(WriteJson(HubSignalingEnvelope{"offer", "{}", std::nullopt, "HUB1"}),
              R"({"type":"offer","data":"{}","hub_code":"HUB1"})");
    // 2026-12-16T21:15:48.1234567Z
    DateTimeOffset at{639330525481234567LL, 0};
    EXPECT_EQ(WriteJson(SwapRolesRequest{"joiner", "direct_connection_timeout", at}),
              R"({"requested_by":"joiner","reason":"direct_connection_timeout","requested_at_utc":"2026-12-16T21:15:48.1234567+00:00"})");
}

TEST(SignalingRecords, SwapRolesRoundTripsAndDefaultsToNow) {
    auto request = SwapRolesRequest::Create("joiner", "direct_connection_timeout");
    ASSERT_TRUE(request.RequestedAtUtc.has_value());
    EXPECT_EQ(request.RequestedAtUtc->OffsetMinutes, 0);
    EXPECT_EQ(ReadSwapRolesRequest(WriteJson(request)), request);
    auto read = ReadSwapRolesRequest(R"({"requested_by":"joiner","reason":"r","requested_at_utc":"2026-12-16T22:15:48.1234567+01:00"})");
    EXPECT_EQ(read->RequestedAtUtc->UtcTicks(), 639330525481234567LL);
    EXPECT_THROW(ReadSwapRolesRequest(R"({"requested_by":"j","reason":"r","requested_at_utc":"2026-02-30T00:00:00Z"})"),
                 JsonException);
}

TEST(SignalingRecords, HubEnvelopeAndError) {
    auto envelope = ReadHubSignalingEnvelope(R"({"Type":"relay_info","data":"{}","connection_id":"c1"})");
    EXPECT_EQ(envelope, (HubSignalingEnvelope{"relay_info", "{}", "c1", std::nullopt}));
    EXPECT_THROW(ReadHubSignalingEnvelope(R"({"type":"x"})"), JsonException);
    EXPECT_EQ(ReadHubSignalingError(R"({"code":"hub_offline","message":"m"})"),
              (HubSignalingError{"hub_offline", "m"}));
    EXPECT_FALSE(ReadHubSignalingEnvelope("null").has_value());
}

TEST(SignalingRejection, StatusesTable) {
    struct Case {
        std::optional<int> status;
        bool described;
        const char* title;
        bool policy;
        std::optional<HubProjectAvailabilityStatus> availability;
    };
    using S = HubProjectAvailabilityStatus;
    const Case cases[] = {
        {std::nullopt, false, "", false, std::nullopt},
        {1000, false, "", false, std::nullopt},
        {1001, false, "", false, std::nullopt},
        {4010, false, "", false, std::nullopt},
        {4011, false, "", false, std::nullopt},
        {4000, true, "Authentication Error", false, S::AuthenticationRequired},
        {4002, true, "Device Not Authorized", false, S::HardwareHashRequired},
        {4003, true, "Authentication Required", true, S::AnonymousBlocked},
        {4004, true, "Access Denied", true, S::WorkspaceMismatch},
        {4013, true, "Access Denied", true, S::WorkspaceMismatch},
        {4014, true, "Authentication Required", true, S::AnonymousBlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status ? *c.status : -1);
        std::string title = "stale", message = "stale";
        EXPECT_EQ(SignalingRejection::TryDescribe(c.status, title, message), c.described);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(message.empty(), !c.described);
        EXPECT_EQ(SignalingRejection::IsWorkspacePolicyRejection(c.status), c.policy);
        EXPECT_EQ(SignalingRejection::ToAvailabilityStatus(c.status), c.availability);
    }
    std::string title, message;
    SignalingRejection::TryDescribe(4013, title, message);
    EXPECT_EQ(message, "Your workspace has Internal Only enabled. You can only connect to users in the same workspace.");
}

}  // namespace
}  // namespace brevantix
