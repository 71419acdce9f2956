#pragma once
// Guards of the batch protocol: the READY text and its optional item selection on the sender, and on the
// receiver the staging preparation for a resume offset, the received byte count and the completeness of
// the staged tree. Stateless; the staging operations block and belong on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class ITransferStorageCheckpointStore;
class ITransferStorageProbe;

// The top-level items a receiver drops from an offer, carried in its first READY.
struct TransferItemSelection {
    std::string BatchId;
    std::optional<std::vector<std::string>> RejectedItems;

    bool operator==(const TransferItemSelection&) const = default;

    // ready + "|" + Base64 of the compact JSON of the selection.
    static std::string AppendToReady(const TransferItemSelection& selection, std::string_view ready);
};

constexpr auto JsonRecordTableOf(std::type_identity<TransferItemSelection>) {
    using R = TransferItemSelection;
    return JsonRecordTable<R>("TransferItemSelection", JsonField("batch_id", &R::BatchId, JsonRule::Required),
                              JsonField("rejected_items", &R::RejectedItems, JsonRule::Required));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferItemSelection)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<std::vector<std::string>>)

class TransferProtocolGuards {
public:
    // "READY" (offset 0), or "READY:" + offset with an optional "|" + signature. False (offset 0, no signature)
    // for anything else, a second bar, or an offset outside 0..totalBytes.
    static bool TryParseReadyMessage(std::string_view message, std::int64_t totalBytes, std::int64_t& offset,
                                     std::optional<std::string>& signature);

    // Applies the selection after a READY's second bar to the map. Without a second bar: true, unchanged.
    // False for a selection that does not read, names another batch, names no offered top-level item, or
    // leaves no file.
    static bool TryApplyReadySelection(const std::string& message, const VirtualBatchMap& map,
                                       std::string& readyMessage, VirtualBatchMap& selectedMap);

    // EndOfStreamException for fewer, InvalidDataException for more than expected.
    static void EnsureExpectedByteCount(std::int64_t received, std::int64_t expected);

    // Makes the staging folder ready to receive from `offset`: emptied at 0, otherwise checked against the
    // checkpoint and cut back to exactly the offset. No probe: the shared one.
    static void PrepareStagingForReceive(const VirtualBatchMap& map, const std::string& stagingPath,
                                         std::int64_t offset, ITransferStorageCheckpointStore* checkpoints = nullptr,
                                         ITransferStorageProbe* probe = nullptr);

    // InvalidDataException unless the staged (or already published) batch is complete.
    static void ValidateStagingComplete(const VirtualBatchMap& map, const std::string& stagingPath,
                                        ITransferStorageCheckpointStore* checkpoints = nullptr);
};

}  // namespace brevantix
