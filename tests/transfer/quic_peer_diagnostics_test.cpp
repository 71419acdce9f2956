/*
 * Runs a connection test between two connected sessions and checks what each side then reports
 * about itself and about the other. A shared coturn server on loopback serves as the probe target
 * for both sides, so no outside network is needed. The tests follow the diagnostics texts through
 * the control channel into each session's snapshot, and check that such texts do not show up among
 * the ordinary received ones. State reached on the far side is awaited through the session's
 * change event, while state on the calling side is read directly. The last test covers what opens
 * and closes the gate for a run.
 */
#include <gtest/gtest.h>

#include "engine/net/connection_diagnostics.hpp"
#include "tests/net/coturn_server.hpp"
#include "tests/transfer/peer_fixture.hpp"

namespace brevantix::testing {
namespace {

using namespace std::chrono_literals;

class QuicPeerDiagnosticsTest : public PeerPairTest {
protected:
    // The pair is connected before the probe settings are replaced, so these apply to sessions
    // that are already up. Two probe addresses are always given: without IPv6 the second one
    // repeats the IPv4 address.
    void SetUp() override {
        Connect();
        auto& coturn = CoturnServer::Shared();
        const std::string port = std::to_string(coturn.Port());
        for (auto* peer : {&m_client, &m_server}) {
            (*peer)->SetProbeSettings({"127.0.0.1:" + port, coturn.HasIpv6() ? "[::1]:" + port : "127.0.0.1:" + port});
        }
    }

    // Waits until `done` holds for the session's snapshot. The handler owns what it touches: a raise already
    // under way may still call it after it was removed.
    static bool WaitFor(const std::shared_ptr<ConnectionDiagnosticsSession>& session,
                        const std::function<bool(const ConnectionDiagnosticsSnapshot&)>& done) {
        struct Signal {
            std::mutex Mutex;
            std::condition_variable Changed;
            int Count = 0;
        };
        auto signal = std::make_shared<Signal>();
        const auto id = session->Changed.Add([signal] {
            std::lock_guard lock(signal->Mutex);
            ++signal->Count;
            signal->Changed.notify_all();
        });
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        bool ok = false;
        for (;;) {
            int seen = 0;
            {
                // The count is taken before the snapshot. A change raised between reading the
                // snapshot and starting to wait makes `Count` differ from `seen`, so the wait
                // below returns at once and that change is not missed.
                std::lock_guard lock(signal->Mutex);
                seen = signal->Count;
            }
            // The snapshot is read without the signal's lock held.
            if (done(session->Snapshot())) {
                ok = true;
                break;
            }
            std::unique_lock lock(signal->Mutex);
            // The deadline is fixed once before the loop, so changes that do not satisfy `done` do
            // not restart the 30-second style limit of `kWait`. False here means that nothing
            // changed by then.
            if (!signal->Changed.wait_until(lock, deadline, [&] { return signal->Count != seen; })) {
                break;
            }
        }
        session->Changed.Remove(id);
        return ok;
    }

