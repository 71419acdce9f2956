/*
 * Keeps the audit identity and two replaceable callbacks behind one mutex, and hands out copies so
 * that callers use them without the lock. A callback that is not set is replaced at lookup by a
 * built-in one.
 */
#include "engine/transfer/quic_peer_audit_context.hpp"

#include <utility>

#include "engine/core/async/cancellable.hpp"

namespace brevantix {

AuditIdentity PeerAuditContext::Identity() const {
    std::lock_guard lock(m_mutex);
    return m_identity;
}

void PeerAuditContext::UpdateIdentity(const std::function<void(AuditIdentity&)>& change) {
    std::lock_guard lock(m_mutex);
    // Runs with the non-recursive mutex held, so `change` must not call back into this object, or
    // it would deadlock.
    change(m_identity);
}

void PeerAuditContext::SetRowSink(RowSink sink) {
    std::lock_guard lock(m_mutex);
    m_rowSink = std::move(sink);
}

PeerAuditContext::RowSink PeerAuditContext::RowWriter() const {
    {
        std::lock_guard lock(m_mutex);
        if (m_rowSink) {
            return m_rowSink;
        }
    }
    // Captures nothing, so the returned function does not depend on this object's lifetime.
    return [](const PendingAuditLog& row) { AuditLogManager::Insert(row); };
}

void PeerAuditContext::SetDelay(DelayFunction delay) {
    std::lock_guard lock(m_mutex);
    m_delay = std::move(delay);
}

PeerAuditContext::DelayFunction PeerAuditContext::Delay() const {
    {
        std::lock_guard lock(m_mutex);
        if (m_delay) {
            return m_delay;
        }
    }
    return [](std::chrono::steady_clock::duration duration, CancellationToken token) {
        return ::brevantix::Delay(duration, std::move(token));
    };
}

}  // namespace brevantix
