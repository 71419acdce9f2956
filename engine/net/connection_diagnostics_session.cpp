/*
 * Runs one diagnostics exchange at a time between this device and its peer, started by RunAsync
 * here or by a request message from the other side. Each side sends numbered reports while it
 * collects probe findings and measures ping times, and a run is ready once both final reports are
 * through. HandleAsync feeds peer messages into the current run, whose coroutine waits on
 * completion sources that those messages fulfil. m_mutex guards the shared state; cancelling,
 * sending and raising Changed happen after it is released. Stopping a run means cancelling its
 * source and letting ExecuteRunAsync wind down.
 */
#include "engine/net/connection_diagnostics_session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"

namespace brevantix {

namespace asio = boost::asio;
using State = ConnectionDiagnosticsState;
using StopReason = ConnectionDiagnosticsStopReason;

namespace {

// Texts for the snapshot's Message. SetStateLocked stores each one together with a state and a
// stop reason, so the three must fit each other.
constexpr const char* kWaitingForPeer = "Waiting for the peer\u2026";
constexpr const char* kRequestedByPeer = "Running diagnostics requested by the peer\u2026";
constexpr const char* kChecking = "Checking both devices\u2026";
constexpr const char* kComplete = "Diagnostics complete. Results describe the network when tested.";
constexpr const char* kNotEligible = "Pause the transfer or wait until it finishes on both devices.";
constexpr const char* kPeerBusy = "The peer is busy. Pause the transfer or try again later.";
constexpr const char* kUnsupported = "The peer does not support this diagnostics version.";
constexpr const char* kNoResponse = "Peer did not respond. It may need an update, or you can try again.";
constexpr const char* kTimedOut = "Diagnostics timed out. Completed observations are shown below.";
constexpr const char* kStopped = "Diagnostics stopped. Completed observations are shown below.";
constexpr const char* kFailed = "Diagnostics could not complete. Try again when both devices are idle or paused.";

// The acceptance wait ran out (kept apart from other time-outs of a run).
class AcceptanceTimedOutException : public EngineException {
public:
    AcceptanceTimedOutException() : EngineException("The peer did not answer the diagnostics request.") {}
};

Task<void> CompletedTask() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

// The input must be sorted in ascending order, and no samples give none. For {10, 20, 40}, middle
// is 1 and the result is 20; for {10, 20, 40, 80}, middle is 2 and the result is (20 + 40) / 2 =
// 30.
std::optional<double> Median(const std::vector<double>& sorted) {
    if (sorted.empty()) {
        return std::nullopt;
    }
    const size_t middle = sorted.size() / 2;
    if (sorted.size() % 2 == 1) {
        return sorted[middle];
    }
    return (sorted[middle - 1] + sorted[middle]) / 2.0;
}

// The peer's numbers are not taken as they come: the sample count is forced into 0..PingCount, and
// a median that is NaN, infinite or negative becomes none. The other fields pass unchanged.
ConnectionDiagnostics SanitizeRemoteReport(ConnectionDiagnostics report) {
    report.PingSamples = std::clamp(report.PingSamples, 0, ConnectionDiagnosticsSession::PingCount);
    if (report.PingMedianMs && (!std::isfinite(*report.PingMedianMs) || *report.PingMedianMs < 0)) {
        report.PingMedianMs.reset();
    }
    return report;
}

}  // namespace

// The state of one run, shared by the session, the run's coroutines and the progress callback. It
// can outlive its place in m_run: after Reset the old coroutine still winds down with its own Run,
// which is why the code compares m_run with the run before it touches session state.
struct ConnectionDiagnosticsSession::Run {
    Guid Id;
    bool InitiatedLocally = false;
    CancellationSource Cancellation;
    ClockTimeout Budget;
    // Completes with none for "accepted", with the rejection word for "rejected".
    TaskCompletionSource<std::optional<std::string>> Acceptance{"diagnostics acceptance"};
    // Completed by the peer's result message that is marked complete; the last step of a run waits
    // for it.
    TaskCompletionSource<void> RemoteComplete{"diagnostics remote result"};
    // Pending pings by sequence; pongs arrive on the control loop's thread.
    std::mutex PingMutex;
    std::map<std::int32_t, TaskCompletionSource<void>> Pings;
    // Guarded by the session's mutex.
    std::int32_t GreatestRemoteSequence = -1;
    // Number of the next report this side sends, counted from 0. The peer's GreatestRemoteSequence
    // starts at -1, so report 0 is accepted.
    std::int32_t NextResultSequence = 0;
    // Why this side or the peer asked the run to stop. It stays None when the token was cancelled
    // by the budget, by the session's lifetime or by Reset.
    StopReason OwnStopReason = StopReason::None;
    // Completed by the execution once it has wound down (it never fails). Made with the run, so that a waiter
    // never sees a run without it; the execution itself is started after the session's mutex is released,
    // because starting a coroutine may run it inline.
    TaskCompletionSource<void> Finished{"diagnostics run"};
    Task<void> Execution = Finished.GetTask();
};

// ----- Reservation -----

ConnectionDiagnosticsSession::Reservation::Reservation(std::shared_ptr<ConnectionDiagnosticsSession> session)
    : m_state(std::make_shared<State>()) {
    m_state->Session = std::move(session);
}

ConnectionDiagnosticsSession::Reservation& ConnectionDiagnosticsSession::Reservation::operator=(
    Reservation&& other) noexcept {
    if (this != &other) {
        // Gives back the suspension held so far before taking over the other one; otherwise the
        // session's count would never drop for it.
        Dispose();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void ConnectionDiagnosticsSession::Reservation::Dispose() noexcept {
    // The exchange lets just the first call through, so disposing twice lowers the suspension
    // count once. A moved-from reservation has a null state and does nothing.
    if (m_state && m_state->Session && !m_state->Released.exchange(true)) {
        m_state->Session->EndSuspension();
    }
}

// ----- Session -----

std::shared_ptr<ConnectionDiagnosticsSession> ConnectionDiagnosticsSession::Create(
    asio::any_io_executor executor, Collaborators collaborators, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<ConnectionDiagnosticsSession>(new ConnectionDiagnosticsSession(
        std::move(executor), std::move(collaborators), clock ? std::move(clock) : Clock::System()));
}

ConnectionDiagnosticsSession::ConnectionDiagnosticsSession(asio::any_io_executor executor, Collaborators collaborators,
                                                           std::shared_ptr<Clock> clock)
    : m_executor(std::move(executor)), m_collaborators(std::move(collaborators)), m_clock(std::move(clock)) {
    // Every state may move to every other one, but not to itself. The order of states is therefore
    // kept by the callers, not by the machine.
    constexpr State all[] = {State::Idle,  State::Requesting, State::Running,
                             State::Ready, State::Cancelled,  State::Failed};
    for (State from : all) {
        auto config = m_machine.Configure(from);
        for (State to : all) {
            if (to != from) {
                config.Permit(to, to);
            }
        }
    }
}

ConnectionDiagnosticsSession::~ConnectionDiagnosticsSession() = default;

// Call with m_mutex held. The Eligible callback then runs under that mutex too, so it must not
// call session methods that lock it. Without a callback, the lifetime and the suspension count
// alone decide.
bool ConnectionDiagnosticsSession::EligibleLocked() const {
    if (m_collaborators.Lifetime.IsCancellationRequested() || m_suspensions > 0) {
        return false;
    }
    return !m_collaborators.Eligible || m_collaborators.Eligible();
}

// Call with m_mutex held. When the state stays the same, CanFire is false and just the message and
// reason change: an accepting side goes from Running with the "requested by the peer" text to
// Running with the "checking" text.
void ConnectionDiagnosticsSession::SetStateLocked(State state, std::optional<std::string> message, StopReason reason) {
    if (m_machine.CanFire(state)) {
        try {
            m_machine.Fire(state);
        } catch (const std::exception& e) {
            spdlog::debug("[Diagnostics] State transition ignored. {}", e.what());
        }
    }
    m_message = std::move(message);
    m_stopReason = reason;
}

ConnectionDiagnosticsSnapshot ConnectionDiagnosticsSession::Snapshot() const {
    std::lock_guard lock(m_mutex);
    ConnectionDiagnosticsSnapshot snapshot;
    // Read under the mutex, so the live facts callback must not call back into a method that locks
    // it.
    if (m_collaborators.ReadLiveFacts) {
        snapshot.Connection = m_collaborators.ReadLiveFacts();
    }
    snapshot.RunStartedAtUtc = m_runStart;
    snapshot.State = m_machine.State();
    // Stays false while a stopped run winds down, because m_run is cleared at the very end of its
    // execution.
    snapshot.CanRun = EligibleLocked() && !m_run;
    snapshot.Message = m_message;
    snapshot.StopReason = m_stopReason;
    snapshot.Local = m_local;
    snapshot.Remote = m_remote;
    return snapshot;
}

// Call with m_mutex held and m_run empty. It installs the run as the current one and drops the
// reports of the run before. The caller calls StartRun after releasing the mutex.
std::shared_ptr<ConnectionDiagnosticsSession::Run> ConnectionDiagnosticsSession::CreateRunLocked(
    Guid id, std::optional<DateTimeOffset> start, bool initiatedLocally) {
    auto run = std::make_shared<Run>();
    run->Id = id;
    run->InitiatedLocally = initiatedLocally;
    // Linked to the session's lifetime, so ending that lifetime cancels the run. The budget below
    // works on the same source and so ends the run through the same token.
    run->Cancellation = CancellationSource::CreateLinked(m_collaborators.Lifetime);
    run->Budget = ClockTimeout(m_clock, m_executor, run->Cancellation, RunBudget);
    m_run = run;
    m_local.reset();
    m_remote.reset();
    m_runStart = start;
    return run;
}

void ConnectionDiagnosticsSession::StartRun(const std::shared_ptr<Run>& run) {
    Spawn(m_executor, ExecuteRunAsync(run), "diagnostics run");
}

// Call with m_mutex held. Cancelled is never overwritten: Busy followed by Cancelled ends as
// Cancelled, and so does the reverse order. The source is returned, not cancelled here, so that
// the caller cancels after unlocking and whatever this wakes can take the mutex.
CancellationSource ConnectionDiagnosticsSession::StopRunLocked(Run& run, StopReason reason) {
    if (run.OwnStopReason != StopReason::Cancelled) {
        run.OwnStopReason = reason;
    }
    return run.Cancellation;
}

// Starts a run and returns a task that finishes once it has wound down, whatever its outcome; the
// outcome is read from Snapshot. If a run is already going on, nothing changes and the task is
// already complete. If the session is not eligible, the state becomes Failed with reason Busy.
Task<void> ConnectionDiagnosticsSession::RunAsync() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_mutex);
        if (m_run) {
            return CompletedTask();
        }
        if (EligibleLocked()) {
            run = CreateRunLocked(Guid::NewGuid(), m_clock->UtcNow(), true);
            SetStateLocked(State::Requesting, kWaitingForPeer, StopReason::None);
        } else {
            SetStateLocked(State::Failed, kNotEligible, StopReason::Busy);
        }
    }
    if (run) {
        StartRun(run);
    }
    Changed.Raise();
    return run ? run->Execution : CompletedTask();
}

