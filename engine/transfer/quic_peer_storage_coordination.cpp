/*
 * Keeps the storage side of a transfer attempt consistent between threads. At most one operation
 * scope is open: Begin replaces it, Interrupt and DisposeOperations take it away, and the scope
 * taken out is cancelled once the lock is free. The generation lets a caller notice that something
 * happened between its decision and its Begin. The remaining methods are locked reads and writes
 * of ids, which hand out copies.
 */
#include "engine/transfer/quic_peer_storage_coordination.hpp"

#include <utility>

#include "engine/core/errors.hpp"

namespace brevantix {

void PeerStorageCoordination::EndOperations(bool advance) {
    std::optional<CancellationSource> previous;
    {
        std::lock_guard lock(m_mutex);
        if (advance) {
            m_generation.fetch_add(1, std::memory_order_acq_rel);
        }
        // Moved out under the lock, so when two threads end the operations at the same time, one
        // gets the source and the other gets nothing.
        previous = std::exchange(m_operations, std::nullopt);
    }
    if (previous) {
        previous->Cancel();  // outside the lock: cancellation callbacks run inline
    }
}

void PeerStorageCoordination::Interrupt() { EndOperations(true); }

void PeerStorageCoordination::DisposeOperations() { EndOperations(false); }

CancellationToken PeerStorageCoordination::Begin(bool checkGeneration, std::uint64_t generation,
                                                 const CancellationToken& lifetime) {
    const CancellationSource scope = CancellationSource::CreateLinked(lifetime);
    std::optional<CancellationSource> previous;
    {
        std::lock_guard lock(m_mutex);
        // A caller that read generation 5 and is overtaken by Interrupt, which makes it 6, is
        // refused here, and the open scope stays untouched.
        if (checkGeneration && generation != m_generation.load(std::memory_order_acquire)) {
            throw OperationCanceledException("The transfer was interrupted before the storage operation started.");
        }
        // Opening a scope counts as an interruption too, so a second caller still holding the old
        // generation fails the check above.
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        previous = std::exchange(m_operations, scope);
    }
    if (previous) {
        previous->Cancel();
    }
    return scope.Token();
}

std::optional<CancellationToken> PeerStorageCoordination::OperationToken() const {
    std::lock_guard lock(m_mutex);
    if (m_operations) {
        return m_operations->Token();
    }
    return std::nullopt;
}

std::optional<Guid> PeerStorageCoordination::HubTransferId() const {
    std::lock_guard lock(m_mutex);
    return m_hubTransferId;
}

void PeerStorageCoordination::SetHubTransferId(std::optional<Guid> id) {
    std::lock_guard lock(m_mutex);
    m_hubTransferId = id;
}

std::optional<PeerStorageScope> PeerStorageCoordination::Scope() const {
    std::lock_guard lock(m_mutex);
    return m_scope;
}

void PeerStorageCoordination::SetScope(std::optional<PeerStorageScope> scope) {
    std::lock_guard lock(m_mutex);
    m_scope = std::move(scope);
}

std::optional<Guid> PeerStorageCoordination::AttemptId() const {
    std::lock_guard lock(m_mutex);
    return m_attemptId;
}

void PeerStorageCoordination::SetAttemptId(std::optional<Guid> id) {
    std::lock_guard lock(m_mutex);
    m_attemptId = id;
}

bool PeerStorageCoordination::TakePeerSequence(std::int64_t sequence) {
    std::lock_guard lock(m_mutex);
    // Repeated and late states are dropped: after 3, a second 3 or a 2 returns false while 5 is
    // taken, gaps included. The record starts at 0, so the first accepted number is at least 1.
    if (sequence <= m_lastPeerSequence) {
        return false;
    }
    m_lastPeerSequence = sequence;
    return true;
}

}  // namespace brevantix
