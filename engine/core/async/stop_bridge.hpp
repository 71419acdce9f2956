#pragma once
// A std::stop_token that follows a CancellationToken, for blocking work that takes stop tokens (scans,
// inspections, the batch data path). Stop is requested when the token is cancelled while the bridge lives, and
// at once when it was cancelled before. Thread-safety: Token() may be called from any thread.
#include <stop_token>

#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class StopBridge {
public:
    explicit StopBridge(const CancellationToken& token) {
        std::stop_source source = m_source;
        m_registration = token.Register([source]() mutable { source.request_stop(); });
        if (token.IsCancellationRequested()) {
            m_source.request_stop();
        }
    }
    StopBridge(const StopBridge&) = delete;
    StopBridge& operator=(const StopBridge&) = delete;
    std::stop_token Token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
    CancellationRegistration m_registration;
};

}  // namespace brevantix
