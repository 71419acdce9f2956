#pragma once
// ConnectionDiagnosticsSession: the joint diagnostics test of one live peer connection. Either side starts a run;
// the sides agree over "DIAGNOSTICS:" control messages, each measures its end (base facts, NAT and IPv6 probes,
// five latency pings) and streams its report to the other, and both end in one ConnectionDiagnosticsState with a
// status sentence. A transfer always wins: a suspension stops a running test with Busy.
//
// Thread-safety: one mutex guards all state; every member may be called from any thread. Changed is raised and
// runs are cancelled after the mutex is released, on the thread that made the change. Sends are never awaited under
// the mutex.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/net/connection_diagnostics.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/event.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

class ConnectionDiagnosticsSession : public std::enable_shared_from_this<ConnectionDiagnosticsSession> {
public:
    static constexpr std::chrono::seconds AcceptanceWait{2};
    static constexpr std::chrono::seconds MeasurementWindow{5};
    static constexpr std::chrono::seconds RunBudget{10};
    static constexpr std::chrono::milliseconds PingTimeout{600};
    static constexpr std::chrono::milliseconds PingInterval{150};
    static constexpr int PingCount = 5;

    using ProbeCollection = std::function<boost::asio::awaitable<ConnectionDiagnostics>(
        ConnectionDiagnostics report, DiagnosticsProgress progress, CancellationToken token)>;
    using Sender = std::function<boost::asio::awaitable<void>(ConnectionDiagnosticsMessage message)>;

    // What the owner supplies.
    struct Collaborators {
        std::function<bool()> Eligible;
        // Throws when the connection is gone.
        std::function<ConnectionDiagnostics()> BuildBaseReport;
        ProbeCollection CollectProbes;
        Sender Send;
        CancellationToken Lifetime;
        std::function<std::optional<ConnectionLiveFacts>()> ReadLiveFacts;
    };

    // The rejection word of the peer.
    class DiagnosticsRejectedException : public EngineException {
    public:
        using EngineException::EngineException;
    };

    // Ends one suspension on its first Dispose (or destruction); later calls do nothing, also when concurrent.
    class Reservation {
    public:
        Reservation() = default;
        explicit Reservation(std::shared_ptr<ConnectionDiagnosticsSession> session);
        Reservation(Reservation&&) noexcept = default;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { Dispose(); }
        void Dispose() noexcept;

    private:
        struct State {
            std::shared_ptr<ConnectionDiagnosticsSession> Session;
            std::atomic<bool> Released{false};
        };
        std::shared_ptr<State> m_state;
    };

    // Runs execute on `executor`; every timer runs on `clock`.
    static std::shared_ptr<ConnectionDiagnosticsSession> Create(boost::asio::any_io_executor executor,
                                                                Collaborators collaborators,
                                                                std::shared_ptr<Clock> clock = nullptr);
    ~ConnectionDiagnosticsSession();

    ConnectionDiagnosticsSnapshot Snapshot() const;
    Event<> Changed;

    // Starts a run from this side; the task of that run, or a completed one when nothing was started.
    Task<void> RunAsync();
    // Stops the current run with Cancelled and waits until it has wound down.
    boost::asio::awaitable<void> CancelAsync();
    boost::asio::awaitable<void> HandleAsync(ConnectionDiagnosticsMessage message);
    boost::asio::awaitable<Reservation> SuspendForTransferAsync();
    void NotifyEligibilityChanged();
    void Reset();

private:
    struct Run;
    using Machine = StateMachine<ConnectionDiagnosticsState, ConnectionDiagnosticsState>;

    ConnectionDiagnosticsSession(boost::asio::any_io_executor executor, Collaborators collaborators,
                                 std::shared_ptr<Clock> clock);

    bool EligibleLocked() const;
    void SetStateLocked(ConnectionDiagnosticsState state, std::optional<std::string> message,
                        ConnectionDiagnosticsStopReason reason);
    std::shared_ptr<Run> CreateRunLocked(Guid id, std::optional<DateTimeOffset> start, bool initiatedLocally);
    void StartRun(const std::shared_ptr<Run>& run);
    // Records why this side stops `run` and hands back its source: the caller cancels it once m_mutex is released.
    static CancellationSource StopRunLocked(Run& run, ConnectionDiagnosticsStopReason reason);
    boost::asio::awaitable<void> StopAndWaitAsync(ConnectionDiagnosticsStopReason reason);
    void EndSuspension();

    boost::asio::awaitable<void> ExecuteRunAsync(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> ExecuteStepsAsync(std::shared_ptr<Run> run);
    std::optional<Task<void>> SendLocalReport(const std::shared_ptr<Run>& run, bool complete);
    boost::asio::awaitable<void> CollectAsync(std::shared_ptr<Run> run, CancellationToken measurement);
    boost::asio::awaitable<void> MeasureLatencyAsync(std::shared_ptr<Run> run, CancellationToken measurement);
    void StorePartialReport(const std::shared_ptr<Run>& run, const ConnectionDiagnostics& report, bool& stored);
    boost::asio::awaitable<void> SendSafelyAsync(ConnectionDiagnosticsMessage message);
    Task<void> SpawnSafeSend(ConnectionDiagnosticsMessage message);
    ConnectionDiagnosticsMessage NewMessage(const Run& run, std::string_view kind) const;

    boost::asio::any_io_executor m_executor;
    Collaborators m_collaborators;
    std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_mutex;
    Machine m_machine{ConnectionDiagnosticsState::Idle};
    std::shared_ptr<Run> m_run;
    std::optional<ConnectionDiagnostics> m_local;
    std::optional<ConnectionDiagnostics> m_remote;
    std::optional<std::string> m_message;
    ConnectionDiagnosticsStopReason m_stopReason = ConnectionDiagnosticsStopReason::None;
    std::optional<DateTimeOffset> m_runStart;
    std::int32_t m_suspensions = 0;
};

}  // namespace brevantix
