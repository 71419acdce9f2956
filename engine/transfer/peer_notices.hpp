#pragma once
// Codecs of the two notices the peers exchange on the control channel: "WEBHOOK:" (the state of a workspace
// webhook, optionally with a Markdown message) and "MARKDOWN:" (a Markdown text for the user; decoded only,
// this side never sends one). Stateless; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

enum class PeerWebhookState : std::int32_t {
    PreChecking = 0,
    PreRejected = 1,
    PostProcessing = 2,
    PostAccepted = 3,
    PostRejected = 4,
    PrePartiallyAccepted = 5,
    PreApprovalFailed = 6,
};

constexpr std::string_view EnumName(PeerWebhookState state) {
    switch (state) {
        case PeerWebhookState::PreChecking: return "PreChecking";
        case PeerWebhookState::PreRejected: return "PreRejected";
        case PeerWebhookState::PostProcessing: return "PostProcessing";
        case PeerWebhookState::PostAccepted: return "PostAccepted";
        case PeerWebhookState::PostRejected: return "PostRejected";
        case PeerWebhookState::PrePartiallyAccepted: return "PrePartiallyAccepted";
        case PeerWebhookState::PreApprovalFailed: return "PreApprovalFailed";
    }
    return "";
}

// Wire form: "WEBHOOK:" + Base64(UTF-8 of inner), inner = state digits, LF, then "-" for no message or the
// Base64 of the message's UTF-8 bytes (empty for an empty message). The whole text is at most 65,536 bytes.
struct PeerWebhookMessage {
    static constexpr std::string_view Prefix = "WEBHOOK:";
    static constexpr std::size_t MaxEncodedBytes = 65'536;

    PeerWebhookState State = PeerWebhookState::PreChecking;
    // Message: Markdown; absent and empty are different messages.
    std::optional<std::string> Message;

    bool operator==(const PeerWebhookMessage&) const = default;

    // Throws ArgumentOutOfRangeException "The webhook state is not valid." for a state outside 0 to 6,
    // ArgumentException for a message that is not valid UTF-8, and ArgumentException "The encoded webhook
    // message exceeds the markdown size limit." when the text would exceed MaxEncodedBytes.
    static std::string Encode(const PeerWebhookMessage& message);
    // Never throws on malformed input: std::nullopt.
    static std::optional<PeerWebhookMessage> TryDecode(std::string_view text);
};

// Wire form: "MARKDOWN:" + Base64 of the UTF-8 bytes; at most 65,536 decoded bytes; invalid UTF-8 becomes U+FFFD.
struct PeerMarkdownMessage {
    static constexpr std::string_view Prefix = "MARKDOWN:";
    static constexpr std::size_t MaxDecodedBytes = 65'536;

    // Never throws on malformed input: std::nullopt (the caller's result stays the empty text).
    static std::optional<std::string> TryDecode(std::string_view text);
};

}  // namespace brevantix
