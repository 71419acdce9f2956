#pragma once
// The owner's project runtime hosting a project on the stand-in's hub service, and a small member harness: the
// member's hub signaling, the ladder and the catalog client over loopback, with an inbox of the control messages
// the member receives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/visitor/hub_client_signaling.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/connect/loopback_ladder.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"


namespace brevantix::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
inline const std::string kServerCode(64, 'C');
inline constexpr auto kWait = std::chrono::seconds(60);

// What an event handler of a test reaches. A raise already running may still call a handler just removed, so the
// handler shares this with the waiter instead of pointing into the waiter's frame or fixture, which may be gone.
struct ChangeSignal {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::uint64_t Generation = 0;

    void Notify() {
        std::lock_guard lock(Mutex);
        ++Generation;
        Changed.notify_all();
    }

    // Asks `done` after every change, without holding Mutex: the runtime raises its changes while holding its own
    // locks, which `done` may take.
    bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(Mutex);
                seen = Generation;
            }
            if (done()) return true;
            std::unique_lock lock(Mutex);
            if (!Changed.wait_until(lock, deadline, [&] { return Generation != seen; })) {
                lock.unlock();
                return done();
            }
        }
    }
};

// The control messages one member received, in order.
struct Inbox {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Messages;

    void Add(const std::string& message) {
        std::lock_guard lock(Mutex);
        Messages.push_back(message);
        Changed.notify_all();
    }
    std::vector<std::string> WithPrefix(std::string_view prefix) {
        std::lock_guard lock(Mutex);
        std::vector<std::string> found;
        for (const auto& message : Messages) {
            if (std::string_view(message).starts_with(prefix)) found.push_back(message);
        }
        return found;
    }
    bool WaitFor(std::string_view prefix, size_t count) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, 30s, [&] {
            return std::count_if(Messages.begin(), Messages.end(),
                                 [&](const auto& m) { return std::string_view(m).starts_with(prefix); }) >=
                   static_cast<std::ptrdiff_t>(count);
        });
    }
};

// Holds the runtime's probes of one kind ("resolve", "allowed", "write") of upload destinations where a test asks,
// as a hung share would, until released.
struct DestinationProbes {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::optional<std::string> Held;
    int Waiting = 0;

    void Enter(std::string_view probe) {
        std::unique_lock lock(Mutex);
        if (!Held || *Held != probe) return;
        ++Waiting;
        Changed.notify_all();
        Changed.wait(lock, [&] { return !Held; });
        --Waiting;
    }
    void Hold(std::string probe) {
        std::lock_guard lock(Mutex);
        Held = std::move(probe);
    }
    void Release() {
        std::lock_guard lock(Mutex);
        Held.reset();
        Changed.notify_all();
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, 30s, [&] { return Waiting > 0; });
    }
};

// What a test changes of the fixture: the runtime's dependencies before the runtime is made, and more sign-ins.
struct HubRuntimeTuning {
    std::function<void(HubProjectRuntime::Dependencies&)> Runtime;
    std::map<std::string, standin::Identity> Tokens;
};

