#include "engine/net/connection_diagnostics_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <limits>

#include "engine/core/async/spawn.hpp"
#include "tests/net/diagnostics_pair.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using State = ConnectionDiagnosticsState;
using Reason = ConnectionDiagnosticsStopReason;
using testing::DiagnosticsPair;
using testing::Side;
using testkit::VirtualTime;

constexpr const char* kChecking = "Checking both devices\u2026";
constexpr const char* kComplete = "Diagnostics complete. Results describe the network when tested.";
constexpr const char* kStopped = "Diagnostics stopped. Completed observations are shown below.";
constexpr const char* kTimedOut = "Diagnostics timed out. Completed observations are shown below.";

TEST_F(DiagnosticsPair, BothSidesMeasureAndEndReady) {
    const Task<void> run = m_a.Session->RunAsync();
    EXPECT_EQ(m_a.Session->Snapshot().State, State::Requesting);
    EXPECT_EQ(m_a.Session->Snapshot().Message, "Waiting for the peer\u2026");
    ASSERT_TRUE(RunUntilIdle(run));

    for (Side* side : {&m_a, &m_b}) {
        SCOPED_TRACE(side->Name);
        const auto snapshot = side->Session->Snapshot();
        EXPECT_EQ(snapshot.State, State::Ready);
        EXPECT_EQ(snapshot.Message, kComplete);
        EXPECT_EQ(snapshot.StopReason, Reason::None);
        EXPECT_TRUE(snapshot.CanRun);
        ASSERT_TRUE(snapshot.Local && snapshot.Remote);
        EXPECT_EQ(snapshot.Local->PingSamples, 5);
        EXPECT_EQ(snapshot.Local->PingMedianMs, 0.0) << "pongs come back without virtual time passing";
        EXPECT_EQ(snapshot.Local->NatTestStatus, "completed");
        EXPECT_EQ(snapshot.Local->Ipv6TestStatus, "verified");
        EXPECT_EQ(snapshot.Remote->LocalPort, side == &m_a ? 40001 : 40000);
        EXPECT_EQ(snapshot.Remote->PingSamples, 5);
        EXPECT_EQ(snapshot.Remote->Ipv6TestStatus, "verified");
        EXPECT_EQ(snapshot.Connection->LocalIpAddress, "127.0.0.1");
        EXPECT_EQ(side->ProbeRuns, 1);

        // Results numbered 0, 1, 2, ... with exactly one final one, the last.
        const auto results = OfKind(*side, "result");
        ASSERT_GE(results.size(), 3u);
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].Sequence, static_cast<int>(i));
            EXPECT_EQ(results[i].Complete, i + 1 == results.size());
            EXPECT_EQ(results[i].RunId, results[0].RunId);
        }
        EXPECT_EQ(OfKind(*side, "ping").size(), 5u);
        EXPECT_EQ(OfKind(*side, "pong").size(), 5u);
        EXPECT_TRUE(OfKind(*side, "cancel").empty());
    }
    EXPECT_EQ(m_a.Sent.front().Kind, "request");
    EXPECT_EQ(m_b.Sent.front().Kind, "accepted");
    EXPECT_EQ(m_b.Sent.front().RunId, m_a.Sent.front().RunId);
    ASSERT_TRUE(m_a.Sent.front().RunStartedAtUtc);
    EXPECT_EQ(m_b.Session->Snapshot().RunStartedAtUtc, m_a.Sent.front().RunStartedAtUtc)
        << "the requested side takes the requester's start";
    // Five pings 150 ms apart on each side, then the run ends: well inside the budget.
    EXPECT_LT(m_time.Clock->Elapsed(), std::chrono::seconds(2));
}

TEST_F(DiagnosticsPair, SimultaneousRequestsAreBothRejectedAsBusy) {
    const Task<void> a = m_a.Session->RunAsync();
    const Task<void> b = m_b.Session->RunAsync();
    ASSERT_TRUE(RunUntilIdle(a));
    ASSERT_TRUE(m_time.RunUntil([&] { return b.IsCompleted(); }));
    for (Side* side : {&m_a, &m_b}) {
        SCOPED_TRACE(side->Name);
        const auto snapshot = side->Session->Snapshot();
        EXPECT_EQ(snapshot.State, State::Failed);
        EXPECT_EQ(snapshot.StopReason, Reason::Busy);
        EXPECT_EQ(snapshot.Message, "The peer is busy. Pause the transfer or try again later.");
        const auto rejected = OfKind(*side, "rejected");
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].Error, "busy");
        EXPECT_TRUE(OfKind(*side, "cancel").empty()) << "a rejected run sends nothing more";
    }
}

