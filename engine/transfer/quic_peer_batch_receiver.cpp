/*
 * Holds what the receiving side knows about an offered batch. TakeOffer stores the map,
 * RejectTopLevelItems swaps in a smaller one during negotiation, and CurrentTarget reads the map
 * and its destination in one step. A stored map is replaced, not edited in place, so a snapshot
 * handed out earlier stays unchanged. Refusals are tracked separately, tied to the decision they
 * answer, and outlast Reset.
 */
#include "engine/transfer/quic_peer_batch_receiver.hpp"

#include <algorithm>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

std::shared_ptr<const VirtualBatchMap> PeerBatchReceiver::Map() const {
    std::lock_guard lock(m_mutex);
    return m_map;
}

bool PeerBatchReceiver::IsCurrentBatch(const VirtualBatchMap& map) const {
    std::lock_guard lock(m_mutex);
    // Compares ids, not pointers, so another map object with the same id counts as the current
    // batch. Without a stored map the answer is false.
    return m_map && m_map->BatchId == map.BatchId;
}

std::optional<std::string> PeerBatchReceiver::OfferedBatchId() const {
    std::lock_guard lock(m_mutex);
    return m_offeredBatchId;
}

void PeerBatchReceiver::TakeOffer(std::shared_ptr<const VirtualBatchMap> map) {
    std::lock_guard lock(m_mutex);
    // The id has to be read before the next line moves `map` away. A null map clears both the id
    // and the map.
    m_offeredBatchId = map ? std::optional<std::string>(map->BatchId) : std::nullopt;
    m_map = std::move(map);
}

std::optional<std::string> PeerBatchReceiver::SaveFolder() const {
    std::lock_guard lock(m_mutex);
    return m_saveFolder;
}

void PeerBatchReceiver::SetSaveFolder(std::optional<std::string> folder) {
    std::lock_guard lock(m_mutex);
    m_saveFolder = std::move(folder);
}

void PeerBatchReceiver::SetStagingOverride(std::optional<std::string> path) {
    std::lock_guard lock(m_mutex);
    m_stagingOverride = std::move(path);
}

PeerBatchReceiver::Target PeerBatchReceiver::CurrentTarget() const {
    std::lock_guard lock(m_mutex);
    return Target{m_map, m_offeredBatchId, m_saveFolder, m_stagingOverride};
}

void PeerBatchReceiver::RejectTopLevelItems(const std::vector<std::string>& names, bool negotiating) {
    std::lock_guard lock(m_mutex);
    if (!negotiating || !m_map) {
        throw InvalidOperationException("Item approval requires an incoming offer being negotiated.");
    }
    if (names.empty()) {
        m_rejectedSelection.reset();
        return;
    }
    // Starts from the names rejected earlier, so the recorded selection accumulates over repeated
    // calls.
    std::vector<std::string> all = m_rejectedSelection && m_rejectedSelection->RejectedItems
                                       ? *m_rejectedSelection->RejectedItems
                                       : std::vector<std::string>();
    std::vector<std::string> fresh;  // the map was already reduced by the earlier names
    for (const auto& name : names) {
        // Example: with "a" rejected before, the names "a", "b", "b" leave "a", "b" in `all` and
        // only "b" in `fresh`.
        if (std::find(all.begin(), all.end(), name) == all.end()) {
            all.push_back(name);
            fresh.push_back(name);
        }
    }
    // The result is built in a local, so when nothing is left the throw below leaves the selection
    // and the stored map as they were.
    VirtualBatchMap reduced = TopLevelTransferSelection::Reject(*m_map, fresh);
    if (reduced.Files.empty()) {
        throw ArgumentException("An offer with no accepted items must be rejected. (Parameter 'rejectedItems')");
    }
    m_rejectedSelection = TransferItemSelection{m_map->BatchId, std::move(all)};
    m_map = std::make_shared<const VirtualBatchMap>(std::move(reduced));
}

std::optional<TransferItemSelection> PeerBatchReceiver::RejectedSelection() const {
    std::lock_guard lock(m_mutex);
    return m_rejectedSelection;
}

void PeerBatchReceiver::RecordOfferRejection(PeerOfferRejection rejection) {
    std::lock_guard lock(m_mutex);
    // The status must be copied before `rejection` is moved from. It also outlives
    // ClearOfferRejection, which drops only the pending record.
    m_lastRejection = rejection.Status;
    m_pendingOfferRejection = std::move(rejection);
}

void PeerBatchReceiver::ClearOfferRejection() {
    std::lock_guard lock(m_mutex);
    m_pendingOfferRejection.reset();
}

std::pair<std::optional<PeerOfferRejection>, std::shared_ptr<const VirtualBatchMap>> PeerBatchReceiver::RefusalOf(
    const Task<FileOfferDecision>& decision) const {
    std::lock_guard lock(m_mutex);
    std::optional<PeerOfferRejection> rejection;
    // Matching on the decision's task keeps a refusal recorded for an earlier decision from being
    // reported for a later one. The map is returned either way and may be null.
    if (m_pendingOfferRejection && m_pendingOfferRejection->Decision.GetTask() == decision) {
        rejection = m_pendingOfferRejection;
    }
    return {std::move(rejection), m_map};
}

std::optional<FileTransferStatus> PeerBatchReceiver::LastRejection() const {
    std::lock_guard lock(m_mutex);
    return m_lastRejection;
}

void PeerBatchReceiver::SetLastRejection(std::optional<FileTransferStatus> status) {
    std::lock_guard lock(m_mutex);
    m_lastRejection = status;
}

std::optional<TransferFinalizationResult> PeerBatchReceiver::FinalizationResult() const {
    std::lock_guard lock(m_mutex);
    return m_finalizationResult;
}

void PeerBatchReceiver::SetFinalizationResult(std::optional<TransferFinalizationResult> result) {
    std::lock_guard lock(m_mutex);
    m_finalizationResult = std::move(result);
}

void PeerBatchReceiver::BeginOffer() {
    std::lock_guard lock(m_mutex);
    m_lastRejection.reset();
    m_finalizationResult.reset();
    m_rejectedSelection.reset();
}

// The last rejection and the finalization result stay readable after the reset, until BeginOffer
// clears them or a later call replaces them.
void PeerBatchReceiver::Reset() {
    std::lock_guard lock(m_mutex);
    m_map.reset();
    m_rejectedSelection.reset();
    m_offeredBatchId.reset();
    m_stagingOverride.reset();
    m_saveFolder.reset();
}

}  // namespace brevantix
