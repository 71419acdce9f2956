/*
 * Pins the JSON form, text form and defaults of the commands sent to the hub server and of the
 * result that comes back. The tests build a value, write it with the shared JSON helpers, compare
 * the exact text, and read it back to compare by value. Tables of small documents then separate
 * input that must read from input that must be refused. Exact text comparison also fixes member
 * order and enum numbers, so reordering members or renumbering a kind fails here. The tests share
 * nothing but constant ids.
 */
#include "engine/hub/hub_server_commands.hpp"

#include <gtest/gtest.h>

#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_server_commands_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

const Guid kEpoch = Guid::Parse("44444444-0000-0000-0000-000000000004");
const Guid kProject = Guid::Parse("11111111-0000-0000-0000-000000000001");
const Guid kTransfer = Guid::Parse("22222222-0000-0000-0000-000000000002");

// The members stand without braces, so a case can close the object at once or append more members
// that start with a comma. The text must stay in step with the three Guid constants above.
const std::string kIds = R"("epoch":"44444444-0000-0000-0000-000000000004",)"
                         R"("project_id":"11111111-0000-0000-0000-000000000001",)"
                         R"("transfer_id":"22222222-0000-0000-0000-000000000002")";

TEST(HubServerCommand, JsonForm) {
    HubServerCommand command;
    command.Epoch = kEpoch;
    command.ProjectId = kProject;
    command.TransferId = kTransfer;
    command.SessionId = "s-1";
    command.Kind = HubServerCommandKind::RemovePending;
    // The last fraction digit is one tick of 100 nanoseconds, the finest step the type holds, so
    // any rounding on the way through JSON would show.
    command.ExpectedUpdatedAtUtc = DateTimeOffset{*ParseRoundTrip("2026-03-01T10:05:00.0000001Z"), 0};
    // The attempt id was never set and is written as the zero id, not left out. The kind is
    // written as its number, the UTC time with +00:00 instead of Z, and the unset key as null.
    EXPECT_EQ(Write(command), "{" + kIds +
                                  R"(,"attempt_id":"00000000-0000-0000-0000-000000000000","session_id":"s-1",)"
                                  R"("kind":3,"expected_updated_at_utc":"2026-03-01T10:05:00.0000001+00:00",)"
                                  R"("activity_event_key":null})");
    EXPECT_EQ(Read<HubServerCommand>(Write(command)), command);

    // One tick apart is another expected time.
    HubServerCommand later = command;
    later.ExpectedUpdatedAtUtc->Ticks += 1;
    EXPECT_NE(later, command);

    // Only the ids are required. A missing kind reads as Pause, and the optional members stay
    // without a value.
    const auto minimal = Read<HubServerCommand>("{" + kIds + "}");
    EXPECT_EQ(minimal.Kind, HubServerCommandKind::Pause);
    EXPECT_EQ(minimal.SessionId, std::nullopt);
    EXPECT_EQ(minimal.ExpectedUpdatedAtUtc, std::nullopt);

    // The flag at the end of each case says whether the text must read. Kind 9 reads although it
    // is no defined kind, so whoever handles a command has to check IsDefined.
    ExpectReadCases<HubServerCommand>({
        {"all three ids", "{" + kIds + "}", true},
        {"no epoch",
         R"({"project_id":"11111111-0000-0000-0000-000000000001","transfer_id":"22222222-0000-0000-0000-000000000002"})",
         false},
        {"no project_id",
         R"({"epoch":"44444444-0000-0000-0000-000000000004","transfer_id":"22222222-0000-0000-0000-000000000002"})",
         false},
        {"no transfer_id",
         R"({"epoch":"44444444-0000-0000-0000-000000000004","project_id":"11111111-0000-0000-0000-000000000001"})",
         false},
        {"undefined kind still reads", "{" + kIds + R"(,"kind":9})", true},
        {"kind as a name", "{" + kIds + R"(,"kind":"Pause"})", false},
    });
}

TEST(HubServerCommand, DefinedKindsAndActions) {
    // The range runs past both ends of each enum: kinds 0 to 4 and actions 0 to 1 are defined,
    // while -1, 5 and 6 are neither.
    for (int n = -1; n <= 6; ++n) {
        EXPECT_EQ(IsDefined(static_cast<HubServerCommandKind>(n)), n >= 0 && n <= 4) << n;
        EXPECT_EQ(IsDefined(static_cast<HubDiagnosticsAction>(n)), n == 0 || n == 1) << n;
    }
}

