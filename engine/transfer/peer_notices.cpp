#include "engine/transfer/peer_notices.hpp"

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/parse.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {

namespace {

constexpr std::int32_t kMaxState = static_cast<std::int32_t>(PeerWebhookState::PreApprovalFailed);

// Base64 as the peer's readers accept it (white space skipped), then strict UTF-8.
std::optional<std::string> DecodeStrictText(std::string_view base64) {
    auto bytes = Base64DecodeForgiving(base64);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!IsValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::string PeerWebhookMessage::Encode(const PeerWebhookMessage& message) {
    const auto state = static_cast<std::uint32_t>(message.State);
    if (state > static_cast<std::uint32_t>(kMaxState)) {
        throw ArgumentOutOfRangeException("The webhook state is not valid.");
    }
    std::string inner = std::to_string(state);
    inner += '\n';
    if (!message.Message) {
        inner += '-';
    } else {
        if (!IsValidUtf8(*message.Message)) {
            throw ArgumentException("The webhook message is not valid UTF-8.");
        }
        inner += Base64Encode(*message.Message);
    }
    std::string text(Prefix);
    text += Base64Encode(inner);
    if (text.size() > MaxEncodedBytes) {
        throw ArgumentException("The encoded webhook message exceeds the markdown size limit.");
    }
    return text;
}

std::optional<PeerWebhookMessage> PeerWebhookMessage::TryDecode(std::string_view text) {
    if (text.size() < Prefix.size() || !text.starts_with(Prefix) || text.size() > MaxEncodedBytes) {
        return std::nullopt;
    }
    const auto inner = DecodeStrictText(text.substr(Prefix.size()));
    if (!inner) {
        return std::nullopt;
    }
    const auto lineFeed = inner->find('\n');
    if (lineFeed == std::string::npos || lineFeed == 0 || inner->find('\n', lineFeed + 1) != std::string::npos) {
        return std::nullopt;
    }
    const auto state = ParseInt32(std::string_view(*inner).substr(0, lineFeed));
    if (!state || *state < 0 || *state > kMaxState) {
        return std::nullopt;
    }
    PeerWebhookMessage result{static_cast<PeerWebhookState>(*state), std::nullopt};
    const std::string_view rest = std::string_view(*inner).substr(lineFeed + 1);
    if (rest != "-") {
        result.Message = DecodeStrictText(rest);
        if (!result.Message) {
            return std::nullopt;
        }
    }
    return result;
}

std::optional<std::string> PeerMarkdownMessage::TryDecode(std::string_view text) {
    if (text.size() < Prefix.size() || !text.starts_with(Prefix)) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(Prefix.size());
    const auto bytes = Base64DecodeForgiving(body);
    if (!bytes || bytes->size() > MaxDecodedBytes) {
        return std::nullopt;
    }
    return DecodeUtf8Lenient(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace brevantix