    static bool IsDiagnostics(const std::string& text) { return text.starts_with("DIAGNOSTICS:"); }
};

TEST_F(QuicPeerDiagnosticsTest, ConnectedPeersRunATestOverTheControlChannel) {
    m_client->SetDiagnosticsListenerPorts(UdpPortPool::Parse("40000-40004"));
    m_server->SetPortFallbackMessage("Port 40000 was busy.");
    const auto client = m_client->Diagnostics();
    EXPECT_EQ(client, m_client->Diagnostics()) << "one session per peer";
    EXPECT_TRUE(client->Snapshot().CanRun);

    const Task<void> run = client->RunAsync();
    Await(Executor(), run.WaitAsync());
    const auto server = m_server->Diagnostics();
    // The client's run being complete says nothing about how far the server's session has come, so
    // its Ready state is awaited separately before its snapshot is compared.
    ASSERT_TRUE(WaitFor(server, [](const auto& s) { return s.State == ConnectionDiagnosticsState::Ready; }));

    const auto snapshot = client->Snapshot();
    EXPECT_EQ(snapshot.State, ConnectionDiagnosticsState::Ready) << snapshot.Message.value_or("");
    ASSERT_TRUE(snapshot.Connection);
    // The client's socket is bound to the any-address: the connection reports that as its local address.
    EXPECT_EQ(snapshot.Connection->LocalIpAddress, m_client->Connection()->LocalEndPoint().Address.to_string());
    EXPECT_EQ(snapshot.Connection->RemoteIpAddress, "127.0.0.1");
    EXPECT_EQ(snapshot.Connection->TransportFamily, "ipv4");
    EXPECT_FALSE(snapshot.Connection->RelayUsed);
    ASSERT_TRUE(snapshot.Local && snapshot.Remote);
    EXPECT_EQ(snapshot.Local->TransportFamily, "ipv4");
    EXPECT_EQ(snapshot.Local->LocalPort, m_client->Connection()->LocalEndPoint().Port);
    EXPECT_EQ(snapshot.Local->PreferredListenerPorts, "40000-40004");
    EXPECT_EQ(snapshot.Local->NatTestStatus, "completed");
    EXPECT_EQ(snapshot.Local->NatType, "No NAT observed");
    EXPECT_EQ(snapshot.Local->PingSamples, 5);
    ASSERT_TRUE(snapshot.Local->PingMedianMs);
    EXPECT_GE(*snapshot.Local->PingMedianMs, 0.0);
    EXPECT_EQ(snapshot.Remote->LocalPort, m_server->Connection()->LocalEndPoint().Port);
    EXPECT_EQ(snapshot.Remote->PortFallback, "Port 40000 was busy.");
    EXPECT_EQ(snapshot.Remote->NatType, "No NAT observed");
    // The ports set on the client travel to the server: the same text stands in the client's local
    // facts and in the server's remote ones.
    EXPECT_EQ(server->Snapshot().Remote->PreferredListenerPorts, "40000-40004");
    const auto serverLocal = server->Snapshot().Local;
    ASSERT_TRUE(serverLocal);
    EXPECT_EQ(server->Snapshot().Connection->LocalIpAddress,
              m_server->Connection()->LocalEndPoint().Address.to_string());

    for (auto* peer : {&m_client, &m_server}) {
        for (const auto& text : (*peer)->Received()) EXPECT_FALSE(IsDiagnostics(text)) << "routed past diagnostics";
    }
}

TEST_F(QuicPeerDiagnosticsTest, OversizedTextIsIgnoredAndTheLimitItselfIsRead) {
    const auto server = m_server->Diagnostics();
    ConnectionDiagnosticsMessage request;
    request.RunId = Guid::NewGuid();
    request.Kind = "request";
    const std::string json = CoreJsonContext::Default().Serialize(request);
    auto text = [&](size_t length) {
        std::string body = json;
        // The prefix "DIAGNOSTICS:" has 12 characters, so the body is padded to `length - 12`: for
        // 16384 the body has 16372 and the whole text exactly 16384. Blanks between JSON tokens
        // keep the body valid, so only its size can cause a refusal. `length` must be at least the
        // JSON size plus 12, or the unsigned subtraction wraps.
        body.insert(1, length - json.size() - 12, ' ');  // blanks after the opening brace
        return "DIAGNOSTICS:" + body;
    };
    Await(Executor(), m_client->QueueControlMessage(text(16385)).WaitAsync());
    Await(Executor(), m_client->QueueControlMessage("DIAGNOSTICS:{not json").WaitAsync());
    // Control texts arrive in order, so once this ordinary text is recorded the two bad ones
    // before it have arrived too.
    Await(Executor(), m_client->QueueControlMessage("after").WaitAsync());
    ASSERT_TRUE(m_server->WaitForReceived(1));
    EXPECT_EQ(m_server->Received(), std::vector<std::string>{"after"});
    EXPECT_EQ(server->Snapshot().State, ConnectionDiagnosticsState::Idle);

    Await(Executor(), m_client->QueueControlMessage(text(16384)).WaitAsync());
    ASSERT_TRUE(WaitFor(server, [](const auto& s) { return s.State == ConnectionDiagnosticsState::Running; }));
    Await(Executor(), m_server->StopDiagnosticsAsync());
    EXPECT_EQ(server->Snapshot().State, ConnectionDiagnosticsState::Idle);
}

TEST_F(QuicPeerDiagnosticsTest, OwnersEligibilityTestAndDisconnectionGateTheSession) {
    std::atomic<bool> allowed{false};
    m_client->SetDiagnosticsEligibilityTest([&] { return allowed.load(); });
    const auto client = m_client->Diagnostics();
    EXPECT_FALSE(client->Snapshot().CanRun);
    // A refused run does not throw: the task completes, and the refusal shows as Failed with the
    // reason Busy.
    Await(Executor(), client->RunAsync().WaitAsync());
    EXPECT_EQ(client->Snapshot().State, ConnectionDiagnosticsState::Failed);
    EXPECT_EQ(client->Snapshot().StopReason, ConnectionDiagnosticsStopReason::Busy);
    allowed = true;
    EXPECT_TRUE(m_client->CanRunDiagnostics());

    // A transfer reservation closes the gate until it is released.
    auto hold = Await(Executor(), m_client->SuspendDiagnosticsAsync());
    EXPECT_FALSE(client->Snapshot().CanRun);
    hold.Dispose();
    EXPECT_TRUE(client->Snapshot().CanRun);

    // A relayed session says so in its live facts.
    ASSERT_TRUE(m_client->ReadLiveConnection());
    EXPECT_FALSE(m_client->ReadLiveConnection()->RelayUsed);
    m_client->SetIsRelayed(true);
    EXPECT_TRUE(m_client->ReadLiveConnection()->RelayUsed);
    // The route in the snapshot follows the relay flag without a new run.
    EXPECT_EQ(client->Snapshot().Connection->Route(), ConnectionRouteStatus::Relay);

    // Leaving the connected states resets the session.
    m_client->Fire(PeerTrigger::Disconnect);
    // The state is read straight after firing, with no wait: the reset has to be done by the time
    // `Fire` returns.
    EXPECT_EQ(client->Snapshot().State, ConnectionDiagnosticsState::Idle);
    EXPECT_FALSE(m_client->CanRunDiagnostics());
}

}  // namespace
}  // namespace brevantix::testing
