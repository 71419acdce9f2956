#pragma once
// PeerAuditExchange: what the audit exchange of one batch leaves between its steps: the batch's transfer id and
// deterministic id (the ids the offer carries and the envelopes sign), the cached intent envelope with the
// receiver's intent and completed signatures, the CSV path recorded for a resume READY, the gate the receiver waits
// on for "SENDER_SIG:" and whether the closure round-trip is pending.
//
// Thread safety: every member may be called from any thread. m_mutex guards the texts and the gate and is held only
// to copy or change a value; the gate is completed outside it. The closure flag is an atomic.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/async/task.hpp"

namespace brevantix {

class PeerAuditExchange {
public:
    PeerAuditExchange() = default;
    PeerAuditExchange(const PeerAuditExchange&) = delete;
    PeerAuditExchange& operator=(const PeerAuditExchange&) = delete;

    std::optional<std::string> TransferId() const;
    void SetTransferId(std::optional<std::string> id);
    std::optional<std::string> DeterministicId() const;
    void SetDeterministicId(std::optional<std::string> id);
    // Both ids, read or set together.
    std::pair<std::optional<std::string>, std::optional<std::string>> Ids() const;
    void SetIds(std::optional<std::string> transferId, std::optional<std::string> deterministicId);

    // A signed receiver intent: the canonical envelope, the receiver's signature and the ids the envelope carries.
    // The CSV path of an earlier READY is forgotten.
    void RecordIntent(std::string envelopeJson, std::optional<std::string> signature,
                      std::optional<std::string> transferId, std::optional<std::string> deterministicId);
    // Records the CSV path written for the READY of `transferId`, unless the batch changed meanwhile.
    void RecordCsvPath(const std::optional<std::string>& transferId, std::string path);
    void SetReceiverCompletedSignature(std::optional<std::string> signature);
    // What the intent left, read together.
    struct Intent {
        std::optional<std::string> EnvelopeJson;
        std::optional<std::string> ReceiverSignature;
        std::optional<std::string> CsvPath;
        std::optional<std::string> ReceiverCompletedSignature;
        std::optional<std::string> DeterministicId;
    };
    Intent CurrentIntent() const;

    // A new gate for "SENDER_SIG:" when `armed` (audit on), none otherwise.
    void ArmSenderSignature(bool armed);
    std::optional<TaskCompletionSource<bool>> SenderSignatureGate() const;
    // Opens the gate, if one is armed.
    void ReleaseSenderSignature();

    bool ClosurePending() const { return m_closurePending.load(); }
    void SetClosurePending(bool pending) { m_closurePending.store(pending); }

    // Forgets the batch's ids, envelope, signatures, CSV path and gate at the end of an attempt.
    void Reset();

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_transferId;
    std::optional<std::string> m_deterministicId;
    std::optional<std::string> m_cachedIntentEnvelope;
    std::optional<std::string> m_receiverIntentSignature;
    std::optional<std::string> m_receiverCompletedSignature;
    std::optional<std::string> m_recordedCsvPath;
    std::optional<TaskCompletionSource<bool>> m_senderSignature;
    std::atomic<bool> m_closurePending{false};
};

}  // namespace brevantix
