// The JSON reader of the core context, over every registered type (chosen by the first input byte). A refusal
// is a JsonException; a value read is written and read again to the same value and the same text.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/receive/pending_transfer_records.hpp"
#include "engine/transfer/pause_initiator.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;

// Takes T through read, write, read and write again. The first read may refuse the input; once a
// value exists, any later refusal or difference aborts the run.
template <class T>
void RoundTrip(std::string_view json) {
    const auto& context = CoreJsonContext::Default();
    std::optional<T> value;
    // Only JsonException counts as a refusal. Any other exception type leaves this function
    // uncaught, so the fuzzer reports it as a crash.
    try {
        value = context.Deserialize<T>(json);
    } catch (const JsonException&) {
        return;
    }
    // A read can also end without a value and without throwing; there is then nothing to write
    // back.
    if (!value) return;
    const std::string written = context.Serialize(*value);
    std::optional<T> again;
    // This text came from the writer itself, so a refusal here is a broken invariant and not bad
    // input. The text is printed before the abort because the saved input holds only the original
    // JSON.
    try {
        again = context.Deserialize<T>(written);
    } catch (const JsonException& e) {
        std::fprintf(stderr, "written text refused: %s\n%s\n", e.what(), written.c_str());
        std::abort();
    }
    FUZZ_CHECK(again.has_value());
    // Relies on the equality of T: a double NaN would fail here, since it never equals itself.
    FUZZ_CHECK(*again == *value);
    // Catches what equality hides: 0.0 and -0.0 compare equal but could be written as different
    // texts.
    FUZZ_CHECK(context.Serialize(*again) == written);
}

using Reader = void (*)(std::string_view);

// The position in this table is the selector, so reordering or resizing it changes which type a
// saved input reaches. One byte selects, so entries past 256 would never run.
constexpr auto kReaders = std::to_array<Reader>({
    RoundTrip<bool>,
    RoundTrip<std::optional<bool>>,
    RoundTrip<double>,
    RoundTrip<std::optional<double>>,
    RoundTrip<std::int32_t>,
    RoundTrip<std::optional<std::int32_t>>,
    RoundTrip<std::int64_t>,
    RoundTrip<std::optional<std::int64_t>>,
    RoundTrip<std::string>,
    RoundTrip<std::optional<std::string>>,
    RoundTrip<std::vector<std::string>>,
    RoundTrip<std::vector<std::optional<std::string>>>,
    RoundTrip<Guid>,
    RoundTrip<std::optional<Guid>>,
    RoundTrip<DateTime>,
    RoundTrip<DateTimeOffset>,
    RoundTrip<std::optional<DateTimeOffset>>,
    RoundTrip<std::vector<Guid>>,
    RoundTrip<std::vector<std::int32_t>>,
    RoundTrip<std::map<std::string, std::vector<Guid>>>,
    RoundTrip<std::map<std::string, std::string>>,
    RoundTrip<ReceiveApprovalState>,
    RoundTrip<ReceivePolicyNoticeStage>,
    RoundTrip<TransferFinalizationState>,
    RoundTrip<TransferStorageState>,
    RoundTrip<ReceiveCollision>,
    RoundTrip<std::vector<ReceiveCollision>>,
    RoundTrip<PeerReceivePolicyMessage>,
    RoundTrip<PeerStorageMessage>,
    RoundTrip<TransferStorageIdentity>,
    RoundTrip<FinalizedTransferFile>,
    RoundTrip<std::vector<FinalizedTransferFile>>,
    RoundTrip<FinalizedTransferDirectory>,
    RoundTrip<std::vector<FinalizedTransferDirectory>>,
    RoundTrip<TransferFinalizationResult>,
    RoundTrip<TransferStorageCheckpoint>,
    RoundTrip<TransferPublicationPlan>,
    RoundTrip<ApprovedReceiveOverwrite>,
    RoundTrip<std::vector<ApprovedReceiveOverwrite>>,
    RoundTrip<ReceiveStoragePolicy>,
    RoundTrip<std::optional<ReceiveStoragePolicy>>,
    RoundTrip<PendingMappedFile>,
    RoundTrip<std::vector<PendingMappedFile>>,
    RoundTrip<PendingSendTransfer>,
    RoundTrip<PendingReceiveTransfer>,
    RoundTrip<PauseInitiator>,
    RoundTrip<NetworkManifestFile>,
    RoundTrip<std::vector<NetworkManifestFile>>,
    RoundTrip<NetworkManifest>,
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without this, data[0] would be read out of bounds and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
    // With the 49 entries above, byte 50 gives index 1, std::optional<bool>, and byte 255 gives
    // index 10, std::vector<std::string>. A one-byte input hands the reader an empty text.
    kReaders[data[0] % kReaders.size()](json);
    return 0;
}
