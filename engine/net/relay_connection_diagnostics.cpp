/*
 * Polls a diagnostics session until the connection has been idle long enough, starts the session's
 * test and turns the session's snapshots into reports. RunAsync subscribes to the session and
 * hands over to LoopAsync, which publishes progress and returns after a final state; when the loop
 * throws instead, RunAsync publishes the final report itself. Publish is where reports change
 * after construction: it merges the given snapshot with the last observed one, moves the state
 * machine and raises Changed. The mutex covers the report, the machine and the last observation,
 * but is not held across an await.
 */
#include "engine/net/relay_connection_diagnostics.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

namespace asio = boost::asio;
using RelayState = RelayDiagnosticsState;
using SessionState = ConnectionDiagnosticsState;
using StopReason = ConnectionDiagnosticsStopReason;

namespace {

bool HasObservations(const ConnectionDiagnosticsSnapshot& snapshot) {
    return snapshot.Local.has_value() || snapshot.Remote.has_value();
}

ConnectionDiagnosticsSnapshot WithoutRun(ConnectionDiagnosticsSnapshot snapshot) {
    snapshot.CanRun = false;
    return snapshot;
}

}  // namespace

std::string_view EnumName(RelayDiagnosticsState state) {
    switch (state) {
        case RelayState::WaitingForIdle:
            return "WaitingForIdle";
        case RelayState::Running:
            return "Running";
        case RelayState::Completed:
            return "Completed";
        case RelayState::Cancelled:
            return "Cancelled";
        case RelayState::Failed:
            return "Failed";
        case RelayState::ConnectionEnded:
            return "ConnectionEnded";
    }
    // Reached only for a value outside the enumerators, which gives an empty name.
    return {};
}

// A null clock falls back to the system clock; session and idle are used without a check, so both
// must be set.
RelayConnectionDiagnostics::RelayConnectionDiagnostics(std::shared_ptr<ConnectionDiagnosticsSession> session,
                                                       std::function<bool()> idle,
                                                       std::shared_ptr<Clock> clock)
    : m_session(std::move(session)),
      m_idle(std::move(idle)),
      m_clock(clock ? std::move(clock) : Clock::System()) {
    constexpr RelayState all[] = {RelayState::WaitingForIdle, RelayState::Running, RelayState::Completed,
                                  RelayState::Cancelled,      RelayState::Failed,  RelayState::ConnectionEnded};
    // Only the two non-final states get transitions, each to every state but itself. The other
    // four have no way out, which is what makes the first final state stick.
    for (RelayState from : {RelayState::WaitingForIdle, RelayState::Running}) {
        auto config = m_machine.Configure(from);
        for (RelayState to : all) {
            if (to != from) {
                config.Permit(to, to);
            }
        }
    }
    // One snapshot feeds both fields, so the first report and the first observation agree. The
    // report's copy has CanRun cleared.
    const auto snapshot = m_session->Snapshot();
    m_report = RelayDiagnosticsReport{RelayState::WaitingForIdle, WithoutRun(snapshot)};
    m_lastObserved = snapshot;
}

RelayConnectionDiagnostics::~RelayConnectionDiagnostics() = default;

RelayDiagnosticsReport RelayConnectionDiagnostics::Report() const {
    std::lock_guard lock(m_mutex);
    return m_report;
}

// Runs on each session change while RunAsync is subscribed. A snapshot with neither a local nor a
// remote report is ignored, so a session reset cannot overwrite earlier results. The session is
// asked before the lock is taken.
void RelayConnectionDiagnostics::RememberObservations() {
    auto snapshot = m_session->Snapshot();
    if (!HasObservations(snapshot)) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_lastObserved = std::move(snapshot);
}

void RelayConnectionDiagnostics::Publish(RelayState state, const ConnectionDiagnosticsSnapshot& given) {
    RelayDiagnosticsReport next;
    {
        std::lock_guard lock(m_mutex);
        ConnectionDiagnosticsSnapshot last = m_lastObserved;
        // Without a remembered observation, the snapshot of the current report serves as the
        // source of older results.
        if (!HasObservations(last) && m_report.Snapshot) {
            last = *m_report.Snapshot;
        }
        ConnectionDiagnosticsSnapshot snapshot = given;
        if (!HasObservations(given) && HasObservations(last)) {
            // A reset or fresh session does not wipe what was already observed.
            snapshot = last;
            // Only the results come from the older snapshot; how the session stands now still
            // comes from the given one.
            snapshot.State = given.State;
            snapshot.StopReason = given.StopReason;
            snapshot.Message = given.Message;
        }
        snapshot.CanRun = false;
        snapshot.Connection = given.Connection ? given.Connection : last.Connection;
        // The loop publishes on every poll, so without this check an unchanged wait would raise
        // Changed about four times a second.
        if (RelayDiagnosticsReport{state, snapshot} == m_report) {
            return;
        }
        // CanFire is false for the current state and after a final state. The report below takes
        // the machine's state, not the argument: Publish(Running) after Completed keeps Completed
        // and replaces only the snapshot.
        if (m_machine.CanFire(state)) {
            try {
                m_machine.Fire(state);
            } catch (const std::exception& e) {
                spdlog::debug("[Diagnostics] Automatic diagnostics state changed. {}", e.what());
            }
        }
        m_report = RelayDiagnosticsReport{m_machine.State(), std::move(snapshot)};
        next = m_report;
    }
    // Raised from a copy after the lock is gone, so a handler can call Report() without
    // deadlocking on the non-recursive mutex.
    Changed.Raise(next);
}