asio::awaitable<void> ConnectionDiagnosticsSession::StopAndWaitAsync(StopReason reason) {
    std::shared_ptr<Run> run;
    std::optional<CancellationSource> stop;
    {
        std::lock_guard lock(m_mutex);
        // Keeps the run alive for the wait below, since its execution clears m_run before it
        // finishes.
        run = m_run;
        if (run) {
            stop = StopRunLocked(*run, reason);
        }
    }
    if (run) {
        stop->Cancel();
        // Finished is set after the cancel notice was tried and m_run cleared, so a caller that
        // gets past this line can count on that run being gone.
        co_await run->Execution.WaitAsync();
    }
}

asio::awaitable<void> ConnectionDiagnosticsSession::CancelAsync() {
    co_await StopAndWaitAsync(StopReason::Cancelled);
}

asio::awaitable<ConnectionDiagnosticsSession::Reservation> ConnectionDiagnosticsSession::SuspendForTransferAsync() {
    auto self = shared_from_this();
    {
        std::lock_guard lock(m_mutex);
        // Counted before the running diagnostics are stopped, so that no new run, local or from
        // the peer, can slip in between the stop and the return of the reservation.
        ++m_suspensions;
    }
    Changed.Raise();
    std::exception_ptr failure;
    try {
        co_await StopAndWaitAsync(StopReason::Busy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No reservation will exist to give the suspension back, so it is undone here before the
        // failure goes on to the caller.
        EndSuspension();
        std::rethrow_exception(failure);
    }
    co_return Reservation(self);
}

void ConnectionDiagnosticsSession::EndSuspension() {
    {
        std::lock_guard lock(m_mutex);
        --m_suspensions;
    }
    Changed.Raise();
}

void ConnectionDiagnosticsSession::NotifyEligibilityChanged() {
    std::optional<CancellationSource> stop;
    {
        std::lock_guard lock(m_mutex);
        // A run that is still eligible goes on untouched; listeners are told in either case
        // because CanRun may have changed.
        if (m_run && !EligibleLocked()) {
            stop = StopRunLocked(*m_run, StopReason::Busy);
        }
    }
    if (stop) {
        stop->Cancel();
    }
    Changed.Raise();
}

// Returns to Idle at once without waiting for the run. Clearing m_run first makes the old
// execution fail its m_run checks, so its late results and final state can't overwrite Idle or a
// newer run. It still sends the peer a cancel notice.
void ConnectionDiagnosticsSession::Reset() {
    std::optional<CancellationSource> stop;
    {
        std::lock_guard lock(m_mutex);
        if (m_run) {
            stop = m_run->Cancellation;
            m_run.reset();
        }
        m_local.reset();
        m_remote.reset();
        m_runStart.reset();
        SetStateLocked(State::Idle, std::nullopt, StopReason::None);
    }
    if (stop) {
        stop->Cancel();
    }
    Changed.Raise();
}

ConnectionDiagnosticsMessage ConnectionDiagnosticsSession::NewMessage(const Run& run, std::string_view kind) const {
    ConnectionDiagnosticsMessage message;
    message.RunId = run.Id;
    message.Kind = std::string(kind);
    return message;
}

asio::awaitable<void> ConnectionDiagnosticsSession::SendSafelyAsync(ConnectionDiagnosticsMessage message) {
    // Copied because the message is moved into Send before the log line needs its kind.
    const std::string kind = message.Kind;
    std::exception_ptr failure;
    try {
        // I/O errors, cancellation and invalid operations are logged and dropped, so a lost
        // message doesn't end the run by itself. Exceptions of other types still reach the caller.
        co_await m_collaborators.Send(std::move(message));
    } catch (const IOException&) {
        failure = std::current_exception();
    } catch (const OperationCanceledException&) {
        failure = std::current_exception();
    } catch (const InvalidOperationException&) {
        failure = std::current_exception();
    }
    if (failure) {
        spdlog::debug("[Diagnostics] Could not send {}. {}", kind, DescribeException(failure));
    }
}

Task<void> ConnectionDiagnosticsSession::SpawnSafeSend(ConnectionDiagnosticsMessage message) {
    auto self = shared_from_this();
    // The lambda captures nothing and takes the session and message as parameters. Parameters live
    // in the coroutine frame, whereas captures would live in the lambda object, which is gone once
    // this function returns.
    auto send = [](std::shared_ptr<ConnectionDiagnosticsSession> session,
                   ConnectionDiagnosticsMessage m) -> asio::awaitable<void> {
        co_await session->SendSafelyAsync(std::move(m));
    };
    return SpawnTask(m_executor, send(std::move(self), std::move(message)), "diagnostics send");
}

asio::awaitable<void> ConnectionDiagnosticsSession::HandleAsync(ConnectionDiagnosticsMessage message) {
    if (message.RunId.IsEmpty()) {
        co_return;
    }
    if (message.Kind == diagnostics_kind::Request) {
        std::optional<std::string> refusal;
        std::shared_ptr<Run> run;
        {
            std::lock_guard lock(m_mutex);
            // Checked first, so a peer with another version hears "unsupported_version" even when
            // this side is busy as well. A request gets this answer; other messages with a foreign
            // version are dropped further down.
            if (message.Version != ConnectionDiagnosticsMessage::CurrentVersion) {
                refusal = "unsupported_version";
            } else if (!EligibleLocked() || m_run) {
                refusal = "busy";
            } else {
                // Takes over the requester's run id and start time, so both sides tag their
                // messages with the same id.
                run = CreateRunLocked(message.RunId, message.RunStartedAtUtc, false);
                SetStateLocked(State::Running, kRequestedByPeer, StopReason::None);
            }
        }
        if (run) {
            StartRun(run);
        }
        Changed.Raise();
        if (refusal) {
            ConnectionDiagnosticsMessage reply;
            reply.RunId = message.RunId;
            reply.Kind = std::string(diagnostics_kind::Rejected);
            reply.Error = refusal;
            co_await SendSafelyAsync(std::move(reply));
        }
        co_return;
    }
    if (message.Version != ConnectionDiagnosticsMessage::CurrentVersion) {
        co_return;
    }
    bool changed = false;
    std::optional<ConnectionDiagnosticsMessage> pong;
    std::optional<CancellationSource> stop;
    {
        std::lock_guard lock(m_mutex);
        // Messages for any other run id, such as late ones from an earlier run, have no effect.
        if (m_run && m_run->Id == message.RunId) {
            Run& run = *m_run;
            const std::string& kind = message.Kind;
            if (kind == diagnostics_kind::Accepted) {
                // The first answer wins; a repeated or contradicting one later leaves the
                // acceptance as it is.
                run.Acceptance.TrySetResult(std::nullopt);
                changed = true;
            } else if (kind == diagnostics_kind::Rejected) {
                run.Acceptance.TrySetResult(message.Error.value_or("busy"));
                changed = true;
            } else if (kind == diagnostics_kind::Ping) {
                // Only sequences 0..PingCount-1 are answered, which is the range the other side's
                // loop sends. The pong repeats the number so that the sender can match it.
                if (message.Sequence >= 0 && message.Sequence < PingCount) {
                    pong = NewMessage(run, diagnostics_kind::Pong);
                    pong->Sequence = message.Sequence;
                }
            } else if (kind == diagnostics_kind::Pong) {
                std::optional<TaskCompletionSource<void>> pending;
                {
                    // Taken while m_mutex is held. Code that needs both must keep this order;
                    // MeasureLatencyAsync holds them one after the other, never nested.
                    std::lock_guard pingLock(run.PingMutex);
                    if (auto it = run.Pings.find(message.Sequence); it != run.Pings.end()) {
                        pending = it->second;
                        // Removed on the first pong, so a duplicate finds nothing to complete.
                        run.Pings.erase(it);
                    }
                }
                if (pending) {
                    pending->TrySetResult();
                }
                changed = true;
            } else if (kind == diagnostics_kind::Cancel) {
                // Keeps the peer's reason, so a stop for a transfer over there shows as Busy here
                // and not as a user's cancellation.
                stop = StopRunLocked(run, message.Error == "busy" ? StopReason::Busy : StopReason::Cancelled);
                changed = true;
            } else if (kind == diagnostics_kind::Result) {
                // Reports may arrive out of order. After sequence 2 has been stored, a late 1 is
                // dropped, so an older report never replaces a newer one.
                if (message.Report && message.Sequence > run.GreatestRemoteSequence) {
                    run.GreatestRemoteSequence = message.Sequence;
                    m_remote = SanitizeRemoteReport(*message.Report);
                    // An accepting side whose request carried no start time uses the collection
                    // time of the first stored report that has one.
                    if (!m_runStart && !run.InitiatedLocally && !(message.Report->CollectedAtUtc == DateTimeOffset{})) {
                        m_runStart = message.Report->CollectedAtUtc;
                    }
                    if (message.Complete) {
                        run.RemoteComplete.TrySetResult();
                    }
                    changed = true;
                }
            }
        }
    }
    if (stop) {
        stop->Cancel();
    }
    if (pong) {
        co_await SendSafelyAsync(std::move(*pong));
    } else if (changed) {
        Changed.Raise();
    }
}

// ----- Executing a run -----

asio::awaitable<void> ConnectionDiagnosticsSession::ExecuteRunAsync(std::shared_ptr<Run> run) {
    // Keeps the session alive until the spawned execution has ended.
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await ExecuteStepsAsync(run);
    } catch (...) {
        // Handled after the block because C++ doesn't allow co_await inside a catch handler; for
        // the same reason the handlers below just prepare a notice that is sent after them.
        failure = std::current_exception();
    }
    if (failure) {
        std::optional<ConnectionDiagnosticsMessage> notice;
        try {
            std::rethrow_exception(failure);
        } catch (const DiagnosticsRejectedException& e) {
            // The exception text is the rejection word. Anything but "busy" is shown as
            // unsupported. No cancel notice follows, as the refusing peer has no run under this
            // id.
            const bool busy = std::string_view(e.what()) == "busy";
            std::lock_guard lock(m_mutex);
            if (m_run == run) {
                SetStateLocked(State::Failed, busy ? kPeerBusy : kUnsupported,
                               busy ? StopReason::Busy : StopReason::Unsupported);
            }
        } catch (const AcceptanceTimedOutException&) {
            std::lock_guard lock(m_mutex);
            if (m_run == run) {
                SetStateLocked(State::Failed, kNoResponse, StopReason::TimedOut);
            }
            // The peer may have accepted too late for this side to see it, and the notice ends the
            // run it would have started.
            notice = NewMessage(*run, diagnostics_kind::Cancel);
        } catch (const OperationCanceledException&) {
            std::lock_guard lock(m_mutex);
            StopReason reason = run->OwnStopReason;
            // Nobody asked for the stop: a cancelled lifetime counts as Cancelled, anything else
            // as the time budget running out.
            if (reason == StopReason::None) {
                reason =
                    m_collaborators.Lifetime.IsCancellationRequested() ? StopReason::Cancelled : StopReason::TimedOut;
            }
            if (m_run == run) {
                if (reason == StopReason::TimedOut) {
                    SetStateLocked(State::Failed, kTimedOut, reason);
                } else {
                    SetStateLocked(State::Cancelled, kStopped, reason);
                }
            }
            notice = NewMessage(*run, diagnostics_kind::Cancel);
            // The peer's HandleAsync reads this word and records Busy as well.
            if (run->OwnStopReason == StopReason::Busy) {
                notice->Error = "busy";
            }
        } catch (const std::exception& e) {
            spdlog::debug("[Diagnostics] Run failed. {}", DescribeException(e));
            std::lock_guard lock(m_mutex);
            if (m_run == run) {
                SetStateLocked(State::Failed, kFailed, StopReason::Error);
            }
            notice = NewMessage(*run, diagnostics_kind::Cancel);
        }
        if (notice) {
            try {
                co_await SendSafelyAsync(std::move(*notice));
            } catch (const std::exception& e) {
                spdlog::debug("[Diagnostics] Could not send cancel. {}", DescribeException(e));
            }
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // After a Reset, m_run may be empty or already hold a newer run, which must stay.
        if (m_run == run) {
            m_run.reset();
        }
    }
    run->Budget.Stop();
    Changed.Raise();
    // Must come last: waiters in RunAsync and StopAndWaitAsync resume from here and expect m_run
    // to be cleared already.
    run->Finished.TrySetResult();
}

asio::awaitable<void> ConnectionDiagnosticsSession::ExecuteStepsAsync(std::shared_ptr<Run> run) {
    const CancellationToken token = run->Cancellation.Token();

    ConnectionDiagnosticsMessage opening =
        NewMessage(*run, run->InitiatedLocally ? diagnostics_kind::Request : diagnostics_kind::Accepted);
    {
        std::lock_guard lock(m_mutex);
        opening.RunStartedAtUtc = m_runStart;
    }
    // Sent directly and not through SendSafelyAsync, because a run whose opening message fails has
    // to end.
    co_await m_collaborators.Send(std::move(opening));

    if (run->InitiatedLocally) {
        std::optional<std::string> rejection;
        bool timedOut = false;
        try {
            rejection =
                co_await WaitWithTimeoutAsync(m_clock, m_executor, run->Acceptance.GetTask(), AcceptanceWait, token);
        } catch (const TimeoutException&) {
            timedOut = true;
        }
        if (timedOut) {
            throw AcceptanceTimedOutException();
        }
        if (rejection) {
            throw DiagnosticsRejectedException(*rejection);
        }
    }

    {
        std::lock_guard lock(m_mutex);
        // The wait for acceptance may have taken a while, so a stop, a Reset or a loss of
        // eligibility in the meantime is caught before measuring begins.
        if (token.IsCancellationRequested() || m_run != run || !EligibleLocked()) {
            throw OperationCanceledException();
        }
        SetStateLocked(State::Running, kChecking, StopReason::None);
        // Must be set before the first SendLocalReport, which sends nothing while m_local is
        // empty.
        m_local = m_collaborators.BuildBaseReport();
    }
    Changed.Raise();

    if (auto sending = SendLocalReport(run, false)) {
        co_await sending->WaitAsync();
    }

    // A separate source for the measuring phase: when its window runs out, collection and pings
    // stop with what they have and the run goes on. Cancelling the run cancels this source too.
    CancellationSource measurement = CancellationSource::CreateLinked(token);
    ClockTimeout window(m_clock, m_executor, measurement, MeasurementWindow);
    std::vector<Task<void>> work;
    work.push_back(SpawnTask(m_executor, CollectAsync(run, measurement.Token()), "diagnostics collection"));
    work.push_back(SpawnTask(m_executor, MeasureLatencyAsync(run, measurement.Token()), "diagnostics latency"));
    co_await WhenAll(std::move(work));
    window.Stop();

    // Both workers swallow the cancellation of their measurement token, so a stopped run would
    // otherwise look like a finished measurement here.
    token.ThrowIfCancellationRequested();
    if (auto sending = SendLocalReport(run, true)) {
        co_await sending->WaitAsync();
    }

    // May be complete already if the peer was faster. The token bounds the wait, so a peer that
    // never finishes ends in a time-out.
    co_await run->RemoteComplete.GetTask().WaitAsync(token);

    std::lock_guard lock(m_mutex);
    if (m_run == run) {
        SetStateLocked(State::Ready, kComplete, StopReason::None);
    }
}

std::optional<Task<void>> ConnectionDiagnosticsSession::SendLocalReport(const std::shared_ptr<Run>& run,
                                                                        bool complete) {
    std::optional<ConnectionDiagnosticsMessage> message;
    {
        std::lock_guard lock(m_mutex);
        if (m_run == run && !run->Cancellation.IsCancellationRequested() && m_local) {
            message = NewMessage(*run, diagnostics_kind::Result);
            // Number and report are taken under one lock, so a higher number never carries an
            // older report. The sends themselves may overtake each other, which the receiver sorts
            // out by number.
            message->Sequence = run->NextResultSequence++;
            message->Report = m_local;
            message->Complete = complete;
            message->RunStartedAtUtc = m_runStart;
        }
    }
    if (!message) {
        return std::nullopt;
    }
    return SpawnSafeSend(std::move(*message));
}

void ConnectionDiagnosticsSession::StorePartialReport(const std::shared_ptr<Run>& run,
                                                      const ConnectionDiagnostics& report, bool& stored) {
    std::lock_guard lock(m_mutex);
    stored = false;
    if (m_run != run || run->Cancellation.IsCancellationRequested()) {
        return;
    }
    ConnectionDiagnostics next = report;
    // The ping fields belong to MeasureLatencyAsync, which runs at the same time. The probes work
    // on a copy made at the start, so taking their values would, for example, reset 3 samples to
    // 0.
    next.PingMedianMs = m_local ? m_local->PingMedianMs : std::nullopt;
    next.PingSamples = m_local ? m_local->PingSamples : 0;
    m_local = std::move(next);
    stored = true;
}

asio::awaitable<void> ConnectionDiagnosticsSession::CollectAsync(std::shared_ptr<Run> run,
                                                                 CancellationToken measurement) {
    auto self = shared_from_this();
    ConnectionDiagnostics local;
    {
        std::lock_guard lock(m_mutex);
        local = m_local.value_or(ConnectionDiagnostics{});
    }
    // The callback holds the session weakly, so a probe that keeps the callback doesn't keep the
    // session alive; once it is gone, progress is ignored.
    std::weak_ptr<ConnectionDiagnosticsSession> weak = self;
    DiagnosticsProgress progress = [weak, run](const ConnectionDiagnostics& partial) -> std::optional<Task<void>> {
        auto session = weak.lock();
        if (!session) {
            return std::nullopt;
        }
        bool stored = false;
        session->StorePartialReport(run, partial, stored);
        if (!stored) {
            return std::nullopt;
        }
        session->Changed.Raise();
        return session->SendLocalReport(run, false);
    };
    try {
        const ConnectionDiagnostics final =
            co_await m_collaborators.CollectProbes(std::move(local), std::move(progress), measurement);
        // Stored but not sent: ExecuteStepsAsync sends the complete report after the latency
        // worker has finished too.
        bool stored = false;
        StorePartialReport(run, final, stored);
        if (stored) {
            Changed.Raise();
        }
    } catch (const OperationCanceledException&) {
        // An elapsed window or a stopped run ends collection quietly. A cancellation with any
        // other cause goes on as a failure of the run.
        if (!measurement.IsCancellationRequested()) {
            throw;
        }
    }
}

asio::awaitable<void> ConnectionDiagnosticsSession::MeasureLatencyAsync(std::shared_ptr<Run> run,
                                                                        CancellationToken measurement) {
    auto self = shared_from_this();
    std::vector<double> samples;
    try {
        for (std::int32_t sequence = 0; sequence < PingCount; ++sequence) {
            measurement.ThrowIfCancellationRequested();
            TaskCompletionSource<void> pending("diagnostics pong");
            {
                std::lock_guard lock(run->PingMutex);
                // Registered before the ping goes out; a fast pong would otherwise find no entry
                // and be lost.
                run->Pings.insert_or_assign(sequence, pending);
            }
            // Taken before Send, so a sample covers the time to hand the message over as well as
            // the round trip.
            const auto started = m_clock->Now();
            ConnectionDiagnosticsMessage ping = NewMessage(*run, diagnostics_kind::Ping);
            ping.Sequence = sequence;
            bool answered = false;
            std::exception_ptr failure;
            try {
                co_await m_collaborators.Send(std::move(ping));
                co_await WaitWithTimeoutAsync(m_clock, m_executor, pending.GetTask(), PingTimeout, measurement);
                // On a time-out this stays false and the ping adds no sample, but the loop goes on
                // with the next sequence.
                answered = true;
            } catch (const TimeoutException&) {
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(run->PingMutex);
                // Removes the entry after a time-out, so a late pong is ignored. After an answer
                // it is already gone and this does nothing.
                run->Pings.erase(sequence);
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
            if (answered) {
                samples.push_back(std::chrono::duration<double, std::milli>(m_clock->Now() - started).count());
                // Median needs ascending order.
                std::sort(samples.begin(), samples.end());
            }
            {
                std::lock_guard lock(m_mutex);
                if (m_run == run && m_local) {
                    // Counts answered pings only: with 2 answers after 3 pings the report says 2,
                    // and with none the median stays empty.
                    m_local->PingSamples = static_cast<std::int32_t>(samples.size());
                    m_local->PingMedianMs = Median(samples);
                }
            }
            Changed.Raise();
            co_await m_clock->DelayAsync(PingInterval, measurement);
        }
    } catch (const OperationCanceledException&) {
        if (!measurement.IsCancellationRequested()) {
            throw;
        }
    }
}

}  // namespace brevantix
