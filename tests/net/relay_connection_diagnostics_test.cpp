/*
 * Checks the automatic diagnostics run of a connection: it waits for idle, runs one test, tries
 * again after a busy stop and settles in a final state. The object under test drives the session
 * of side a, while side b answers through its own session. Time is virtual, so waits of seconds
 * pass as the tests pump the clock, and the assertions compare clock readings instead of sleeping.
 */
#include "engine/net/relay_connection_diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "tests/net/diagnostics_pair.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using RelayState = RelayDiagnosticsState;
using State = ConnectionDiagnosticsState;
using Reason = ConnectionDiagnosticsStopReason;

// Puts a RelayConnectionDiagnostics on top of side a's session and collects each report it raises.
// Side b has a plain session, so the automatic requests come from side a alone.
class RelayDiagnosticsTest : public testing::DiagnosticsPair {
protected:
    void SetUp() override {
        // Has to come first: it creates the session that is handed to the constructor below.
        DiagnosticsPair::SetUp();
        // The idle check reads m_idle whenever it is called, so a test sets the flag instead of
        // passing its own function.
        m_relay = std::make_unique<RelayConnectionDiagnostics>(
            m_a.Session, [this] { return m_idle; }, m_time.Clock);
        m_relay->Changed.Add([this](const RelayDiagnosticsReport& report) { m_reports.push_back(report); });
    }

    // Starts RunAsync; `m_finished` turns true when it returns.
    void Start() {
        asio::co_spawn(m_time.Executor(), m_relay->RunAsync(m_cancel.Token()), [this](std::exception_ptr e) {
            // Cancelling must make RunAsync return normally; an exception fails the test even when
            // the connection has ended.
            EXPECT_FALSE(e);
            m_finished = true;
        });
    }

    // The initial state, then the state of every raised report, repeats folded.
    std::vector<RelayState> States() const {
        // Reports of Running, Running and Completed give WaitingForIdle, Running, Completed. A
        // first report that still says WaitingForIdle folds into the seed.
        std::vector<RelayState> states{RelayState::WaitingForIdle};
        for (const auto& r : m_reports) {
            if (states.empty() || states.back() != r.State) states.push_back(r.State);
        }
        return states;
    }

    // Virtual times at which side a sent a request.
    std::vector<Clock::Duration> m_requestTimes;

    bool m_idle = true;
    // Stands for the end of the connection.
    CancellationSource m_cancel;
    bool m_finished = false;
    std::unique_ptr<RelayConnectionDiagnostics> m_relay;
    std::vector<RelayDiagnosticsReport> m_reports;
};

TEST_F(RelayDiagnosticsTest, IdleConnectionGetsExactlyOneTestAfterTwoSeconds) {
    const auto initial = m_relay->Report();
    EXPECT_EQ(initial.State, RelayState::WaitingForIdle);
    ASSERT_TRUE(initial.Snapshot);
    // A relay report shows CanRun as false here and again after completion, whereas the session's
    // own snapshot can show it as true, as the retry test needs.
    EXPECT_FALSE(initial.Snapshot->CanRun);
    EXPECT_TRUE(m_reports.empty()) << "construction raises nothing";

    std::optional<Clock::Duration> requestedAt;
    // The filter runs while side a is sending, so this is the time of sending, not of delivery.
    // Returning true lets the message through.
    m_a.Filter = [&](ConnectionDiagnosticsMessage& m) {
        if (m.Kind == "request" && !requestedAt) requestedAt = m_time.Clock->Elapsed();
        return true;
    };
    Start();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_finished; }));
    ASSERT_TRUE(requestedAt);
    EXPECT_GE(*requestedAt, std::chrono::seconds(2));
    // The extra half second leaves room for the poll that notices the idle time is over.
    EXPECT_LT(*requestedAt, std::chrono::milliseconds(2500));
    EXPECT_EQ(std::count_if(m_a.Sent.begin(), m_a.Sent.end(), [](const auto& m) { return m.Kind == "request"; }), 1);
    EXPECT_EQ(States(),
              (std::vector<RelayState>{RelayState::WaitingForIdle, RelayState::Running, RelayState::Completed}));
    const auto report = m_relay->Report();
    EXPECT_EQ(report.State, RelayState::Completed);
    ASSERT_TRUE(report.Snapshot && report.Snapshot->Local && report.Snapshot->Remote);
    EXPECT_EQ(report.Snapshot->State, State::Ready);
    EXPECT_FALSE(report.Snapshot->CanRun);
    // Each publication differs from the one before it.
    for (size_t i = 1; i < m_reports.size(); ++i) EXPECT_NE(m_reports[i], m_reports[i - 1]) << i;

    // A later end of the connection keeps Completed.
    CancellationSource ended;
    // Cancelled before the second run starts, so that run sees an ended connection from its first
    // step.
    ended.Cancel();
    bool again = false;
    asio::co_spawn(m_time.Executor(), m_relay->RunAsync(ended.Token()), [&](std::exception_ptr) { again = true; });
    ASSERT_TRUE(m_time.RunUntil([&] { return again; }));
    EXPECT_EQ(m_relay->Report().State, RelayState::Completed);

    const std::string json = CoreJsonContext::Default().Serialize(m_relay->Report());
    // Completed is written as the number 2, so changing the enum's values changes this JSON.
    EXPECT_TRUE(json.starts_with(R"({"state":2,"snapshot":{"connection":{"relay_used":false,)")) << json;
}