TEST_F(DiagnosticsPair, RequestOfAnotherVersionIsRejectedAsUnsupported) {
    m_a.Filter = [](ConnectionDiagnosticsMessage& m) {
        if (m.Kind == "request") m.Version = 2;
        return true;
    };
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(RunUntilIdle(run));
    const auto snapshot = m_a.Session->Snapshot();
    EXPECT_EQ(snapshot.State, State::Failed);
    EXPECT_EQ(snapshot.StopReason, Reason::Unsupported);
    EXPECT_EQ(snapshot.Message, "The peer does not support this diagnostics version.");
    ASSERT_EQ(m_b.Sent.size(), 1u);
    EXPECT_EQ(m_b.Sent[0].Kind, "rejected");
    EXPECT_EQ(m_b.Sent[0].Error, "unsupported_version");
    EXPECT_EQ(m_b.Session->Snapshot().State, State::Idle);
}

TEST_F(DiagnosticsPair, SilentPeerFailsAfterTwoSeconds) {
    m_a.Filter = [](ConnectionDiagnosticsMessage&) { return false; };
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_time.Clock->Elapsed(), std::chrono::seconds(2));
    const auto snapshot = m_a.Session->Snapshot();
    EXPECT_EQ(snapshot.State, State::Failed);
    EXPECT_EQ(snapshot.StopReason, Reason::TimedOut);
    EXPECT_EQ(snapshot.Message, "Peer did not respond. It may need an update, or you can try again.");
    ASSERT_EQ(m_a.Sent.size(), 2u);
    EXPECT_EQ(m_a.Sent[1].Kind, "cancel");
    EXPECT_FALSE(m_a.Sent[1].Error);
    EXPECT_TRUE(snapshot.CanRun);
}

TEST_F(DiagnosticsPair, PeerWithoutFinalResultTimesOutAfterTheBudget) {
    m_b.Filter = [](ConnectionDiagnosticsMessage& m) { return !(m.Kind == "result" && m.Complete); };
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_time.Clock->Elapsed(), std::chrono::seconds(10));
    const auto snapshot = m_a.Session->Snapshot();
    EXPECT_EQ(snapshot.State, State::Failed);
    EXPECT_EQ(snapshot.StopReason, Reason::TimedOut);
    EXPECT_EQ(snapshot.Message, kTimedOut);
    ASSERT_TRUE(snapshot.Remote) << "what the peer reported so far stays";
    EXPECT_EQ(snapshot.Remote->NatTestStatus, "completed");
    const auto cancels = OfKind(m_a, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_FALSE(cancels[0].Error);
    // The peer had our final result and finished long before; the late cancel is for a run it no longer has.
    ASSERT_TRUE(m_time.RunUntil([&] { return m_b.Session->Snapshot().CanRun; }));
    EXPECT_EQ(m_b.Session->Snapshot().State, State::Ready);
}

