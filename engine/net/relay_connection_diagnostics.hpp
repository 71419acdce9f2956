#pragma once
// RelayConnectionDiagnostics: one automatic diagnostics test on a relayed connection, started once the
// connection has been idle for a while, and the report of how far it got. It drives the connection's
// ConnectionDiagnosticsSession like a user would and always ends with a final report, also when the connection
// ends first.
//
// Thread-safety: a mutex guards the report, the state machine and the last observed snapshot; Changed is raised
// outside it, on the thread of RunAsync (or of the failure path).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/net/connection_diagnostics.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

class RelayConnectionDiagnostics {
public:
    static constexpr std::chrono::seconds IdleDelay{2};
    static constexpr std::chrono::seconds BusyBackOff{5};
    static constexpr std::chrono::milliseconds PollInterval{250};

    // `idle`: true while the connection carries no transfer. The report starts as WaitingForIdle with the
    // session's current snapshot; nothing is raised.
    RelayConnectionDiagnostics(std::shared_ptr<ConnectionDiagnosticsSession> session, std::function<bool()> idle,
                               std::shared_ptr<Clock> clock = nullptr);
    ~RelayConnectionDiagnostics();
    RelayConnectionDiagnostics(const RelayConnectionDiagnostics&) = delete;
    RelayConnectionDiagnostics& operator=(const RelayConnectionDiagnostics&) = delete;

    RelayDiagnosticsReport Report() const;
    Event<RelayDiagnosticsReport> Changed;

    // Runs the automatic test once and ends after publishing a final state. Cancelling `token` (the connection is
    // going away) stops a running test and publishes Completed or ConnectionEnded.
    boost::asio::awaitable<void> RunAsync(CancellationToken token);

    // Keeps the session's snapshot as the last observation when it holds a local or a remote report.
    void RememberObservations();

private:
    using Machine = StateMachine<RelayDiagnosticsState, RelayDiagnosticsState>;

    void Publish(RelayDiagnosticsState state, const ConnectionDiagnosticsSnapshot& snapshot);
    boost::asio::awaitable<void> LoopAsync(CancellationToken token, std::optional<Task<void>>& test);

    std::shared_ptr<ConnectionDiagnosticsSession> m_session;
    std::function<bool()> m_idle;
    std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_mutex;
    Machine m_machine{RelayDiagnosticsState::WaitingForIdle};
    RelayDiagnosticsReport m_report;
    ConnectionDiagnosticsSnapshot m_lastObserved;
};

}  // namespace brevantix
