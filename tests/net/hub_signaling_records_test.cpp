/*
 * Pins the JSON text and the reading rules of the hub signaling records by running them through
 * the real serializer, so a changed member name, null rule or letter-case rule fails a comparison.
 * The data member of an envelope is itself a string that holds JSON, so a payload is parsed in two
 * steps: first the envelope, then its data, with the word in type deciding how unreadable data is
 * treated. The last two tests also capture the log, because whether a warning is written and what
 * it contains belong to the expected behaviour.
 */
#include "engine/net/hub_signaling_records.hpp"

#include <gtest/gtest.h>

#include "engine/net/signaling_records.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

// Lower case with hyphens, because the expected JSON of the join test repeats this text literally.
const Guid kProject = Guid::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

template <class T>
std::string Write(const T& value) {
    return CoreJsonContext::Default().Serialize(value);
}

// A missing required member surfaces as a JsonException, not as an empty optional, and the tests
// below rely on that difference.
template <class T>
std::optional<T> Read(const std::string& json) {
    return CoreJsonContext::Default().Deserialize<T>(json);
}

// Leaves both routing members empty, so its JSON has just type and data.
HubSignalingEnvelope Envelope(std::string type, std::optional<std::string> data) {
    return HubSignalingEnvelope{std::move(type), std::move(data), std::nullopt, std::nullopt};
}

// A null type or data is still written as null, while an absent connection_id or hub_code
// disappears from the text. Each case runs in both directions, so the text must also read back to
// an equal envelope.
TEST(HubSignalingEnvelope, WritesNullTextsAndLeavesOutAbsentRouting) {
    struct Case {
        const char* name;
        HubSignalingEnvelope envelope;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"member relay request", Envelope("relay_request", "{}"), R"({"type":"relay_request","data":"{}"})"},
        {"null type and data", HubSignalingEnvelope{}, R"({"type":null,"data":null})"},
        {"owner message", HubSignalingEnvelope{"offer", "{}", "c-1", "ABCDEF0123456789ABCD"},
         R"({"type":"offer","data":"{}","connection_id":"c-1","hub_code":"ABCDEF0123456789ABCD"})"},
        {"code only", HubSignalingEnvelope{"hub_project_register", "A1", std::nullopt, "H"},
         R"({"type":"hub_project_register","data":"A1","hub_code":"H"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WriteJson(c.envelope), c.json) << c.name;
        EXPECT_EQ(ReadHubSignalingEnvelope(c.json), c.envelope) << c.name;
    }
}

TEST(HubSignalingEnvelope, ReadsAnyLetterCaseAndNeedsTypeAndData) {
    // Member names match in any letter case, and the unknown member x is ignored.
    EXPECT_EQ(ReadHubSignalingEnvelope(R"({"TYPE":"answer","DATA":"{}","Connection_Id":"c","HUB_CODE":"H","x":1})"),
              (HubSignalingEnvelope{"answer", "{}", "c", "H"}));
    EXPECT_EQ(ReadHubSignalingEnvelope(R"({"type":null,"data":null})"), HubSignalingEnvelope{});
    // Presence is what counts: the explicit nulls above are accepted, but a missing member throws,
    // and so does a number where text belongs.
    EXPECT_THROW(ReadHubSignalingEnvelope(R"({"type":"offer"})"), JsonException);
    EXPECT_THROW(ReadHubSignalingEnvelope(R"({"data":"{}"})"), JsonException);
    EXPECT_THROW(ReadHubSignalingEnvelope(R"({"type":1,"data":"{}"})"), JsonException);
}

