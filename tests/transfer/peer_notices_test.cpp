/*
 * Checks the text forms of two peer notices, a webhook state with an optional message and a
 * markdown text. Webhook tests run encoded texts back through the decoder and also feed it
 * hand-built ones, so a mistake shared by both directions would still show. Encoding refuses bad
 * input by throwing, while decoding answers nullopt. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {
namespace {

// Wraps the inner text unchecked, so tests can build texts that the encoder would never produce.
std::string Webhook(std::string_view inner) { return "WEBHOOK:" + Base64Encode(inner); }

TEST(PeerWebhookMessageTest, EveryStateAndMessageKindRoundTrips) {
    for (int state = 0; state <= 6; ++state) {
        // No message and an empty message must stay distinct: the first travels as "-", the second
        // as nothing after the line feed.
        for (const std::optional<std::string>& message :
             {std::optional<std::string>(), std::optional<std::string>(""),
              std::optional<std::string>("**Rejected** by policy\n- item \u00e9\u6f22")}) {
            const PeerWebhookMessage original{static_cast<PeerWebhookState>(state), message};
            const std::string text = PeerWebhookMessage::Encode(original);
            EXPECT_TRUE(text.starts_with("WEBHOOK:"));
            EXPECT_EQ(PeerWebhookMessage::TryDecode(text), original) << text;
        }
    }
    // The wire form itself: state 3 without a message is "3", LF, "-".
    EXPECT_EQ(PeerWebhookMessage::Encode({PeerWebhookState::PostAccepted, std::nullopt}), Webhook("3\n-"));
    EXPECT_EQ(PeerWebhookMessage::Encode({PeerWebhookState::PreRejected, ""}), Webhook("1\n"));
    EXPECT_EQ(PeerWebhookMessage::Encode({PeerWebhookState::PreRejected, "hi"}), Webhook("1\n" + Base64Encode("hi")));
}

TEST(PeerWebhookMessageTest, EncodeRefusals) {
    for (const int state : {7, -1, 1000}) {
        // Caught by hand because the exception's text is checked too; ADD_FAILURE records a
        // missing throw and lets the loop go on to the next state.
        try {
            PeerWebhookMessage::Encode({static_cast<PeerWebhookState>(state), std::nullopt});
            ADD_FAILURE() << "state " << state << " was encoded";
        } catch (const ArgumentOutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "The webhook state is not valid.");
        }
    }
    EXPECT_THROW(PeerWebhookMessage::Encode({PeerWebhookState::PreRejected, std::string("bad \xff byte")}),
                 ArgumentException);
}

// The message is Base64 encoded twice: 36,858 bytes become 49,144, the state digit and line feed
// make 49,146, the outer encoding gives 65,528, and the 8-character prefix brings the text to
// exactly 65,536.
TEST(PeerWebhookMessageTest, SizeLimitFallsBetween36858And36859MessageBytes) {
    const PeerWebhookMessage largest{PeerWebhookState::PreApprovalFailed, std::string(36'858, 'm')};
    const std::string text = PeerWebhookMessage::Encode(largest);
    EXPECT_EQ(text.size(), 65'536u);
    EXPECT_EQ(PeerWebhookMessage::TryDecode(text), largest);

    // One more byte starts a new Base64 group in both layers: 49,148 + 2 = 49,150 inner bytes
    // encode to 65,536, and the prefix makes 65,544.
    try {
        PeerWebhookMessage::Encode({PeerWebhookState::PreApprovalFailed, std::string(36'859, 'm')});
        ADD_FAILURE() << "oversize message was encoded";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "The encoded webhook message exceeds the markdown size limit.");
    }
    // A peer's text one byte over the limit is refused even though it would decode.
    EXPECT_EQ(PeerWebhookMessage::TryDecode(text + "="), std::nullopt);
}

TEST(PeerWebhookMessageTest, MalformedTextsAnswerFalse) {
    const std::string notBase64 = "WEBHOOK:***";
    const std::string cases[] = {
        "",
        "WEBHOOK",
        "WEBHOOK:",
        notBase64,
        "webhook:" + Base64Encode("3\n-"),
        Webhook("3\n-\n"),               // second line feed
        Webhook("\n3-"),                 // line feed first
        Webhook("3-"),                   // no line feed
        Webhook("9\n-"),                 // state outside 0 to 6
        Webhook("-1\n-"),
        Webhook("x\n-"),                 // not a number
        Webhook("3\n***"),               // message not Base64
        Webhook("3\n" + Base64Encode("\xc3\x28")),  // message not UTF-8
        "WEBHOOK:" + Base64Encode(std::string("3\n-\xff")),  // inner text not UTF-8
    };
    for (const auto& text : cases) {
        EXPECT_EQ(PeerWebhookMessage::TryDecode(text), std::nullopt) << text;
    }
}

// The state is read as a number, not matched as one digit: " +2 " gives 2.
TEST(PeerWebhookMessageTest, StateReadsWithSignAndWhiteSpace) {
    EXPECT_EQ(PeerWebhookMessage::TryDecode(Webhook(" +2 \n-")),
              (PeerWebhookMessage{PeerWebhookState::PostProcessing, std::nullopt}));
}

TEST(PeerMarkdownMessageTest, DecodeTable) {
    struct Row {
        std::string Text;
        std::optional<std::string> Expected;
    };
    // The size limit here applies to the decoded bytes: 65,536 and 65,537 bytes both encode to
    // 87,384 characters, so the text's length could not tell the last two rows apart. The literal
    // "a\xff" "b" is split because b would otherwise be read as another hex digit.
    const Row rows[] = {
        {"MARKDOWN:", ""},
        {"MARKDOWN:" + Base64Encode("# Title\n*x*"), "# Title\n*x*"},
        {"MARKDOWN:" + Base64Encode(std::string("a\xff" "b")), "a\xef\xbf\xbd" "b"},  // U+FFFD
        {"MARKDOWN", std::nullopt},
        {"markdown:" + Base64Encode("x"), std::nullopt},
        {"MARKDOWN:%%%", std::nullopt},
        {"MARKDOWN:" + Base64Encode(std::string(65'536, 'a')), std::string(65'536, 'a')},
        {"MARKDOWN:" + Base64Encode(std::string(65'537, 'a')), std::nullopt},
    };
    for (const auto& row : rows) {
        // The label is cut to 40 characters because the longest rows exceed 87,000.
        EXPECT_EQ(PeerMarkdownMessage::TryDecode(row.Text), row.Expected) << row.Text.substr(0, 40);
    }
    // The same invalid bytes that Markdown replaces make a webhook message fail.
    EXPECT_EQ(PeerWebhookMessage::TryDecode(Webhook("3\n" + Base64Encode(std::string("a\xff" "b")))), std::nullopt);
}

}  // namespace
}  // namespace brevantix