TEST_F(DiagnosticsPair, TransferSuspensionStopsBothSidesWithBusy) {
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_b.Session->Snapshot().Message == kChecking; }));

    std::optional<ConnectionDiagnosticsSession::Reservation> reservation;
    asio::co_spawn(m_time.Executor(), m_b.Session->SuspendForTransferAsync(),
                   [&](std::exception_ptr e, ConnectionDiagnosticsSession::Reservation r) {
                       ASSERT_FALSE(e);
                       reservation.emplace(std::move(r));
                   });
    ASSERT_TRUE(m_time.RunUntil([&] { return reservation.has_value() && run.IsCompleted(); }));
    for (Side* side : {&m_a, &m_b}) {
        SCOPED_TRACE(side->Name);
        const auto snapshot = side->Session->Snapshot();
        EXPECT_EQ(snapshot.State, State::Cancelled);
        EXPECT_EQ(snapshot.StopReason, Reason::Busy);
        EXPECT_EQ(snapshot.Message, kStopped);
    }
    const auto cancels = OfKind(m_b, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].Error, "busy");
    EXPECT_FALSE(m_b.Session->Snapshot().CanRun);

    // While suspended a local run is refused without a message.
    const size_t sentBefore = m_b.Sent.size();
    const Task<void> refused = m_b.Session->RunAsync();
    EXPECT_TRUE(refused.IsCompleted());
    EXPECT_EQ(m_b.Session->Snapshot().State, State::Failed);
    EXPECT_EQ(m_b.Session->Snapshot().Message, "Pause the transfer or wait until it finishes on both devices.");
    EXPECT_EQ(m_b.Session->Snapshot().StopReason, Reason::Busy);
    EXPECT_EQ(m_b.Sent.size(), sentBefore);
    // The peer's request is answered busy.
    const Task<void> again = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return again.IsCompleted(); }));
    EXPECT_EQ(m_a.Session->Snapshot().StopReason, Reason::Busy);
    EXPECT_EQ(OfKind(m_b, "rejected").back().Error, "busy");

    reservation->Dispose();
    reservation->Dispose();
    EXPECT_TRUE(m_b.Session->Snapshot().CanRun);
}

TEST_F(DiagnosticsPair, UserCancelThenSuspensionKeepsCancelled) {
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_a.Session->Snapshot().Message == kChecking; }));
    bool cancelled = false;
    asio::co_spawn(m_time.Executor(), m_a.Session->CancelAsync(), [&](std::exception_ptr) { cancelled = true; });
    std::optional<ConnectionDiagnosticsSession::Reservation> reservation;
    asio::co_spawn(
        m_time.Executor(), m_a.Session->SuspendForTransferAsync(),
        [&](std::exception_ptr, ConnectionDiagnosticsSession::Reservation r) { reservation.emplace(std::move(r)); });
    ASSERT_TRUE(m_time.RunUntil([&] { return cancelled && reservation && run.IsCompleted(); }));
    EXPECT_EQ(m_a.Session->Snapshot().State, State::Cancelled);
    EXPECT_EQ(m_a.Session->Snapshot().StopReason, Reason::Cancelled);
    EXPECT_FALSE(OfKind(m_a, "cancel").back().Error);
    ASSERT_TRUE(m_time.RunUntil(
        [&] { return !m_b.Session->Snapshot().Message || m_b.Session->Snapshot().Message == kStopped; }));
    EXPECT_EQ(m_b.Session->Snapshot().StopReason, Reason::Cancelled);
}

TEST_F(DiagnosticsPair, EndOfLifetimeCancelsTheRun) {
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_a.Session->Snapshot().Message == kChecking; }));
    m_a.Lifetime.Cancel();
    ASSERT_TRUE(m_time.RunUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_a.Session->Snapshot().State, State::Cancelled);
    EXPECT_EQ(m_a.Session->Snapshot().StopReason, Reason::Cancelled);
    EXPECT_FALSE(m_a.Session->Snapshot().CanRun);
}

// The requested side driven by hand: a fake requester feeds it messages.
class DiagnosticsResponder : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionDiagnosticsSession::Collaborators c;
        c.Eligible = [] { return true; };
        c.BuildBaseReport = [] { return ConnectionDiagnostics{}; };
        c.CollectProbes = [](ConnectionDiagnostics report, DiagnosticsProgress,
                             CancellationToken token) -> asio::awaitable<ConnectionDiagnostics> {
            // Never returns on its own: the measurement window ends it.
            TaskCompletionSource<void> never;
            co_await never.GetTask().WaitAsync(token);
            co_return report;
        };
        c.Send = [this](ConnectionDiagnosticsMessage m) -> asio::awaitable<void> {
            m_sent.push_back(std::move(m));
            co_return;
        };
        m_session = ConnectionDiagnosticsSession::Create(m_time.Executor(), std::move(c), m_time.Clock);
        m_session->Changed.Add([this] { ++m_changed; });
        Deliver(Message("request"));
        ASSERT_EQ(m_session->Snapshot().State, State::Running);
    }

    ConnectionDiagnosticsMessage Message(std::string kind, int sequence = 0) const {
        ConnectionDiagnosticsMessage m;
        m.RunId = m_runId;
        m.Kind = std::move(kind);
        m.Sequence = sequence;
        return m;
    }

    ConnectionDiagnosticsMessage Result(int sequence, int localPort, bool complete = false) const {
        auto m = Message("result", sequence);
        m.Report = ConnectionDiagnostics{};
        m.Report->LocalPort = localPort;
        m.Complete = complete;
        return m;
    }

    void Deliver(ConnectionDiagnosticsMessage m) {
        bool done = false;
        asio::co_spawn(m_time.Executor(), m_session->HandleAsync(std::move(m)), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done = true;
        });
        m_time.Settle();
        ASSERT_TRUE(done);
    }

    VirtualTime m_time;
    Guid m_runId = Guid::NewGuid();
    std::shared_ptr<ConnectionDiagnosticsSession> m_session;
    std::vector<ConnectionDiagnosticsMessage> m_sent;
    int m_changed = 0;
};