TEST_F(RelayDiagnosticsTest, TestTakenByATransferIsRetriedAfterTheBackOff) {
    std::vector<Clock::Duration> requests;
    m_a.Filter = [&](ConnectionDiagnosticsMessage& m) {
        if (m.Kind == "request") requests.push_back(m_time.Clock->Elapsed());
        return true;
    };
    Start();
    // Waiting for side b to be running makes the transfer interrupt a test in progress instead of
    // keeping one from starting.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_b.Session->Snapshot().State == State::Running; }));
    // A transfer on the peer takes the connection.
    std::optional<ConnectionDiagnosticsSession::Reservation> transfer;
    asio::co_spawn(
        m_time.Executor(), m_b.Session->SuspendForTransferAsync(),
        [&](std::exception_ptr, ConnectionDiagnosticsSession::Reservation r) { transfer.emplace(std::move(r)); });
    ASSERT_TRUE(m_time.RunUntil([&] {
        return transfer && m_a.Session->Snapshot().StopReason == Reason::Busy && m_a.Session->Snapshot().CanRun;
    }));
    const auto busySeen = m_time.Clock->Elapsed();
    // The reservation is released right away, so what delays the second request is the back-off
    // and not the transfer.
    transfer->Dispose();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_finished; }));

    ASSERT_EQ(requests.size(), 2u);
    // The back-off may have begun up to one PollInterval before this test saw the busy stop, hence
    // the tolerance.
    EXPECT_GE(requests[1] - busySeen, std::chrono::seconds(5) - RelayConnectionDiagnostics::PollInterval);
    EXPECT_GE(requests[1] - requests[0], std::chrono::seconds(5));
    EXPECT_EQ(States(),
              (std::vector<RelayState>{RelayState::WaitingForIdle, RelayState::Running, RelayState::WaitingForIdle,
                                       RelayState::Running, RelayState::Completed}));
}

TEST_F(RelayDiagnosticsTest, BusyConnectionThatEndsReportsConnectionEnded) {
    m_idle = false;
    Start();
    // Far longer than the two seconds that would be enough on an idle connection.
    m_time.RunFor(std::chrono::seconds(30));
    EXPECT_FALSE(m_finished);
    EXPECT_TRUE(m_a.Sent.empty()) << "never idle, never tested";
    m_cancel.Cancel();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_finished; }));
    EXPECT_EQ(m_relay->Report().State, RelayState::ConnectionEnded);
    EXPECT_EQ(m_relay->Report().Snapshot->State, State::Idle);
}

TEST_F(RelayDiagnosticsTest, ConnectionEndingDuringATestStopsIt) {
    Start();
    // The local report exists once the test is under way, so the cancel below lands in the middle
    // of it.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_a.Session->Snapshot().Local.has_value(); }));
    m_cancel.Cancel();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_finished; }));
    const auto report = m_relay->Report();
    EXPECT_EQ(report.State, RelayState::ConnectionEnded);
    ASSERT_TRUE(report.Snapshot);
    // The two states differ on purpose: the relay report says the connection ended, while the
    // session inside it says its test was cancelled.
    EXPECT_EQ(report.Snapshot->State, State::Cancelled);
    EXPECT_TRUE(report.Snapshot->Local) << "observations made before the end stay";
}

TEST_F(RelayDiagnosticsTest, SessionThatAlreadyEndedDecidesAtOnce) {
    // A user ran a test before: Ready completes the automatic run with that snapshot.
    const Task<void> user = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return user.IsCompleted(); }));
    Start();
    // Settle and not RunUntil, because the decision must not need the two-second idle wait.
    m_time.Settle();
    ASSERT_TRUE(m_finished);
    EXPECT_EQ(m_relay->Report().State, RelayState::Completed);
    // The one request is the user's own; the automatic run sent none.
    EXPECT_EQ(std::count_if(m_a.Sent.begin(), m_a.Sent.end(), [](const auto& m) { return m.Kind == "request"; }), 1);
}

TEST_F(RelayDiagnosticsTest, TimedOutSessionEndsFailed) {
    // Side b gets nothing and cannot answer, so the user's test runs into its time limit. Unlike a
    // busy stop, this outcome is final and is not retried.
    m_a.Filter = [](ConnectionDiagnosticsMessage&) { return false; };
    const Task<void> user = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return user.IsCompleted(); }));
    ASSERT_EQ(m_a.Session->Snapshot().StopReason, Reason::TimedOut);
    Start();
    m_time.Settle();
    ASSERT_TRUE(m_finished);
    EXPECT_EQ(m_relay->Report().State, RelayState::Failed);
}

TEST_F(RelayDiagnosticsTest, ResetSessionKeepsEarlierObservations) {
    Start();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_a.Session->Snapshot().Remote.has_value(); }));
    // The reset comes while the automatic run is still active and before the cancel, so the final
    // report has to join the session's new Idle state with reports seen earlier.
    m_a.Session->Reset();
    m_cancel.Cancel();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_finished; }));
    const auto report = m_relay->Report();
    EXPECT_EQ(report.State, RelayState::ConnectionEnded);
    ASSERT_TRUE(report.Snapshot);
    EXPECT_EQ(report.Snapshot->State, State::Idle) << "the session's current state";
    EXPECT_TRUE(report.Snapshot->Local && report.Snapshot->Remote) << "with the reports measured before the reset";
}

}  // namespace
}  // namespace brevantix
