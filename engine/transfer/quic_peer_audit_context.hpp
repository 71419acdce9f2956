#pragma once
// PeerAuditContext: what the audit exchange of a peer session works with for the session's whole life: the audit
// identity (set when the session is set up, read by every batch), where pending audit rows go and how the audit
// waits let time pass.
//
// Thread safety: every member may be called from any thread; m_mutex guards everything and is held only to copy or
// change a value, never while a callback runs.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>

#include "engine/core/async/cancellation.hpp"
#include "engine/receive/audit/audit_log_manager.hpp"
#include "engine/receive/audit/audit_signing.hpp"

namespace brevantix {

class PeerAuditContext {
public:
    using RowSink = std::function<void(const PendingAuditLog&)>;
    using DelayFunction =
        std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration, CancellationToken)>;

    PeerAuditContext() = default;
    PeerAuditContext(const PeerAuditContext&) = delete;
    PeerAuditContext& operator=(const PeerAuditContext&) = delete;

    AuditIdentity Identity() const;
    // Reads one value of the identity under the lock.
    template <class Read>
    auto ReadIdentity(Read read) const {
        std::lock_guard lock(m_mutex);
        return read(static_cast<const AuditIdentity&>(m_identity));
    }
    // Changes the identity under the lock.
    void UpdateIdentity(const std::function<void(AuditIdentity&)>& change);

    void SetRowSink(RowSink sink);
    // The sink set; the pending audit table when none is.
    RowSink RowWriter() const;
    void SetDelay(DelayFunction delay);
    // The delay set; Delay when none is.
    DelayFunction Delay() const;

private:
    mutable std::mutex m_mutex;
    AuditIdentity m_identity;
    RowSink m_rowSink;
    DelayFunction m_delay;
};

}  // namespace brevantix
