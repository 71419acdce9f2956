#pragma once
// Two diagnostics sessions wired to each other on virtual time: what one sends reaches the other a moment later
// unless the side's filter drops it. Probes and base reports are fakes.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::testing {

namespace diag_asio = boost::asio;

// One side of a simulated pair: a session whose messages go to the other side through a filter.
struct Side {
    std::string Name;
    std::shared_ptr<ConnectionDiagnosticsSession> Session;
    CancellationSource Lifetime;
    bool Eligible = true;
    Side* Peer = nullptr;
    // Decides whether a sent message reaches the peer; may rewrite it.
    std::function<bool(ConnectionDiagnosticsMessage&)> Filter;
    std::vector<ConnectionDiagnosticsMessage> Sent;
    int ChangedCount = 0;
    int ProbeRuns = 0;
};

class DiagnosticsPair : public ::testing::Test {
public:
    void SetUp() override {
        Init(m_a, "a");
        Init(m_b, "b");
        m_a.Peer = &m_b;
        m_b.Peer = &m_a;
    }

    void Init(Side& side, std::string name) {
        side.Name = std::move(name);
        ConnectionDiagnosticsSession::Collaborators c;
        c.Eligible = [&side] { return side.Eligible; };
        auto clock = m_time.Clock;
        c.BuildBaseReport = [&side, clock] {
            ConnectionDiagnostics report;
            report.CollectedAtUtc = clock->UtcNow();
            report.InterfaceType = "ethernet";
            report.TransportFamily = "ipv4";
            report.LocalPort = side.Name == "a" ? 40000 : 40001;
            return report;
        };
        c.CollectProbes = [&side](ConnectionDiagnostics report, DiagnosticsProgress progress,
                                  CancellationToken) -> diag_asio::awaitable<ConnectionDiagnostics> {
            ++side.ProbeRuns;
            report.NatTestStatus = "completed";
            report.NatType = "No NAT observed";
            (void)progress(report);
            report.Ipv6TestStatus = "verified";
            co_return report;
        };
        auto executor = m_time.Executor();
        c.Send = [&side, executor](ConnectionDiagnosticsMessage message) -> diag_asio::awaitable<void> {
            side.Sent.push_back(message);
            if (side.Filter && !side.Filter(message)) {
                co_return;
            }
            // Delivered later, as over a network.
            Side* peer = side.Peer;
            diag_asio::post(executor, [peer, executor, message = std::move(message)]() mutable {
                Spawn(executor, peer->Session->HandleAsync(std::move(message)), "deliver");
            });
            co_return;
        };
        c.Lifetime = side.Lifetime.Token();
        c.ReadLiveFacts = [] { return ConnectionLiveFacts{false, "ipv4", "127.0.0.1", "127.0.0.1"}; };
        side.Session = ConnectionDiagnosticsSession::Create(m_time.Executor(), std::move(c), m_time.Clock);
        side.Session->Changed.Add([&side] { ++side.ChangedCount; });
    }

    static std::vector<ConnectionDiagnosticsMessage> OfKind(const Side& side, std::string_view kind) {
        std::vector<ConnectionDiagnosticsMessage> out;
        for (const auto& m : side.Sent) {
            if (m.Kind == kind) out.push_back(m);
        }
        return out;
    }

    bool RunUntilIdle(const Task<void>& task) {
        return m_time.RunUntil(
            [&] { return task.IsCompleted() && m_a.Session->Snapshot().CanRun && m_b.Session->Snapshot().CanRun; });
    }

    testkit::VirtualTime m_time;
    Side m_a;
    Side m_b;
};

}  // namespace brevantix::testing
