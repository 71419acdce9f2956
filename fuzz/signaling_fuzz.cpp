// Signaling records from the service and the other instance, and hub envelopes (chosen by the first input
// byte). A refusal is a JsonException; a record read is written and read again to the same record and text.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/signaling_records.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/net/hub_signaling_envelope.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;

template <class T, std::optional<T> (*Read)(std::string_view)>
void RoundTrip(std::string_view json) {
    std::optional<T> value;
    try {
        value = Read(json);
    } catch (const JsonException&) {
        return;
    }
    if (!value) return;
    const std::string written = WriteJson(*value);
    std::optional<T> again;
    try {
        again = Read(written);
    } catch (const JsonException& e) {
        std::fprintf(stderr, "written text refused: %s\n%s\n", e.what(), written.c_str());
        std::abort();
    }
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(WriteJson(*again) == written);
}

using Reader = void (*)(std::string_view);

constexpr auto kReaders = std::to_array<Reader>({
    RoundTrip<SignalingMessage, ReadSignalingMessage>,
    RoundTrip<Offer, ReadOffer>,
    RoundTrip<Answer, ReadAnswer>,
    RoundTrip<RoomInfo, ReadRoomInfo>,
    RoundTrip<RelayInfo, ReadRelayInfo>,
    RoundTrip<PeerInfo, ReadPeerInfo>,
    RoundTrip<SwapRolesRequest, ReadSwapRolesRequest>,
    RoundTrip<HubSignalingEnvelope, ReadHubSignalingEnvelope>,
    RoundTrip<HubSignalingError, ReadHubSignalingError>,
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    kReaders[data[0] % kReaders.size()](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
