// Control message bodies from a peer: "WEBHOOK:", "MARKDOWN:", "STORAGE_STATE:" and "RECEIVE_POLICY:". Decoders
// refuse without throwing where documented, accepted values re-encode to a text that decodes to the same value,
// and decoded Markdown is valid UTF-8 within its limit.
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/receive/transfer_storage_status.hpp"
#include "engine/transfer/control_frame.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;

template <class T>
void JsonRoundTrip(std::string_view body) {
    std::optional<T> value;
    try {
        value = CoreJsonContext::Default().Deserialize<T>(body);
    } catch (const JsonException&) {
        return;
    }
    if (!value) return;
    const std::string written = CoreJsonContext::Default().Serialize(*value);
    const auto again = CoreJsonContext::Default().Deserialize<T>(written);
    FUZZ_CHECK(again && *again == *value);
    FUZZ_CHECK(CoreJsonContext::Default().Serialize(*again) == written);
}

void Webhook(std::string_view text) {
    const auto message = PeerWebhookMessage::TryDecode(text);
    if (!message) return;
    FUZZ_CHECK(!EnumName(message->State).empty());
    std::string encoded;
    try {
        encoded = PeerWebhookMessage::Encode(*message);
    } catch (const ArgumentException&) {
        // The canonical form is never longer than the text read, so only invalid UTF-8 is refused.
        FUZZ_CHECK(message->Message && !IsValidUtf8(*message->Message));
        return;
    }
    FUZZ_CHECK(encoded.size() <= PeerWebhookMessage::MaxEncodedBytes);
    const auto again = PeerWebhookMessage::TryDecode(encoded);
    FUZZ_CHECK(again && *again == *message);
}

void Markdown(std::string_view text) {
    const auto markdown = PeerMarkdownMessage::TryDecode(text);
    if (!markdown) return;
    FUZZ_CHECK(IsValidUtf8(*markdown));
    FUZZ_CHECK(Utf16Length(*markdown) <= PeerMarkdownMessage::MaxDecodedBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string text;
    switch (data[0] % 5) {
        case 0:
            text = std::string(PeerWebhookMessage::Prefix).append(body);
            Webhook(text);
            break;
        case 1:
            text = std::string(PeerMarkdownMessage::Prefix).append(body);
            Markdown(text);
            break;
        case 2:
            JsonRoundTrip<PeerStorageMessage>(body);
            break;
        case 3:
            JsonRoundTrip<PeerReceivePolicyMessage>(body);
            break;
        default:
            text = std::string(body);
            Webhook(text);
            Markdown(text);
            break;
    }
    (void)ExtractControlCommand(text.empty() ? body : text);
    return 0;
}
