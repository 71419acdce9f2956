/*
 * Checks the text form of hub control messages: a fixed prefix ending in a colon, followed by the
 * record as JSON. The record type alone decides the prefix, both when writing and when reading.
 * Reading has three outcomes: a record, no record for JSON null, or an exception whose type tells
 * a bad document from a wrong prefix.
 */
#include "engine/hub/hub_control_message.hpp"

#include <gtest/gtest.h>

#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_transfer_records.hpp"

namespace brevantix::hub_control_message_test {
namespace {

TEST(HubControlMessagePrefixes, MatchesOnlyAWholePrefixInItsCase) {
    struct Case {
        std::string_view Text;
        bool Matches;
    };
    // The colon is part of the prefix, and matching starts at the first character, so a leading
    // space spoils it. HUB_FS_: is only the common beginning of several prefixes and matches
    // nothing.
    const Case cases[] = {
        {"HUB_FS_ERROR:", true},  // nothing after the colon
        {"HUB_FS_LIST_REQUEST:{}", true},
        {"HUB_QUEUE_SYNC:anything", true},
        {"HUB_GATHER_CANCEL:null", true},
        {"HUB_FS_ERROR", false},  // no colon
        {"hub_fs_error:{}", false},
        {"Hub_Transfer_State:{}", false},
        {" HUB_FS_ERROR:{}", false},
        {"HUB_FS_:", false},
        {"", false},
        {"BATCH_OFFER:{}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubControlMessagePrefixes::Matches(c.Text), c.Matches) << c.Text;
    }
    // Runs over the list itself, so a prefix added later is covered too.
    for (const auto prefix : HubControlMessagePrefixes::All) {
        EXPECT_TRUE(prefix.ends_with(':')) << prefix;
        EXPECT_TRUE(HubControlMessagePrefixes::Matches(prefix)) << prefix;
    }
}

TEST(HubControlMessage, FramesPrefixAndJsonAndReadsThemBack) {
    HubFileInvalidated notice{.Revision = 4, .ParentToken = "AB"};
    const std::string text = FormatHubControlMessage(notice);
    EXPECT_EQ(text, R"(HUB_FS_INVALIDATED:{"revision":4,"parent_token":"AB"})");
    EXPECT_EQ(ReadHubControlMessage<HubFileInvalidated>(text), notice);

    // Direction is not set here but is still written, as 0.
    HubGatherCancel cancel{.TransferId = Guid::Parse("00000000-0000-0000-0000-0000000000a1")};
    EXPECT_EQ(FormatHubControlMessage(cancel),
              R"(HUB_GATHER_CANCEL:{"transfer_id":"00000000-0000-0000-0000-0000000000a1","direction":0})");
    EXPECT_EQ(HubControlPrefix<HubQueueSync>(), "HUB_QUEUE_SYNC:");
    EXPECT_EQ(HubControlPrefix<HubTransferResumeRequest>(), "HUB_TRANSFER_RESUME:");
}

TEST(HubControlMessage, ReadingRefusesWhatIsNotItsRecord) {
    // JSON null after the prefix is no record; white space around the document is allowed.
    EXPECT_EQ(ReadHubControlMessage<HubFileError>("HUB_FS_ERROR:null"), std::nullopt);
    // The missing parent_token is accepted, while a missing revision is refused below.
    EXPECT_EQ(ReadHubControlMessage<HubFileInvalidated>("HUB_FS_INVALIDATED: {\"revision\":1} ")->Revision, 1);
    // A malformed or incomplete document is invalid data, never a record with defaults.
    EXPECT_THROW(ReadHubControlMessage<HubFileError>("HUB_FS_ERROR:"), JsonException);
    // The closing brace is missing.
    EXPECT_THROW(ReadHubControlMessage<HubFileError>("HUB_FS_ERROR:{\"code\":\"x\""), JsonException);
    EXPECT_THROW(ReadHubControlMessage<HubFileInvalidated>("HUB_FS_INVALIDATED:{}"), JsonException);
    // The record is complete, but the x after it makes the document invalid.
    EXPECT_THROW(ReadHubControlMessage<HubFileInvalidated>("HUB_FS_INVALIDATED:{\"revision\":1}x"), JsonException);
    // A text of another kind is a caller's mistake.
    EXPECT_THROW(ReadHubControlMessage<HubFileError>("HUB_FS_INVALIDATED:{\"revision\":1}"), ArgumentException);
    // The prefix is tested before the JSON. Otherwise the null would come back as "no record"
    // instead of an exception.
    EXPECT_THROW(ReadHubControlMessage<HubFileError>("hub_fs_error:null"), ArgumentException);
}

}  // namespace
}  // namespace brevantix::hub_control_message_test
