#pragma once
// PeerStorageCoordination: what a peer session knows about the storage of the running attempt: the attempt's
// storage scope and ids, the storage generation (advanced by every interruption), the open storage-operation scope
// it cancels, and the sequence numbers of the storage states exchanged with the peer.
//
// Thread safety: every member may be called from any thread. m_mutex guards the scopes and ids; the generation
// and the local sequence are atomics. A scope is cancelled only after m_mutex is released.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"

namespace brevantix {

// The transfer attempt that storage-state messages belong to: the batch, this side's role, the session's hub
// transfer id when it had one, and the attempt id (the transfer id the batch offer carried).
struct PeerStorageScope {
    std::string BatchId;
    bool IsSender = false;
    std::optional<Guid> TransferId;
    std::optional<std::string> AttemptId;

    bool operator==(const PeerStorageScope&) const = default;
};

class PeerStorageCoordination {
public:
    PeerStorageCoordination() = default;
    PeerStorageCoordination(const PeerStorageCoordination&) = delete;
    PeerStorageCoordination& operator=(const PeerStorageCoordination&) = delete;

    // Read with acquire semantics.
    std::uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
    // Advances the generation and cancels the open storage-operation scope.
    void Interrupt();
    // Opens a storage-operation scope linked to `lifetime`, interrupting the open one. With `checkGeneration`,
    // throws OperationCanceledException when the generation is no longer `generation`; the check, the interruption
    // and the new scope are one step, so an interruption on another thread either fails the check or cancels it.
    CancellationToken Begin(bool checkGeneration, std::uint64_t generation, const CancellationToken& lifetime);
    // Forgets the open scope, cancelling it.
    void DisposeOperations();
    // The token of the open scope; none when no storage step is open.
    std::optional<CancellationToken> OperationToken() const;

    std::optional<Guid> HubTransferId() const;
    void SetHubTransferId(std::optional<Guid> id);
    std::optional<PeerStorageScope> Scope() const;
    void SetScope(std::optional<PeerStorageScope> scope);
    std::optional<Guid> AttemptId() const;
    void SetAttemptId(std::optional<Guid> id);

    // The sequence number of the next storage state this side sends (from 1, never reset).
    std::int64_t NextLocalSequence() { return m_localSequence.fetch_add(1) + 1; }
    // True, recording it, when `sequence` is newer than every peer storage state taken so far.
    bool TakePeerSequence(std::int64_t sequence);

private:
    // Takes the open scope under the lock, with `advance` the generation too, and cancels it outside.
    void EndOperations(bool advance);

    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::int64_t> m_localSequence{0};

    mutable std::mutex m_mutex;
    std::optional<CancellationSource> m_operations;  // none when no storage step is open
    std::optional<PeerStorageScope> m_scope;
    std::optional<Guid> m_attemptId;
    std::optional<Guid> m_hubTransferId;
    std::int64_t m_lastPeerSequence = 0;
};

}  // namespace brevantix
