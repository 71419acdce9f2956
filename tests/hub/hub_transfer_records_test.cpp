/*
 * Pins the JSON form of the hub transfer records in both directions. Records are written and
 * compared with whole expected strings, then tables of hand-written JSON state which members a
 * read insists on, and a last test looks at the values a successful read leaves behind. The tests
 * share two fixed ids and their text forms, and no state passes from one test to another. A change
 * to a member's name, order, null handling or enum number shows up here first.
 */
#include "engine/hub/hub_transfer_records.hpp"

#include <gtest/gtest.h>

#include "engine/hub/hub_control_message.hpp"
#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_transfer_records_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

// The last digits are letters, so the expected texts also pin that ids are written in lower-case
// hexadecimal.
const Guid kA = Guid::Parse("00000000-0000-0000-0000-0000000000aa");
const Guid kB = Guid::Parse("00000000-0000-0000-0000-0000000000bb");
// The texts are spelled out rather than made from kA and kB, so the expected JSON does not depend
// on the Guid formatting it is compared with.
const std::string kAText = "00000000-0000-0000-0000-0000000000aa";
const std::string kBText = "00000000-0000-0000-0000-0000000000bb";
// An id that was never set is written as this text, not as null and not left out, as in the upload
// response below where only RequestId is given.
const std::string kZero = "00000000-0000-0000-0000-000000000000";

// Adds the quotes and escapes nothing, so it suits only text without quotes or backslashes, such
// as the id texts it is given here.
std::string Q(const std::string& s) {
    return "\"" + s + "\"";
}

// Whole strings are compared, so member order, number format and the choice between a null member
// and a missing one are all part of what is checked.
TEST(HubTransferRecords, GoldenJson) {
    // Written is filled while the table is being built, so every record has been serialised before
    // the first comparison runs.
    struct Case {
        const char* Name;
        std::string Written;
        std::string Expected;
    };
    // The records hold their lists and maps through shared pointers to const data, which is what
    // lets "no list" (null) differ from "an empty list" in the JSON.
    auto tokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"T1", "T2"});
    // One batch name mapped to a list of one id, which must come out as an object with an array
    // inside: {"batch":["...bb"]}.
    auto resume = std::make_shared<const HubResumeTransferMap>(HubResumeTransferMap{{"batch", {kB}}});
    // Two null rules meet in this table. Members such as node_tokens, dest_folder_token and
    // expected_batch_id are written as null when unset, while saved_transfer_id, reason_code,
    // action_id and the like are left out. Enums are written as numbers: Upload and Cancel are 1,
    // ReadyToResume is 13, Gathering is 15. The total of 5000000000 does not fit in 32 bits, so a
    // narrowed byte count would show. Create() starts with an empty resume map ({}), but a plain
    // HubDownloadRequest{} has none (null).
    const std::vector<Case> cases = {
        {"new download request", Write(HubDownloadRequest::Create()),
         R"({"request_id":")" + kZero + R"(","transfer_id":")" + kZero +
             R"(","node_tokens":null,"revision":0,"resume_transfers":{}})"},
        {"download request",
         Write(HubDownloadRequest{
             .RequestId = kA, .TransferId = kB, .NodeTokens = tokens, .Revision = 3, .ResumeTransfers = resume}),
         R"({"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kBText) +
             R"(,"node_tokens":["T1","T2"],"revision":3,"resume_transfers":{"batch":[)" + Q(kBText) + "]}}"},
        {"default download request (empty values)", Write(HubDownloadRequest{}),
         R"({"request_id":)" + Q(kZero) + R"(,"transfer_id":)" + Q(kZero) +
             R"(,"node_tokens":null,"revision":0,"resume_transfers":null})"},
        {"accepted download",
         Write(HubDownloadResponse{.SupportsStopAcknowledgement = true,
                                   .RequestId = kA,
                                   .TransferId = kB,
                                   .SavedTransferId = kB,
                                   .Accepted = true,
                                   .FileCount = 2,
                                   .TotalBytes = 5000000000,
                                   .BatchId = "b1",
                                   .AuthorizationLease = "L"}),
         R"({"supports_stop_acknowledgement":true,"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kBText) +
             R"(,"saved_transfer_id":)" + Q(kBText) +
             R"(,"accepted":true,"file_count":2,"total_bytes":5000000000,"batch_id":"b1","authorization_lease":"L"})"},
        {"refused download leaves out every null member",
         Write(HubDownloadResponse{.SupportsStopAcknowledgement = true,
                                   .RequestId = kA,
                                   .TransferId = kB,
                                   .ReasonCode = "busy",
                                   .DisplayMessage = "Busy."}),
         R"({"supports_stop_acknowledgement":true,"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kBText) +
             R"(,"accepted":false,"reason_code":"busy","display_message":"Busy.","file_count":0,"total_bytes":0})"},
        {"upload request",
         Write(HubUploadRequest{.RequestId = kA, .TotalBytes = 10, .FileCount = 1, .BatchId = "b"}),
         R"({"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kZero) +
             R"(,"dest_folder_token":null,"total_bytes":10,"file_count":1,"batch_id":"b","destination_display":null})"},
        {"upload response", Write(HubUploadResponse{.RequestId = kA, .Accepted = true, .AuthorizationLease = "L"}),
         R"({"supports_stop_acknowledgement":false,"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kZero) +
             R"(,"accepted":true,"authorization_lease":"L"})"},
        {"resume without lease",
         Write(HubTransferResumeRequest{.RequestId = kA, .TransferId = kB, .Direction = HubTransferDirection::Upload}),
         R"({"request_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kBText) +
             R"(,"direction":1,"expected_batch_id":null})"},
        {"cancel action",
         Write(HubTransferAction{.TransferId = kB,
                                 .Action = HubTransferActionKind::Cancel,
                                 .BatchId = "b",
                                 .Direction = HubTransferDirection::Upload}),
         R"({"transfer_id":)" + Q(kBText) + R"(,"action":1,"batch_id":"b","direction":1})"},
        {"defer action", Write(HubTransferAction{.ActionId = kA, .TransferId = kB}),
         R"({"action_id":)" + Q(kAText) + R"(,"transfer_id":)" + Q(kBText) + R"(,"action":0})"},
        {"gather cancel", Write(HubGatherCancel{.TransferId = kB}),
         R"({"transfer_id":)" + Q(kBText) + R"(,"direction":0})"},
        {"stop acknowledgement",
         Write(HubTransferState{.ActionId = kA,
                                .SupportsStopAcknowledgement = true,
                                .TransferId = kB,
                                .State = HubTransferLifecycle::ReadyToResume,
                                .ErrorCode = "deferred_by_client"}),
         R"({"action_id":)" + Q(kAText) + R"(,"supports_stop_acknowledgement":true,"transfer_id":)" + Q(kBText) +
             R"(,"direction":0,"state":13,"bytes_transferred":0,"total_bytes":0,"error_code":"deferred_by_client"})"},
        {"queue sync",
         Write(HubQueueSync{.Transfers = std::make_shared<const std::vector<HubQueuedTransfer>>(
                                1, HubQueuedTransfer{.TransferId = kA, .State = HubTransferLifecycle::Gathering})}),
         R"({"transfers":[{"transfer_id":)" + Q(kAText) + R"(,"direction":0,"state":15,"total_bytes":0}]})"},
        {"empty queue sync", Write(HubQueueSync{}), R"({"transfers":null})"},
    };
    // EXPECT rather than ASSERT lets the remaining records be compared after a mismatch, and the
    // case name tells which one differed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.Written, c.Expected) << c.Name;
    }
}