TEST_F(DiagnosticsResponder, KeepsOnlyNewerResultsAndCompletesOnTheFinalOne) {
    Deliver(Result(0, 1000));
    EXPECT_EQ(m_session->Snapshot().Remote->LocalPort, 1000);
    Deliver(Result(2, 1002));
    const int changedBefore = m_changed;
    Deliver(Result(1, 1001, /*complete=*/true));
    EXPECT_EQ(m_session->Snapshot().Remote->LocalPort, 1002) << "an older result is dropped";
    EXPECT_EQ(m_changed, changedBefore) << "a dropped result raises nothing";
    auto noReport = Message("result", 7);
    Deliver(noReport);
    EXPECT_EQ(m_session->Snapshot().Remote->LocalPort, 1002);

    // The window ends the measurement; the old complete result did not finish the run, so it waits for more.
    m_time.RunFor(std::chrono::seconds(6));
    EXPECT_EQ(m_session->Snapshot().State, State::Running);
    Deliver(Result(3, 1003, /*complete=*/true));
    ASSERT_TRUE(m_time.RunUntil([&] { return m_session->Snapshot().CanRun; }));
    EXPECT_EQ(m_session->Snapshot().State, State::Ready);
    EXPECT_EQ(m_session->Snapshot().Remote->LocalPort, 1003);
}

TEST_F(DiagnosticsResponder, SanitisesReceivedLatencyValues) {
    struct Case {
        int samples;
        std::optional<double> median;
        int expectedSamples;
        std::optional<double> expectedMedian;
    };
    const Case cases[] = {
        {9, -1.0, 5, std::nullopt},
        {-3, std::numeric_limits<double>::infinity(), 0, std::nullopt},
        {2, std::numeric_limits<double>::quiet_NaN(), 2, std::nullopt},
        {3, 0.0, 3, 0.0},
        {5, 12.5, 5, 12.5},
    };
    int sequence = 0;
    for (const auto& c : cases) {
        auto m = Result(sequence++, 1);
        m.Report->PingSamples = c.samples;
        m.Report->PingMedianMs = c.median;
        Deliver(m);
        const auto remote = m_session->Snapshot().Remote;
        ASSERT_TRUE(remote);
        EXPECT_EQ(remote->PingSamples, c.expectedSamples) << c.samples;
        EXPECT_EQ(remote->PingMedianMs, c.expectedMedian) << c.samples;
    }
}

TEST_F(DiagnosticsResponder, AnswersPingsInRangeOnlyAndIgnoresStrangers) {
    const size_t before = m_sent.size();
    const int changedBefore = m_changed;
    for (int sequence : {-1, 5, 4, 0}) {
        Deliver(Message("ping", sequence));
    }
    std::vector<int> pongs;
    for (size_t i = before; i < m_sent.size(); ++i) {
        if (m_sent[i].Kind == "pong") pongs.push_back(m_sent[i].Sequence);
    }
    EXPECT_EQ(pongs, (std::vector<int>{4, 0}));

    auto otherRun = Result(10, 99);
    otherRun.RunId = Guid::NewGuid();
    Deliver(otherRun);
    auto otherVersion = Result(11, 99);
    otherVersion.Version = 2;
    Deliver(otherVersion);
    auto zeroRun = Result(12, 99);
    zeroRun.RunId = Guid();
    Deliver(zeroRun);
    Deliver(Message("unknown"));
    EXPECT_FALSE(m_session->Snapshot().Remote);
    EXPECT_EQ(m_changed, changedBefore) << "ignored messages and pings raise nothing";

    // A second request while a run is current is refused as busy.
    auto second = Message("request");
    second.RunId = Guid::NewGuid();
    Deliver(second);
    EXPECT_EQ(m_sent.back().Kind, "rejected");
    EXPECT_EQ(m_sent.back().Error, "busy");
    EXPECT_EQ(m_sent.back().RunId, second.RunId);
}