TEST(HubJoinRecords, AcceptedLeavesOutAbsentIdAndMemberIgnoresTheZeroId) {
    EXPECT_EQ(Write(HubJoinAccepted{"Films", std::nullopt}), R"({"project_name":"Films"})");
    EXPECT_EQ(Write(HubJoinAccepted{std::nullopt, kProject}),
              R"({"project_name":null,"project_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})");

    // What the owner sends as data.
    EXPECT_EQ(FormatHubJoinAcceptedData(std::nullopt, std::nullopt), "{}");
    // A name of nothing but white space counts as no name when there is no id either, so the
    // result is an empty object.
    EXPECT_EQ(FormatHubJoinAcceptedData(" \t", std::nullopt), "{}");
    EXPECT_EQ(FormatHubJoinAcceptedData("Films", std::nullopt), R"({"project_name":"Films"})");
    // Beside an id the empty name is kept as an empty string; it is neither dropped nor turned
    // into null.
    EXPECT_EQ(FormatHubJoinAcceptedData("", kProject), Write(HubJoinAccepted{"", kProject}));

    // What the member keeps.
    EXPECT_EQ(Read<HubJoinAccepted>("{}"), HubJoinAccepted{});
    auto zero = Read<HubJoinAccepted>(R"({"PROJECT_ID":"00000000-0000-0000-0000-000000000000"})");
    ASSERT_TRUE(zero.has_value());
    // Reading keeps the zero id as it came. KnownProjectId is what maps it to no id, so code that
    // uses ProjectId directly still sees the zeros.
    EXPECT_EQ(zero->ProjectId, Guid());
    EXPECT_EQ(zero->KnownProjectId(), std::nullopt);
    EXPECT_EQ(Read<HubJoinAccepted>(Write(HubJoinAccepted{"F", kProject}))->KnownProjectId(), kProject);
}

TEST(HubJoinRecords, RejectedNeedsBothMembersAndHasItsTextForm) {
    EXPECT_THROW(Read<HubJoinRejected>(R"({"reason_code":"rejected"})"), JsonException);
    EXPECT_THROW(Read<HubJoinRejected>(R"({"display_message":"m"})"), JsonException);
    // Both members must be there, but either may be null.
    EXPECT_EQ(Read<HubJoinRejected>(R"({"REASON_CODE":null,"display_message":"m"})"),
              (HubJoinRejected{std::nullopt, "m"}));
    EXPECT_EQ(Write(HubJoinRejected{"close_4002", std::nullopt}),
              R"({"reason_code":"close_4002","display_message":null})");

    EXPECT_EQ(ToString(HubJoinRejected::DeniedByOwner()),
              "HubJoinRejected { ReasonCode = rejected, DisplayMessage = The project owner denied this request. }");
    // An empty optional prints as nothing, which leaves two spaces before the closing brace.
    EXPECT_EQ(ToString(HubJoinRejected{}), "HubJoinRejected { ReasonCode = , DisplayMessage =  }");

    struct Case {
        HubJoinRejected made;
        const char* code;
        const char* message;
    };
    // These texts are pinned word for word. ForCloseStatus puts the number into the code and
    // passes the description on: 4013 with "described" gives close_4013 and "described".
    const std::vector<Case> reasons = {
        {HubJoinRejected::EmailNotAllowed(), "email_not_allowed",
         "Your email address is not on this project's allowed list. Ask the project's creator to add you to the "
         "project's members."},
        {HubJoinRejected::HostRefreshing(), "host_refreshing",
         "The project is updating its connection. Please try again shortly."},
        {HubJoinRejected::DeniedByOwner(), "rejected", "The project owner denied this request."},
        {HubJoinRejected::ForCloseStatus(4013, "described"), "close_4013", "described"},
    };
    for (const auto& r : reasons) {
        EXPECT_EQ(r.made, (HubJoinRejected{r.code, r.message})) << r.code;
        EXPECT_EQ(Read<HubJoinRejected>(Write(r.made)), r.made) << r.code;  // apostrophes survive their escaping
    }
}

TEST(HubInfo, UsesTheRoomRecordNames) {
    EXPECT_EQ(Write(HubInfo{"h1", 60}), R"({"id":"h1","ex":60})");
    EXPECT_EQ(Write(HubInfo{"h1", std::nullopt}), R"({"id":"h1","ex":null})");
    // The JSON of a RoomInfo must read as a HubInfo, so renaming id or ex in just one of the two
    // records breaks this line.
    EXPECT_EQ(Read<HubInfo>(Write(RoomInfo{"r", 30})), (HubInfo{"r", 30}));
    // A missing ex reads as empty, whereas a missing id throws below.
    EXPECT_EQ(Read<HubInfo>(R"({"ID":"h"})"), (HubInfo{"h", std::nullopt}));
    EXPECT_THROW(Read<HubInfo>(R"({"ex":5})"), JsonException);
}