class HubRuntimeEndToEnd : public hub_test::HubCatalogTest {
protected:
    explicit HubRuntimeEndToEnd(const HubRuntimeTuning& tuning = {}) {
        standin::Options options;
        options.Tokens = tuning.Tokens;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        options.Tokens["stranger-tok"] = standin::Identity{4, "stranger@example.com", 5, "Elsewhere", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_owner = HubOwnerSignaling::Create(
            m_workers.GetExecutor(), m_standIn->WsBase(),
            [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
            },
            {});
        m_channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(m_owner, kServerCode);

        Files("big", 600);
        SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1)});
        // A transfer the owner removed while the member was away.
        m_removed = Guid::NewGuid();
        m_db.Exec("INSERT INTO HubTransferRemovals VALUES ('" + m_projectId.ToString() + "', '" +
                  m_memberId.ToString() + "', '" + m_removed.ToString() + "', 'Download', 't');");

        HubProjectRuntime::Dependencies deps;
        deps.Executor = m_workers.GetExecutor();
        deps.Members = ForMemberRepository(std::make_shared<const HubMemberRepository>(m_db.ConnectionString()));
        // The member's catalog loads only once the member listens: a peer drops hub messages until then.
        auto projects = std::make_shared<HubProjectRepository>(m_db.ConnectionString());
        projects->SetLoadStepHook([ready = m_memberListening.get_future().share()](std::string_view) {
            ready.wait_for(kWait);
        });
        deps.Projects = projects;
        deps.Channel = ForProjectChannel(m_channel);
        deps.Ladder = testkit::MakeLoopbackLadder(m_dir / "leases-owner");
        deps.StorageReader = &m_reader;
        deps.SettingsConnectionString = m_db.ConnectionString();
        deps.DestinationProbeHook = [probes = m_probes](std::string_view probe) { probes->Enter(probe); };
        if (tuning.Runtime) tuning.Runtime(deps);
        m_runtime = HubProjectRuntime::Create(m_projectId, deps);
        m_project = *Run(m_projects.GetProjectAsync(m_projectId));
        Run(m_runtime->StartAsync(m_project, {}));
        EXPECT_TRUE(Run(m_channel->WaitForOnlineAsync({})).IsOnline());
    }

    ~HubRuntimeEndToEnd() override {
        m_probes->Release();
        try {
            m_memberListening.set_value();
        } catch (const std::future_error&) {
            // already set by the join
        }
        m_catalogClient.reset();
        Run(m_runtime->StopAsync());
        if (m_memberTransport) Run(m_memberTransport->DisposeAsync());
        for (auto& member : m_visitors) Run(member->DisposeAsync());
        Run(m_owner->DisposeAsync());
        m_visitors.clear();
        m_runtime.reset();
        m_channel.reset();
        m_workers.Stop();
        m_standIn->Stop();
    }

    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kWait);
    }

    std::shared_ptr<HubClientSignaling> Knock(const std::string& token) {
        auto member = std::make_shared<HubClientSignaling>(m_workers.GetExecutor(), m_standIn->WsBase());
        m_visitors.push_back(member);
        EXPECT_TRUE(Run(member->ConnectAsync(m_channel->HubCode(), token, "MPK")).first);
        return member;
    }

    // The member joins, is accepted and connects; its peer's control messages go to the inbox.
    void JoinAsMember() {
        auto member = Knock("member-tok");
        ASSERT_TRUE(Run(member->JoinOutcomeTask().WaitAsync()).Accepted);
        auto ladder = testkit::MakeLoopbackLadder(m_dir / "leases-member");
        const auto result = Run(ladder->RunAsync(HubTransportRole::Client, member, "", {}, {}));
        ASSERT_TRUE(result.Connected) << result;
        m_memberTransport = result.Transport;
        auto peer = m_memberTransport->Peer();
        peer->OnHubControlMessage.Add([this](const std::string& message) { m_inbox.Add(message); });
        m_catalogClient = std::make_unique<HubFileCatalogClient>(peer);
        m_memberListening.set_value();
        ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
        ASSERT_TRUE(m_inbox.WaitFor("HUB_FS_INVALIDATED:", 1));  // the catalog is attached
    }

    // Monitoring changes are raised after every slot step, and when a transfer's row is settled.
    bool WaitForMonitoring(const std::function<bool()>& done) {
        const auto signal = std::make_shared<ChangeSignal>();
        const auto handler = m_runtime->MonitoringChanged().Add([signal] { signal->Notify(); });
        const bool ok = signal->WaitFor(done);
        m_runtime->MonitoringChanged().Remove(handler);
        return ok;
    }

    bool WaitUntil(const std::function<bool()>& done) {
        // Runtime changes are raised after every session step.
        const auto signal = std::make_shared<ChangeSignal>();
        const auto handler = m_runtime->RuntimeChanged().Add([signal] { signal->Notify(); });
        const bool ok = signal->WaitFor(done);
        m_runtime->RuntimeChanged().Remove(handler);
        return ok;
    }

    HubFileListResponse List(std::optional<std::string> parent, std::optional<std::string> continuation = {}) {
        return Run(m_catalogClient->ListAsync(std::move(parent), std::move(continuation), false, 30s, {}, {}));
    }

    // Pages through a linked folder; a listing that finds the folder still loading waits for its invalidation.
    std::vector<std::string> ListAll(const std::string& parent) {
        std::vector<std::string> names;
        std::optional<std::string> continuation;
        for (int attempt = 0; attempt < 20; ++attempt) {
            try {
                do {
                    const auto page = List(parent, continuation);
                    for (const auto& entry : *page.Entries) names.push_back(*entry.Name);
                    continuation = page.ContinuationToken;
                } while (continuation);
                return names;
            } catch (const std::exception&) {
                names.clear();
                continuation.reset();
                m_inbox.WaitFor("HUB_FS_INVALIDATED:", m_inbox.WithPrefix("HUB_FS_INVALIDATED:").size() + 1);
            }
        }
        return names;
    }

    // The summaries of the transfer outcome entries written so far, oldest first.
    std::vector<std::string> OutcomeSummaries() {
        return m_db.Column(
            "SELECT json_extract(PayloadJson, '$.Summary') FROM HubActivity WHERE EventKey LIKE "
            "'%/outcome' ORDER BY OccurredAtUtc, EventKey;");
    }

    std::shared_ptr<HubHostSession> OnlySession() {
        auto sessions = m_runtime->Sessions();
        return sessions.size() == 1 ? sessions[0] : nullptr;
    }

    const std::shared_ptr<DestinationProbes> m_probes = std::make_shared<DestinationProbes>();
    WorkerPool m_workers{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
    std::shared_ptr<HubProjectRuntime> m_runtime;
    HubProject m_project;
    Guid m_removed;
    std::vector<std::shared_ptr<HubClientSignaling>> m_visitors;
    std::shared_ptr<IHubLadderTransport> m_memberTransport;
    std::unique_ptr<HubFileCatalogClient> m_catalogClient;
    Inbox m_inbox;
    std::promise<void> m_memberListening;
};

}  // namespace brevantix::e2e