// For each record, one member at a time is left out of otherwise sufficient JSON. The last value
// of a row says whether the read must succeed. A required member that may be null still has to be
// present: leaving it out and writing null are different inputs.
TEST(HubTransferRecords, RequiredMembers) {
    // These are bare members without braces, so each case can join them with commas and close the
    // object itself.
    const std::string id = R"("request_id":)" + Q(kAText);
    const std::string transfer = R"("transfer_id":)" + Q(kBText);
    // The complete case has no transfer_id and still reads, so only request_id, node_tokens and
    // revision are required here.
    ExpectReadCases<HubDownloadRequest>({
        {"complete", "{" + id + R"(,"node_tokens":["T"],"revision":1})", true},
        {"node_tokens null", "{" + id + R"(,"node_tokens":null,"revision":1})", true},
        {"no node_tokens", "{" + id + R"(,"revision":1})", false},
        {"no revision", "{" + id + R"(,"node_tokens":[]})", false},
        {"no request_id", R"({"node_tokens":[],"revision":1})", false},
        {"resume map with a null list (read as empty)",
         "{" + id + R"(,"node_tokens":[],"revision":1,"resume_transfers":{"b":null}})", true},
    });
    // A refusal needs no reason code or message to be readable; accepted alone decides whether the
    // answer can be used.
    ExpectReadCases<HubDownloadResponse>({
        {"no accepted", "{" + id + "}", false},
        {"refusal", "{" + id + R"(,"accepted":false})", true},
    });
    // The target folder may be null but must be named. The count 1.5 is refused, not rounded or
    // cut to 1.
    ExpectReadCases<HubUploadRequest>({
        {"complete", "{" + id + R"(,"dest_folder_token":null,"total_bytes":1,"file_count":1})", true},
        {"no dest_folder_token", "{" + id + R"(,"total_bytes":1,"file_count":1})", false},
        {"no total_bytes", "{" + id + R"(,"dest_folder_token":"D","file_count":1})", false},
        {"no file_count", "{" + id + R"(,"dest_folder_token":"D","total_bytes":1})", false},
        {"fractional file_count", "{" + id + R"(,"dest_folder_token":"D","total_bytes":1,"file_count":1.5})", false},
    });
    // expected_batch_id follows the same rule as the folder token above: null reads, absence
    // fails.
    ExpectReadCases<HubTransferResumeRequest>({
        {"expected_batch_id null", "{" + id + "," + transfer + R"(,"direction":0,"expected_batch_id":null})", true},
        {"no expected_batch_id", "{" + id + "," + transfer + R"(,"direction":0})", false},
        {"no direction", "{" + id + "," + transfer + R"(,"expected_batch_id":"b"})", false},
        {"no transfer_id", "{" + id + R"(,"direction":0,"expected_batch_id":"b"})", false},
    });
    // Writing leaves an unset action_id out, yet a peer that sends it as null must still be
    // understood.
    ExpectReadCases<HubTransferAction>({
        {"no action", "{" + transfer + "}", false},
        {"action_id null", "{" + transfer + R"(,"action":0,"action_id":null})", true},
    });
    // Direction has no fallback on reading. Without this rule a message lacking it would count as
    // a download, whose number is 0.
    ExpectReadCases<HubGatherCancel>({
        {"no direction", "{" + transfer + "}", false},
        {"upload direction", "{" + transfer + R"(,"direction":1})", true},
    });
    // 9223372036854775808 is one more than the largest signed 64-bit number, so the read has to
    // fail instead of wrapping to a negative total.
    ExpectReadCases<HubTransferState>({
        {"complete", "{" + transfer + R"(,"direction":0,"state":13})", true},
        {"no state", "{" + transfer + R"(,"direction":0})", false},
        {"no direction", "{" + transfer + R"(,"state":13})", false},
        {"total beyond 64 bits", "{" + transfer + R"(,"direction":0,"state":13,"total_bytes":9223372036854775808})",
         false},
    });
    // One bad element, here a queued transfer without its state, fails the read of the whole list
    // instead of being skipped.
    ExpectReadCases<HubQueueSync>({
        {"no transfers", "{}", false},
        {"transfers null", R"({"transfers":null})", true},
        {"queued transfer without state", R"({"transfers":[{)" + transfer + R"(,"direction":0}]})", false},
    });
}