// Codes are compared exactly, unlike JSON member names: HUB_ALREADY_ONLINE in capitals is not
// retried, and neither is an absent code.
TEST(HubSignalingVocabulary, OnlyTheTwoRegistrationCodesAreRetried) {
    EXPECT_TRUE(IsRetryableHubRegistrationError(std::string("hub_already_online")));
    EXPECT_TRUE(IsRetryableHubRegistrationError(std::string("hub_registration_failed")));
    for (const char* other : {"hub_error", "HUB_ALREADY_ONLINE", "", "hub_not_allowed"}) {
        EXPECT_FALSE(IsRetryableHubRegistrationError(std::string(other))) << other;
    }
    EXPECT_FALSE(IsRetryableHubRegistrationError(std::nullopt));
}

// The error of the two error words is never dropped; it falls back to the code "hub_error".
TEST(HubSignalingData, ErrorWordsFallBackToTheHubErrorCode) {
    struct Case {
        const char* type;
        std::optional<std::string> data;
        std::optional<HubSignalingError> expected;
    };
    // A null code keeps the message, so code null with message "m" gives hub_error and "m". When
    // the code member is missing, the message is lost as well.
    const std::vector<Case> cases = {
        {"hub_project_rejected", "not json", HubSignalingError{"hub_error", std::nullopt}},
        {"hub_project_rejected", R"({"code":"hub_not_allowed","message":"m"})",
         HubSignalingError{"hub_not_allowed", "m"}},
        {"hub_error", R"({"code":null,"message":"m"})", HubSignalingError{"hub_error", "m"}},
        {"hub_error", R"({"message":"m"})", HubSignalingError{"hub_error", std::nullopt}},
        {"hub_error", "null", HubSignalingError{"hub_error", std::nullopt}},
        {"hub_error", std::nullopt, HubSignalingError{"hub_error", std::nullopt}},
        {"hub_error", R"({"code":"hub_already_online","message":"m"})", HubSignalingError{"hub_already_online", "m"}},
        // Any other word drops unreadable data.
        {"presence", "not json", std::nullopt},
    };
    testkit::LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(ReadHubSignalingData<HubSignalingError>(Envelope(c.type, c.data)), c.expected) << c.type;
    }
    // Eight cases give one warning, the one for presence: falling back to hub_error logs nothing
    // at this level.
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 1u);
}

TEST(HubSignalingData, OtherWordsDropUnreadableDataWithAWarningNamingTheWordOnly) {
    testkit::LogCapture log;
    // The data lacks display_message, which makes it unreadable, and its code is a marker that
    // must not turn up in the log.
    const HubSignalingEnvelope secretBearing{"hub_join_rejected", R"({"reason_code":"SECRET-CODE"})", "c", "H"};
    EXPECT_EQ(ReadHubSignalingData<HubJoinRejected>(secretBearing), std::nullopt);
    ASSERT_TRUE(log.Contains(spdlog::level::warn, "\"hub_join_rejected\""));
    EXPECT_EQ(log.Text().find("SECRET-CODE"), std::string::npos);

    // JSON null: the value the caller gives for it, or dropped when it gives none.
    EXPECT_EQ(
        ReadHubSignalingData(Envelope("hub_join_rejected", "null"), std::optional(HubJoinRejected::DeniedByOwner())),
        HubJoinRejected::DeniedByOwner());
    EXPECT_EQ(ReadHubSignalingData<PeerInfo>(Envelope("peer_info", "null")), std::nullopt);
    EXPECT_EQ(ReadHubSignalingData<HubJoinAccepted>(Envelope("hub_join_accepted", "[1]")), std::nullopt);
    // The three warnings are the marked message, the null peer_info and the array. The null that
    // had a value to stand in for it adds none.
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 3u);

    // Readable data passes through without a warning.
    EXPECT_EQ(ReadHubSignalingData<HubJoinAccepted>(Envelope("hub_join_accepted", "{}")), HubJoinAccepted{});
    // The value given for null must not replace data that can be read, so HostRefreshing comes
    // back and not DeniedByOwner.
    EXPECT_EQ(
        ReadHubSignalingData<HubJoinRejected>(Envelope("hub_join_rejected", Write(HubJoinRejected::HostRefreshing())),
                                              std::optional(HubJoinRejected::DeniedByOwner())),
        HubJoinRejected::HostRefreshing());
    EXPECT_EQ(log.CountAtLeast(spdlog::level::warn), 3u);
}

}  // namespace
}  // namespace brevantix
