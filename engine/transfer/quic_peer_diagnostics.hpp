#pragma once
// PeerDiagnostics: the connection diagnostics state of one peer session: the diagnostics session (made on first
// use), the settings the owner gives (listener ports, probe settings, an extra eligibility test, the port fallback
// warning) and the probe the runs share.
//
// Thread safety: every member may be called from any thread; m_mutex guards everything and is never held while
// the eligibility test or the diagnostics session runs.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/net/connection_diagnostics_probe.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

class PeerDiagnostics {
public:
    using SessionFactory = std::function<std::shared_ptr<ConnectionDiagnosticsSession>()>;

    PeerDiagnostics() = default;
    PeerDiagnostics(const PeerDiagnostics&) = delete;
    PeerDiagnostics& operator=(const PeerDiagnostics&) = delete;

    // The session when one was made; never creates it.
    std::shared_ptr<ConnectionDiagnosticsSession> Existing() const;
    // The session, made by `create` on first use (concurrent first calls share one).
    std::shared_ptr<ConnectionDiagnosticsSession> GetOrCreate(const SessionFactory& create);

    UdpPortPool ListenerPorts() const;
    void SetListenerPorts(UdpPortPool pool);
    DiagnosticsProbeSettings ProbeSettings() const;
    void SetProbeSettings(DiagnosticsProbeSettings settings);
    // None: no extra condition.
    std::function<bool()> ExtraEligibility() const;
    void SetExtraEligibility(std::function<bool()> test);
    std::optional<std::string> PortFallback() const;
    void SetPortFallback(std::optional<std::string> message);
    // The probe every run of the session uses, made on first use.
    std::shared_ptr<ConnectionDiagnosticsProbe> Probe() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<ConnectionDiagnosticsSession> m_session;
    UdpPortPool m_listenerPorts;
    DiagnosticsProbeSettings m_settings;
    std::function<bool()> m_extraEligibility;
    std::optional<std::string> m_portFallback;
    mutable std::shared_ptr<ConnectionDiagnosticsProbe> m_probe;
};

}  // namespace brevantix