asio::awaitable<void> RelayConnectionDiagnostics::RunAsync(CancellationToken token) {
    // The handler captures a bare this, so the object must outlive this coroutine, which removes
    // the handler at its end.
    const uint64_t subscription = m_session->Changed.Add([this] { RememberObservations(); });
    // Lives here rather than in LoopAsync, so the running test can still be awaited after the loop
    // has thrown.
    std::optional<Task<void>> test;
    std::exception_ptr failure;
    try {
        co_await LoopAsync(token, test);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and dealt with
        // after it.
        failure = std::current_exception();
    }
    bool cancelled = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const OperationCanceledException&) {
            // A cancellation counts as the connection going away only if this token was cancelled;
            // one raised elsewhere is reported as a failure.
            cancelled = token.IsCancellationRequested();
        } catch (...) {  // any other failure is reported below
        }
    }
    if (cancelled) {
        // The connection is going away: stop the test and report what it got to.
        std::exception_ptr windDown;
        try {
            // Cancel first, then wait for the test, so that the snapshot below is taken after the
            // test has wound down. An exception here is only logged and does not prevent the final
            // report.
            co_await m_session->CancelAsync();
            if (test) {
                co_await test->WaitAsync();
            }
        } catch (...) {
            windDown = std::current_exception();
        }
        if (windDown) {
            spdlog::debug("[Diagnostics] Automatic diagnostics ended while stopping. {}", DescribeException(windDown));
        }
        const auto snapshot = m_session->Snapshot();
        ConnectionDiagnosticsSnapshot last;
        {
            std::lock_guard lock(m_mutex);
            last = m_lastObserved;
        }
        // If the last observation was already Ready, the test had finished before the cancellation
        // was noticed, so its results are published as Completed.
        if (last.State == SessionState::Ready) {
            Publish(RelayState::Completed, last);
        } else {
            Publish(RelayState::ConnectionEnded, snapshot);
        }
    } else if (failure) {
        spdlog::warn("[Diagnostics] Automatic relay diagnostics could not complete. {}", DescribeException(failure));
        auto snapshot = m_session->Snapshot();
        snapshot.State = SessionState::Failed;
        snapshot.StopReason = StopReason::Error;
        snapshot.Message = "Automatic diagnostics could not complete.";
        Publish(RelayState::Failed, snapshot);
    }
    m_session->Changed.Remove(subscription);
}

asio::awaitable<void> RelayConnectionDiagnostics::LoopAsync(CancellationToken token, std::optional<Task<void>>& test) {
    using TimePoint = Clock::TimePoint;
    std::optional<TimePoint> idleSince;
    std::optional<TimePoint> busyAt;
    for (;;) {
        token.ThrowIfCancellationRequested();
        auto snapshot = m_session->Snapshot();
        if (test && test->IsCompleted()) {
            co_await test->WaitAsync();
            test.reset();
            // A test turned away as busy is not final. The time is noted for the back-off and the
            // idle period starts over.
            if (snapshot.StopReason == StopReason::Busy) {
                busyAt = m_clock->Now();
                idleSince.reset();
            }
        }
        const bool running = test.has_value();
        if (!running && snapshot.State == SessionState::Ready) {
            Publish(RelayState::Completed, snapshot);
            co_return;
        }
        if (!running && (snapshot.State == SessionState::Cancelled || snapshot.State == SessionState::Failed) &&
            snapshot.StopReason != StopReason::Busy) {
            // A timeout counts as a failure even when the session's state is Cancelled.
            const bool failed = snapshot.State == SessionState::Failed || snapshot.StopReason == StopReason::TimedOut;
            Publish(failed ? RelayState::Failed : RelayState::Cancelled, snapshot);
            co_return;
        }
        if (running || snapshot.State == SessionState::Requesting || snapshot.State == SessionState::Running) {
            idleSince.reset();
            Publish(RelayState::Running, snapshot);
        } else {
            Publish(RelayState::WaitingForIdle, snapshot);
            if (m_idle() && snapshot.CanRun) {
                const auto now = m_clock->Now();
                if (!idleSince) {
                    idleSince = now;
                }
                // Both waits must have passed. With idle first seen at 0 s, the test starts at the
                // first poll from 2 s on. After a busy answer at 10 s with the connection idle
                // throughout, the idle delay is met at 12 s but the back-off holds the start until
                // 15 s.
                if (now - *idleSince >= IdleDelay && (!busyAt || now - *busyAt >= BusyBackOff)) {
                    test = m_session->RunAsync();
                    Publish(RelayState::Running, m_session->Snapshot());
                    idleSince.reset();
                }
            } else {
                // Any poll that finds a transfer, or a session that cannot run, restarts the idle
                // period from zero.
                idleSince.reset();
            }
        }
        co_await m_clock->DelayAsync(PollInterval, token);
    }
}

}  // namespace brevantix
