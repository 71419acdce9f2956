// A member's visitor session against the owner's project runtime on the stand-in's hub service: the session joins
// with the project's Hub code, connects through the ladder (loopback candidates only), browses the project, keeps
// the joined hub's identity, and reconnects by itself when the owner drops the connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/services/hub/hub_owner_channel_port.hpp"
#include "app/services/hub/hub_owner_signaling.hpp"
#include "app/services/hub/hub_project_runtime.hpp"
#include "app/services/hub/hub_visitor_session.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "tests/e2e/hub_loopback_ladder.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(60);

class HubVisitorEndToEnd : public hub_test::HubCatalogTest {
protected:
    HubVisitorEndToEnd() {
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_owner = HubOwnerSignaling::Create(
            m_workers.GetExecutor(), m_standIn->WsBase(),
            [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
            },
            {});
        m_channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(m_owner, HubCode::NewServerCode());
        Files("shared", 12);
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Shared", Folder("shared"), 1)});

        HubProjectRuntime::Dependencies deps;
        deps.Executor = m_workers.GetExecutor();
        deps.Members = ForMemberRepository(std::make_shared<const HubMemberRepository>(m_db.ConnectionString()));
        deps.Projects = std::make_shared<HubProjectRepository>(m_db.ConnectionString());
        deps.Channel = ForProjectChannel(m_channel);
        deps.Ladder = LoopbackLadder(m_dir / "leases-owner");
        deps.StorageReader = &m_reader;
        deps.SettingsConnectionString = m_db.ConnectionString();
        m_runtime = HubProjectRuntime::Create(m_projectId, deps);
        Run(m_runtime->StartAsync(*Run(m_projects.GetProjectAsync(m_projectId)), {}));
        EXPECT_TRUE(Run(m_channel->WaitForOnlineAsync({})).IsOnline());

        m_hub = Run(m_joined.SaveAsync(m_channel->HubCode()));
        HubVisitorSession::Dependencies visitor;
        visitor.SignalingBaseUrl = m_standIn->WsBase();
        visitor.JoinedHubs = std::make_shared<const JoinedHubRepository>(m_db.ConnectionString());
        visitor.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> { co_return "member-tok"; };
        visitor.PublicKey = "MPK";
        visitor.Ladder = LoopbackLadder(m_dir / "leases-member");
        visitor.TokenInvalidated = [] {};
        visitor.Executor = m_workers.GetExecutor();
        visitor.SettingsConnectionString = m_db.ConnectionString();
        m_session = HubVisitorSession::Create(std::move(visitor));
        m_session->StateChanged.Add([this](const HubVisitorState& state) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(state);
            m_changed.notify_all();
        });
        m_runtime->RuntimeChanged().Add([this] {
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        });
    }

    ~HubVisitorEndToEnd() override {
        Run(m_session->DisposeAsync());
        Run(m_runtime->StopAsync());
        Run(m_owner->DisposeAsync());
        m_runtime.reset();
        m_channel.reset();
        m_workers.Stop();
        m_standIn->Stop();
    }

    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kWait);
    }
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            lock.unlock();
            const bool result = done();
            lock.lock();
            return result;
        });
    }
    size_t TimesBrowsing() {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_states.begin(), m_states.end(), HubVisitorState::Browsing));
    }

    // The root's entry names; a catalog still attaching is waited for through its first invalidation.
    std::vector<std::string> RootNames() {
        auto catalog = m_session->CatalogClient();
        if (!catalog) return {};
        for (int attempt = 0; attempt < 10; ++attempt) {
            try {
                const auto page = Run(catalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {}));
                std::vector<std::string> names;
                for (const auto& entry : *page.Entries) names.push_back(*entry.Name);
                return names;
            } catch (const std::exception&) {
                std::mutex mutex;
                std::condition_variable invalidated;
                bool seen = false;
                const auto handler = catalog->Invalidated.Add([&](const std::int32_t&) {
                    std::lock_guard lock(mutex);
                    seen = true;
                    invalidated.notify_all();
                });
                std::unique_lock lock(mutex);
                invalidated.wait_for(lock, 10s, [&] { return seen; });
                lock.unlock();
                catalog->Invalidated.Remove(handler);
            }
        }
        return {};
    }

    WorkerPool m_workers{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
    std::shared_ptr<HubProjectRuntime> m_runtime;
    JoinedHub m_hub;
    std::shared_ptr<HubVisitorSession> m_session;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HubVisitorState> m_states;
};

TEST_F(HubVisitorEndToEnd, AMemberJoinsBrowsesAndReconnectsByItselfWhenTheOwnerDropsIt) {
    m_session->Select(m_hub);
    ASSERT_TRUE(WaitUntil([&] { return m_session->State() == HubVisitorState::Browsing; }));
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
    EXPECT_EQ(RootNames(), std::vector<std::string>{"Shared"});
    EXPECT_EQ(m_session->ProjectName(), "Catalog");


    // The owner closes the member's connection: the session waits its first backoff and joins again.
    auto sessions = m_runtime->Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    Run(m_runtime->StopSessionAsync(sessions[0], "test_closed"));
    ASSERT_TRUE(WaitUntil([&] { return TimesBrowsing() >= 2; }));
    {
        std::lock_guard lock(m_mutex);
        const auto lost = std::find(m_states.begin(), m_states.end(), HubVisitorState::ReconnectDelay);
        ASSERT_NE(lost, m_states.end());
        EXPECT_EQ(*(lost + 1), HubVisitorState::Reconnecting);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
    EXPECT_EQ(RootNames(), std::vector<std::string>{"Shared"});

    Run(m_session->DeselectAsync());
    EXPECT_EQ(m_session->State(), HubVisitorState::Disconnected);
    EXPECT_EQ(m_session->CatalogClient(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 0; }));

    // The loop has ended: what it stored of the owner and the connection is there.
    const auto joined = Run(m_joined.ListAsync());
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].DisplayName, "Catalog");
    EXPECT_EQ(joined[0].CreatorEmail, "owner@example.test");
    EXPECT_TRUE(joined[0].LastSuccessfulConnectionAtUtc);
}

}  // namespace
}  // namespace brevantix::e2e
