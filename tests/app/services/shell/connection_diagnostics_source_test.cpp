/*
 * Checks the small value object through which a diagnostics view reads, starts and cancels a
 * connection measurement. It is tested with plain callbacks, bound to a session, and bound to a
 * peer that owns a session. Two sources are equal when they lead to the same callbacks or the same
 * session, not when they merely behave alike. The session tests replace the network and the clock,
 * so a run stops at a known state and moves on only when the test cancels it.
 */
#include "app/services/shell/connection_diagnostics_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/async/worker_pool.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::testing::connection_diagnostics_source_test {
namespace {

namespace asio = boost::asio;

// Returns a task that is already completed, so the callback test can check IsCompleted at once
// without an executor.
Task<void> Done() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

TEST(ConnectionDiagnosticsSourceTest, OwnCallbacksAreCalledAndEqualityFollowsTheirIdentity) {
    int runs = 0;
    int cancels = 0;
    ConnectionDiagnosticsSnapshot snapshot;
    snapshot.State = ConnectionDiagnosticsState::Running;
    snapshot.Message = "Measuring";
    auto read = [&] { return snapshot; };
    auto run = [&] {
        ++runs;
        return Done();
    };
    auto cancel = [&] {
        ++cancels;
        return Done();
    };
    const ConnectionDiagnosticsSource source(read, run, cancel);

    EXPECT_EQ(source.Read(), snapshot);
    EXPECT_TRUE(source.Run().IsCompleted());
    EXPECT_TRUE(source.Cancel().IsCompleted());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cancels, 1);

    const ConnectionDiagnosticsSource copy = source;
    EXPECT_EQ(copy, source);
    // std::function objects cannot be compared with each other, so equality rests on an identity
    // made when the source is built. A copy shares it; a second source built from the same three
    // lambdas does not.
    EXPECT_NE(ConnectionDiagnosticsSource(read, run, cancel), source) << "separately built callbacks differ";

    EXPECT_EQ(source.ToString(),
              "ConnectionDiagnosticsSource { Read = std::function<ConnectionDiagnosticsSnapshot()>, "
              "Run = std::function<Task<void>()>, Cancel = std::function<Task<void>()> }");
    // An empty callback is refused at construction, not at the first call.
    EXPECT_THROW(ConnectionDiagnosticsSource(read, {}, cancel), std::invalid_argument);
    EXPECT_THROW(ConnectionDiagnosticsSource::ForPeer(nullptr), std::invalid_argument);
}

// A session whose peer never answers: a run stays in Requesting until it is cancelled (the acceptance wait runs on
// a manual clock that the test never advances).
class SessionSourceTest : public ::testing::Test {
protected:
    SessionSourceTest() : m_clock(std::make_shared<testkit::ManualClock>()) {
        ConnectionDiagnosticsSession::Collaborators c;
        // Always eligible, so a run passes the first check and goes on to ask the peer.
        c.Eligible = [] { return true; };
        c.BuildBaseReport = [] { return ConnectionDiagnostics{}; };
        c.CollectProbes = [](ConnectionDiagnostics report, DiagnosticsProgress, CancellationToken)
            -> asio::awaitable<ConnectionDiagnostics> { co_return report; };
        // Runs on the pool while the test thread reads through Sent, hence the lock. Recording the
        // kind is all it does; no reply ever comes back.
        c.Send = [this](ConnectionDiagnosticsMessage message) -> asio::awaitable<void> {
            std::lock_guard lock(m_mutex);
            m_sent.push_back(message.Kind);
            co_return;
        };
        c.ReadLiveFacts = [] { return std::nullopt; };
        m_session = ConnectionDiagnosticsSession::Create(m_pool.GetExecutor(), std::move(c), m_clock);
    }

    std::vector<std::string> Sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

    // Members are destroyed in reverse order. The mutex and the list come first so that they
    // outlive the pool and the session, whose Send callback reaches them through this.
    std::mutex m_mutex;
    std::vector<std::string> m_sent;
    WorkerPool m_pool{1};
    std::shared_ptr<testkit::ManualClock> m_clock;
    std::shared_ptr<ConnectionDiagnosticsSession> m_session;
};

TEST_F(SessionSourceTest, RunAndCancelDriveTheBoundSession) {
    const auto source = ConnectionDiagnosticsSource::ForSession(m_session, m_pool.GetExecutor());
    EXPECT_EQ(source, ConnectionDiagnosticsSource::ForSession(m_session, m_pool.GetExecutor()))
        << "two sources over one session are equal";

    const Task<void> run = source.Run();
    // Nothing is awaited between Run and this read, so Run must have set the state before it
    // returned.
    EXPECT_EQ(source.Read().State, ConnectionDiagnosticsState::Requesting);
    EXPECT_EQ(source.Read(), m_session->Snapshot());
    EXPECT_FALSE(run.IsCompleted());

    const Task<void> cancel = source.Cancel();
    testkit::RunAwaitable(m_pool.GetExecutor(), cancel.WaitAsync());
    EXPECT_TRUE(run.IsCompleted()) << "the run has wound down when the cancellation ends";
    const auto stopped = source.Read();
    EXPECT_EQ(stopped.State, ConnectionDiagnosticsState::Cancelled);
    EXPECT_EQ(stopped.StopReason, ConnectionDiagnosticsStopReason::Cancelled);
    const auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    // The request has to be the first message. The cancel may stand anywhere in the list, so
    // further messages between them would not fail the test.
    EXPECT_EQ(sent.front(), diagnostics_kind::Request);
    EXPECT_NE(std::find(sent.begin(), sent.end(), diagnostics_kind::Cancel), sent.end())
        << "the peer is told about the cancellation";
}

// A peer that is never connected here; its StopAsync has nothing to wind down and finishes at
// once.
class IdlePeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;
    asio::awaitable<void> StopAsync() override { co_return; }
};

TEST(ConnectionDiagnosticsSourceTest, ForPeerBindsToThePeersOneSession) {
    WorkerPool pool(1);
    const auto peer = std::make_shared<IdlePeer>(quic::SessionCertificate::CreateSelfSigned(), pool.GetExecutor());
    const auto source = ConnectionDiagnosticsSource::ForPeer(peer);
    EXPECT_EQ(source, ConnectionDiagnosticsSource::ForPeer(peer));

    // Without a connection the session refuses the run and says why.
    testkit::RunAwaitable(pool.GetExecutor(), source.Run().WaitAsync());
    const auto snapshot = source.Read();
    // The source has no state of its own: it shows the same snapshot as the session that the peer
    // hands out.
    EXPECT_EQ(snapshot, peer->Diagnostics()->Snapshot());
    EXPECT_EQ(snapshot.State, ConnectionDiagnosticsState::Failed);
    // The presence of a reason is checked, not its wording.
    EXPECT_TRUE(snapshot.Message.has_value());
}

}  // namespace
}  // namespace brevantix::testing::connection_diagnostics_source_test