TEST(HubDiagnosticsCommand, SessionIdEmptyInCodeAndNullWhenRead) {
    const HubDiagnosticsCommand made;
    EXPECT_EQ(made.SessionId, "");
    EXPECT_EQ(Write(made),
              R"({"epoch":"00000000-0000-0000-0000-000000000000","project_id":"00000000-0000-0000-0000-000000000000",)"
              R"("session_id":"","action":0})");
    // Reading does not start from the in-code default: a missing session id becomes no value,
    // while a command made in code carries the empty string.
    const auto read = Read<HubDiagnosticsCommand>("{}");
    EXPECT_EQ(read.SessionId, std::nullopt);
    EXPECT_EQ(read.Action, HubDiagnosticsAction::Run);
    HubDiagnosticsCommand cancel;
    cancel.ProjectId = kProject;
    cancel.SessionId = "s-2";
    cancel.Action = HubDiagnosticsAction::Cancel;
    EXPECT_EQ(Read<HubDiagnosticsCommand>(Write(cancel)), cancel);
    EXPECT_EQ(ToString(cancel),
              "HubDiagnosticsCommand { Epoch = 00000000-0000-0000-0000-000000000000, "
              "ProjectId = 11111111-0000-0000-0000-000000000001, SessionId = s-2, Action = Cancel }");
}

TEST(HubServerCommandResult, FactoriesAndJson) {
    EXPECT_EQ(Write(HubServerCommandResult::Failed("x")),
              R"({"succeeded":false,"error":"x","markdown":null,"retry_available":null,"webhook_severity":null,)"
              R"("webhook_last_successful_retry_at_utc":null,"webhook_last_retried_at_utc":null,)"
              R"("webhook_last_retry_kind":null})");
    const auto success = HubServerCommandResult::Success();
    EXPECT_TRUE(success.Succeeded);
    EXPECT_EQ(success, (HubServerCommandResult{.Succeeded = true}));

    // A webhook retry answer: a changed copy of a failure, all members round-trip.
    HubServerCommandResult retried = HubServerCommandResult::Failed(std::string(hub_command_text::WebhookNotDelivered));
    retried.RetryAvailable = true;
    retried.Markdown = "**no**";
    retried.WebhookSeverity = HubActivitySeverity::Error;
    retried.WebhookLastRetriedAtUtc = DateTimeOffset{*ParseRoundTrip("2026-03-01T10:05:00Z"), 0};
    retried.WebhookLastRetryKind = HubActivityKind::WebhookDeliveryFailed;
    const std::string json = Write(retried);
    EXPECT_NE(json.find(R"("retry_available":true,"webhook_severity":3,)"), std::string::npos) << json;
    // The closing brace in the searched text shows that the retry kind is the last member written.
    EXPECT_NE(json.find(R"("webhook_last_retry_kind":7})"), std::string::npos) << json;
    EXPECT_EQ(Read<HubServerCommandResult>(json), retried);

    // A result without "succeeded" is a failure.
    EXPECT_FALSE(Read<HubServerCommandResult>(R"({"error":null})").Succeeded);
    EXPECT_TRUE(Read<HubServerCommandResult>(R"({"SUCCEEDED":true})").Succeeded);
    // A quoted "true" is text and is not converted to a boolean.
    EXPECT_THROW((void)CoreJsonContext::Default().Deserialize<HubServerCommandResult>(R"({"succeeded":"true"})"),
                 JsonException);

    // The text form prints booleans capitalised, enums by name, and a missing value as nothing
    // between the equals sign and the comma.
    EXPECT_EQ(
        ToString(retried),
        "HubServerCommandResult { Succeeded = False, Error = " + std::string(hub_command_text::WebhookNotDelivered) +
            ", Markdown = **no**, RetryAvailable = True, WebhookSeverity = Error, "
            "WebhookLastSuccessfulRetryAtUtc = , WebhookLastRetriedAtUtc = 2026-03-01T10:05:00+00:00, "
            "WebhookLastRetryKind = WebhookDeliveryFailed }");
}

}  // namespace
}  // namespace brevantix::hub_server_commands_test
