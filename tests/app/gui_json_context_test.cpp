/*
 * Pins the JSON form of the GUI's records: member names, order, null handling, escaping and the
 * errors for bad input. Records go out to text and back through one shared context, and the text
 * is compared byte for byte with golden strings. Reading is looser than writing: names match in
 * any letter case and foreign members are dropped, while a wrong type throws. The AppConfig tests
 * also cover the values filled in for absent or null members, some of which come from the current
 * ServiceEndpoints and AppRuntime.
 */
#include "app/utils/gui_json_context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/services/secrets_blob.hpp"
#include "app/utils/account_records.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/service_endpoints.hpp"

namespace brevantix {
namespace {

const GuiJsonContext& Gui() { return GuiJsonContext::Default(); }

// Serialize, read back, serialize again: the bytes are the golden text both times.
template <class T>
void ExpectGolden(const T& value, const std::string& golden) {
    // This check covers writing alone, the last one reading and writing together. Only text is
    // compared, so a field that is never written can be lost on the way without a failure here.
    EXPECT_EQ(Gui().Serialize(value), golden);
    const auto read = Gui().Deserialize<T>(golden);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(Gui().Serialize(*read), golden);
}

AccountRecord SampleAccount() {
    WorkspaceSettings settings;
    settings.ForwardedPortRanges = JsonValue("40000-40010");
    settings.InternalOnly = true;
    settings.AuditLogging = false;
    settings.BlockList = std::vector<std::string>{"x@y.z"};
    settings.WebhookUrl = "https://hooks.test/a?b=1&c=<2>";
    WorkspaceInfo workspace;
    workspace.Id = 7;
    workspace.Name = "Studio";
    workspace.PublicName = "Studio Ö";
    workspace.IsActive = true;
    workspace.Settings = settings;
    workspace.Members = std::vector<std::string>{"a@b.c", "d@e.f"};
    return AccountRecord{workspace, "a@b.c"};
}

TEST(GuiJsonContext, GoldenBytesOfEachRecord) {
    ExpectGolden(LoginRequest{"a@b.c", "pw", std::nullopt}, R"({"email":"a@b.c","password":"pw","otp_code":null})");
    ExpectGolden(LoginResponse{"key", std::nullopt, std::nullopt, true},
                 R"({"api_key":"key","subscription":null,"error":null,"requires_2fa":true})");
    ExpectGolden(LogoutResponse{"bye", std::nullopt}, R"({"message":"bye","error":null})");
    ExpectGolden(SendInviteRequest{"a@b.c", "ABC123", 15}, R"({"email":"a@b.c","code":"ABC123","minutes":15})");
    ExpectGolden(SendInviteResponse{std::nullopt, "nope"}, R"({"message":null,"error":"nope"})");
    // The failure kind has no JSON member: only token and error are written, so the text does not
    // carry it.
    ExpectGolden(TokenResponse{"jwt", std::nullopt, TokenRequestFailure::Unavailable}, R"({"token":"jwt","error":null})");
    ExpectGolden(SecretsBlob{"k", "m"}, R"({"ApiKey":"k","MachineId":"m"})");
    ExpectGolden(AccountRecord{}, R"({"workspace":null,"cached_email":null})");
    ExpectGolden(SampleAccount(),
                 R"({"workspace":{"id":7,"name":"Studio","public_name":"Studio \u00D6","logo_url":null,"is_active":true,)"
                 R"("settings":{"forwarded_port_ranges":"40000-40010","internal_only":true,"block_unknown":null,)"
                 R"("audit_logging":false,"two_factor_mandated":null,"block_list":["x@y.z"],)"
                 R"("webhook_url":"https://hooks.test/a?b=1\u0026c=\u003C2\u003E"},"members":["a@b.c","d@e.f"]},)"
                 R"("cached_email":"a@b.c"})");
    // The engine records keep their own member tables.
    const DateTimeOffset at{639'000'000'000'000'000, 60};
    // The expected time is built with FormatIsoDateTimeOffset, so this pins the member names and
    // their order, not a literal timestamp.
    ExpectGolden(SwapRolesRequest{"client", "direct failed", at},
                 R"({"requested_by":"client","reason":"direct failed","requested_at_utc":")" +
                     FormatIsoDateTimeOffset(at) + "\"}");
    // Here the names keep their capitals, and a Files list that was not filled is written as []
    // rather than null.
    NetworkManifest manifest;
    manifest.BatchId = "b1";
    manifest.TotalVirtualBytes = 3;
    ExpectGolden(manifest, R"({"BatchId":"b1","TotalVirtualBytes":3,"Files":[]})");
}

TEST(GuiJsonContext, ReadsMemberNamesWithoutRegardToCase) {
    const auto login = Gui().Deserialize<LoginResponse>(R"({"API_KEY":"k","Requires_2FA":false,"extra":[1,{}]})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->ApiKey, "k");
    EXPECT_EQ(login->Requires2fa, false);
    // The last of several matching members wins.
    const auto dup = Gui().Deserialize<TokenResponse>(R"({"token":"a","TOKEN":"b","Token":"c"})");
    EXPECT_EQ(dup->Token, "c");
    const auto config = Gui().Deserialize<AppConfig>(R"({"portv4":40000,"USEFIXEDPORT":true})");
    EXPECT_EQ(config->PortV4, 40000);
    EXPECT_TRUE(config->UseFixedPort);
    // Extra members are dropped: written back, the record has only its own.
    const auto account = Gui().Deserialize<AccountRecord>(R"({"cached_email":"a@b.c","plan":"pro"})");
    EXPECT_EQ(Gui().Serialize(*account), R"({"workspace":null,"cached_email":"a@b.c"})");
    // A null document is no record.
    EXPECT_FALSE(Gui().Deserialize<AccountRecord>("null").has_value());
    EXPECT_FALSE(Gui().Deserialize<AppConfig>("null").has_value());
}

TEST(GuiJsonContext, ForwardedPortRangesKeepsAbsentApartFromNull) {
    // Expected tells two states apart: nullopt means the member was not in the text,
    // JsonValue(nullptr) that it was there and null. WrittenBack shows the difference kept, since
    // the absent member stays out and the null one is written again.
    struct Case {
        std::string Json;
        std::optional<JsonValue> Expected;
        std::string WrittenBack;
    };
    // Holds the remaining members and the closing brace, so a case adds the opening brace and,
    // where present, the first member. Unlike forwarded_port_ranges, these members are written as
    // null when unset.
    const std::string rest = R"("internal_only":null,"block_unknown":null,"audit_logging":null,)"
                             R"("two_factor_mandated":null,"block_list":null,"webhook_url":null})";
    // The third case is read under another letter case and written back under the declared name.
    // The last keeps a nested value as it came, including the inner object and -1.5.
    const Case cases[] = {
        {"{}", std::nullopt, "{" + rest},
        {R"({"forwarded_port_ranges":null})", JsonValue(nullptr), R"({"forwarded_port_ranges":null,)" + rest},
        {R"({"Forwarded_Port_Ranges":"40000-40010"})", JsonValue("40000-40010"),
         R"({"forwarded_port_ranges":"40000-40010",)" + rest},
        {R"({"forwarded_port_ranges":[40000,{"a":-1.5}]})", JsonValue::parse(R"([40000,{"a":-1.5}])"),
         R"({"forwarded_port_ranges":[40000,{"a":-1.5}],)" + rest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        const auto settings = Gui().Deserialize<WorkspaceSettings>(c.Json);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->ForwardedPortRanges, c.Expected);
        EXPECT_EQ(Gui().Serialize(*settings), c.WrittenBack);
    }
    // A record built in the program without a value writes no such member.
    EXPECT_EQ(Gui().Serialize(WorkspaceSettings{}), "{" + rest);
}

TEST(GuiJsonContext, WrongTypesAndRangesFailTheRead) {
    // Each read sits in a lambda so that it runs inside EXPECT_THROW below. 40000.0 fails although
    // it is whole, because it is written as a float; 2147483648 is one above the largest signed
    // 32-bit integer; and a policy given by its name is refused, since policies are stored as
    // numbers.
    const std::pair<std::string, std::function<void()>> cases[] = {
        {"float for an integer", [] { Gui().Deserialize<SendInviteRequest>(R"({"minutes":1.5})"); }},
        {"whole float for an integer", [] { Gui().Deserialize<AppConfig>(R"({"PortV4":40000.0})"); }},
        {"integer out of range", [] { Gui().Deserialize<SendInviteRequest>(R"({"minutes":2147483648})"); }},
        {"text for an integer", [] { Gui().Deserialize<WorkspaceInfo>(R"({"id":"7"})"); }},
        {"number for a text", [] { Gui().Deserialize<LoginResponse>(R"({"api_key":5})"); }},
        {"text for a truth value", [] { Gui().Deserialize<LoginResponse>(R"({"requires_2fa":"true"})"); }},
        {"policy as a name", [] { Gui().Deserialize<AppConfig>(R"({"QuickReceivePolicy":"Rename"})"); }},
        {"object for a list", [] { Gui().Deserialize<WorkspaceInfo>(R"({"members":{}})"); }},
        {"malformed", [] { Gui().Deserialize<AccountRecord>(R"({"workspace":)"); }},
        {"array for a record", [] { Gui().Deserialize<AccountRecord>("[]"); }},
    };
    for (const auto& [name, read] : cases) {
        EXPECT_THROW(read(), JsonException) << name;
    }
}

TEST(GuiJsonContext, AppConfigWritesEveryMemberInOrderAndNoDerivedOnes) {
    // A new document holds no ranges text (it reads back as the text of PortV4).
    EXPECT_NE(Gui().Serialize(AppConfig()).find(R"("UseFixedPort":false,"ListenerPortRanges":null,)"), std::string::npos);

    AppConfig config;
    config.ListenerPortRanges = "39805";
    // Policies are written as numbers: Legacy shows up as 5 and RejectItems as 4 at the end of the
    // golden text.
    config.QuickReceivePolicy = ReceiveStoragePolicy::Legacy;
    config.HubServerReceivePolicy = ReceiveStoragePolicy::RejectItems;
    config.UploadLimitValue = 12.5;
    config.WindowWidth = 1280;
    // The server names and the default folder come from the running program and are joined in raw,
    // so the match holds only while they contain nothing that JSON would escape.
    const ServiceEndpoints& endpoints = ServiceEndpoints::Current();
    const std::string golden =
        R"({"PortV4":39805,"UseFixedPort":false,"ListenerPortRanges":"39805","ListenerPortPreferenceSource":0,)"
        R"("ListenerPortWorkspaceId":null,"IsUploadLimitEnabled":false,"UploadLimitValue":12.5,"UploadLimitUnit":"MB/s",)"
        R"("IsDownloadLimitEnabled":false,"DownloadLimitValue":0,"DownloadLimitUnit":"MB/s",)"
        R"("StunServer":")" + endpoints.StunServer + R"(","DiagnosticsNatServer":")" + endpoints.DiagnosticsNatServer +
        R"(","DiagnosticsIpv6Server":")" + endpoints.DiagnosticsIpv6Server + R"(","SenderPath":"","ReceiverPath":")" +
        AppRuntime::Current().DefaultFolder() +
        R"(","AcceptedEulaHash":"","WindowWidth":1280,"WindowHeight":null,"WindowX":null,"WindowY":null,)"
        R"("AutoAcceptTransfers":false,"WebhookEnabled":true,"StartOnLogin":null,"QuickReceivePolicy":5,)"
        R"("HubClientReceivePolicy":0,"HubServerReceivePolicy":4})";
    ExpectGolden(config, golden);

