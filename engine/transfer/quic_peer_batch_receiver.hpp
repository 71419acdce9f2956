#pragma once
// PeerBatchReceiver: the receiving side of a peer session's batch: the offered map (reduced by the top-level items
// the user rejected) and its batch id, the save folder and staging override, the refusal the offer decision
// answers, the last receive rejection, the finalization result and the download limit.
//
// Thread safety: every member may be called from any thread. m_mutex guards the batch and is held only to copy or
// change a value. The limit is an atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/task.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "engine/transfer/transfer_protocol_guards.hpp"

namespace brevantix {

// The record that a refusal by the receive policy leaves for the decision it answers.
struct PeerOfferRejection {
    TaskCompletionSource<FileOfferDecision> Decision;
    FileTransferStatus Status = FileTransferStatus::RejectedUnwanted;
    std::string Detail;
    std::vector<std::string> Items;
    std::vector<ReceiveCollision> Collisions;
};

class PeerBatchReceiver {
public:
    PeerBatchReceiver() = default;
    PeerBatchReceiver(const PeerBatchReceiver&) = delete;
    PeerBatchReceiver& operator=(const PeerBatchReceiver&) = delete;

    // A shared immutable snapshot: a receive loop keeps the one it started with while a reset clears the session's.
    std::shared_ptr<const VirtualBatchMap> Map() const;
    bool IsCurrentBatch(const VirtualBatchMap& map) const;
    std::optional<std::string> OfferedBatchId() const;
    // Takes an offer that passed its checks: its map and batch id.
    void TakeOffer(std::shared_ptr<const VirtualBatchMap> map);

    std::optional<std::string> SaveFolder() const;
    void SetSaveFolder(std::optional<std::string> folder);
    void SetStagingOverride(std::optional<std::string> path);
    // The batch's map, id, save folder and staging override, read together.
    struct Target {
        std::shared_ptr<const VirtualBatchMap> Map;
        std::optional<std::string> BatchId;
        std::optional<std::string> SaveFolder;
        std::optional<std::string> StagingOverride;
    };
    Target CurrentTarget() const;

    // Rejects top-level items of the offer being negotiated (`negotiating`): the map is reduced by the names not
    // rejected before; no names clears the selection. Throws InvalidOperationException without an offer being
    // negotiated, ArgumentException when no item would be left.
    void RejectTopLevelItems(const std::vector<std::string>& names, bool negotiating);
    std::optional<TransferItemSelection> RejectedSelection() const;

    // Records the receive policy's refusal of the offer and the rejection status it ends with.
    void RecordOfferRejection(PeerOfferRejection rejection);
    void ClearOfferRejection();
    // The refusal recorded for `decision` (none for another decision) and the offered map, read together.
    std::pair<std::optional<PeerOfferRejection>, std::shared_ptr<const VirtualBatchMap>> RefusalOf(
        const Task<FileOfferDecision>& decision) const;

    std::optional<FileTransferStatus> LastRejection() const;
    void SetLastRejection(std::optional<FileTransferStatus> status);
    std::optional<TransferFinalizationResult> FinalizationResult() const;
    void SetFinalizationResult(std::optional<TransferFinalizationResult> result);
    // A fresh offer: forgets the last rejection, the finalization result and the rejected selection.
    void BeginOffer();

    // Bytes per second; 0 means no limit.
    std::int64_t DownloadLimit() const { return m_downloadLimit.load(); }
    void SetDownloadLimit(std::int64_t limit) { m_downloadLimit.store(limit); }

    // Forgets the batch (map, id, selection, save folder and staging override) at the end of an attempt.
    void Reset();

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const VirtualBatchMap> m_map;
    std::optional<std::string> m_offeredBatchId;
    std::optional<std::string> m_saveFolder;
    std::optional<std::string> m_stagingOverride;
    std::optional<TransferItemSelection> m_rejectedSelection;
    std::optional<PeerOfferRejection> m_pendingOfferRejection;
    std::optional<FileTransferStatus> m_lastRejection;
    std::optional<TransferFinalizationResult> m_finalizationResult;
    std::atomic<std::int64_t> m_downloadLimit{0};
};

}  // namespace brevantix
