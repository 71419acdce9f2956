/*
 * Carries the state of one batch's audit exchange from one step to the next. The stored transfer
 * id decides whether a CSV path that arrives later still belongs to the batch, and CurrentIntent
 * returns the collected values as one consistent copy. The sender-signature gate runs alongside:
 * it is armed first, fetched as a copy for waiting, then released, and Reset drops it with the
 * rest.
 */
#include "engine/transfer/quic_peer_audit_exchange.hpp"

#include <utility>

namespace brevantix {

std::optional<std::string> PeerAuditExchange::TransferId() const {
    std::lock_guard lock(m_mutex);
    return m_transferId;
}

void PeerAuditExchange::SetTransferId(std::optional<std::string> id) {
    std::lock_guard lock(m_mutex);
    m_transferId = std::move(id);
}

std::optional<std::string> PeerAuditExchange::DeterministicId() const {
    std::lock_guard lock(m_mutex);
    return m_deterministicId;
}

void PeerAuditExchange::SetDeterministicId(std::optional<std::string> id) {
    std::lock_guard lock(m_mutex);
    m_deterministicId = std::move(id);
}

std::pair<std::optional<std::string>, std::optional<std::string>> PeerAuditExchange::Ids() const {
    std::lock_guard lock(m_mutex);
    return {m_transferId, m_deterministicId};
}

void PeerAuditExchange::SetIds(std::optional<std::string> transferId, std::optional<std::string> deterministicId) {
    std::lock_guard lock(m_mutex);
    m_transferId = std::move(transferId);
    m_deterministicId = std::move(deterministicId);
}

void PeerAuditExchange::RecordIntent(std::string envelopeJson, std::optional<std::string> signature,
                                     std::optional<std::string> transferId,
                                     std::optional<std::string> deterministicId) {
    std::lock_guard lock(m_mutex);
    m_cachedIntentEnvelope = std::move(envelopeJson);
    m_receiverIntentSignature = std::move(signature);
    // The old path belonged to the previous envelope; left in place, CurrentIntent would pair it
    // with the new one.
    m_recordedCsvPath.reset();
    m_transferId = std::move(transferId);
    m_deterministicId = std::move(deterministicId);
}

void PeerAuditExchange::RecordCsvPath(const std::optional<std::string>& transferId, std::string path) {
    std::lock_guard lock(m_mutex);
    // Example: a path written for "A" that arrives after the id became "B" is dropped. Two absent
    // ids compare equal, so a path without an id is stored while no id is set.
    if (m_transferId == transferId) {
        m_recordedCsvPath = std::move(path);
    }
}

void PeerAuditExchange::SetReceiverCompletedSignature(std::optional<std::string> signature) {
    std::lock_guard lock(m_mutex);
    m_receiverCompletedSignature = std::move(signature);
}

PeerAuditExchange::Intent PeerAuditExchange::CurrentIntent() const {
    std::lock_guard lock(m_mutex);
    return Intent{m_cachedIntentEnvelope, m_receiverIntentSignature, m_recordedCsvPath, m_receiverCompletedSignature,
                  m_deterministicId};
}

void PeerAuditExchange::ArmSenderSignature(bool armed) {
    std::lock_guard lock(m_mutex);
    // Arming again needs a fresh gate: one that is already completed would let the next waiter
    // through at once.
    m_senderSignature.reset();
    if (armed) {
        m_senderSignature.emplace("sender signature");
    }
}

std::optional<TaskCompletionSource<bool>> PeerAuditExchange::SenderSignatureGate() const {
    std::lock_guard lock(m_mutex);
    return m_senderSignature;
}

void PeerAuditExchange::ReleaseSenderSignature() {
    // The lock is held only while the gate is copied, so code resumed by the completion can call
    // back into this object without deadlocking on m_mutex.
    if (auto gate = SenderSignatureGate()) {
        gate->TrySetResult(true);
    }
}

// Leaves m_closurePending as it is; that flag changes only through SetClosurePending.
void PeerAuditExchange::Reset() {
    std::lock_guard lock(m_mutex);
    m_transferId.reset();
    m_deterministicId.reset();
    m_cachedIntentEnvelope.reset();
    m_receiverIntentSignature.reset();
    m_receiverCompletedSignature.reset();
    m_recordedCsvPath.reset();
    m_senderSignature.reset();
}

}  // namespace brevantix