    // Derived members are ignored on reading.
    const auto read = Gui().Deserialize<AppConfig>(
        R"({"SignalingServer":"wss://elsewhere","ResolvedPortPreferenceSource":2,"PortV4":39805})");
    ASSERT_TRUE(read);
    EXPECT_EQ(AppConfig::SignalingServer(), ServiceEndpoints::Current().SignalingBaseUrl);
    // The source is worked out by the method: the 2 in the text is ignored, and port 39805 with no
    // stored source yields WorkspaceDefault.
    EXPECT_EQ(read->ResolvedPortPreferenceSource(), PortPreferenceSource::WorkspaceDefault);
}

TEST(GuiJsonContext, AppConfigAbsentAndNullMembers) {
    const auto empty = Gui().Deserialize<AppConfig>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->PortV4, 0);
    // Absent ranges take the text of PortV4, here "0" because the port is absent as well. The null
    // ranges further down give "40001" in the same way.
    EXPECT_EQ(empty->ListenerPortRanges, "0");
    EXPECT_EQ(empty->ListenerPortPreferenceSource, PortPreferenceSource::Legacy);
    EXPECT_EQ(empty->ListenerPortWorkspaceId, std::nullopt);
    EXPECT_EQ(empty->UploadLimitUnit, "MB/s");
    EXPECT_EQ(empty->DownloadLimitUnit, "MB/s");
    // StunServer and SenderPath stay without a value when absent, unlike the diagnostics servers
    // and ReceiverPath, which fall back to current values. A config built with AppConfig()
    // differs: the golden text above shows it starting with the endpoint's StunServer and an empty
    // SenderPath.
    EXPECT_EQ(empty->StunServer, std::nullopt);
    EXPECT_EQ(empty->SenderPath, std::nullopt);
    EXPECT_EQ(empty->DiagnosticsNatServer, ServiceEndpoints::Current().DiagnosticsNatServer);
    EXPECT_EQ(empty->DiagnosticsIpv6Server, ServiceEndpoints::Current().DiagnosticsIpv6Server);
    EXPECT_EQ(empty->ReceiverPath, AppRuntime::Current().DefaultFolder());
    EXPECT_EQ(empty->AcceptedEulaHash, "");
    EXPECT_EQ(empty->WebhookEnabled, true);
    EXPECT_EQ(empty->StartOnLogin, std::nullopt);
    EXPECT_EQ(empty->QuickReceivePolicy, ReceiveStoragePolicy::Rename);
    EXPECT_EQ(empty->HubServerReceivePolicy, ReceiveStoragePolicy::Rename);

    // Null is treated like an absent member where there is a fallback, and a ReceiverPath of two
    // spaces counts as blank and gives the default folder.
    const auto nulls = Gui().Deserialize<AppConfig>(
        R"({"PortV4":40001,"ListenerPortRanges":null,"WebhookEnabled":null,"UploadLimitUnit":null,)"
        R"("AcceptedEulaHash":null,"ReceiverPath":"  ","StartOnLogin":false,"HubClientReceivePolicy":3})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->ListenerPortRanges, "40001");
    EXPECT_EQ(nulls->WebhookEnabled, true);
    EXPECT_EQ(nulls->UploadLimitUnit, "MB/s");
    EXPECT_EQ(nulls->AcceptedEulaHash, "");
    EXPECT_EQ(nulls->ReceiverPath, AppRuntime::Current().DefaultFolder());
    // An explicit false is kept apart from the nullopt of an absent member.
    EXPECT_EQ(nulls->StartOnLogin, false);
    EXPECT_EQ(nulls->HubClientReceivePolicy, ReceiveStoragePolicy::RejectTransfer);
}

}  // namespace
}  // namespace brevantix