TEST_F(DiagnosticsResponder, RunStartComesFromTheFirstReportWhenTheRequestHadNone) {
    EXPECT_FALSE(m_session->Snapshot().RunStartedAtUtc);
    auto m = Result(0, 1);
    m.Report->CollectedAtUtc = DateTimeOffset{testkit::ManualClock::kStartTicks, 60};
    Deliver(m);
    EXPECT_EQ(m_session->Snapshot().RunStartedAtUtc, m.Report->CollectedAtUtc);
}

TEST_F(DiagnosticsResponder, ResetForgetsTheRunAndItsReports) {
    Deliver(Result(0, 1));
    m_session->Reset();
    const auto snapshot = m_session->Snapshot();
    EXPECT_EQ(snapshot.State, State::Idle);
    EXPECT_FALSE(snapshot.Message);
    EXPECT_FALSE(snapshot.Remote);
    EXPECT_FALSE(snapshot.Local);
    EXPECT_TRUE(snapshot.CanRun);
    Deliver(Result(1, 2));
    EXPECT_FALSE(m_session->Snapshot().Remote) << "results of the forgotten run are dropped";
    m_time.RunUntil([] { return false; }, std::chrono::seconds(15));
    EXPECT_EQ(m_session->Snapshot().State, State::Idle) << "the forgotten run winds down without touching the state";
}

}  // namespace
}  // namespace brevantix

namespace brevantix {
namespace {

using testing::DiagnosticsPair;

TEST_F(DiagnosticsPair, SecondRunWhileOneIsCurrentChangesNothing) {
    m_a.Filter = [](ConnectionDiagnosticsMessage&) { return false; };
    const Task<void> first = m_a.Session->RunAsync();
    const int changed = m_a.ChangedCount;
    const auto before = m_a.Session->Snapshot();
    const Task<void> second = m_a.Session->RunAsync();
    EXPECT_TRUE(second.IsCompleted());
    EXPECT_FALSE(second == first);
    EXPECT_EQ(m_a.ChangedCount, changed);
    EXPECT_EQ(m_a.Session->Snapshot(), before);
}

TEST_F(DiagnosticsPair, RejectionWithoutAReasonCountsAsBusy) {
    m_b.Filter = [](ConnectionDiagnosticsMessage& m) {
        if (m.Kind == "rejected") m.Error.reset();
        return true;
    };
    m_b.Eligible = false;
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_a.Session->Snapshot().StopReason, ConnectionDiagnosticsStopReason::Busy);
    EXPECT_EQ(m_a.Session->Snapshot().Message, "The peer is busy. Pause the transfer or try again later.");
}

TEST_F(DiagnosticsPair, EligibilityLostDuringARunStopsItWithBusy) {
    const Task<void> run = m_a.Session->RunAsync();
    ASSERT_TRUE(m_time.RunUntil([&] { return m_a.Session->Snapshot().Local.has_value(); }));
    m_a.Eligible = false;
    m_a.Session->NotifyEligibilityChanged();
    ASSERT_TRUE(m_time.RunUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(m_a.Session->Snapshot().State, ConnectionDiagnosticsState::Cancelled);
    EXPECT_EQ(m_a.Session->Snapshot().StopReason, ConnectionDiagnosticsStopReason::Busy);
    ASSERT_TRUE(
        m_time.RunUntil([&] { return m_b.Session->Snapshot().StopReason == ConnectionDiagnosticsStopReason::Busy; }));
    EXPECT_EQ(m_b.Session->Snapshot().State, ConnectionDiagnosticsState::Cancelled);
}

}  // namespace
}  // namespace brevantix