// Looks at the values of members that the JSON did not mention, which the accept-or-refuse tables
// above cannot show.
TEST(HubTransferRecords, ReadingStartsFromEmptyValues) {
    // A read never takes the code-built default: a missing or null map stays absent.
    const auto request = Read<HubDownloadRequest>(R"({"request_id":)" + Q(kAText) + R"(,"node_tokens":["T"],"revision":2})");
    EXPECT_EQ(request.ResumeTransfers, nullptr);
    // ASSERT stops the test here when the list is missing, since the next line dereferences the
    // pointer.
    ASSERT_TRUE(request.NodeTokens);
    EXPECT_EQ(*request.NodeTokens, std::vector<std::string>{"T"});
    // A missing transfer_id is no error for this record and reads as the zero id.
    EXPECT_EQ(request.TransferId, Guid());
    ASSERT_TRUE(HubDownloadRequest::Create().ResumeTransfers);
    EXPECT_TRUE(HubDownloadRequest::Create().ResumeTransfers->empty());
    // Two new requests hold different maps, so they are not equal.
    EXPECT_NE(HubDownloadRequest::Create(), HubDownloadRequest::Create());

    // The names are deliberately in other letter cases than the written form; Accepted still
    // reaches its field, so member names match without regard to case.
    const auto response = Read<HubDownloadResponse>(R"({"REQUEST_ID":)" + Q(kAText) + R"(,"Accepted":true})");
    EXPECT_TRUE(response.Accepted);
    // Members that a written record leaves out when unset come back as "no value", not as a zero
    // id or an empty text.
    EXPECT_EQ(response.SavedTransferId, std::nullopt);
    EXPECT_EQ(response.AuthorizationLease, std::nullopt);

    // On the wire, state 10 is CancelledByOwner and direction 1 is Upload. These numbers are
    // shared with the peer, so renumbering the enums would break this test.
    const auto state = Read<HubTransferState>(R"({"transfer_id":)" + Q(kBText) +
                                              R"(,"direction":1,"state":10,"error_code":"removed_by_owner"})");
    EXPECT_EQ(state.State, HubTransferLifecycle::CancelledByOwner);
    EXPECT_EQ(state.Direction, HubTransferDirection::Upload);
    EXPECT_EQ(state.ActionId, std::nullopt);

    // Download is number 0 and the direction of an action is optional. If 0 were taken for "unset"
    // and dropped, the action read back would carry no direction and the comparison would fail.
    const HubTransferAction action{.ActionId = kA, .TransferId = kB, .Direction = HubTransferDirection::Download};
    EXPECT_EQ(Read<HubTransferAction>(Write(action)), action);
    // A message whose body is the JSON word null gives no record at all, rather than one filled
    // with empty values.
    EXPECT_EQ(ReadHubControlMessage<HubTransferResumeRequest>("HUB_TRANSFER_RESUME:null"), std::nullopt);
}

}  // namespace
}  // namespace brevantix::hub_transfer_records_test
